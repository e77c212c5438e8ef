#pragma once
// Sources, sinks and spools in memory for the streaming actions: for tests,
// fuzzers and callers whose bytes are in memory anyway. They hold whole
// files, so they bound nothing; a command line uses files instead.

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "vesk_file/header.hpp"
#include "vesk_file/stream.hpp"

namespace vesk::stream {

// Reads `data`, which must outlive it, at most `max_read` bytes per read (a
// small one makes every read a short one, as from a pipe).
class MemorySource final : public Source {
public:
    explicit MemorySource(ByteView data, std::size_t max_read = SIZE_MAX) noexcept
        : data_(data), max_read_(std::max<std::size_t>(max_read, 1)) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min({into.size(), data_.size() - at_, max_read_});
        if (n > 0) std::memcpy(into.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    ByteView data_;
    std::size_t max_read_;
    std::size_t at_ = 0;
};

// Keeps everything written, the header over the room in front.
class MemorySink final : public SeekableSink {
public:
    Result<void> write(ByteView bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<void> write_header(ByteView header) override {
        if (header.size() != header::layout::kSize || bytes_.size() < header.size()) {
            return fail("no room for the header");
        }
        std::copy(header.begin(), header.end(), bytes_.begin());
        return {};
    }
    const Bytes& bytes() const noexcept { return bytes_; }
    Bytes take() noexcept { return std::move(bytes_); }

private:
    Bytes bytes_;
};

// A restore's output in memory: what is written shows only once committed,
// and is dropped when abandoned.
class MemoryCommitSink final : public CommitSink {
public:
    Result<void> write(ByteView bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<void> commit() override {
        committed_ = true;
        return {};
    }
    void abandon() noexcept override {
        bytes_.clear();
        committed_ = false;
    }
    // The committed output; empty before the commit.
    const Bytes& bytes() const noexcept {
        static const Bytes kNothing;
        return committed_ ? bytes_ : kNothing;
    }
    Bytes take() noexcept { return committed_ ? std::move(bytes_) : Bytes(); }

private:
    Bytes bytes_;
    bool committed_ = false;
};

// A spool in memory; its sources read a copy taken when they are made.
class MemorySpool final : public Spool {
public:
    Result<void> write(ByteView bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<std::unique_ptr<Source>> reread() override {
        auto copy = std::make_shared<const Bytes>(bytes_);
        return std::unique_ptr<Source>(new Reader(std::move(copy)));
    }

private:
    // A source that owns what it reads.
    class Reader final : public Source {
    public:
        explicit Reader(std::shared_ptr<const Bytes> bytes) noexcept
            : bytes_(std::move(bytes)), source_(*bytes_) {}
        Result<std::size_t> read(std::span<std::uint8_t> into) override { return source_.read(into); }

    private:
        std::shared_ptr<const Bytes> bytes_;
        MemorySource source_;
    };
    Bytes bytes_;
};

class MemorySpoolFactory final : public SpoolFactory {
public:
    Result<std::unique_ptr<Spool>> make() override {
        ++made_;
        return std::unique_ptr<Spool>(new MemorySpool);
    }
    // How many spools were made, for tests of when the actions need one.
    std::size_t made() const noexcept { return made_; }

private:
    std::size_t made_ = 0;
};

}  // namespace vesk::stream
