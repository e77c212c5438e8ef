"""The module object: its contents, their order, and its initialisation."""

from __future__ import annotations

import ctypes
import inspect

import pytest

import pyveskfile

NAMES = [
    "SpecialTreatment",
    "Compressors",
    "Encoders",
    "EncryptParams",
    "encrypt",
    "DecryptParams",
    "decrypt",
]

CLASSES = ["SpecialTreatment", "Compressors", "Encoders", "EncryptParams", "DecryptParams"]


def test_all_holds_the_seven_names_in_order_and_nothing_else_is_defined() -> None:
    assert pyveskfile.__all__ == NAMES
    public = [name for name in vars(pyveskfile) if not name.startswith("__")]
    assert public == NAMES  # the attributes were set in the same order
    assert pyveskfile.__doc__ == ""


def test_binary_is_the_stable_abi_build() -> None:
    assert pyveskfile.__file__ is not None
    assert pyveskfile.__file__.endswith(".abi3.so")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_report_the_module_and_their_own_name(name: str) -> None:
    cls = getattr(pyveskfile, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("pyveskfile", name, name)


@pytest.mark.parametrize(
    "function, signature",
    [
        (pyveskfile.encrypt, "(src_cert, src_key, dst_cert, params, file)"),
        (pyveskfile.decrypt, "(src_cert, dst_cert, dst_key, params, file)"),
    ],
)
def test_functions_report_their_signature_and_no_documentation(
    function, signature: str
) -> None:
    assert str(inspect.signature(function)) == signature
    assert getattr(function, "__text_signature__") == signature
    assert getattr(function, "__doc__") is None
    assert getattr(function, "__module__") == "pyveskfile"


def _init_function():  # the module's init function, called as C code would
    assert pyveskfile.__file__ is not None
    init = ctypes.PyDLL(pyveskfile.__file__).PyInit_pyveskfile
    init.restype = ctypes.py_object
    return init


def test_repeated_initialisation_hands_back_the_same_module() -> None:
    init = _init_function()
    assert init() is pyveskfile
    assert init() is pyveskfile


def test_initialisation_from_a_second_interpreter_raises_import_error() -> None:
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot start a sub-interpreter")
    assert pyveskfile.__file__ is not None
    # The sub-interpreter reports through its exit status: 0 only when the
    # initialisation raised ImportError with the expected text.
    code = f"""
import ctypes
init = ctypes.PyDLL({pyveskfile.__file__!r}).PyInit_pyveskfile
init.restype = ctypes.py_object
try:
    init()
except ImportError as error:
    assert str(error) == "pyveskfile can only be loaded in one interpreter per process", error
else:
    raise AssertionError("a second interpreter got a module")
"""
    assert testcapi.run_in_subinterp(code) == 0
    assert _init_function()() is pyveskfile  # the first interpreter is unaffected

