#pragma once
// The enumeration classes SpecialTreatment, Compressors and Encoders: each
// member holds one byte, converts to int, prints as "Class.MEMBER" and
// compares equal to its own class's members and to integers of its value.

#include <cstdint>
#include <optional>

#include "py.hpp"

namespace vesk::py {

enum class EnumKind : std::uint8_t { SpecialTreatment, Compressors, Encoders };

// Creates the class with its members as class attributes and keeps it for the
// life of the process. Returns a new reference, or null with an exception set.
PyObject* create_enum_class(EnumKind kind) noexcept;

// The class made by create_enum_class.
PyTypeObject* enum_class(EnumKind kind) noexcept;

// A new object of the class holding `value` (not the class attribute itself).
PyObject* new_enum_object(EnumKind kind, std::uint8_t value) noexcept;

// The value held by `object` when it is of the class; otherwise absent with a
// TypeError "'<type>' object cannot be cast as '<class>'" pending.
std::optional<std::uint8_t> enum_value(EnumKind kind, PyObject* object) noexcept;

}  // namespace vesk::py
