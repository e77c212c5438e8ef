"""The enumeration classes SpecialTreatment, Compressors and Encoders."""

from __future__ import annotations

import operator
from typing import Any

import numpy
import pytest

from pyveskfile import Compressors, Encoders, SpecialTreatment

MEMBERS = [
    (Encoders, "PLAIN", 0),
    (Encoders, "UTF16BE", 1),
    (Compressors, "PLAIN", 0),
    (Compressors, "GZIP", 1),
    (SpecialTreatment, "DEFAULT", 0),
    (SpecialTreatment, "NORMAL", 1),
    (SpecialTreatment, "USING_NOT_ENABLED_CERT", 2),
    (SpecialTreatment, "NOT_CRYPT_BROADCAST", 3),
    (SpecialTreatment, "NOT_CRYPT", 4),
    (SpecialTreatment, "NOT_COMPRESS", 5),
    (SpecialTreatment, "NOT_COMPRESS_AND_NOT_CRYPT", 6),
    (SpecialTreatment, "COMPRESS", 7),
    (SpecialTreatment, "COMPRESS_WITHOUT_CRYPT", 8),
]


@pytest.mark.parametrize("cls, name, value", MEMBERS, ids=lambda x: getattr(x, "__name__", x))
def test_member_value_text_and_identity(cls: type, name: str, value: int) -> None:
    member = getattr(cls, name)
    assert type(member) is cls
    assert int(member) == value
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    assert getattr(cls, name) is member  # created once, read back as the same object
    assert member == value and not member != value


def test_classes_hold_only_their_members() -> None:
    for cls in (Encoders, Compressors, SpecialTreatment):
        members = [name for name, _ in vars(cls).items() if not name.startswith("_")]
        assert members == [name for c, name, _ in MEMBERS if c is cls]


class Index:
    """An object with only an index conversion."""

    def __init__(self, value: Any) -> None:
        self.value = value

    def __index__(self) -> Any:
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


# (left, right, expected result of ==); != is checked to be its opposite.
EQUALITY = [
    (Encoders.UTF16BE, Encoders.UTF16BE, True),
    (Encoders.UTF16BE, Encoders.PLAIN, False),
    (Encoders.UTF16BE, 1, True),
    (Encoders.UTF16BE, True, True),
    (Encoders.PLAIN, False, True),
    (SpecialTreatment.DEFAULT, 0, True),
    (SpecialTreatment.COMPRESS_WITHOUT_CRYPT, 8, True),
    (SpecialTreatment.COMPRESS_WITHOUT_CRYPT, 10, False),  # not the header code
    (Encoders.UTF16BE, -255, False),  # compared as signed 64-bit, no wrap-around
    (Encoders.UTF16BE, numpy.int64(1), True),
    (Encoders.UTF16BE, Index(1), True),
    # Members of two classes never meet, whatever their values.
    (Compressors.GZIP, Encoders.UTF16BE, False),
    (Compressors.PLAIN, SpecialTreatment.DEFAULT, False),
    # No index conversion, or one that fails: simply unequal, never an error.
    (Encoders.PLAIN, 0.0, False),
    (Encoders.PLAIN, "PLAIN", False),
    (Encoders.PLAIN, None, False),
    (Compressors.PLAIN, 2**64, False),
    (Compressors.PLAIN, -(2**63) - 1, False),
    (Compressors.PLAIN, Index(ValueError("no index")), False),
    (Compressors.PLAIN, Index("not an int"), False),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY, ids=repr)
def test_equality(left: Any, right: Any, equal: bool) -> None:
    assert (left == right) is equal
    assert (left != right) is not equal
    assert (right == left) is equal  # the reflected comparison agrees
    assert (right != left) is not equal


# Operations a member refuses. The texts are the interpreter's own, so only
# the exception types are compared.
REFUSED = [
    ("Encoders.PLAIN < Encoders.UTF16BE", TypeError),
    ("Encoders.PLAIN <= 1", TypeError),
    ("Compressors.GZIP > 0", TypeError),
    ("SpecialTreatment.NORMAL >= SpecialTreatment.DEFAULT", TypeError),
    ("hash(Compressors.GZIP)", TypeError),
    ("{Encoders.PLAIN}", TypeError),
    ("operator.index(Encoders.UTF16BE)", TypeError),
    ("[0, 1][Encoders.UTF16BE]", TypeError),
    ("Encoders()", TypeError),
    ("Encoders(1)", TypeError),
    ("SpecialTreatment()", TypeError),
    ("type('Sub', (Compressors,), {})", TypeError),
    ("setattr(Encoders.PLAIN, 'name', 'PLAIN')", AttributeError),
    ("setattr(Encoders.PLAIN, 'value', 0)", AttributeError),
    ("setattr(Encoders, 'PLAIN', Encoders.UTF16BE)", TypeError),
    ("delattr(Encoders, 'PLAIN')", TypeError),
    ("iter(Encoders)", TypeError),
    ("Encoders.PLAIN.value", AttributeError),
]


@pytest.mark.parametrize("expression, error", REFUSED, ids=[e for e, _ in REFUSED])
def test_refused_operations(expression: str, error: type[BaseException]) -> None:
    namespace = {
        "Encoders": Encoders,
        "Compressors": Compressors,
        "SpecialTreatment": SpecialTreatment,
        "operator": operator,
    }
    with pytest.raises(error):
        eval(expression, namespace)
    assert Encoders.PLAIN == 0 and Encoders.UTF16BE == 1  # the class is unchanged


def test_members_are_true_whatever_their_value() -> None:
    assert bool(Encoders.PLAIN) and bool(SpecialTreatment.DEFAULT)
