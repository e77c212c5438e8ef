#pragma once
// Failures are values: every fallible operation returns Result<T>, either its
// value or one message text ready to be prefixed by the caller.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

template <class T>
using Result = std::expected<T, std::string>;

// An error holding `message` as it stands.
inline std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected<std::string>(std::string(message));
}

// An error whose text is `prefix` followed by a lower layer's `message`,
// unchanged: the one way a layer adds its own words to a failure.
inline std::unexpected<std::string> fail(std::string_view prefix, std::string_view message) {
    std::string text;
    text.reserve(prefix.size() + message.size());
    text.append(prefix).append(message);
    return std::unexpected<std::string>(std::move(text));
}

namespace detail {

// A failure passed on unchanged, or behind the caller's own step text.
inline std::unexpected<std::string> propagate(std::string& message) {
    return std::unexpected<std::string>(std::move(message));
}
inline std::unexpected<std::string> propagate(std::string& message, std::string_view prefix) {
    return fail(prefix, message);
}

}  // namespace detail

}  // namespace vesk

// Propagation in one line, as abseil's RETURN_IF_ERROR and ASSIGN_OR_RETURN
// do for Status. Both take an optional step text that goes in front of the
// lower layer's message:
//
//   VESK_TRY(out.write(bytes));
//   VESK_ASSIGN_OR_RETURN(auto cert, identities::certificate(pem), msg::kOriginCert);
//
// VESK_TRY evaluates a Result<T> and returns its failure from the enclosing
// function (whose Result type may differ); VESK_ASSIGN_OR_RETURN also moves
// the value into `lhs`, which may be a declaration.
#define VESK_TRY(expr, ...)                                                          \
    do {                                                                             \
        if (auto vesk_try_result = (expr); !vesk_try_result) {                       \
            return ::vesk::detail::propagate(vesk_try_result.error() __VA_OPT__(, )  \
                                                 __VA_ARGS__);                       \
        }                                                                            \
    } while (false)

#define VESK_RESULT_CONCAT_INNER(a, b) a##b
#define VESK_RESULT_CONCAT(a, b) VESK_RESULT_CONCAT_INNER(a, b)
#define VESK_ASSIGN_OR_RETURN(lhs, expr, ...) \
    VESK_ASSIGN_OR_RETURN_IMPL(VESK_RESULT_CONCAT(vesk_result_, __LINE__), lhs, expr, __VA_ARGS__)
// NOLINTBEGIN(bugprone-macro-parentheses): `lhs` may be a declaration.
#define VESK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                                      \
    auto tmp = (expr);                                                                       \
    if (!tmp) return ::vesk::detail::propagate(tmp.error() __VA_OPT__(, ) __VA_ARGS__);     \
    lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
