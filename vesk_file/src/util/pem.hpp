#pragma once
// PEM text (RFC 7468 and its lenient predecessors) to DER bytes. Messages are
// the bare PEM texts; callers put their own prefix in front.

#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::pem {

// Lenient reader, for certificates. Text before the first "-----BEGIN " and
// after the END line is ignored; the label may be anything but empty; header
// lines ("name: value") may precede the body; whitespace inside the body is
// dropped. Only the first block is read. Failure texts: "malformedframing",
// "missing BEGIN tag", "missing END tag",
// "mismatching BEGIN (\"{begin}\") and END (\"{end}\") tags",
// "invalid data: {base64}", "invalid header: {line}", "invalid utf-8 value: {utf8}".
Result<Bytes> read_lenient(ByteView text);

// Strict RFC 7468 decoder, for private keys: the whole text must be one block
// labelled `label`, no header lines, base64 lines of 64 characters (the last
// may be shorter), at most one line break after the END line. Failure texts
// are the "PEM ..." texts below. The decoded bytes are secret.
Result<SecretBytes> decode_strict(std::string_view text, std::string_view label);

inline constexpr std::string_view kBase64Error = "PEM Base64 error: ";
inline constexpr std::string_view kCharacterEncoding = "PEM character encoding error";
inline constexpr std::string_view kEncapsulatedText = "PEM error in encapsulated text";
inline constexpr std::string_view kHeadersDisallowed = "PEM headers disallowed by RFC7468";
inline constexpr std::string_view kTypeLabel = "PEM type label invalid";
inline constexpr std::string_view kLength = "PEM length invalid";
inline constexpr std::string_view kPreBoundary = "PEM error in pre-encapsulation boundary";
inline constexpr std::string_view kPostBoundary = "PEM error in post-encapsulation boundary";

}  // namespace vesk::pem
