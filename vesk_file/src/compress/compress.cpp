#include "vesk_file/compress.hpp"

#include <algorithm>
#include <utility>

#include "util/payload.hpp"

namespace vesk::compress {

Result<Bytes> Compress::compress(ByteView data) const {
    Bytes out;
    VESK_TRY(compress(data, out));
    return out;
}

Result<Bytes> Compress::decompress(ByteView data) const {
    Bytes out;
    VESK_TRY(decompress(data, out));
    return out;
}

Result<Payload> Compress::compress(Payload data) const {
    VESK_ASSIGN_OR_RETURN(Bytes compressed, compress(data.view()));
    return Payload::owned(std::move(compressed));
}

Compressors choose_compressor(Encoders encoder, ByteView head) {
    if (head.empty()) return Compressors::Plain;
    if (encoder == Encoders::Utf16be) return Compressors::Gzip;
    // Three slices of the head, its start, middle and end: a header or a
    // table of contents alone does not decide, and the trial costs little.
    Bytes sample;
    if (head.size() <= kTrialSlices * kTrialSlice) {
        sample.assign(head.begin(), head.end());
    } else {
        for (std::size_t i = 0; i < kTrialSlices; ++i) {
            const std::size_t at = (head.size() - kTrialSlice) * i / (kTrialSlices - 1);
            const ByteView slice = head.subspan(at, kTrialSlice);
            sample.insert(sample.end(), slice.begin(), slice.end());
        }
    }
    Bytes trial;
    if (!Gzip{1}.compress(sample, trial)) return Compressors::Plain;
    return 8 * trial.size() <= 7 * sample.size() ? Compressors::Gzip : Compressors::Plain;
}

std::unique_ptr<Compress> init(Compressors code, int gzip_level) {
    switch (code) {
        case Compressors::Gzip:
            return std::make_unique<Gzip>(gzip_level);
        case Compressors::Plain:
            break;
    }
    return std::make_unique<Plain>();
}

Result<Bytes> try_decompress(ByteView data) {
    Bytes out;
    // Damaged gzip and data that never was gzip look the same to the caller:
    // the reason is dropped and the input comes back as it is.
    if (Gzip{}.decompress(data, out)) return out;
    return Bytes(data.begin(), data.end());
}

Payload try_decompress(Payload data) {
    Bytes out;
    // As above, but the input comes back as it is, without a copy.
    if (Gzip{}.decompress(data.view(), out)) return Payload::owned(std::move(out));
    return data;
}

}  // namespace vesk::compress
