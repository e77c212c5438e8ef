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

}  // namespace vesk
