"""The parameter classes EncryptParams and DecryptParams."""

from __future__ import annotations

from typing import Any

import numpy
import pytest

from pyveskfile import Compressors, DecryptParams, Encoders, EncryptParams, SpecialTreatment

ENCRYPT_DEFAULTS = {
    "crypt": True,
    "compressor": Compressors.PLAIN,
    "encoder": Encoders.UTF16BE,
    "verify_certs": True,
    "special_treatment": SpecialTreatment.DEFAULT,
}
DECRYPT_DEFAULTS = dict.fromkeys(
    ["decompress", "decode", "verify_header", "verify_certs", "verify_sign"], True
)


@pytest.mark.parametrize(
    "cls, defaults", [(EncryptParams, ENCRYPT_DEFAULTS), (DecryptParams, DECRYPT_DEFAULTS)]
)
def test_defaults(cls: type, defaults: dict[str, Any]) -> None:
    params = cls()
    for name, expected in defaults.items():
        value = getattr(params, name)
        assert type(value) is type(expected) and value == expected, name
        if not isinstance(expected, bool):
            assert value is not expected  # a fresh object equal to the member


@pytest.mark.parametrize("cls", [EncryptParams, DecryptParams])
def test_class_reports_an_empty_signature_and_no_documentation(cls: type) -> None:
    assert cls.__text_signature__ == "()"
    assert not cls.__doc__


# (attribute, value to store, value read back)
ACCEPTED = [
    ("crypt", False, False),
    ("crypt", numpy.True_, True),
    ("crypt", numpy.False_, False),
    ("compressor", Compressors.GZIP, Compressors.GZIP),
    ("encoder", Encoders.PLAIN, Encoders.PLAIN),
    ("verify_certs", False, False),
    ("special_treatment", SpecialTreatment.COMPRESS_WITHOUT_CRYPT, 8),
    ("special_treatment", SpecialTreatment.NORMAL, SpecialTreatment.NORMAL),
]


@pytest.mark.parametrize("name, value, expected", ACCEPTED, ids=repr)
def test_set_then_read_back(name: str, value: Any, expected: Any) -> None:
    params = EncryptParams()
    setattr(params, name, value)
    read = getattr(params, name)
    assert read == expected
    assert type(read) is (bool if isinstance(expected, bool) else type(value))


def test_decrypt_params_attributes_are_independent() -> None:
    params = DecryptParams()
    params.decode = False
    params.verify_sign = numpy.False_
    assert [params.decompress, params.decode, params.verify_header] == [True, False, True]
    assert [params.verify_certs, params.verify_sign] == [True, False]


class BoolSubclassOfInt(int):
    pass


# (object, attribute, value, full TypeError message). Every refusal leaves
# the attribute as it was.
REFUSED = [
    ("e", "crypt", 1, "argument 'crypt': 'int' object cannot be cast as 'bool'"),
    ("e", "crypt", None, "argument 'crypt': 'NoneType' object cannot be cast as 'bool'"),
    ("e", "crypt", "yes", "argument 'crypt': 'str' object cannot be cast as 'bool'"),
    ("e", "crypt", numpy.int64(1), "argument 'crypt': 'int64' object cannot be cast as 'bool'"),
    (
        "e",
        "crypt",
        BoolSubclassOfInt(1),
        "argument 'crypt': 'BoolSubclassOfInt' object cannot be cast as 'bool'",
    ),
    (
        "e",
        "verify_certs",
        Encoders.PLAIN,
        "argument 'verify_certs': 'Encoders' object cannot be cast as 'bool'",
    ),
    ("e", "compressor", 1, "argument 'compressor': 'int' object cannot be cast as 'Compressors'"),
    (
        "e",
        "compressor",
        Encoders.UTF16BE,
        "argument 'compressor': 'Encoders' object cannot be cast as 'Compressors'",
    ),
    ("e", "encoder", 1, "argument 'encoder': 'int' object cannot be cast as 'Encoders'"),
    (
        "e",
        "encoder",
        Compressors.GZIP,
        "argument 'encoder': 'Compressors' object cannot be cast as 'Encoders'",
    ),
    (
        "e",
        "special_treatment",
        None,
        "argument 'special_treatment': 'NoneType' object cannot be cast as 'SpecialTreatment'",
    ),
    (
        "e",
        "special_treatment",
        8,
        "argument 'special_treatment': 'int' object cannot be cast as 'SpecialTreatment'",
    ),
    ("d", "decode", 0, "argument 'decode': 'int' object cannot be cast as 'bool'"),
    (
        "d",
        "verify_sign",
        numpy.array([True]),
        "argument 'verify_sign': 'ndarray' object cannot be cast as 'bool'",
    ),
    (
        "d",
        "verify_header",
        TypeError,
        "argument 'verify_header': 'type' object cannot be cast as 'bool'",
    ),
]


@pytest.mark.parametrize("which, name, value, message", REFUSED, ids=[r[3] for r in REFUSED])
def test_refused_values(which: str, name: str, value: Any, message: str) -> None:
    params = EncryptParams() if which == "e" else DecryptParams()
    before = getattr(params, name)
    with pytest.raises(TypeError) as caught:
        setattr(params, name, value)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None
    assert getattr(params, name) == before


@pytest.mark.parametrize(
    "params, name", [(EncryptParams(), "crypt"), (EncryptParams(), "encoder"),
                     (DecryptParams(), "verify_sign")]
)
def test_attributes_cannot_be_deleted(params: Any, name: str) -> None:
    before = getattr(params, name)
    with pytest.raises(AttributeError) as caught:
        delattr(params, name)
    assert str(caught.value) == "can't delete attribute"
    assert getattr(params, name) == before


@pytest.mark.parametrize(
    "params, name",
    [(EncryptParams(), "verify_header"), (DecryptParams(), "crypt"), (EncryptParams(), "x")],
)
def test_no_other_attributes(params: Any, name: str) -> None:
    # No instance dictionary: the interpreter's own AttributeError.
    with pytest.raises(AttributeError):
        setattr(params, name, True)
    assert not hasattr(params, "__dict__")


CONSTRUCTOR = [
    ("EncryptParams(True)", "EncryptParams.__new__() takes 0 positional arguments but 1 was given"),
    ("DecryptParams(1, 2)", "DecryptParams.__new__() takes 0 positional arguments but 2 were given"),
    (
        "DecryptParams(decode=False)",
        "DecryptParams.__new__() got an unexpected keyword argument 'decode'",
    ),
    (
        "EncryptParams(zeta=1, crypt=True)",
        "EncryptParams.__new__() got an unexpected keyword argument 'zeta'",
    ),
    # Positional arguments are judged first.
    (
        "EncryptParams(1, crypt=True)",
        "EncryptParams.__new__() takes 0 positional arguments but 1 was given",
    ),
]


@pytest.mark.parametrize("expression, message", CONSTRUCTOR, ids=[c[0] for c in CONSTRUCTOR])
def test_constructor_takes_no_arguments(expression: str, message: str) -> None:
    with pytest.raises(TypeError) as caught:
        eval(expression, {"EncryptParams": EncryptParams, "DecryptParams": DecryptParams})
    assert str(caught.value) == message


@pytest.mark.parametrize("cls", [EncryptParams, DecryptParams])
def test_classes_cannot_be_subclassed_or_changed(cls: type) -> None:
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.crypt = None  # type: ignore[attr-defined]


def test_equality_is_identity() -> None:
    first, second = EncryptParams(), EncryptParams()
    assert first == first and first != second
