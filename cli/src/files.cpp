#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace vesk::cli {
namespace {

constexpr std::size_t kStdinChunk = std::size_t{1} << 16;

// Reads into `buffer` from `filled` until the end of the input, growing it
// when full. Returns the number of bytes held.
template <class Buffer>
Result<std::size_t> read_to_end(int fd, Buffer& buffer, std::size_t filled) {
    for (;;) {
        if (filled == buffer.size()) buffer.resize(std::max(buffer.size() * 2, kStdinChunk));
        const std::span<std::uint8_t> room(buffer.data() + filled, buffer.size() - filled);
        VESK_ASSIGN_OR_RETURN(const std::size_t got, read_some(fd, room, "read"));
        if (got == 0) return filled;
        filled += got;
    }
}

// A regular file of `size` bytes (by its fstat) read into `buffer` in one
// pass; should its size change meanwhile, what is there is read instead.
Result<ByteView> read_regular(int fd, std::size_t size, RawBuffer& buffer) {
    const std::span<std::uint8_t> room = buffer.resize_for_overwrite(size);
    VESK_ASSIGN_OR_RETURN(const std::size_t filled, read_full(fd, room, "cannot read"));
    std::array<std::uint8_t, 1> probe{};
    if (filled == size) {
        VESK_ASSIGN_OR_RETURN(const std::size_t more, read_some(fd, probe, "cannot read"));
        if (more == 0) return buffer.view();  // the usual case: read once, in place
    }
    // The file changed size while it was read: what was read is kept, and a
    // file that grew is read to its new end.
    Bytes data(room.data(), room.data() + filled);
    if (filled == size) {
        data.push_back(probe[0]);
        VESK_ASSIGN_OR_RETURN(const std::size_t total, read_to_end(fd, data, data.size()),
                              "cannot read: ");
        data.resize(total);
    }
    buffer.adopt(std::move(data));
    return buffer.view();
}

}  // namespace

Result<ByteView> read_input(const std::string& path, RawBuffer& buffer) {
    Fd owned;
    int fd = STDIN_FILENO;
    if (path != "-") {
        owned = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned.valid()) return fail(os_error("cannot open"));
        fd = owned.get();
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(os_error("cannot stat"));
    if (S_ISDIR(st.st_mode)) return fail("is a directory");
    if (S_ISREG(st.st_mode)) return read_regular(fd, static_cast<std::size_t>(st.st_size), buffer);
    Bytes data;
    VESK_ASSIGN_OR_RETURN(const std::size_t total, read_to_end(fd, data, 0), "cannot read: ");
    data.resize(total);
    buffer.adopt(std::move(data));
    return buffer.view();
}

Result<SecretBytes> read_secret(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error("cannot open"));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error("cannot stat"));
    if (S_ISDIR(st.st_mode)) return fail("is a directory");
    SecretBytes data(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
    VESK_ASSIGN_OR_RETURN(const std::size_t total, read_to_end(fd.get(), data, 0),
                          "cannot read: ");
    data.resize(total);
    return data;
}

}  // namespace vesk::cli
