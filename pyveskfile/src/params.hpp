#pragma once
// The parameter classes EncryptParams and DecryptParams: small mutable records
// created with fixed defaults, changed attribute by attribute with strict
// type checks, and read once per call into the core's parameter records.

#include <cstdint>

#include "py.hpp"
#include "vesk_file/actions.hpp"

namespace vesk::py {

enum class ParamsKind : std::uint8_t { Encrypt, Decrypt };

// Creates the class and keeps it for the life of the process. Returns a new
// reference, or null with an exception set.
PyObject* create_params_class(ParamsKind kind) noexcept;

// The class made by create_params_class.
PyTypeObject* params_class(ParamsKind kind) noexcept;

// The core records built from an object of the matching class (the caller
// has checked its type). SpecialTreatment.DEFAULT becomes an absent special
// treatment; every other member becomes its header code.
actions::EncryptParams to_core_encrypt_params(PyObject* params);
actions::DecryptParams to_core_decrypt_params(PyObject* params);

}  // namespace vesk::py
