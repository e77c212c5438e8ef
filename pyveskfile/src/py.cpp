/*
 * Turns C++ exceptions and failed argument conversions into pending Python exceptions. guarded
 * calls raise_from_current_exception from its catch block, while converters call raise_cast_error
 * and their callers may then add the argument's name with prefix_argument_error. Results travel
 * through the interpreter's error indicator, so the interpreter lock must be held.
 */
#include "py.hpp"

namespace vesk::py {

namespace {

// Created once at import and kept for the life of the process, like the
// module itself (single-phase initialisation never unloads it).
PyObject* g_internal_fault = nullptr;

void raise_internal_fault(std::string_view description) noexcept {
    PyRef message(text(description));
    if (!message) return;  // the decoding error is pending instead
    // Before the class exists (a fault during import itself) RuntimeError
    // carries the description.
    PyErr_SetObject(g_internal_fault != nullptr ? g_internal_fault : PyExc_RuntimeError,
                    message.get());
}

}  // namespace

// Repeated calls keep the first class. False means creation failed with an exception pending.
bool create_internal_fault_class() noexcept {
    if (g_internal_fault != nullptr) return true;
    g_internal_fault = PyErr_NewExceptionWithDoc(
        "pyveskfile.InternalFault",
        "A defect inside pyveskfile (not a failure of the file or its keys).",
        PyExc_BaseException, /*dict=*/nullptr);
    return g_internal_fault != nullptr;
}

void raise_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled so its type can be sorted below; with none in
        // flight this would terminate the process.
        throw;
    } catch (const std::bad_alloc&) {
        // Has to precede std::exception, its base class, or memory exhaustion would be reported as
        // an internal fault.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_fault(e.what());
    } catch (...) {
        raise_internal_fault("unknown C++ exception");
    }
}

void raise_cast_error(PyObject* value, const char* expected) noexcept {
    PyRef actual(PyType_GetQualName(Py_TYPE(value)));
    // The failed name lookup has left its own exception pending.
    if (!actual) return;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", actual.get(), expected);
}

void raise_cast_error(PyObject* value, PyTypeObject* expected) noexcept {
    PyRef actual(PyType_GetQualName(Py_TYPE(value)));
    PyRef wanted(PyType_GetQualName(expected));
    if (!actual || !wanted) return;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%U'", actual.get(),
                 wanted.get());
}

void prefix_argument_error(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* raw_type = nullptr;
    PyObject* raw_value = nullptr;
    PyObject* raw_traceback = nullptr;
    // Takes ownership of the three parts and clears the indicator, so the calls below run without
    // a pending error.
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    // The value may still be a bare message; PyException_GetCause needs a real exception instance.
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    const PyRef type(raw_type);
    const PyRef value(raw_value);
    const PyRef traceback(raw_traceback);

    const PyRef message(PyObject_Str(value.get()));
    if (!message) return;
    PyRef cause(PyException_GetCause(value.get()));
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
    if (!cause) return;

    // The new TypeError must be fetched and normalised too before a cause can be attached. The raw
    // pointers are free for reuse, as the PyRefs own the old parts.
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    if (raw_value != nullptr) PyException_SetCause(raw_value, cause.release());  // steals
    // Takes back all three references, so none is released here.
    PyErr_Restore(raw_type, raw_value, raw_traceback);
}

PyObject* text(std::string_view utf8) noexcept {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

}  // namespace vesk::py
