#pragma once
// The streaming actions with the size of their pieces as a parameter: the
// public ones use a few MiB; tests use a few bytes, so that every boundary a
// piece can have is met with small inputs. Likewise the payload size from
// which the signature's hash runs on a thread of its own: a few MiB, below
// which starting a thread costs more than it saves; tests set 0 to run every
// input through the threaded path. And the pieces of the gzip member made on
// every core: tests give a few bytes, so that small inputs meet its threads.

#include <cstddef>
#include <cstdint>

#include "actions/steps.hpp"
#include "compress/parallel_gzip.hpp"
#include "vesk_file/stream.hpp"

namespace vesk::stream::sized {

inline constexpr std::size_t kDefaultPiece = std::size_t{1} << 20;
inline constexpr std::uint64_t kDefaultHashThreadFrom = std::uint64_t{4} << 20;

// The key as PEM or already held (actions::steps::KeyInput).
actions::ActionResult<void> encrypt(ByteView origin_cert, const actions::steps::KeyInput& origin_key,
                     ByteView destination_cert,
                     const actions::EncryptParams& params, Source& in, SeekableSink& out,
                     Progress* progress, std::size_t piece,
                     std::uint64_t hash_thread_from = kDefaultHashThreadFrom,
                     std::size_t gzip_piece = compress::kParallelPiece);

actions::ActionResult<void> decrypt(ByteView origin_cert, ByteView destination_cert,
                     const actions::steps::KeyInput& destination_key,
                     const actions::DecryptParams& params, Source& in, CommitSink& out,
                     SpoolFactory& spools, Progress* progress, std::size_t piece,
                     std::uint64_t hash_thread_from = kDefaultHashThreadFrom,
                     actions::Decoding* decoding = nullptr);

}  // namespace vesk::stream::sized
