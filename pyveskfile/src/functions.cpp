#include "functions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "params.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/input_cursor.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::py {

namespace {

constexpr std::size_t kArity = 5;

// The parameter-name table every binding message is made from.
struct Signature {
    const char* name;
    std::array<const char*, kArity> parameters;
};

constexpr Signature kEncryptSignature{"encrypt",
                                      {"src_cert", "src_key", "dst_cert", "params", "file"}};
constexpr Signature kDecryptSignature{"decrypt",
                                      {"src_cert", "dst_cert", "dst_key", "params", "file"}};

// Position of each bytes argument and of the parameter object in both signatures.
constexpr std::array<std::size_t, 3> kTexts = {0, 1, 2};
constexpr std::size_t kParams = 3;
constexpr std::size_t kFile = 4;

// The arguments in signature order, as borrowed references.
using Bound = std::array<PyObject*, kArity>;

std::optional<std::size_t> parameter_index(const Signature& signature, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) return std::nullopt;
    for (std::size_t i = 0; i < kArity; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i]) == 0) return i;
    }
    return std::nullopt;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::array<const char*, kArity>& names, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) list += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        list.append("'").append(names[i]).append("'");
    }
    return list;
}

// Fills `bound` from a fast call: positional arguments first, then keywords
// in the order given. False with a TypeError pending when the call does not
// fit the signature.
bool bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
          PyObject* kwnames, Bound& bound) {
    bound.fill(nullptr);
    if (nargs > static_cast<Py_ssize_t>(kArity)) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                     signature.name, kArity, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];

    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GetItem(kwnames, k);
        if (keyword == nullptr) return false;
        const auto index = parameter_index(signature, keyword);
        if (!index) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         signature.name, keyword);
            return false;
        }
        if (bound[*index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         signature.name, signature.parameters[*index]);
            return false;
        }
        bound[*index] = args[nargs + k];
    }

    std::array<const char*, kArity> missing{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < kArity; ++i) {
        if (bound[i] == nullptr) missing[count++] = signature.parameters[i];
    }
    if (count > 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                     signature.name, count, count == 1 ? "" : "s",
                     quoted_list(missing, count).c_str());
        return false;
    }
    return true;
}

// Checks the bound arguments in signature order: the texts and the file must
// be bytes (subclasses included), the parameters an object of `params_type`.
bool convert(const Signature& signature, PyTypeObject* params_type, const Bound& bound) {
    const auto refuse = [&](std::size_t index) {
        prefix_argument_error(signature.parameters[index]);
        return false;
    };
    for (std::size_t i : kTexts) {
        if (!PyBytes_Check(bound[i])) {
            raise_cast_error(bound[i], "bytes");
            return refuse(i);
        }
    }
    if (Py_TYPE(bound[kParams]) != params_type) {
        raise_cast_error(bound[kParams], params_type);
        return refuse(kParams);
    }
    if (!PyBytes_Check(bound[kFile])) {
        raise_cast_error(bound[kFile], "bytes");
        return refuse(kFile);
    }
    return true;
}

// The buffer of a bytes object, without a copy. Valid while the object lives.
ByteView view_of(PyObject* bytes) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes)),
            static_cast<std::size_t>(PyBytes_Size(bytes))};
}

// Outputs up to this size are built in a buffer of the call's own, without
// the lock, and copied into the result once the lock is back at the end: for
// them the copy costs less than taking the lock one more time in the middle
// of the call, which beside a busy Python thread can wait a whole switch
// interval. Larger outputs get their bytes object as soon as the action knows
// their size (the one time the call takes the lock back before it ends) and
// are written in place, with no copy: above this size the copy and the
// fresh pages of a second buffer cost measurably more (a quarter more CPU
// time for a 256 KiB call, twice as much for 4 MiB), below it nothing.
constexpr std::size_t kSmallOutput = std::size_t{64} * 1024;

// The output as a new bytes object, seen by no one until the call returns it.
// While the action runs without the lock, the sink takes the lock back only
// to create (or drop) a bytes object; a C++ exception leaves it with the lock
// released again.
class BytesObjectSink final : public OutputSink {
public:
    // The released lock to take back for the C API, or null while it is held.
    void run_without(LockReleased* released) noexcept { released_ = released; }

    std::span<std::uint8_t> allocate(std::size_t size) override {
        if (size <= kSmallOutput) {
            drop_object();
            built_ = Bytes();
            built_.resize(size);
            return built_;
        }
        built_ = Bytes();
        const Held held(released_);
        result_ = PyRef();
        if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
        result_ = PyRef(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!result_) {
            // The action reports the failure itself: drop the MemoryError.
            PyErr_Clear();
            throw std::bad_alloc();
        }
        auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(result_.get()));
        return {data, size};
    }

    void adopt(Bytes&& output) override {
        if (output.size() > kSmallOutput) {
            // Room in the bytes object, then the copy without the lock.
            OutputSink::adopt(std::move(output));
            return;
        }
        drop_object();
        built_ = std::move(output);
    }

    // The result; call with the lock held. A new empty bytes object when the
    // action produced nothing; null with MemoryError set when the copy of a
    // small output finds no memory.
    PyObject* release() noexcept {
        if (result_) return result_.release();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(built_.data()),
                                         static_cast<Py_ssize_t>(built_.size()));
    }

private:
    // The lock, held for the life of this object when it had been released.
    class Held {
    public:
        explicit Held(LockReleased* released) noexcept {
            if (released != nullptr) held_.emplace(*released);
        }

    private:
        std::optional<LockReleased::Held> held_;
    };

    // Drops a bytes object made earlier (an action that asks for room twice).
    void drop_object() noexcept {
        if (!result_) return;
        const Held held(released_);
        result_ = PyRef();
    }

    LockReleased* released_ = nullptr;
    PyRef result_;
    Bytes built_;
};

// Binds and converts the arguments and the parameter record with the lock
// held, then runs the action without it: the file and the texts are read in
// place from their bytes objects, which are immutable and kept alive by the
// call's own references, and the parameter record is a C++ copy. The lock
// comes back to create a large result (see BytesObjectSink) and at the end.
// Any C++ exception of the action is caught while the lock is released and
// raised again only once it is held, so the error boundary (guarded) always
// converts with the lock.
template <class ToCore, class Run>
PyObject* call(const Signature& signature, PyTypeObject* params_type, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, ToCore to_core, Run run) {
    Bound bound;
    if (!bind(signature, args, nargs, kwnames, bound)) return nullptr;
    if (!convert(signature, params_type, bound)) return nullptr;
    // Own a reference to each argument for the length of the call.
    std::array<PyRef, kArity> held;
    for (std::size_t i = 0; i < kArity; ++i) held[i] = PyRef::borrow(bound[i]);
    const auto params = to_core(bound[kParams]);
    const ByteView first = view_of(bound[0]);
    const ByteView second = view_of(bound[1]);
    const ByteView third = view_of(bound[2]);
    InputCursor file = InputCursor::over(view_of(bound[kFile]));
    BytesObjectSink out;
    actions::ActionResult<void> outcome;
    std::exception_ptr fault;
    {
        LockReleased released;
        out.run_without(&released);
        try {
            outcome = run(first, second, third, params, file, out);
        } catch (...) {
            fault = std::current_exception();
        }
        out.run_without(nullptr);
    }
    if (fault) std::rethrow_exception(fault);
    if (!outcome) {
        const PyRef message(text(outcome.error().message));
        if (message) PyErr_SetObject(PyExc_ValueError, message.get());
        return nullptr;
    }
    return out.release();
}

PyObject* encrypt(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return call(kEncryptSignature, params_class(ParamsKind::Encrypt), args, nargs, kwnames,
                    to_core_encrypt_params,
                    [](ByteView src_cert, ByteView src_key, ByteView dst_cert,
                       const actions::EncryptParams& params, InputCursor& file,
                       OutputSink& out) {
                        return actions::encrypt(src_cert, src_key, dst_cert, params, file, out);
                    });
    });
}

PyObject* decrypt(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return call(kDecryptSignature, params_class(ParamsKind::Decrypt), args, nargs, kwnames,
                    to_core_decrypt_params,
                    [](ByteView src_cert, ByteView dst_cert, ByteView dst_key,
                       const actions::DecryptParams& params, InputCursor& file,
                       OutputSink& out) {
                        return actions::decrypt(src_cert, dst_cert, dst_key, params, file, out);
                    });
    });
}

// A fast-call function as the PyCFunction the method table stores; the
// flags tell the interpreter its real signature. The detour through
// void (*)() is the conversion -Wcast-function-type accepts.
template <class F>
PyCFunction as_cfunction(F* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The docstrings hold only the signatures, so the functions report them and
// no documentation text.
PyMethodDef g_encrypt{"encrypt", as_cfunction(encrypt), METH_FASTCALL | METH_KEYWORDS,
                      "encrypt(src_cert, src_key, dst_cert, params, file)\n--\n\n"};
PyMethodDef g_decrypt{"decrypt", as_cfunction(decrypt), METH_FASTCALL | METH_KEYWORDS,
                      "decrypt(src_cert, dst_cert, dst_key, params, file)\n--\n\n"};

PyObject* create_function(PyMethodDef& def, PyObject* module) noexcept {
    const PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return nullptr;
    return PyCFunction_NewEx(&def, module, module_name.get());
}

}  // namespace

PyObject* create_encrypt_function(PyObject* module) noexcept {
    return create_function(g_encrypt, module);
}

PyObject* create_decrypt_function(PyObject* module) noexcept {
    return create_function(g_decrypt, module);
}

}  // namespace vesk::py
