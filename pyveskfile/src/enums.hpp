#pragma once
// The enumeration classes SpecialTreatment, Compressors and Encoders: each
// member holds one byte, converts to int, prints as "Class.MEMBER" and
// compares equal to its own class's members and to integers of its value.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "py.hpp"
#include "vesk_file/header/fields/coded.hpp"

namespace vesk::py {

// Python's SpecialTreatment values are not the header's C04 codes. The
// module's interface numbers its members 0 to 8 in a row, and its first,
// DEFAULT, is no code at all: it is the absence of a treatment, which the
// protect action resolves from the compressor. So member 0 is DEFAULT and
// member i is entry i - 1 of the C04 table; the two functions below are the
// whole mapping, both ways.
inline constexpr std::uint8_t kDefaultTreatment = 0;

// The Python value of a treatment, or of none (DEFAULT).
constexpr std::uint8_t python_treatment(std::optional<header::SpecialTreatment> treatment) {
    if (!treatment) return kDefaultTreatment;
    const auto* entry = treatment->entry();
    // Only known codes have members; the parameter classes hold no other.
    return entry == nullptr ? kDefaultTreatment
                            : static_cast<std::uint8_t>(
                                  1 + (entry - std::begin(header::SpecialTreatment::kTable)));
}

// The treatment a Python value stands for; absent for DEFAULT (and for a
// value no member has, which the parameter classes never hold).
constexpr std::optional<header::SpecialTreatment> core_treatment(std::uint8_t value) {
    constexpr auto& table = header::SpecialTreatment::kTable;
    if (value == kDefaultTreatment || value > std::size(table)) return std::nullopt;
    return header::SpecialTreatment(table[value - 1].variant);
}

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
