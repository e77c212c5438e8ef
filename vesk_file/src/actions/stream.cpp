#include "vesk_file/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "actions/inflate_pipe.hpp"
#include "actions/session.hpp"
#include "actions/stream_sized.hpp"
#include "ciphers/aes256.hpp"
#include "compress/fast_inflate.hpp"
#include "compress/gzip_stream.hpp"
#include "encode/utf16be_incremental.hpp"

namespace vesk::stream {

namespace {

namespace msg = actions::msg;
using actions::ActionResult;
using actions::Step;
using actions::ProtectSession;
using actions::RestoreSession;

// Fills `into` from `in` unless the input ends first; the bytes read. Sources
// may return less than asked at any time, as pipes do.
ActionResult<std::size_t> read_full(Source& in, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        VESK_ASSIGN_OR_RETURN(const std::size_t n, in.read(into.subspan(got)), msg::kReadData);
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Tells `progress`, when there is one, and stops the action when it says so.
ActionResult<void> report(Progress* progress, std::uint64_t input_bytes) {
    if (progress != nullptr && !progress->advanced(input_bytes)) return fail(Step::Stopped, std::string(kStopped));
    return {};
}

// A piece as read: the bytes the previous piece left, then the new ones;
// `last` once the input has ended.
struct Piece {
    std::span<std::uint8_t> data;
    bool last;
};

// What a piece's user returns to end the reading early.
constexpr std::size_t kEnough = std::numeric_limits<std::size_t>::max();

// The one read loop of the streaming actions. Reads `in` to its end into
// `buffer`, `piece` bytes at a time behind what the previous piece left (at
// most `carry` bytes), adding the bytes read to `read`. `use` gets every
// piece, an empty last one included, and returns how many of its bytes it
// took (the rest go in front of the next piece) or kEnough. `use` may give
// `buffer` to the hash thread and get back another (PieceHasher::add): the
// bytes it left are still readable in the old one. Returns how many bytes
// the last piece left, now at the front of `buffer`.
template <class Use>
ActionResult<std::size_t> read_pieces(Source& in, Bytes& buffer, std::size_t piece, std::size_t carry,
                                std::uint64_t& read, Use&& use) {
    std::size_t carried = 0;
    for (bool last = false; !last;) {
        if (buffer.size() < piece + carry) buffer.resize(piece + carry);
        VESK_ASSIGN_OR_RETURN(const std::size_t got,
                              read_full(in, std::span(buffer).subspan(carried, piece)));
        last = got < piece;
        read += got;
        const std::span<std::uint8_t> data(buffer.data(), carried + got);
        VESK_ASSIGN_OR_RETURN(const std::size_t taken, use(Piece{data, last}));
        if (taken == kEnough) return 0;
        carried = data.size() - taken;
        // A buffer back from the hash thread starts empty.
        if (buffer.size() < piece + carry) buffer.resize(piece + carry);
        std::memmove(buffer.data(), data.data() + taken, carried);
    }
    return carried;
}

// Up to three bytes wait for the next piece: a UTF-8 character cut at a
// piece's end, or an odd byte and a high surrogate of UTF-16BE.
constexpr std::size_t kCodecCarry = 4;

// Copies everything `in` yields to `out`; with `progress`, told
// `input_bytes` (the action's input is read by then) after each piece, so a
// stop still works.
ActionResult<void> copy_all(Source& in, Sink& out, std::size_t piece, Progress* progress,
                      std::uint64_t input_bytes) {
    Bytes buffer;
    std::uint64_t read = 0;
    auto copy = [&](Piece p) -> ActionResult<std::size_t> {
        if (p.data.empty()) return 0;
        VESK_TRY(out.write(p.data), Step::Io);
        VESK_TRY(report(progress, input_bytes));
        return p.data.size();
    };
    VESK_TRY(read_pieces(in, buffer, piece, 0, read, copy));
    return {};
}

// Decodes the UTF-16BE from `in` (`size` bytes) into `out`, with the
// whole-buffer decoder's messages.
ActionResult<void> decode_all(Source& in, std::uint64_t size, Sink& out, std::size_t piece,
                        Progress* progress, std::uint64_t input_bytes) {
    // An odd length is reported before anything else.
    if (size % 2 != 0) return fail(msg::kDecode, encode::kOddUtf16Length);
    Bytes buffer;
    Bytes decoded;
    std::uint64_t read = 0;
    auto decode = [&](Piece p) -> ActionResult<std::size_t> {
        decoded.clear();
        VESK_ASSIGN_OR_RETURN(const std::size_t taken,
                              encode::incremental::decode_utf16be(p.data, p.last, decoded),
                              msg::kDecode);
        VESK_TRY(out.write(decoded), Step::Io);
        VESK_TRY(report(progress, input_bytes));
        return taken;
    };
    VESK_TRY(read_pieces(in, buffer, piece, kCodecCarry, read, decode));
    return {};
}

// Counts what goes through to another sink.
class CountingSink final : public Sink {
public:
    explicit CountingSink(Sink& to) noexcept : to_(to) {}
    Result<void> write(ByteView bytes) override {
        count_ += bytes.size();
        return to_.write(bytes);
    }
    std::uint64_t count() const noexcept { return count_; }

private:
    Sink& to_;
    std::uint64_t count_ = 0;
};

// A spool and the size of what it holds.
struct Spooled {
    std::unique_ptr<Spool> spool;
    std::uint64_t size;
};

// The content of the gzip member at the start of `spooled` in a spool of its
// own, or nothing when it is not (valid) gzip: the whole-buffer
// try_decompress, which drops the reason.
ActionResult<std::optional<Spooled>> try_inflate(Spool& spooled, SpoolFactory& spools,
                                           std::size_t piece, Progress* progress,
                                           std::uint64_t input_bytes, bool exact) {
    auto reader = compress::FastGzipReader::start();
    if (!reader) {
        if (exact) return fail(msg::kDecompress, msg::kNotOneMember);
        return std::nullopt;
    }
    VESK_ASSIGN_OR_RETURN(auto spool, spools.make(), Step::Io);
    CountingSink content(*spool);
    VESK_ASSIGN_OR_RETURN(auto in, spooled.reread(), Step::Io);
    // A failure to write the content is the action's; a failure to read it as
    // gzip only says that it is not gzip.
    std::optional<std::string> write_failure;
    const compress::FastGzipReader::Emit emit = [&](ByteView bytes) -> Result<void> {
        auto ok = content.write(bytes);
        if (!ok) write_failure = ok.error();
        return ok;
    };
    Result<void> gzip;
    Bytes buffer;
    std::uint64_t read = 0;
    auto inflate = [&](Piece p) -> ActionResult<std::size_t> {
        if (p.data.empty()) return 0;
        gzip = reader->update(p.data, emit);
        if (write_failure) return fail(Step::Io, *write_failure);
        if (!gzip) return kEnough;
        VESK_TRY(report(progress, input_bytes));
        return p.data.size();
    };
    VESK_TRY(read_pieces(*in, buffer, piece, 0, read, inflate));
    if (gzip) gzip = exact ? reader->finish_exact() : reader->finish();
    if (!gzip) {
        if (exact) return fail(msg::kDecompress, msg::kNotOneMember);
        return std::nullopt;
    }
    return Spooled{std::move(spool), content.count()};
}

// The encoder that made the payload in `spooled`, by the rule of
// guess_payload_encoder, read from the spool.
ActionResult<encode::EncoderGuess> guess_spooled(const Spooled& spooled) {
    if (spooled.size % 2 != 0) return encode::EncoderGuess{Encoders::Plain, false};
    VESK_ASSIGN_OR_RETURN(auto source, spooled.spool->reread(), Step::Io);
    Bytes prefix(static_cast<std::size_t>(std::min<std::uint64_t>(spooled.size, encode::kGuessPrefix)));
    VESK_ASSIGN_OR_RETURN(const std::size_t got, read_full(*source, prefix));
    return encode::guess_encoder(ByteView(prefix).first(got), got == spooled.size);
}

// Slots of content between the inflating thread and the decoder: a few of
// them keep both cores busy; memory stays a few MiB.
constexpr std::size_t kPipeSlots = 4;

// The payload's choice of decoding, made on the content's first
// kGuessPrefix bytes, taken from `pipe` into `prefix`; `ended` when the
// content ended within them. False where the one-pass restore gives way: a
// content that is not UTF-16BE or that ended badly.
bool choose_by_prefix(actions::InflatePipe& pipe, actions::Decoding& decoding, Bytes& prefix,
                      bool& ended) {
    while (prefix.size() < encode::kGuessPrefix) {
        const auto content = pipe.next();
        if (content.empty()) {
            ended = true;
            break;
        }
        prefix.insert(prefix.end(), content.begin(), content.end());
    }
    if (ended &&
        (pipe.ending() != actions::InflatePipe::Ending::Member || prefix.size() % 2 != 0)) {
        return false;
    }
    const auto guess = encode::guess_encoder(
        ByteView(prefix).first(std::min(prefix.size(), encode::kGuessPrefix)), ended);
    if (guess.unsure || guess.encoder != Encoders::Utf16be) return false;
    decoding.made = guess;
    return true;
}

// The common case of a gzip payload of UTF-16BE text, in one pass over it:
// the member inflated on a thread of its own while this one decodes what
// came before into a spool, copied to `out` once the member proved whole and
// valid. Every other outcome (not a member, not UTF-16BE by the payload, an
// odd length, a decoding fault) comes back as false, with nothing written to
// `out`, for the stages one after the other to decide with their messages.
ActionResult<bool> inflate_and_decode(Spool& spooled, actions::Decoding& decoding,
                                      SpoolFactory& spools, Sink& out, std::size_t piece,
                                      Progress* progress, std::uint64_t input_bytes) {
    VESK_ASSIGN_OR_RETURN(auto in, spooled.reread(), Step::Io);
    const auto started = actions::InflatePipe::start(std::move(in), piece, piece, kPipeSlots);
    if (!started) return false;
    actions::InflatePipe& pipe = *started;
    Bytes prefix;
    bool ended = false;
    if (decoding.by_payload && !choose_by_prefix(pipe, decoding, prefix, ended)) return false;
    VESK_ASSIGN_OR_RETURN(auto decoded_spool, spools.make(), Step::Io);
    Bytes decoded;
    actions::SlotDecoder slots;
    // Decodes `data` into the spool; false on a fault of the text.
    auto decode = [&](std::span<std::uint8_t> data) -> ActionResult<bool> {
        decoded.clear();
        if (!slots.decode(data, decoded)) return false;
        VESK_TRY(decoded_spool->write(decoded), Step::Io);
        VESK_TRY(report(progress, input_bytes));
        return true;
    };
    if (!prefix.empty()) {
        VESK_ASSIGN_OR_RETURN(const bool ok, decode(prefix));
        if (!ok) return false;
    }
    if (!ended) {
        for (auto content = pipe.next(); !content.empty(); content = pipe.next()) {
            VESK_ASSIGN_OR_RETURN(const bool ok, decode(content));
            if (!ok) return false;
        }
    }
    decoded.clear();
    if (pipe.ending() != actions::InflatePipe::Ending::Member ||
        (decoding.exact_member && !pipe.exact()) || !slots.finish(decoded)) {
        return false;
    }
    VESK_TRY(decoded_spool->write(decoded), Step::Io);
    VESK_ASSIGN_OR_RETURN(auto source, decoded_spool->reread(), Step::Io);
    VESK_TRY(copy_all(*source, out, piece, progress, input_bytes));
    return true;
}

// The final stages over the checked payload in `spooled`: gunzip when asked
// and possible, then decode or copy into `out`; the decoding chosen by the
// payload when `decoding` says so.
ActionResult<void> finish_restore(Spooled spooled, actions::steps::FinalStages stages,
                                  actions::Decoding& decoding, SpoolFactory& spools, Sink& out,
                                  std::size_t piece, Progress* progress,
                                  std::uint64_t input_bytes) {
    if (stages.inflates && stages.decodes) {
        VESK_ASSIGN_OR_RETURN(const bool done,
                              inflate_and_decode(*spooled.spool, decoding, spools, out, piece,
                                                 progress, input_bytes));
        if (done) return {};
    }
    if (stages.inflates) {
        VESK_ASSIGN_OR_RETURN(auto inflated, try_inflate(*spooled.spool, spools, piece, progress,
                                                         input_bytes, decoding.exact_member));
        if (inflated) spooled = std::move(*inflated);
    }
    if (stages.decodes && decoding.by_payload) {
        VESK_ASSIGN_OR_RETURN(decoding.made, guess_spooled(spooled));
        if (decoding.made->unsure) return fail(msg::kDecode, msg::kUnsureDecoding);
        stages.decodes = decoding.made->encoder == Encoders::Utf16be;
    }
    VESK_ASSIGN_OR_RETURN(auto source, spooled.spool->reread(), Step::Io);
    if (stages.decodes) {
        return decode_all(*source, spooled.size, out, piece, progress, input_bytes);
    }
    return copy_all(*source, out, piece, progress, input_bytes);
}

// Decrypts and hashes the payload from `in` into `target`, then has the
// session check the tag and the signature; the payload's size.
ActionResult<std::uint64_t> open_payload(RestoreSession& session, Source& in, Sink& target,
                                   std::size_t piece, Progress* progress, std::uint64_t& read) {
    VESK_TRY(session.start_pieces());
    // An encrypted payload ends in the tag: the last bytes read are held back.
    const std::size_t held = session.encrypted() ? ciphers::Aes256::kTagSize : 0;
    Bytes buffer;
    std::uint64_t size = 0;
    auto open = [&](Piece p) -> ActionResult<std::size_t> {
        // Short of the tag (only at the end, or while pieces are shorter than
        // it), or nothing more: wait.
        if (p.data.size() < held || (held == 0 && p.data.empty())) return 0;
        const auto data = p.data.first(p.data.size() - held);
        VESK_ASSIGN_OR_RETURN(const ByteView plain, session.open_piece(buffer, data));
        VESK_TRY(target.write(plain), Step::Io);
        size += plain.size();
        VESK_TRY(report(progress, read));
        return data.size();
    };
    VESK_ASSIGN_OR_RETURN(const std::size_t left,
                          read_pieces(in, buffer, piece, held, read, open));
    VESK_TRY(session.verify(ByteView(buffer).first(left)));
    return size;
}

// The restore into `out`, which the caller then commits or abandons.
ActionResult<void> restore(ByteView origin_cert, ByteView destination_cert,
                     const actions::steps::KeyInput& destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, Sink& out, SpoolFactory& spools, Progress* progress,
                     std::size_t piece, std::uint64_t hash_thread_from) {
    // A choice left to the payload keeps the decoding stage until the
    // payload can be read.
    actions::DecryptParams staged = params;
    if (decoding.by_payload) staged.decode = true;
    RestoreSession session(staged, hash_thread_from);
    VESK_TRY(session.open(origin_cert, destination_cert, destination_key));
    std::array<std::uint8_t, header::layout::kSize> head{};
    VESK_ASSIGN_OR_RETURN(const std::size_t head_size, read_full(in, head));
    std::uint64_t read = head_size;
    // The header is read by the whole-buffer reader, for its messages.
    auto head_cursor = InputCursor::over(ByteView(head).first(head_size));
    VESK_TRY(session.read_header(head_cursor));

    // Where the checked payload goes: the output when it is the output's
    // final form, else a spool that the final stages read once it is checked.
    const auto stages = session.stages();
    std::unique_ptr<Spool> spool;
    if (!stages.keeps_payload()) {
        VESK_ASSIGN_OR_RETURN(spool, spools.make(), Step::Io);
    }
    Sink& target = spool ? static_cast<Sink&>(*spool) : out;
    VESK_ASSIGN_OR_RETURN(const std::uint64_t size,
                          open_payload(session, in, target, piece, progress, read));
    if (!spool) return {};
    return finish_restore(Spooled{std::move(spool), size}, stages, decoding, spools, out, piece,
                          progress, read);
}

}  // namespace

namespace sized {

ActionResult<void> encrypt(ByteView origin_cert, const actions::steps::KeyInput& origin_key,
                     ByteView destination_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress, std::size_t piece, std::uint64_t hash_thread_from,
                     std::size_t gzip_piece) {
    ProtectSession session(params, hash_thread_from, gzip_piece);
    VESK_TRY(session.open(origin_cert, origin_key, destination_cert));
    session.start_pieces();
    // Room for the header, written last.
    const std::array<std::uint8_t, header::layout::kSize> room{};
    VESK_TRY(out.write(room), Step::Io);
    Bytes input;
    std::uint64_t read = 0;
    auto protect = [&](Piece p) -> ActionResult<std::size_t> {
        VESK_TRY(report(progress, read));
        VESK_ASSIGN_OR_RETURN(const auto fed, session.feed(input, p.data, p.last));
        if (!fed.output.empty()) VESK_TRY(out.write(fed.output), Step::Io);
        return fed.taken;
    };
    VESK_TRY(read_pieces(in, input, piece, kCodecCarry, read, protect));
    VESK_ASSIGN_OR_RETURN(const Bytes tag, session.finish_payload());
    if (!tag.empty()) VESK_TRY(out.write(tag), Step::Io);
    VESK_ASSIGN_OR_RETURN(const auto h, session.seal());
    VESK_TRY(out.write_header(h.to_bytes()), Step::Io);
    return {};
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::steps::KeyInput& destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress, std::size_t piece,
                     std::uint64_t hash_thread_from, actions::Decoding* decoding) {
    actions::Decoding as_told;
    auto restored = restore(origin_cert, destination_cert, destination_key, params,
                            decoding != nullptr ? *decoding : as_told, in, out, spools, progress,
                            piece, hash_thread_from);
    if (restored) {
        if (auto committed = out.commit(); !committed) restored = fail(Step::Io, committed.error());
    }
    if (!restored) out.abandon();
    return restored;
}

}  // namespace sized

ActionResult<void> encrypt(ByteView origin_cert, ByteView origin_key, ByteView destination_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress) {
    return sized::encrypt(origin_cert, origin_key, destination_cert, params, in, out, progress,
                          sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

ActionResult<void> encrypt(ByteView origin_cert, const actions::HeldKey& origin_key,
                     ByteView destination_cert, const actions::EncryptParams& params, Source& in,
                     SeekableSink& out, Progress* progress) {
    return sized::encrypt(origin_cert, origin_key, destination_cert, params, in, out, progress,
                          sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::HeldKey& destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert, ByteView destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, CommitSink& out, SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom,
                          &decoding);
}

ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::HeldKey& destination_key,
                     const actions::DecryptParams& params, actions::Decoding& decoding,
                     Source& in, CommitSink& out, SpoolFactory& spools, Progress* progress) {
    return sized::decrypt(origin_cert, destination_cert, destination_key, params, in, out, spools,
                          progress, sized::kDefaultPiece, sized::kDefaultHashThreadFrom,
                          &decoding);
}

}  // namespace vesk::stream
