#pragma once
// Many files through one action on N threads, each worker with one file at a
// time and a few MiB of buffers: small files held whole, large ones and
// standard input streamed.

#include <cstdint>
#include <functional>
#include <string>

#include "outputs.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "vesk_file/input_cursor.hpp"
#include "vesk_file/stream.hpp"
#include "vesk_file/util/output_sink.hpp"

namespace vesk::cli {

struct RunOptions {
    unsigned jobs = 1;
    ResultLog* results = nullptr;  // also report every outcome there
    bool quiet = false;
    std::string verb;  // "protected" or "restored", for the summary
    WriteOptions write;
    bool skip_existing = false;   // leave a file whose output exists, and count it apart
    std::string_view exists_hint;  // beside the refusal to write over an output
};

// One action on one file held in memory, its output written into the sink;
// what it tells of the file besides goes in the note.
using WholeAction = std::function<Outcome(InputCursor&, OutputSink&, FileNote&)>;

// The same action on a file in pieces, in bounded memory: either a protect
// (the header written last, in front) or a restore (spools hold what must
// wait for the checks). The progress may stop it.
using ProtectStream = std::function<Outcome(stream::Source&, stream::SeekableSink&,
                                            stream::Progress*, FileNote&)>;
using RestoreStream = std::function<Outcome(stream::Source&, stream::CommitSink&,
                                            stream::SpoolFactory&, stream::Progress*, FileNote&)>;

struct Action {
    WholeAction whole;
    ProtectStream protect;  // set for protect
    RestoreStream restore;  // set for restore
};

// Regular files up to this size go through the whole-buffer action, which
// costs less per file; larger ones and standard input are streamed.
inline constexpr std::uint64_t kWholeFileLimit = std::uint64_t{1} << 20;

// Runs `action` over every task on `options.jobs` threads. Every failure is
// reported on standard error as the path and the message; the others go on.
// Returns the number of failed files, those the plan refused included.
std::size_t run(const Plan& plan, const Action& action, const RunOptions& options);

}  // namespace vesk::cli
