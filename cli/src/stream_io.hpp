#pragma once
// The file side of the streaming actions: sources over descriptors, outputs
// that take the header last, and private spools, so a file of any size goes
// through a worker in a few pieces' worth of memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "outputs.hpp"
#include "vesk_file/stream.hpp"

namespace vesk::cli {

// Reads a descriptor it does not own (a regular file or a pipe) in order.
class FdSource final : public stream::Source {
public:
    explicit FdSource(int fd) noexcept : fd_(fd) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override;
    // How many bytes were read so far.
    std::uint64_t bytes_read() const noexcept { return read_; }

private:
    int fd_;
    std::uint64_t read_ = 0;
};

// Writes an output's temporary beside its final name; the header goes in
// front with a positioned write.
class PendingSink final : public stream::SeekableSink {
public:
    explicit PendingSink(PendingOutput& out) noexcept : out_(out) {}
    Result<void> write(ByteView bytes) override { return out_.write(bytes); }
    Result<void> write_header(ByteView header) override { return out_.write_at(header, 0); }

private:
    PendingOutput& out_;
};

// A restore's output on its way to `to`: `on_commit` gives it its place (a
// final name, standard output) once the action checked everything. An
// abandoned output gets none; its owner drops the file.
class CommitOutput final : public stream::CommitSink {
public:
    CommitOutput(stream::Sink& to, std::function<Result<void>()> on_commit) noexcept
        : to_(to), on_commit_(std::move(on_commit)) {}
    Result<void> write(ByteView bytes) override { return to_.write(bytes); }
    Result<void> commit() override { return on_commit_(); }
    void abandon() noexcept override {}

private:
    stream::Sink& to_;
    std::function<Result<void>()> on_commit_;
};

// A private file without a name (see create_unnamed), written in order and
// read back from the start: a restore's spool, or an output on its way to
// standard output that must be whole and checked before the first byte goes.
class UnnamedFile final : public stream::SeekableSink {
public:
    // `dir` < 0: in $TMPDIR.
    static Result<std::unique_ptr<UnnamedFile>> create(int dir);

    Result<void> write(ByteView bytes) override;
    Result<void> write_header(ByteView header) override;
    // A source over everything written, from the start; each has its own position.
    std::unique_ptr<stream::Source> reread() const;
    // Copies everything written to standard output.
    Result<void> copy_to_stdout() const;

private:
    explicit UnnamedFile(Fd fd) noexcept : fd_(std::move(fd)) {}
    Fd fd_;
    std::uint64_t size_ = 0;
};

// Spools as unnamed files in one directory (the output's, so they take the
// space of the file system the output goes to), or in $TMPDIR.
class FileSpools final : public stream::SpoolFactory {
public:
    // `dir` is not owned; < 0: $TMPDIR.
    explicit FileSpools(int dir) noexcept : dir_(dir) {}
    Result<std::unique_ptr<stream::Spool>> make() override;

private:
    int dir_;
};

}  // namespace vesk::cli
