/*
 * Builds the buffer-returning and Payload forms of encoding and decoding on the overloads that
 * append to a buffer, and creates the encoder object for an enum value.
 */
#include "vesk_file/encode.hpp"

#include <utility>

#include "util/payload.hpp"

namespace vesk::encode {

Result<Bytes> Encode::encode(ByteView data) const {
    Bytes out;
    VESK_TRY(encode(data, out));
    return out;
}

Result<Bytes> Encode::decode(ByteView data) const {
    Bytes out;
    VESK_TRY(decode(data, out));
    return out;
}

Result<Payload> Encode::encode(Payload data) const {
    VESK_ASSIGN_OR_RETURN(Bytes encoded, encode(data.view()));
    return Payload::owned(std::move(encoded));
}

Result<void> Encode::decode_to(Payload data, OutputSink& out) const {
    VESK_ASSIGN_OR_RETURN(Bytes decoded, decode(data.view()));
    // Reached only once decoding has succeeded, so a fault leaves the sink untouched.
    out.adopt(std::move(decoded));
    return {};
}

std::unique_ptr<Encode> init(Encoders code) {
    switch (code) {
        case Encoders::Utf16be:
            return std::make_unique<Utf16be>();
        case Encoders::Plain:
            break;
    }
    // Also takes values outside the listed cases, so the result is never null.
    return std::make_unique<Plain>();
}

}  // namespace vesk::encode
