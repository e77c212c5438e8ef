#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "encode/utf16be_incremental.hpp"
#include "util/payload.hpp"
#include "util/utf8_decoder.hpp"
#include "vesk_file/encode.hpp"

namespace vesk::encode {

namespace {

// Appends to `out` through a raw cursor. Room for the worst case is reserved
// at once, but the vector's size, and so its zero fill, grows one chunk at a
// time just ahead of the cursor: the fill is overwritten while still in cache
// instead of costing a pass of its own over the whole output.
//
// The cursor and its limit are plain members that never leave the object, so
// the compiler can keep them in registers; byte stores through the cursor
// could otherwise alias them and force a reload after every byte.
class Output {
public:
    // The longest single write, counted from the cursor.
    static constexpr std::size_t kSlack = 32;

    // At most `worst` bytes will be appended, and no write from the cursor
    // reaches past that, even near the end.
    Output(Bytes& out, std::size_t worst) : out_(out), start_(out.size()), full_(out.size() + worst) {
        reserve_bytes(out_, full_);
        at_ = out_.data() + start_;
        limit_ = extend(out_, full_, at_);
    }

    // Makes the kSlack bytes from the cursor part of the vector.
    void room() {
        if (at_ > limit_) [[unlikely]] limit_ = extend(out_, full_, at_);
    }
    void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
    void abandon() { out_.resize(start_); }

protected:
    std::uint8_t* at_;

private:
    static constexpr std::size_t kChunk = std::size_t{64} * 1024;

    // Grows `out` (within its reserved capacity, so the data never moves) to
    // a chunk past `at`, and returns the cursor's new limit.
    [[gnu::noinline]] static std::uint8_t* extend(Bytes& out, std::size_t full, const std::uint8_t* at) {
        const std::size_t size = std::min(full, static_cast<std::size_t>(at - out.data()) + kChunk);
        out.resize(size);
        // Once the vector holds the worst case, the caller's bound keeps every write inside.
        return size == full ? out.data() + full : out.data() + (size - kSlack);
    }

    Bytes& out_;
    std::size_t start_;
    std::size_t full_;
    std::uint8_t* limit_;
};

template <class T>
void store(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// `value` with its bytes in big-endian order in memory.
std::uint32_t big_endian(std::uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(value);
    return value;
}

// The code units of each kind of character the UTF-8 decoder hands over,
// written at `at`. Each writes a fixed width and returns how much of it
// counts.

// The first k of 16 ASCII bytes: each byte becomes 00 byte. Writes 32 bytes.
std::size_t put_ascii(std::uint8_t* at, const std::uint8_t* in, std::size_t k) {
#if defined(__SSE2__)
    // Interleave a zero vector before the text.
    const __m128i text = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(in)));
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(at)), _mm_unpacklo_epi8(zero, text));
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(at + 16)), _mm_unpackhi_epi8(zero, text));
#else
    for (std::size_t j = 0; j < k; ++j) {
        at[2 * j] = 0;
        at[2 * j + 1] = in[j];
    }
#endif
    return 2 * k;
}

// `count` of 8 units, big-endian. Writes 16 bytes.
std::size_t put_units(std::uint8_t* at, const std::uint16_t* u, std::size_t count) {
#if defined(__SSE2__)
    // All eight units, each with its two bytes swapped (x86 is little-endian).
    const __m128i native = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(u)));
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(at)),
                     _mm_or_si128(_mm_slli_epi16(native, 8), _mm_srli_epi16(native, 8)));
#else
    for (std::size_t k = 0; k < count; ++k) {
        at[2 * k] = static_cast<std::uint8_t>(u[k] >> 8);
        at[2 * k + 1] = static_cast<std::uint8_t>(u[k]);
    }
#endif
    return 2 * count;
}

// One unit, or a surrogate pair, chosen without a branch. Writes 4 bytes.
std::size_t put_scalar(std::uint8_t* at, std::uint32_t c) {
    const std::uint32_t v = c - 0x10000;
    const std::uint32_t pair = ((0xD800 + (v >> 10)) << 16) | (0xDC00 + (v & 0x3FF));
    const bool supplementary = c >= 0x10000;
    store(at, big_endian(supplementary ? pair : c << 16));
    return supplementary ? 4 : 2;
}

// The UTF-8 decoder's sink: each character as UTF-16BE code units.
class Utf16beWriter : public Output {
public:
    using Output::Output;

    void ascii(const std::uint8_t* in, std::size_t k) {
        room();
        at_ += put_ascii(at_, in, k);
    }
    void units(const std::uint16_t* u, std::size_t count) {
        room();
        at_ += put_units(at_, u, count);
    }
    void scalar(std::uint32_t c) {
        room();
        at_ += put_scalar(at_, c);
    }
};

// The same sink over a buffer of exactly the encoded size, with no room past
// its end: near the end, each write goes through a small buffer and only
// what counts is copied. What counts never passes the end when the size was
// counted by encoded_size(), fault or not (each byte's share of the count is
// at least what its character writes); `overflow` says if it would have.
class ExactUtf16beWriter {
public:
    explicit ExactUtf16beWriter(std::span<std::uint8_t> out) : at_(out.data()), end_(out.data() + out.size()) {}

    void ascii(const std::uint8_t* in, std::size_t k) {
        put(32, [&](std::uint8_t* to) { return put_ascii(to, in, k); });
    }
    void units(const std::uint16_t* u, std::size_t count) {
        put(16, [&](std::uint8_t* to) { return put_units(to, u, count); });
    }
    void scalar(std::uint32_t c) {
        put(4, [&](std::uint8_t* to) { return put_scalar(to, c); });
    }

    std::uint8_t* cursor() const { return at_; }
    bool overflow() const { return overflow_; }

private:
    template <class Put>
    void put(std::size_t width, Put write) {
        const auto left = static_cast<std::size_t>(end_ - at_);
        if (left >= width) [[likely]] {
            at_ += write(at_);
            return;
        }
        std::uint8_t scratch[32];
        const std::size_t kept = write(scratch);
        if (kept > left) {
            overflow_ = true;
            return;
        }
        std::memcpy(at_, scratch, kept);
        at_ += kept;
    }

    std::uint8_t* at_;
    std::uint8_t* end_;
    bool overflow_ = false;
};

// The cursor for the UTF-16 decoder, which writes UTF-8 itself.
class Utf8Writer : public Output {
public:
    using Output::Output;

    std::uint8_t* cursor() const { return at_; }
    void advance_to(std::uint8_t* at) { at_ = at; }
    // One character of `length` bytes, the first in the top byte of `bytes`.
    // The reserve leaves room for all four.
    static void put(std::uint8_t* at, std::uint32_t bytes, std::size_t /*length*/) {
        store(at, big_endian(bytes));
    }
};

// The same cursor over a buffer of exactly the decoded size, with no room
// past its end: a block of 16 ASCII units writes 16 bytes only while 16
// units remain, each worth at least one byte, and a character near the end
// is written byte by byte.
class ExactUtf8Writer {
public:
    explicit ExactUtf8Writer(std::span<std::uint8_t> out) : at_(out.data()), end_(out.data() + out.size()) {}

    void room() {}
    void finish() {}
    void abandon() {}
    std::uint8_t* cursor() const { return at_; }
    void advance_to(std::uint8_t* at) { at_ = at; }
    void put(std::uint8_t* at, std::uint32_t bytes, std::size_t length) const {
        if (end_ - at >= 4) [[likely]] {
            store(at, big_endian(bytes));
            return;
        }
        for (std::size_t k = 0; k < length; ++k) at[k] = static_cast<std::uint8_t>(bytes >> (24 - 8 * k));
    }

private:
    std::uint8_t* at_;
    std::uint8_t* end_;
};

std::uint32_t unit_at(const std::uint8_t* in, std::size_t i) {
    return (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1];
}

}  // namespace

Result<void> Utf16be::encode(ByteView data, Bytes& out) const {
    // A UTF-8 sequence of k bytes becomes at most 2k bytes of UTF-16, so the
    // cursor is at most 2i bytes in at input byte i. The widest write, an
    // ASCII block of 32 bytes, needs 16 bytes of input left; a character
    // always writes 4 bytes, 2 more than the last byte's share.
    Utf16beWriter writer(out, 2 * data.size() + 2);
    if (auto valid = utf8::detail::decode(data, writer); !valid) {
        writer.abandon();
        return fail(kUtf8ReadFailed, valid.error());
    }
    writer.finish();
    return {};
}

std::optional<std::size_t> Utf16be::encoded_size(ByteView data) const noexcept {
    // A UTF-8 character of one to three bytes becomes one unit, of four bytes
    // two: one unit per byte that is not a continuation byte (10xxxxxx), and
    // one more per lead byte of a four-byte form (11110xxx and above).
    const std::uint8_t* const p = data.data();
    const std::size_t n = data.size();
    std::size_t units = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i top_two = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i four_lead = _mm_set1_epi8(static_cast<char>(0xF0));
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(p + i)));
        const auto follows = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top_two), continuation)));
        // v >= F0, unsigned: the larger of v and F0 is v itself.
        const auto leads_four =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, four_lead), v)));
        units += 16 - static_cast<std::size_t>(std::popcount(follows)) +
                 static_cast<std::size_t>(std::popcount(leads_four));
    }
#endif
    for (; i < n; ++i) {
        units += static_cast<std::size_t>((p[i] & 0xC0) != 0x80) + static_cast<std::size_t>(p[i] >= 0xF0);
    }
    if (units > SIZE_MAX / 2) return std::nullopt;
    return 2 * units;
}

Result<void> Utf16be::encode_into(ByteView data, std::span<std::uint8_t> out) const {
    // The writer never passes the buffer's end, so a buffer of another size
    // than encoded_size() shows at the end, without a second count.
    ExactUtf16beWriter writer(out);
    if (auto valid = utf8::detail::decode(data, writer); !valid) {
        return fail(kUtf8ReadFailed, valid.error());
    }
    if (writer.overflow() || writer.cursor() != out.data() + out.size()) {
        return fail(kUtf8ReadFailed, kOutputSizeMismatch);
    }
    return {};
}

namespace {

#if defined(__SSE2__)
// Decodes the run of ASCII units (high byte zero, low byte below 0x80) from
// unit `i`, 16 at a time while 16 units remain, then the ASCII units at the
// start of the block that ends the run. Unit `i` is ASCII and at least 16
// units remain. Returns the index of the first unit not decoded; the
// writer's cursor is past the bytes written.
template <class Writer>
[[gnu::always_inline]] inline std::size_t ascii_run(const std::uint8_t* in, std::size_t i, std::size_t units,
                                                    Writer& writer) {
    std::uint8_t* o = writer.cursor();
    do {
        const auto* p = static_cast<const __m128i*>(static_cast<const void*>(in + 2 * i));
        const __m128i a = _mm_loadu_si128(p);
        const __m128i b = _mm_loadu_si128(p + 1);
        // Loaded little-endian, a unit's lane reads (low byte << 8) | high byte.
        const __m128i not_ascii = _mm_set1_epi16(static_cast<std::int16_t>(0x80FF));
        const __m128i zero = _mm_setzero_si128();
        const __m128i ascii = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_and_si128(a, not_ascii), zero),
                                              _mm_cmpeq_epi16(_mm_and_si128(b, not_ascii), zero));
        const __m128i low_bytes = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
        _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(o)), low_bytes);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ascii));
        if (mask != 0xFFFF) {
            const auto run = static_cast<std::size_t>(std::countr_one(mask));
            o += run;
            i += run;
            break;
        }
        o += 16;
        i += 16;
        writer.advance_to(o);
        writer.room();
        o = writer.cursor();
    } while (units - i >= 16);
    writer.advance_to(o);
    return i;
}
#endif

#if defined(__SSE2__)
// Where each byte of eight units' two-byte forms goes when the units whose
// bit is set in the index are ASCII (their second byte dropped), and how
// many bytes are kept.
struct LatinShuffle {
    std::array<std::array<std::uint8_t, 16>, 256> order{};
    std::array<std::uint8_t, 256> length{};
};

constexpr LatinShuffle make_latin_shuffle() {
    LatinShuffle table;
    for (std::size_t mask = 0; mask < 256; ++mask) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            table.order[mask][at++] = static_cast<std::uint8_t>(2 * k);
            if (((mask >> k) & 1) == 0) table.order[mask][at++] = static_cast<std::uint8_t>(2 * k + 1);
        }
        table.length[mask] = static_cast<std::uint8_t>(at);
        for (; at < 16; ++at) table.order[mask][at] = 0x80;  // a zero byte
    }
    return table;
}

constexpr LatinShuffle kLatinShuffle = make_latin_shuffle();

// The eight units at `in` as UTF-8 at `o` when all are below U+0800 (one or
// two bytes each): writes 16 bytes and returns how many count (8 to 16), or
// 0, writing nothing, when any unit is larger. The caller has at least
// eight units after these, each worth a byte, so the 16 bytes never pass an
// output of exactly the decoded size.
[[gnu::target("ssse3")]] inline std::size_t latin_block(const std::uint8_t* in,
                                                                          std::uint8_t* o) {
    const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(in)));
    const __m128i u = _mm_or_si128(_mm_srli_epi16(v, 8), _mm_slli_epi16(v, 8));
    const __m128i zero = _mm_setzero_si128();
    const __m128i narrow = _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<std::int16_t>(0xF800))), zero);
    if (_mm_movemask_epi8(narrow) != 0xFFFF) return 0;
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<std::int16_t>(0xFF80))), zero);
    // Two bytes in memory order: 110xxxxx, then 10xxxxxx.
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(u, 6), _mm_set1_epi16(0x00C0));
    const __m128i follow = _mm_slli_epi16(_mm_or_si128(_mm_and_si128(u, _mm_set1_epi16(0x003F)), _mm_set1_epi16(0x0080)), 8);
    const __m128i both = _mm_or_si128(_mm_and_si128(ascii, u), _mm_andnot_si128(ascii, _mm_or_si128(lead, follow)));
    const auto mask = static_cast<std::size_t>(_mm_movemask_epi8(_mm_packs_epi16(ascii, zero)) & 0xFF);
    const __m128i order = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(kLatinShuffle.order[mask].data())));
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(o)), _mm_shuffle_epi8(both, order));
    return kLatinShuffle.length[mask];
}

#endif

// Decodes the `units` UTF-16BE code units at `in` through `writer`; with
// kShuffle, blocks of one- and two-byte characters in one step each
// (latin_block, for processors with SSSE3).
template <bool kShuffle, class Writer>
[[gnu::always_inline]] inline Result<void> decode_units_with(const std::uint8_t* in, std::size_t units,
                                                             Writer& writer) {
    std::size_t i = 0;
    while (i < units) {
        writer.room();
        std::uint8_t* o = writer.cursor();
        std::uint32_t u = unit_at(in, i);
#if defined(__SSE2__)
        if (u < 0x80 && units - i >= 16) {
            i = ascii_run(in, i, units, writer);
            continue;
        }
        if constexpr (kShuffle) {
            // Text with accents; eight units, then at least eight more (see
            // latin_block).
            if (u < 0x800 && units - i >= 16) {
                if (const std::size_t length = latin_block(in + 2 * i, o); length != 0) {
                    writer.advance_to(o + length);
                    i += 8;
                    continue;
                }
            }
        }
#endif
        ++i;
        std::uint32_t bytes;
        std::size_t length;
        if (u < 0x80) {
            bytes = u << 24;
            length = 1;
        } else if (u < 0x800) {
            bytes = ((0xC0 | (u >> 6)) << 24) | ((0x80 | (u & 0x3F)) << 16);
            length = 2;
        } else if ((u & 0xF800) != 0xD800) {
            bytes = ((0xE0 | (u >> 12)) << 24) | ((0x80 | ((u >> 6) & 0x3F)) << 16) | ((0x80 | (u & 0x3F)) << 8);
            length = 3;
        } else {
            // A high surrogate (D800..DBFF) must be followed by a low one (DC00..DFFF).
            const std::uint32_t low = i < units ? unit_at(in, i) : 0;
            if (u >= 0xDC00 || (low & 0xFC00) != 0xDC00) {
                writer.abandon();
                return fail(kUtf16ReadFailed, kLoneSurrogate);
            }
            ++i;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            bytes = ((0xF0 | (u >> 18)) << 24) | ((0x80 | ((u >> 12) & 0x3F)) << 16) |
                    ((0x80 | ((u >> 6) & 0x3F)) << 8) | (0x80 | (u & 0x3F));
            length = 4;
        }
        writer.put(o, bytes, length);
        writer.advance_to(o + length);
    }
    writer.finish();
    return {};
}


#if defined(__SSE2__)
template <class Writer>
// Flattened, so that latin_block is inlined in the one copy built for SSSE3.
[[gnu::target("ssse3"), gnu::flatten]] Result<void> decode_units_ssse3(const std::uint8_t* in, std::size_t units, Writer& writer) {
    return decode_units_with<true>(in, units, writer);
}

bool has_ssse3() noexcept {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}
#endif

// Decodes the `units` UTF-16BE code units at `in` through `writer`.
template <class Writer>
Result<void> decode_units(const std::uint8_t* in, std::size_t units, Writer& writer) {
#if defined(__SSE2__)
    if (has_ssse3()) return decode_units_ssse3(in, units, writer);
#endif
    return decode_units_with<false>(in, units, writer);
}

}  // namespace

Result<void> Utf16be::decode(ByteView data, Bytes& out) const {
    if (data.size() % 2 != 0) return fail(kOddUtf16Length);
    // One unit becomes at most three bytes of UTF-8 (a pair, four), so the
    // cursor is at most 3i bytes in at unit i. An ASCII block writes 16 bytes
    // while 16 units remain; a character always writes 4 bytes, 1 more than
    // the last unit's share.
    Utf8Writer writer(out, 3 * (data.size() / 2) + 1);
    return decode_units(data.data(), data.size() / 2, writer);
}

std::optional<std::size_t> Utf16be::decoded_size(ByteView data) noexcept {
    if (data.size() % 2 != 0) return std::nullopt;
    const std::uint8_t* const in = data.data();
    const std::size_t units = data.size() / 2;
    // Bytes per unit: 1 below U+0080, 2 below U+0800, 3 above, and 2 for
    // each half of a surrogate pair.
    std::size_t total = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight units at a time. Loaded little-endian, a unit's lane reads
    // (low byte << 8) | high byte, so the tests mask the lane accordingly.
    // Each mask is -1 where its test holds: a lane's count is then
    // 3 + ascii + below_800 + surrogate, summed in 16-bit lanes in rounds
    // short enough not to overflow (at most -2 per lane and step).
    const __m128i ascii_bits = _mm_set1_epi16(static_cast<std::int16_t>(0x80FF));
    const __m128i wide_bits = _mm_set1_epi16(0x00F8);
    const __m128i surrogate_bits = _mm_set1_epi16(0x00D8);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    constexpr std::size_t kStepsPerRound = 8192;
    while (units - i >= 8) {
        __m128i sum = zero;
        const std::size_t steps = std::min(kStepsPerRound, (units - i) / 8);
        for (std::size_t k = 0; k < steps; ++k, i += 8) {
            const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(in + 2 * i)));
            const __m128i wide = _mm_and_si128(v, wide_bits);
            sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_add_epi16(_mm_cmpeq_epi16(_mm_and_si128(v, ascii_bits), zero),
                                                                 _mm_cmpeq_epi16(wide, zero)),
                                                   _mm_cmpeq_epi16(wide, surrogate_bits)));
        }
        // Pairs of lanes to 32 bits, then the four sums.
        alignas(16) std::int32_t lanes[4];
        _mm_store_si128(static_cast<__m128i*>(static_cast<void*>(lanes)), _mm_madd_epi16(sum, ones));
        const std::int64_t adjust = std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
        total += static_cast<std::size_t>(static_cast<std::int64_t>(steps * 8 * 3) + adjust);
    }
#endif
    for (; i < units; ++i) {
        const std::uint32_t u = unit_at(in, i);
        total += 1 + static_cast<std::size_t>(u >= 0x80) + static_cast<std::size_t>(u >= 0x800) -
                 static_cast<std::size_t>((u & 0xF800) == 0xD800);
    }
    return total;
}

namespace {

// From this many units on (8 MiB), decode_to shares the text between two cores.
constexpr std::size_t kHalvesFrom = std::size_t{4} << 20;

// Runs `body` on a thread of its own, or here when the system refuses one;
// `join` waits for it either way.
class Helper {
public:
    template <class Body>
    explicit Helper(const Body& body) {
        try {
            thread_ = std::thread(body);
        } catch (const std::system_error&) {
            body();
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// The even-length UTF-16BE `data` decoded into `out` in two halves, each
// counted and decoded on a core of its own. The halves meet where no pair
// is cut (not before a low surrogate), so each decodes alone exactly as it
// does inside the whole, and any fault gives the same message.
Result<void> decode_halves(ByteView data, OutputSink& out) {
    const std::size_t units = data.size() / 2;
    std::size_t middle = units / 2;
    if ((unit_at(data.data(), middle) & 0xFC00) == 0xDC00) ++middle;
    const ByteView first = data.first(2 * middle);
    const ByteView second = data.subspan(2 * middle);
    std::size_t second_size = 0;
    std::size_t first_size = 0;
    {
        // Both halves are of even length: the counts are never missing.
        Helper helper([&] { second_size = Utf16be::decoded_size(second).value_or(0); });
        first_size = Utf16be::decoded_size(first).value_or(0);
    }
    const auto room = out.allocate(first_size + second_size);
    Result<void> second_done;
    Result<void> first_done;
    {
        Helper helper([&] {
            ExactUtf8Writer writer(room.subspan(first_size));
            second_done = decode_units(second.data(), second.size() / 2, writer);
        });
        ExactUtf8Writer writer(room.first(first_size));
        first_done = decode_units(first.data(), first.size() / 2, writer);
    }
    return first_done ? second_done : first_done;
}

}  // namespace

Result<void> Utf16be::decode_to(Payload data, OutputSink& out) const {
    if (data.size() % 2 == 0 && data.size() / 2 >= kHalvesFrom) return decode_halves(data.view(), out);
    // A quick count of the decoded size lets the decoder write the output in
    // place, instead of into a buffer of its own that is then copied.
    const auto size = decoded_size(data.view());
    if (!size) return fail(kOddUtf16Length);
    ExactUtf8Writer writer(out.allocate(*size));
    return decode_units(data.view().data(), data.size() / 2, writer);
}

Result<void> Utf16be::decode_into(ByteView data, std::span<std::uint8_t> out) const {
    const auto size = decoded_size(data);
    if (!size) return fail(kOddUtf16Length);
    if (*size != out.size()) return fail(kUtf16ReadFailed, kOutputSizeMismatch);
    ExactUtf8Writer writer(out);
    VESK_TRY(decode_units(data.data(), data.size() / 2, writer));
    // A lone surrogate is counted as two bytes but fails the decoding, so a
    // decoding that succeeds filled the buffer exactly.
    return {};
}

namespace incremental {

Result<std::size_t> encode_utf16be(ByteView data, bool last, std::uint64_t offset, Bytes& out) {
    Utf16beWriter writer(out, 2 * data.size() + 2);
    const std::size_t stop = utf8::detail::decode_prefix(data, writer);
    writer.finish();
    if (stop == data.size()) return stop;
    // A fault, or a character cut by the end of the piece: the reason (or the
    // character) needs up to four bytes from `stop`, which a later piece may
    // complete.
    if (!last && data.size() - stop < 4) return stop;
    return fail(kUtf8ReadFailed, utf8::detail::describe_fault(data, stop, offset));
}

Result<std::size_t> decode_utf16be(ByteView data, bool last, Bytes& out) {
    std::size_t units = data.size() / 2;
    // A pair cut by the end of the piece waits for its low half.
    if (!last && units > 0 && (unit_at(data.data(), units - 1) & 0xFC00) == 0xD800) --units;
    Utf8Writer writer(out, 3 * units + 1);
    VESK_TRY(decode_units(data.data(), units, writer));
    return 2 * units;
}

}  // namespace incremental

}  // namespace vesk::encode
