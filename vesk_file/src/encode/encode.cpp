#include "vesk_file/encode.hpp"

#include <utility>

namespace vesk::encode {

Result<Bytes> Encode::encode(ByteView data) const {
    Bytes out;
    if (auto done = encode(data, out); !done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<Bytes> Encode::decode(ByteView data) const {
    Bytes out;
    if (auto done = decode(data, out); !done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<Payload> Encode::encode(Payload data) const {
    auto encoded = encode(data.view());
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return Payload::owned(std::move(*encoded));
}

Result<void> Encode::decode_to(Payload data, OutputSink& out) const {
    auto decoded = decode(data.view());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.adopt(std::move(*decoded));
    return {};
}

std::unique_ptr<Encode> init(Encoders code) {
    switch (code) {
        case Encoders::Utf16be:
            return std::make_unique<Utf16be>();
        case Encoders::Plain:
            break;
    }
    return std::make_unique<Plain>();
}

}  // namespace vesk::encode
