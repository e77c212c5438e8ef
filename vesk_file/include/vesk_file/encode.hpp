#pragma once
// Payload encoders: Plain (bytes pass unchanged) and Utf16be (UTF-8 text to
// UTF-16BE and back, no byte-order mark added or stripped).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/output_sink.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk {

// The stages take and give payloads by value; only the library builds them
// (util/payload.hpp).
class Payload;

enum class Encoders : std::uint8_t { Plain = 0, Utf16be = 1 };

// The names callers spell the encoders with: the Python members, and vesk's
// --encoder choices in lower case.
struct EncoderName {
    Encoders value;
    std::string_view name;
};
inline constexpr EncoderName kEncoderNames[] = {
    {Encoders::Plain, "PLAIN"}, {Encoders::Utf16be, "UTF16BE"}};

namespace encode {

inline constexpr std::string_view kUtf8ReadFailed = "Falha ao ler dados como UTF-8: ";
inline constexpr std::string_view kOddUtf16Length = "Tamanho de dados inválido para UTF-16BE";
inline constexpr std::string_view kUtf16ReadFailed = "Falha ao ler dados como UTF-16BE: ";
inline constexpr std::string_view kLoneSurrogate = "invalid utf-16: lone surrogate found";
// A caller's buffer for encode_into or decode_into that is not the size
// encoded_size() or decoded_size() counts.
inline constexpr std::string_view kOutputSizeMismatch = "output buffer of the wrong size";

class Encode {
public:
    virtual ~Encode() = default;

    // Appends the encoded (decoded) form of `data` to `out`. On failure `out`
    // keeps its former size and the message says why. `data` must not alias `out`.
    virtual Result<void> encode(ByteView data, Bytes& out) const = 0;
    virtual Result<void> decode(ByteView data, Bytes& out) const = 0;

    // The same, into a new byte sequence.
    Result<Bytes> encode(ByteView data) const;
    Result<Bytes> decode(ByteView data) const;

    // The exact size encode_into() writes for `data`, counted in one quick
    // pass (exact when the encoding succeeds); nothing when it would not fit
    // a size_t.
    virtual std::optional<std::size_t> encoded_size(ByteView data) const noexcept = 0;
    // Encodes `data` into `out`, which must be encoded_size(data) bytes, with
    // encode()'s messages. On failure `out` holds a partial encoding.
    virtual Result<void> encode_into(ByteView data, std::span<std::uint8_t> out) const = 0;

    // The protect stage: the encoded form of `data`, in bytes of its own
    // (`data` is released once they exist). Plain hands `data` on as it is.
    virtual Result<Payload> encode(Payload data) const;

    // The restore's last stage: writes the decoded form of `data` into `out`.
    // `data` may be the output of `out` only for a stage that keeps_bytes().
    // On failure whatever `out` holds is not an output.
    virtual Result<void> decode_to(Payload data, OutputSink& out) const;

    // Whether both directions give back their input unchanged, so that an
    // earlier stage may write the final form straight into the output.
    virtual bool keeps_bytes() const noexcept { return false; }
};

class Plain final : public Encode {
public:
    using Encode::decode;
    using Encode::encode;
    Result<void> encode(ByteView data, Bytes& out) const override;
    Result<void> decode(ByteView data, Bytes& out) const override;
    std::optional<std::size_t> encoded_size(ByteView data) const noexcept override {
        return data.size();
    }
    Result<void> encode_into(ByteView data, std::span<std::uint8_t> out) const override;
    Result<Payload> encode(Payload data) const override;
    Result<void> decode_to(Payload data, OutputSink& out) const override;
    bool keeps_bytes() const noexcept override { return true; }
};

class Utf16be final : public Encode {
public:
    using Encode::decode;
    using Encode::encode;
    Result<void> encode(ByteView data, Bytes& out) const override;
    Result<void> decode(ByteView data, Bytes& out) const override;
    // Decodes straight into the output, sized by decoded_size().
    Result<void> decode_to(Payload data, OutputSink& out) const override;

    std::optional<std::size_t> encoded_size(ByteView data) const noexcept override;
    Result<void> encode_into(ByteView data, std::span<std::uint8_t> out) const override;

    // The UTF-8 size of decoding `data`, counted in one quick pass; exact
    // when the decoding succeeds. Nothing for an odd length.
    static std::optional<std::size_t> decoded_size(ByteView data) noexcept;
    // Decodes `data` into `out`, which must be decoded_size(data) bytes, with
    // decode()'s messages. On failure `out` holds a partial decoding.
    Result<void> decode_into(ByteView data, std::span<std::uint8_t> out) const;
};

// The encoder of `code`. Never fails.
std::unique_ptr<Encode> init(Encoders code);

}  // namespace encode
}  // namespace vesk
