/*
 * Builds two Python classes from constant tables and turns their objects into the core's records.
 * Each table row describes one attribute. make_getset passes the row's address to the interpreter
 * as the closure, and the shared get_field and set_field learn from it which byte to use and how
 * to convert it. A new object starts with the table's default bytes, assignments change them one
 * at a time, and the to_core functions read them back by position. params_class returns null until
 * create_params_class has run for that kind.
 */
#include "params.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "enums.hpp"

namespace vesk::py {

namespace {

// A table with fewer rows would still compile, but its zeroed row has a null name, which ends the
// getset table early.
constexpr std::size_t kFieldCount = 5;

// Both classes store their five values as bytes, in the order of the core
// record: 0 or 1 for a bool, the member's value for an enumeration.
struct ParamsObject {
    // The header must come first, because fields_of casts a PyObject* straight to this type. The
    // bytes after it own nothing, so the class needs no deallocation slot.
    PyObject_HEAD
    std::array<std::uint8_t, kFieldCount> fields;
};

enum class FieldType : std::uint8_t { Bool, Compressors, Encoders, SpecialTreatment };

struct Field {
    // Serves both as the attribute's name and as the name in set_field's "argument '...'" message.
    const char* name;
    FieldType type;
    // The byte's position in ParamsObject::fields. The to_core functions use the same numbers as
    // literals, so reordering means changing both.
    std::size_t index;
};

struct ParamsDef {
    const char* spec_name;
    const char* constructor;  // the name the constructor's errors start with
    // Only the signature, so the class reports "()" and no documentation.
    const char* doc;
    std::array<Field, kFieldCount> fields;
    // Ordered by Field::index, since params_new copies the array whole into a new object.
    std::array<std::uint8_t, kFieldCount> defaults;
};

// Static storage matters here: the getset closures keep the addresses of these rows for as long as
// the class lives.
constexpr ParamsDef kEncryptDef{
    "pyveskfile.EncryptParams",
    "EncryptParams.__new__()",
    "EncryptParams()\n--\n\n",
    {{
        {"crypt", FieldType::Bool, 0},
        {"compressor", FieldType::Compressors, 1},
        {"encoder", FieldType::Encoders, 2},
        {"verify_certs", FieldType::Bool, 3},
        {"special_treatment", FieldType::SpecialTreatment, 4},
    }},
    // The core record's defaults: crypt, Compressors.PLAIN, Encoders.UTF16BE,
    // verify_certs, SpecialTreatment.DEFAULT.
    [] {
        // Being constexpr, the defaults are worked out at compile time from the core record
        // itself, so a default changed there reaches Python without an edit here.
        constexpr actions::EncryptParams core{};
        return std::array<std::uint8_t, kFieldCount>{
            core.crypt, static_cast<std::uint8_t>(core.compressor),
            static_cast<std::uint8_t>(core.encoder), core.verify_certs,
            python_treatment(core.special_treatment)};
    }(),
};

constexpr ParamsDef kDecryptDef{
    "pyveskfile.DecryptParams",
    "DecryptParams.__new__()",
    "DecryptParams()\n--\n\n",
    {{
        {"decompress", FieldType::Bool, 0},
        {"decode", FieldType::Bool, 1},
        {"verify_header", FieldType::Bool, 2},
        {"verify_certs", FieldType::Bool, 3},
        {"verify_sign", FieldType::Bool, 4},
    }},
    // The core record's defaults: all true.
    [] {
        constexpr actions::DecryptParams core{};
        return std::array<std::uint8_t, kFieldCount>{core.decompress, core.decode,
                                                     core.verify_header, core.verify_certs,
                                                     core.verify_sign};
    }(),
};

// Returns a reference to the static table, never a copy, so the address of a row taken through it
// stays valid.
constexpr const ParamsDef& def_of(ParamsKind kind) noexcept {
    return kind == ParamsKind::Encrypt ? kEncryptDef : kDecryptDef;
}

// Indexed by ParamsKind; made once at import, never released.
std::array<PyTypeObject*, 2> g_classes{};

// The cast is unchecked: the object must already be known to be of one of the two classes.
std::array<std::uint8_t, kFieldCount>& fields_of(PyObject* self) noexcept {
    return reinterpret_cast<ParamsObject*>(self)->fields;
}

EnumKind enum_kind_of(FieldType type) {
    switch (type) {
        case FieldType::Compressors: return EnumKind::Compressors;
        case FieldType::Encoders: return EnumKind::Encoders;
        case FieldType::SpecialTreatment: return EnumKind::SpecialTreatment;
        case FieldType::Bool: break;
    }
    // get_field and set_field test for Bool before calling, and both run inside guarded, which
    // would turn this throw into the internal fault exception.
    throw std::logic_error("a bool field has no enumeration class");
}

const Field& field_of(void* closure) noexcept { return *static_cast<const Field*>(closure); }

// PyGetSetDef holds a plain void*, so const is cast away here and put back by field_of; the row is
// never written through it.
void* closure_of(const Field& field) noexcept {
    return const_cast<void*>(static_cast<const void*>(&field));
}

// numpy's boolean scalar: its type is "bool_" (numpy 1) or "bool" (numpy 2)
// and lives in the module "numpy". Recognised by name, so numpy need not be
// installed or imported here.
bool is_numpy_bool(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    const PyRef name(PyType_GetName(type));
    if (!name) {
        // A failed lookup only means "not numpy's". The error is cleared so that convert_bool can
        // raise its cast error instead.
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
        PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
        return false;
    }
    const PyRef module(PyObject_GetAttrString(as_object(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    // A class may set __module__ to any object, so the string check has to come before the
    // comparison.
    return PyUnicode_Check(module.get()) &&
           PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Strict on purpose of type, not truth: the int 1 is refused with "'int' object cannot be cast as
// 'bool'". An empty result means a Python exception is pending.
std::optional<std::uint8_t> convert_bool(PyObject* value) noexcept {
    if (PyBool_Check(value)) return value == Py_True ? 1 : 0;
    if (is_numpy_bool(value)) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) return std::nullopt;
        return truth != 0 ? 1 : 0;
    }
    raise_cast_error(value, "bool");
    return std::nullopt;
}

PyObject* get_field(PyObject* self, void* closure) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        const Field& field = field_of(closure);
        const std::uint8_t stored = fields_of(self)[field.index];
        if (field.type == FieldType::Bool) return PyBool_FromLong(stored);
        return new_enum_object(enum_kind_of(field.type), stored);
    });
}

int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
    return guarded(-1, [&] {
        const Field& field = field_of(closure);
        // The interpreter passes a null value for `del params.crypt`; the field keeps its byte.
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        const std::optional<std::uint8_t> converted =
            field.type == FieldType::Bool ? convert_bool(value)
                                          : enum_value(enum_kind_of(field.type), value);
        if (!converted) {
            // With crypt = 1 the message becomes "argument 'crypt': 'int' object cannot be cast as
            // 'bool'".
            prefix_argument_error(field.name);
            return -1;
        }
        // Reached only after a successful conversion, so a refused assignment leaves the old value
        // in place.
        fields_of(self)[field.index] = *converted;
        return 0;
    });
}

// A tp_new slot receives no closure, so the kind is fixed as a template argument to find the right
// table.
template <ParamsKind Kind>
PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const ParamsDef& def = def_of(Kind);
        // Positional arguments are judged before keywords.
        const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
        if (given > 0) {
            // EncryptParams(1, 2) gives "EncryptParams.__new__() takes 0 positional arguments but
            // 2 were given"; a single argument gives "1 was given".
            PyErr_Format(PyExc_TypeError, "%s takes 0 positional arguments but %zd %s given",
                         def.constructor, given, given == 1 ? "was" : "were");
            return nullptr;
        }
        if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
            // A dict keeps the order of the call, so this is its first keyword.
            Py_ssize_t position = 0;
            // PyDict_Next lends its references, so neither pointer is released.
            PyObject* key = nullptr;
            PyObject* unused = nullptr;
            PyDict_Next(kwargs, &position, &key, &unused);
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                         def.constructor, key);
            return nullptr;
        }
        PyObject* self = PyType_GenericAlloc(type, 0);
        // On a failed allocation the null is returned with the allocator's exception pending.
        if (self != nullptr) fields_of(self) = def.defaults;
        return self;
    });
}

template <ParamsKind Kind>
std::array<PyGetSetDef, kFieldCount + 1> make_getset() noexcept {
    std::array<PyGetSetDef, kFieldCount + 1> getset{};
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        // Must stay a reference: the closure stores this address, and a local copy would be gone
        // after the loop step.
        const Field& field = def_of(Kind).fields[i];
        getset[i] = PyGetSetDef{field.name, get_field, set_field, nullptr, closure_of(field)};
    }
    return getset;  // the last entry stays zero: the terminator
}

template <ParamsKind Kind>
PyObject* create_class() {
    // The interpreter keeps pointers into the getset table for the life of the class.
    static std::array<PyGetSetDef, kFieldCount + 1> getset = make_getset<Kind>();
    // The slot array and the spec are read only during PyType_FromSpec, so they may be locals,
    // unlike the getset table.
    PyType_Slot slots[] = {
        {Py_tp_new, slot(params_new<Kind>)},
        {Py_tp_getset, getset.data()},
        {Py_tp_doc, const_cast<char*>(def_of(Kind).doc)},
        {0, nullptr},
    };
    // Not subclassable, immutable class, no instance dict (so no other
    // attributes) and no weak references.
    PyType_Spec spec{def_of(Kind).spec_name, static_cast<int>(sizeof(ParamsObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* cls = PyType_FromSpec(&spec);
    if (cls == nullptr) return nullptr;
    const auto index = static_cast<std::size_t>(Kind);
    Py_XDECREF(as_object(g_classes[index]));
    // Two references exist from here on: the caller's and this one, which keeps the pointer from
    // params_class valid.
    g_classes[index] = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls));
    return cls;
}

}  // namespace

// Turns the run-time kind into the template argument that create_class needs.
PyObject* create_params_class(ParamsKind kind) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return kind == ParamsKind::Encrypt ? create_class<ParamsKind::Encrypt>()
                                           : create_class<ParamsKind::Decrypt>();
    });
}

// The pointer is borrowed; callers must not release it.
PyTypeObject* params_class(ParamsKind kind) noexcept {
    return g_classes[static_cast<std::size_t>(kind)];
}

actions::EncryptParams to_core_encrypt_params(PyObject* params) {
    const auto& f = fields_of(params);
    // Fields without a Python attribute, such as gzip_level, keep the core's default.
    actions::EncryptParams core;
    core.crypt = f[0] != 0;
    // The casts need no range check, because the bytes come only from the defaults or from
    // enum_value.
    core.compressor = static_cast<Compressors>(f[1]);
    core.encoder = static_cast<Encoders>(f[2]);
    core.verify_certs = f[3] != 0;
    core.special_treatment = core_treatment(f[4]);
    return core;
}

// The positions follow kDecryptDef: byte 1 is decode here, while in the encrypt class it is the
// compressor.
actions::DecryptParams to_core_decrypt_params(PyObject* params) {
    const auto& f = fields_of(params);
    actions::DecryptParams core;
    core.decompress = f[0] != 0;
    core.decode = f[1] != 0;
    core.verify_header = f[2] != 0;
    core.verify_certs = f[3] != 0;
    core.verify_sign = f[4] != 0;
    return core;
}

}  // namespace vesk::py
