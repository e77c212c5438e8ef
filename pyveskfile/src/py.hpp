#pragma once
// Small helpers over the CPython limited C API: one owner type for strong
// references, the one error boundary every entry point runs inside, and the
// argument cast errors shared by the parameter setters and the functions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef Py_LIMITED_API
#error "pyveskfile is built against the limited API only (abi3)"
#endif

#include <cstdint>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

namespace vesk::py {

// Owns one strong reference (or none). Never touches the reference count of
// a null pointer.
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference; `object` may be null (a failed C API call).
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    // Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    PyObject* object_ = nullptr;
};

// The interpreter lock released for this object's life, so other Python
// threads run while the core works; it is held again when the object dies.
// Nothing of the C API may be called while it is released, except inside a
// Held scope, which takes the lock back for its own life. Taking it back can
// wait for a busy thread to give it up (up to the switch interval), so a call
// does so as rarely as it can.
class LockReleased {
public:
    LockReleased() noexcept : state_(PyEval_SaveThread()) {}
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;
    ~LockReleased() { PyEval_RestoreThread(state_); }

    class Held {
    public:
        explicit Held(LockReleased& released) noexcept : released_(released) {
            PyEval_RestoreThread(released_.state_);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { released_.state_ = PyEval_SaveThread(); }

    private:
        LockReleased& released_;
    };

private:
    PyThreadState* state_;
};

// A type object seen as an object, for the calls that take PyObject*.
inline PyObject* as_object(PyTypeObject* type) noexcept {
    return reinterpret_cast<PyObject*>(type);
}

// A slot function as the untyped pointer that PyType_Slot and PyMethodDef
// hold. Going through void* keeps -Wcast-function-type quiet for the one
// deliberate conversion the C API asks for.
template <class F>
void* slot(F* function) noexcept {
    return reinterpret_cast<void*>(function);
}

// Creates the class for internal faults (a direct subclass of BaseException,
// so `except Exception` does not swallow a defect). Called once by module
// initialisation; the class is deliberately not a module attribute.
bool create_internal_fault_class() noexcept;

// Sets the pending Python exception for the C++ exception being handled:
// MemoryError for std::bad_alloc, the internal-fault class otherwise. Call
// only from inside a catch block.
void raise_from_current_exception() noexcept;

// Runs `body` and returns its result; a C++ exception escaping it becomes a
// Python exception and `on_fault` is returned instead. Every function the
// interpreter calls runs its work inside this, so no C++ exception unwinds
// through interpreter frames.
template <class R, class Body>
R guarded(R on_fault, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        raise_from_current_exception();
        return on_fault;
    }
}

// Raises TypeError "'<type of value>' object cannot be cast as '<expected>'".
void raise_cast_error(PyObject* value, const char* expected) noexcept;
// The same with the qualified name of `expected`.
void raise_cast_error(PyObject* value, PyTypeObject* expected) noexcept;

// Rewrites a pending TypeError from a conversion as
// "argument '<name>': <its message>", keeping its cause. Any other pending
// exception passes unchanged.
void prefix_argument_error(const char* name) noexcept;

// A new str from UTF-8 text; malformed bytes are replaced, never an error.
PyObject* text(std::string_view utf8) noexcept;

}  // namespace vesk::py
