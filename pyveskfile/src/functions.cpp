#include "functions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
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

// The output as a new bytes object that the action fills in place: it is
// made at the size the action asks for and seen by no one until the call
// returns it.
class BytesObjectSink final : public OutputSink {
public:
    std::span<std::uint8_t> allocate(std::size_t size) override {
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

    // The bytes object, or a new empty one when the action produced nothing.
    PyObject* release() noexcept {
        if (!result_) return PyBytes_FromStringAndSize(nullptr, 0);
        return result_.release();
    }

private:
    PyRef result_;
};

// Binds, converts and runs one action. The interpreter lock stays held for
// the whole call: the file and the texts are read in place from their bytes
// objects, which are immutable and cannot change meanwhile, and the output is
// written straight into the result.
template <class Run>
PyObject* call(const Signature& signature, PyTypeObject* params_type, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, Run run) {
    Bound bound;
    if (!bind(signature, args, nargs, kwnames, bound)) return nullptr;
    if (!convert(signature, params_type, bound)) return nullptr;
    // Own a reference to each argument for the length of the call.
    std::array<PyRef, kArity> held;
    for (std::size_t i = 0; i < kArity; ++i) held[i] = PyRef::borrow(bound[i]);
    InputCursor file = InputCursor::over(view_of(bound[kFile]));
    BytesObjectSink out;
    auto outcome =
        run(view_of(bound[0]), view_of(bound[1]), view_of(bound[2]), bound[kParams], file, out);
    if (!outcome) {
        const PyRef message(text(outcome.error()));
        if (message) PyErr_SetObject(PyExc_ValueError, message.get());
        return nullptr;
    }
    return out.release();
}

PyObject* encrypt(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return call(kEncryptSignature, params_class(ParamsKind::Encrypt), args, nargs, kwnames,
                    [](ByteView src_cert, ByteView src_key, ByteView dst_cert, PyObject* params,
                       InputCursor& file, OutputSink& out) {
                        return actions::encrypt(src_cert, src_key, dst_cert,
                                                to_core_encrypt_params(params), file, out);
                    });
    });
}

PyObject* decrypt(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&] {
        return call(kDecryptSignature, params_class(ParamsKind::Decrypt), args, nargs, kwnames,
                    [](ByteView src_cert, ByteView dst_cert, ByteView dst_key, PyObject* params,
                       InputCursor& file, OutputSink& out) {
                        return actions::decrypt(src_cert, dst_cert, dst_key,
                                                to_core_decrypt_params(params), file, out);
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
