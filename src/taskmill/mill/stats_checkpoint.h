// The statistics checkpoint, cache/stats.json: the Mill's statistics as replaying the event
// log up to a byte offset makes them, so that a reopen replays only the lines past it.
//
// A cache beside the log, checked rather than trusted: two lines, the checkpoint's compact
// JSON ({"version", "log_end", "tail", "stats"}) and the fingerprint of that line in hex. It
// counts only when the fingerprint holds and the log still holds the bytes it saw before
// `log_end` (event_log::tail_fingerprint); otherwise the whole log is replayed. Written to a
// temporary file and renamed into place, without a sync: a checkpoint lost to a power cut is
// only replayed again.
//
// Thread contract: the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "taskmill/base/json.h"

namespace taskmill::stats_checkpoint {

std::filesystem::path file_in(const std::filesystem::path& dir);

struct Checkpoint {
  std::uint64_t log_end = 0;  // the log bytes the statistics cover
  Json stats;                 // Stats::to_json()
};

// The checkpoint, when there is one that checks out against the directory's log.
std::optional<Checkpoint> load(const std::filesystem::path& dir);
// Replaces the checkpoint; a failure leaves the old one (or none), which only costs time.
void save(const std::filesystem::path& dir, const Checkpoint& checkpoint);

}  // namespace taskmill::stats_checkpoint
