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
