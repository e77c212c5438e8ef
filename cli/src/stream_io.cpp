/*
 * Carries bytes between descriptors and the streaming actions, using unnamed files for what has to
 * wait. An UnnamedFile grows through successive writes, each placed at the current size; it is
 * then read back through sources that keep their own position, or sent to standard output.
 * FileSpools wraps such files as spools that own them, while the sources they hand out only borrow
 * the descriptor and must not outlive the file.
 */
#include "stream_io.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vesk::cli {
namespace {

constexpr std::string_view kSpoolWrite = "cannot write a temporary file";

// Reads an unnamed file from the start by positioned reads, so several
// readers and the writer never move each other's position.
class UnnamedSource final : public stream::Source {
public:
    // The size is taken once, so bytes written to the file later stay out of this source's reach.
    UnnamedSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        const std::uint64_t left = size_ - position_;
        // Clamped to the recorded end: with 10 bytes left and room for 4, full reads ask for 4, 4,
        // 2 and then 0.
        const std::size_t want = left < into.size() ? static_cast<std::size_t>(left) : into.size();
        VESK_ASSIGN_OR_RETURN(const std::size_t got,
                              pread_some(fd_, into.first(want), position_,
                                         "cannot read a temporary file"));
        position_ += got;
        return got;
    }

private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// A spool over an unnamed file it owns.
class FileSpool final : public stream::Spool {
public:
    explicit FileSpool(std::unique_ptr<UnnamedFile> file) noexcept : file_(std::move(file)) {}
    Result<void> write(ByteView bytes) override { return file_->write(bytes); }
    Result<std::unique_ptr<stream::Source>> reread() override { return file_->reread(); }

private:
    std::unique_ptr<UnnamedFile> file_;
};

}  // namespace

Result<std::size_t> FdSource::read(std::span<std::uint8_t> into) {
    auto got = read_some(fd_, into, "cannot read");
    if (got) read_ += *got;
    return got;
}

Result<std::unique_ptr<UnnamedFile>> UnnamedFile::create(int dir) {
    auto fd = create_unnamed(dir);
    if (!fd) return std::unexpected(fd.error());
    return std::unique_ptr<UnnamedFile>(new UnnamedFile(std::move(*fd)));
}

Result<void> UnnamedFile::write(ByteView bytes) {
    // A failed write leaves size_ as it was, so a partly written piece never counts as content.
    if (auto ok = pwrite_all(fd_.get(), bytes, size_, kSpoolWrite); !ok) return ok;
    size_ += bytes.size();
    return {};
}

Result<void> UnnamedFile::write_header(ByteView header) {
    // Leaves size_ alone: the header's room must be covered by ordinary writes, or reread and the
    // copy would miss it.
    return pwrite_all(fd_.get(), header, 0, kSpoolWrite);
}

std::unique_ptr<stream::Source> UnnamedFile::reread() const {
    return std::make_unique<UnnamedSource>(fd_.get(), size_);
}

Result<void> UnnamedFile::copy_to_stdout() const {
    // sendfile advances this offset, not the descriptor's position, so the second loop resumes
    // exactly where the first stopped.
    off_t offset = 0;
    const auto end = static_cast<off_t>(size_);
    // The kernel copies from the page cache straight into the pipe or file.
    while (offset < end) {
        const ssize_t sent = retry_interrupted([&] {
            return ::sendfile(STDOUT_FILENO, fd_.get(), &offset,
                              static_cast<std::size_t>(end - offset));
        });
        if (sent > 0) continue;
        if (sent < 0 && errno != EINVAL && errno != ENOSYS) return fail(os_error("standard output"));
        break;  // no sendfile to this kind of output, or the file shrank: copy by hand
    }
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    while (offset < end) {
        VESK_ASSIGN_OR_RETURN(const std::size_t got,
                              pread_some(fd_.get(), piece, static_cast<std::uint64_t>(offset),
                                         "cannot read a temporary file"));
        // Without this check, an early end of file would repeat the loop forever.
        if (got == 0) return fail("a temporary file shrank");
        VESK_TRY(write_stdout(ByteView(piece).first(got)));
        offset += static_cast<off_t>(got);
    }
    return {};
}

Result<std::unique_ptr<stream::Spool>> FileSpools::make() {
    auto file = UnnamedFile::create(dir_);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<FileSpool>(std::move(*file));
}

}  // namespace vesk::cli
