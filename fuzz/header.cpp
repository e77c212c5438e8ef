// Header reading, validation and writing over arbitrary bytes. Properties:
// reading fails exactly when fewer than 588 bytes remain and then leaves the
// cursor at the end; reading then writing gives back the 588 bytes read;
// writing then reading gives back the same record; validation names fields
// in order and never reports C14.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "vesk_file/header.hpp"

using namespace vesk;
using header::Header;
namespace layout = header::layout;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputCursor cursor(Bytes(data, data + size));
    auto read = Header::read_from_file(cursor);
    if (size < layout::kSize) {
        VESK_FUZZ_CHECK(!read);
        VESK_FUZZ_CHECK(read.error() == header::kFailedToFillWholeBuffer);
        VESK_FUZZ_CHECK(cursor.position() == size);
        return 0;
    }
    VESK_FUZZ_CHECK(read.has_value());
    VESK_FUZZ_CHECK(cursor.position() == layout::kSize);

    const Bytes written = read->to_bytes();
    VESK_FUZZ_CHECK(written == Bytes(data, data + layout::kSize));

    InputCursor again(written);
    auto reread = Header::read_from_file(again);
    VESK_FUZZ_CHECK(reread.has_value() && *reread == *read);

    if (const auto valid = read->validate(); !valid) {
        // "Cnn inválido" items joined by ", ", field numbers rising, never C14.
        const std::string_view text = valid.error();
        constexpr std::string_view kItemTail = " inválido";
        int last = 0;
        for (std::size_t at = 0;;) {
            VESK_FUZZ_CHECK(text.size() >= at + 3 + kItemTail.size() && text[at] == 'C');
            const int field = (text[at + 1] - '0') * 10 + (text[at + 2] - '0');
            VESK_FUZZ_CHECK(field > last && field <= 15 && field != 14);
            VESK_FUZZ_CHECK(text.substr(at + 3, kItemTail.size()) == kItemTail);
            last = field;
            at += 3 + kItemTail.size();
            if (at == text.size()) break;
            VESK_FUZZ_CHECK(text.substr(at, 2) == ", ");
            at += 2;
        }
    }
    return 0;
}
