#include "enums.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>

#include "vesk_file/compress.hpp"
#include "vesk_file/encode.hpp"

namespace vesk::py {

namespace {

struct EnumObject {
    PyObject_HEAD
    std::uint8_t value;
};

struct Member {
    std::string_view name;
    std::uint8_t value;
};

struct EnumDef {
    const char* spec_name;  // module-qualified, so the class reports "pyveskfile"
    std::span<const Member> members;
};

// DEFAULT, then the header's known C04 codes with the values the mapping in
// enums.hpp gives them.
constexpr auto kSpecialTreatmentMembers = [] {
    constexpr auto& table = header::SpecialTreatment::kTable;
    std::array<Member, 1 + std::size(table)> members{};
    members[0] = {"DEFAULT", kDefaultTreatment};
    for (std::size_t i = 0; i < std::size(table); ++i) {
        members[i + 1] = {table[i].name, python_treatment(table[i].variant)};
    }
    return members;
}();

// The values of these two are the core's codes and pass to it unchanged.
template <class Name, std::size_t N>
constexpr auto members_of(const Name (&names)[N]) {
    std::array<Member, N> members{};
    for (std::size_t i = 0; i < N; ++i) {
        members[i] = {names[i].name, static_cast<std::uint8_t>(names[i].value)};
    }
    return members;
}
constexpr auto kCompressorsMembers = members_of(kCompressorNames);
constexpr auto kEncodersMembers = members_of(kEncoderNames);

// Indexed by EnumKind.
constexpr std::array<EnumDef, 3> kEnums = {{
    {"pyveskfile.SpecialTreatment", kSpecialTreatmentMembers},
    {"pyveskfile.Compressors", kCompressorsMembers},
    {"pyveskfile.Encoders", kEncodersMembers},
}};

// The classes, made once at import and never released (the module is never
// unloaded). Indexed by EnumKind.
std::array<PyTypeObject*, 3> g_classes{};

PyObject* new_str(std::string_view text) noexcept {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

std::size_t index_of(EnumKind kind) noexcept { return static_cast<std::size_t>(kind); }

std::uint8_t value_of(PyObject* self) noexcept {
    return reinterpret_cast<EnumObject*>(self)->value;
}

// The definition of the class of `self`; every slot below is only ever
// installed on these classes.
const EnumDef& def_of(PyObject* self) {
    for (std::size_t i = 0; i < g_classes.size(); ++i) {
        if (Py_TYPE(self) == g_classes[i]) return kEnums[i];
    }
    throw std::logic_error("enumeration slot called on a foreign object");
}

std::string_view member_name(const EnumDef& def, std::uint8_t value) {
    for (const Member& m : def.members) {
        if (m.value == value) return m.name;
    }
    throw std::logic_error("enumeration object holds a value outside its class");
}

PyObject* enum_repr(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const EnumDef& def = def_of(self);
        const PyRef class_name(PyType_GetName(Py_TYPE(self)));
        const PyRef name(new_str(member_name(def, value_of(self))));
        if (!class_name || !name) return static_cast<PyObject*>(nullptr);
        return PyUnicode_FromFormat("%U.%U", class_name.get(), name.get());
    });
}

PyObject* enum_int(PyObject* self) noexcept {
    return PyLong_FromLong(value_of(self));
}

// `other` as a signed 64-bit integer through its index conversion; absent,
// with no exception left behind, when it has none or does not fit.
std::optional<long long> index_value(PyObject* other) noexcept {
    const PyRef index(PyNumber_Index(other));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        long long theirs = 0;
        if (Py_TYPE(other) == Py_TYPE(self)) {
            theirs = value_of(other);
        } else if (const auto converted = index_value(other)) {
            theirs = *converted;
        } else {
            Py_RETURN_NOTIMPLEMENTED;
        }
        const bool equal = static_cast<long long>(value_of(self)) == theirs;
        return PyBool_FromLong(equal == (op == Py_EQ));
    });
}

// No nb_index on purpose: a member must not pass as an integer, or members of
// two classes with the same value would compare equal through it.
PyType_Slot kSlots[] = {
    {Py_tp_repr, slot(enum_repr)},
    {Py_tp_str, slot(enum_repr)},
    {Py_nb_int, slot(enum_int)},
    {Py_tp_richcompare, slot(enum_richcompare)},
    {Py_tp_hash, slot(PyObject_HashNotImplemented)},
    {0, nullptr},
};

// Not subclassable (no BASETYPE), not callable from Python, and closed to
// new attributes: no instance dict, no weak references, immutable class.
constexpr unsigned int kFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

PyObject* alloc_member(PyTypeObject* cls, std::uint8_t value) noexcept {
    PyObject* object = PyType_GenericAlloc(cls, 0);
    if (object != nullptr) reinterpret_cast<EnumObject*>(object)->value = value;
    return object;
}

// Stores a member in the class's dict. An immutable class refuses
// setattr, so the generic setter (which does not consult the class flags)
// writes the dict directly, and the attribute cache is told afterwards; this
// is the one moment the class is changed, before anything can have looked it up.
bool add_member(PyTypeObject* cls, const Member& member) noexcept {
    const PyRef object(alloc_member(cls, member.value));
    PyObject* interned = new_str(member.name);
    if (interned != nullptr) PyUnicode_InternInPlace(&interned);
    const PyRef name(interned);
    if (!object || !name) return false;
    if (PyObject_GenericSetAttr(as_object(cls), name.get(), object.get()) < 0) return false;
    PyType_Modified(cls);
    return true;
}

}  // namespace

PyObject* create_enum_class(EnumKind kind) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const EnumDef& def = kEnums[index_of(kind)];
        // The class may keep pointing at the name: it is a literal.
        PyType_Spec spec{def.spec_name, static_cast<int>(sizeof(EnumObject)), 0, kFlags, kSlots};
        PyRef cls(PyType_FromSpec(&spec));
        if (!cls) return nullptr;
        auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
        for (const Member& member : def.members) {
            if (!add_member(type, member)) return nullptr;
        }
        Py_XDECREF(as_object(g_classes[index_of(kind)]));
        g_classes[index_of(kind)] = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.get()));
        return cls.release();
    });
}

PyTypeObject* enum_class(EnumKind kind) noexcept { return g_classes[index_of(kind)]; }

PyObject* new_enum_object(EnumKind kind, std::uint8_t value) noexcept {
    return alloc_member(enum_class(kind), value);
}

std::optional<std::uint8_t> enum_value(EnumKind kind, PyObject* object) noexcept {
    if (Py_TYPE(object) == enum_class(kind)) return value_of(object);
    raise_cast_error(object, enum_class(kind));
    return std::nullopt;
}

}  // namespace vesk::py
