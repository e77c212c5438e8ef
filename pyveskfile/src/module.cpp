// The module pyveskfile: single-phase initialisation, made once per process.

#include <cstdint>

#include "enums.hpp"
#include "functions.hpp"
#include "params.hpp"
#include "vesk_file/actions.hpp"
#include "py.hpp"

namespace vesk::py {

namespace {

// No per-module state and no method table: the functions are added as
// attributes so that __all__ and the attributes come in one fixed order.
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    /*m_name=*/"pyveskfile",
    /*m_doc=*/"",
    /*m_size=*/-1,
    /*m_methods=*/nullptr,
    /*m_slots=*/nullptr,
    /*m_traverse=*/nullptr,
    /*m_clear=*/nullptr,
    /*m_free=*/nullptr,
};

// The module and the interpreter that made it. Classes and members are
// shared process-wide state, so a second interpreter must not get a module
// of its own (nor this one, whose objects belong to the first).
PyObject* g_module = nullptr;
std::int64_t g_interpreter = -1;

// Appends `name` to __all__ (creating the list on first use), then sets the
// attribute. Takes over the reference `value`, which may be null after a
// failed creation.
bool add(PyObject* module, const char* name, PyObject* value) noexcept {
    const PyRef held(value);
    if (!held) return false;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    const PyRef all_key(PyUnicode_InternFromString("__all__"));
    const PyRef attribute(PyUnicode_InternFromString(name));
    if (!all_key || !attribute) return false;
    PyObject* all = PyDict_GetItemWithError(dict, all_key.get());  // borrowed
    if (all == nullptr) {
        if (PyErr_Occurred() != nullptr) return false;
        const PyRef created(PyList_New(0));
        if (!created || PyDict_SetItem(dict, all_key.get(), created.get()) < 0) return false;
        all = created.get();  // the dict holds it now
    }
    if (PyList_Append(all, attribute.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, held.get()) == 0;
}

PyObject* create_module() noexcept {
    if (!create_internal_fault_class()) return nullptr;
    PyRef module(PyModule_Create(&g_definition));
    if (!module) return nullptr;
    PyObject* m = module.get();
    const bool added =
        add(m, "SpecialTreatment", create_enum_class(EnumKind::SpecialTreatment)) &&
        add(m, "Compressors", create_enum_class(EnumKind::Compressors)) &&
        add(m, "Encoders", create_enum_class(EnumKind::Encoders)) &&
        add(m, "EncryptParams", create_params_class(ParamsKind::Encrypt)) &&
        add(m, "encrypt", create_encrypt_function(m)) &&
        add(m, "DecryptParams", create_params_class(ParamsKind::Decrypt)) &&
        add(m, "decrypt", create_decrypt_function(m));
    if (!added) return nullptr;
    return module.release();
}

PyObject* init() noexcept {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id < 0) return nullptr;
    if (g_module != nullptr) {
        if (id != g_interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "pyveskfile can only be loaded in one interpreter per process");
            return nullptr;
        }
        return Py_NewRef(g_module);
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    // The library's one-time set-up belongs to the import, not to the first call.
    actions::initialise();
    g_module = Py_NewRef(module);  // kept for the life of the process
    g_interpreter = id;
    return module;
}

}  // namespace

}  // namespace vesk::py

PyMODINIT_FUNC PyInit_pyveskfile(void) {
    return vesk::py::guarded<PyObject*>(nullptr, [] { return vesk::py::init(); });
}
