// Both forms of the actions on the same inputs: the streaming actions, with
// pieces as small as one byte, must give the whole-buffer actions' outcome
// (the same restored bytes, the same message).
//
// Byte 0 picks the mode (top two bits) and the parameters, byte 1 the piece
// sizes (of reading, and of the gzip member made on every core), the rest is:
//   mode 0: a protected file, restored by both forms;
//   mode 1: a text, protected by both forms, each file then restored by both;
//   mode 2, 3: a payload, signed as it is (Plain stages, C04 asking for
//     decompression, sealed or not) and restored by both forms: the final
//     stages (gzip, UTF-16BE) on checked, arbitrary bytes.
// Bit 5 of byte 0 swaps in other identities (a wrong origin or destination).
//
// One difference is allowed, and only where it is shown: the two DEFLATE
// decoders (libdeflate whole, zlib in pieces) disagree on some malformed
// streams (code counts past 286/30, incomplete codes), and a member one of
// them rejects comes back as it is.

#include <cstddef>
#include <cstdint>
#include <string>

#include "actions/stream_memory.hpp"
#include "actions/stream_sized.hpp"
#include "compress/gzip_stream.hpp"
#include "compress/parallel_gzip.hpp"
#include "fuzz_util.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/compress.hpp"

using namespace vesk;

namespace {

struct Party {
    Bytes cert;
    Bytes key;
};

struct Parties {
    Party origin{fuzz::fixture("origin.crt.pem"), fuzz::fixture("origin.key.pem")};
    Party destination{fuzz::fixture("destination.crt.pem"), fuzz::fixture("destination.key.pem")};
    Party other{fuzz::fixture("other.crt.pem"), fuzz::fixture("other.key.pem")};
};

const Parties& parties() {
    static const Parties all;
    return all;
}

using Outcome = actions::ActionOutcome;

// Where the streaming forms move the signature's hash to its own thread, set
// per input: from the first byte, or the default that small inputs never reach.
std::uint64_t hash_thread_from = stream::sized::kDefaultHashThreadFrom;

// The pieces of the gzip member the streaming protect makes on every core,
// set per input: a few bytes, so that inputs this small go through many
// pieces, their joins and the threads; or the default, which they never fill.
std::size_t gzip_piece = compress::kParallelPiece;

Outcome whole_protect(ByteView input, const actions::EncryptParams& ep, const Party& origin,
                      const Party& destination) {
    InputCursor cursor = InputCursor::over(input);
    return actions::encrypt(origin.cert, origin.key, destination.cert, ep, cursor);
}

Outcome stream_protect(ByteView input, const actions::EncryptParams& ep, const Party& origin,
                       const Party& destination, std::size_t piece) {
    stream::MemorySource in(input, piece);
    stream::MemorySink out;
    auto ok = stream::sized::encrypt(origin.cert, origin.key, destination.cert, ep, in, out,
                                     nullptr, piece, hash_thread_from, gzip_piece);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out.take();
}

Outcome whole_restore(ByteView file, const actions::DecryptParams& dp, const Party& origin,
                      const Party& destination) {
    InputCursor cursor = InputCursor::over(file);
    return actions::decrypt(origin.cert, destination.cert, destination.key, dp, cursor);
}

Outcome stream_restore(ByteView file, const actions::DecryptParams& dp, const Party& origin,
                       const Party& destination, std::size_t piece) {
    stream::MemorySource in(file, piece);
    stream::MemoryCommitSink out;
    stream::MemorySpoolFactory spools;
    auto ok = stream::sized::decrypt(origin.cert, destination.cert, destination.key, dp, in, out,
                                     spools, nullptr, piece, hash_thread_from);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out.take();
}

bool same(const Outcome& a, const Outcome& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

// Whether the two DEFLATE decoders disagree on whether `payload` is a valid
// gzip member.
bool decoders_disagree(ByteView payload) {
    const bool whole = compress::Gzip{}.decompress(payload).has_value();
    auto reader = compress::GzipReader::start();
    if (!reader) return true;
    const compress::GzipReader::Emit drop = [](ByteView) -> Result<void> { return {}; };
    const bool streamed = reader->update(payload, drop).has_value() && reader->finish().has_value();
    return whole != streamed;
}

// The payload of `file` when it is not encrypted (C14 all zero): the bytes
// after the header; empty otherwise.
ByteView clear_payload(ByteView file) {
    if (file.size() < header::layout::kSize) return {};
    for (std::size_t i = header::layout::kC14; i < header::layout::kC15; ++i) {
        if (file[i] != 0) return {};
    }
    return file.subspan(header::layout::kSize);
}

// Restores `file` with both forms; they must agree, unless the payload
// `payload` is where the decoders disagree.
void check_restore(ByteView file, ByteView payload, const actions::DecryptParams& dp,
                   const Party& origin, const Party& destination, std::size_t piece) {
    const Outcome whole = whole_restore(file, dp, origin, destination);
    const Outcome streamed = stream_restore(file, dp, origin, destination, piece);
    if (same(whole, streamed)) return;
    VESK_FUZZ_CHECK(dp.decompress && decoders_disagree(payload));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)parties();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t bits = data[0];
    const std::size_t piece =
        data[1] == 0xFF ? stream::sized::kDefaultPiece : std::size_t{1} + data[1] % 64;
    hash_thread_from = (data[1] & 0x40) != 0 ? 0 : stream::sized::kDefaultHashThreadFrom;
    gzip_piece = data[1] == 0xFF ? compress::kParallelPiece : std::size_t{16} << (data[1] % 9);
    const ByteView rest(data + 2, size - 2);
    const Parties& all = parties();
    const bool swapped = (bits & 0x20) != 0;
    const Party& origin = swapped && (bits & 0x01) ? all.other : all.origin;
    const Party& destination = swapped && !(bits & 0x01) ? all.other : all.destination;

    actions::DecryptParams dp;
    dp.decompress = (bits & 0x01) != 0;
    dp.decode = (bits & 0x02) != 0;
    dp.verify_header = (bits & 0x04) != 0;
    dp.verify_certs = (bits & 0x08) != 0;
    dp.verify_sign = (bits & 0x10) != 0;

    switch (bits >> 6) {
        case 0:
            check_restore(rest, clear_payload(rest), dp, all.origin, all.destination, piece);
            if (swapped) check_restore(rest, clear_payload(rest), dp, origin, destination, piece);
            return 0;
        case 1: {
            actions::EncryptParams ep;
            ep.crypt = (bits & 0x01) != 0;
            ep.compressor = (bits & 0x02) != 0 ? Compressors::Gzip : Compressors::Plain;
            ep.encoder = (bits & 0x04) != 0 ? Encoders::Utf16be : Encoders::Plain;
            ep.verify_certs = (bits & 0x08) != 0;
            const Outcome whole = whole_protect(rest, ep, origin, destination);
            const Outcome streamed = stream_protect(rest, ep, origin, destination, piece);
            VESK_FUZZ_CHECK(whole.has_value() == streamed.has_value());
            if (!whole) {
                VESK_FUZZ_CHECK(whole.error() == streamed.error());
                return 0;
            }
            // Everything before the wrapped key is the same.
            VESK_FUZZ_CHECK(std::equal(whole->begin(), whole->begin() + header::layout::kC14,
                                       streamed->begin(), streamed->begin() + header::layout::kC14));
            const actions::DecryptParams plain{.verify_certs = ep.verify_certs};
            const Outcome a = whole_restore(*whole, plain, origin, destination);
            const Outcome b = stream_restore(*streamed, plain, origin, destination, piece);
            VESK_FUZZ_CHECK(same(a, b));
            return 0;
        }
        default: {
            actions::EncryptParams ep;
            ep.crypt = (bits & 0x40) != 0;
            ep.compressor = Compressors::Plain;
            ep.encoder = Encoders::Plain;
            ep.special_treatment = header::SpecialTreatment::Compress;
            const Outcome file = whole_protect(rest, ep, all.origin, all.destination);
            VESK_FUZZ_CHECK(file.has_value());
            check_restore(*file, rest, dp, all.origin, all.destination, piece);
            return 0;
        }
    }
}
