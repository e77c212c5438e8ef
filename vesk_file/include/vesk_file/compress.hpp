#pragma once
// Payload compressors: Plain (bytes pass unchanged) and Gzip (one gzip member
// over a DEFLATE stream, RFC 1952 / RFC 1951).

#include <cstdint>
#include <memory>
#include <string_view>

#include "vesk_file/encode.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk {

// The stages take and give payloads by value; only the library builds them
// (util/payload.hpp).
class Payload;

enum class Compressors : std::uint8_t { Plain = 0, Gzip = 1 };

// The names callers spell the compressors with: the Python members, and
// vesk's --compressor choices in lower case.
struct CompressorName {
    Compressors value;
    std::string_view name;
};
inline constexpr CompressorName kCompressorNames[] = {
    {Compressors::Plain, "PLAIN"}, {Compressors::Gzip, "GZIP"}};

namespace compress {

inline constexpr std::string_view kGzipStartFailed = "Falha ao iniciar o gzip: ";
inline constexpr std::string_view kGzipCompressFailed = "Falha na compactação do gzip: ";
inline constexpr std::string_view kGzipDecompressFailed = "Falha na descompactação do gzip: ";

class Compress {
public:
    virtual ~Compress() = default;

    // Appends the compressed (decompressed) form of `data` to `out`. On
    // failure `out` keeps its former size. `data` must not alias `out`.
    virtual Result<void> compress(ByteView data, Bytes& out) const = 0;
    virtual Result<void> decompress(ByteView data, Bytes& out) const = 0;

    // The same, into a new byte sequence.
    Result<Bytes> compress(ByteView data) const;
    Result<Bytes> decompress(ByteView data) const;

    // The protect stage: the compressed form of `data`, in bytes of its own
    // (`data` is released once they exist). Plain hands `data` on as it is.
    virtual Result<Payload> compress(Payload data) const;

    // Whether compress() gives back its input unchanged, so that an earlier
    // stage may write its form straight into the output.
    virtual bool keeps_bytes() const noexcept { return false; }
};

class Plain final : public Compress {
public:
    using Compress::compress;
    using Compress::decompress;
    Result<void> compress(ByteView data, Bytes& out) const override;
    Result<void> decompress(ByteView data, Bytes& out) const override;
    Result<Payload> compress(Payload data) const override;
    bool keeps_bytes() const noexcept override { return true; }
};

class Gzip final : public Compress {
public:
    // `level` 1..9 with gzip's meaning; 0 takes the measured defaults:
    // libdeflate's level 6 below a few MiB, and on every core above
    // (parallel_gzip's default level), where the time saved outweighs a
    // slightly larger output.
    explicit Gzip(int level = 0) noexcept : level_(level) {}
    using Compress::compress;
    using Compress::decompress;
    Result<void> compress(ByteView data, Bytes& out) const override;
    Result<void> decompress(ByteView data, Bytes& out) const override;

private:
    int level_;
};

// The compressor of `code`; `gzip_level` as Gzip takes it. Never fails.
std::unique_ptr<Compress> init(Compressors code, int gzip_level = 0);

// The content of the gzip member at the start of `data`, or an unchanged copy
// of `data` when it is not (valid) gzip. Never produces a message.
Result<Bytes> try_decompress(ByteView data);

// What choose_compressor() tries of an input: slices of 2 KiB at the start,
// the middle and the end of what it is given.
inline constexpr std::size_t kTrialSlice = std::size_t{2} << 10;
inline constexpr std::size_t kTrialSlices = 3;

// The compressor for an input that `head` begins, once `encoder` is chosen
// for it: gzip for UTF-16BE text, which always gains (half its bytes are
// zeros for ASCII); for plain bytes, gzip only when its fastest level makes
// the trial slices at least an eighth smaller, so that media, archives and
// ciphertext cost no time; plain for an empty input.
Compressors choose_compressor(Encoders encoder, ByteView head);


// The content of `data` read strictly: one gzip member, whole and alone,
// its CRC-32 and ISIZE right (the command line's restore; the tolerant
// reading above is the format's). Gzip::decompress's messages, and
// "ISIZE mismatch" or "bytes after the member" after its stream prefix.
// False, with `out` as it was, once the content would pass `max_output`
// bytes: a caller bounding its memory then reads it in pieces.
Result<bool> decompress_exact(ByteView data, Bytes& out,
                              std::size_t max_output = static_cast<std::size_t>(-1));

// The restore stage: the content of the gzip member at the start of `data`
// in bytes of its own, or `data` itself, uncopied, when it is not (valid) gzip.
Payload try_decompress(Payload data);

}  // namespace compress
}  // namespace vesk
