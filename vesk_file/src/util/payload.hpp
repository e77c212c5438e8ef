#pragma once
// One form of the file on its way through the stages of an action, with its
// ownership in the type: a stage that leaves the bytes as they are hands the
// same value on, at no copy; a stage that changes them returns bytes of its own.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "vesk_file/util/output_sink.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk {

class Payload {
public:
    // Bytes that live elsewhere (the input, read in place) and outlive the payload.
    static Payload borrowed(ByteView bytes) noexcept { return Payload(Where::Borrowed, bytes, {}); }
    // Bytes of its own.
    static Payload owned(Bytes bytes) noexcept {
        Payload payload(Where::Owned, {}, std::move(bytes));
        payload.view_ = payload.owned_;
        return payload;
    }
    // Bytes already written into an output sink's room: the output itself.
    static Payload in_output(std::span<std::uint8_t> room) noexcept {
        return Payload(Where::Output, room, {});
    }

    // A moved payload keeps its view right: a vector's buffer moves with it.
    Payload(Payload&&) noexcept = default;
    Payload& operator=(Payload&&) noexcept = default;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    ~Payload() = default;

    ByteView view() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size(); }
    bool is_output() const noexcept { return where_ == Where::Output; }

    // Makes the bytes the output of `out`: nothing to do when they already
    // are, owned bytes are handed over, borrowed ones copied. Throws
    // std::bad_alloc when the sink has no room.
    void write_to(OutputSink& out) && {
        switch (where_) {
            case Where::Output:
                return;
            case Where::Owned:
                out.adopt(std::move(owned_));
                return;
            case Where::Borrowed:
                break;
        }
        const auto room = out.allocate(view_.size());
        std::copy(view_.begin(), view_.end(), room.begin());
    }

private:
    enum class Where : std::uint8_t { Borrowed, Owned, Output };
    Payload(Where where, ByteView view, Bytes owned) noexcept
        : where_(where), view_(view), owned_(std::move(owned)) {}

    Where where_;
    ByteView view_;
    Bytes owned_;
};

}  // namespace vesk
