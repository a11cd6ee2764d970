/*
 * Loads and saves the statistics checkpoint as two lines, a compact JSON body and that body's
 * fingerprint in hex. load checks the fingerprint before parsing, then the fields and version,
 * then that the event log's bytes before log_end still fingerprint to the saved tail. save takes
 * the tail fingerprint first and writes nothing when it cannot.
 */
#include "taskmill/mill/stats_checkpoint.h"

#include <cstdio>
#include <string>

#include "taskmill/base/fs.h"
#include "taskmill/mill/cache_file.h"
#include "taskmill/mill/event_log.h"

namespace taskmill::stats_checkpoint {

namespace {

constexpr int kVersion = 2;  // 2: the cost total

// Always 16 zero-padded lowercase digits (255 gives "00000000000000ff"), so load can compare
// fingerprints as strings.
std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::filesystem::path file_in(const std::filesystem::path& dir) {
  return dir / "cache" / "stats.json";
}

std::optional<Checkpoint> load(const std::filesystem::path& dir) {
  auto text = fs::read_file(file_in(dir));
  if (!text) return std::nullopt;
  std::string_view all = *text;
  std::size_t nl = all.find('\n');
  // Without a newline there is no fingerprint line, so the file does not count.
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view body = all.substr(0, nl);
  std::string_view check = all.substr(nl + 1);
  // save ends the file with exactly one newline; it is dropped before comparing.
  if (!check.empty() && check.back() == '\n') check.remove_suffix(1);
  if (check != hex(event_log::fingerprint(body))) return std::nullopt;
  auto json = parse_json(body, kMaxRecordDepth);
  if (!json || !json->is_object()) return std::nullopt;
  auto version = json->find("version");
  auto end = json->find("log_end");
  auto tail = json->find("tail");
  auto stats = json->find("stats");
  if (version == json->end() || *version != kVersion || end == json->end() ||
      !end->is_number_unsigned() || tail == json->end() || !tail->is_string() ||
      stats == json->end()) {
    return std::nullopt;
  }
  std::uint64_t log_end = end->get<std::uint64_t>();
  // An offset of 0 covers no log bytes, so the tail is not checked; save writes an all-zero tail
  // then.
  if (log_end > 0) {
    auto seen = event_log::tail_fingerprint(event_log::path_in(dir), log_end);
    if (!seen || hex(*seen) != tail->get<std::string>()) return std::nullopt;
  }
  return Checkpoint{log_end, std::move(*stats)};
}

void save(const std::filesystem::path& dir, const Checkpoint& checkpoint) {
  std::uint64_t tail = 0;
  if (checkpoint.log_end > 0) {
    auto seen = event_log::tail_fingerprint(event_log::path_in(dir), checkpoint.log_end);
    // Leaves any older checkpoint in place.
    if (!seen) return;
    tail = *seen;
  }
  Json body = {{"version", kVersion},
               {"log_end", checkpoint.log_end},
               {"tail", hex(tail)},
               {"stats", checkpoint.stats}};
  std::string line = to_compact(body);
  std::string text = line + "\n" + hex(event_log::fingerprint(line)) + "\n";
  // No sync, unlike fs::write_atomic: losing a checkpoint costs a replay, not data.
  cache_file::replace(file_in(dir), text);
}

}  // namespace taskmill::stats_checkpoint
