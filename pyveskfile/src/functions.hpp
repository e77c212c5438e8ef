#pragma once
// The module functions encrypt and decrypt: argument binding, conversion,
// the call into the core and the conversion of its outcome.

#include "py.hpp"

namespace vesk::py {

// New function objects bound to `module`. Null with an exception set on failure.
PyObject* create_encrypt_function(PyObject* module) noexcept;
PyObject* create_decrypt_function(PyObject* module) noexcept;

}  // namespace vesk::py
