/*
 * Keeps a cache of where each event name's and each task id's lines start in the event log:
 * checked blocks read through a read-only mapping, plus postings held in memory for lines read
 * since the last block. Each lookup (offsets, counts, covered) calls open() once, then, under
 * mutex_, catch_up() reads new log lines into pending_; once pending_lines_ reaches kBlockLines,
 * persist() appends them as a block and reloads the mapping. load() accepts blocks in order until
 * one fails its checks, and in write mode replaces the file with the good prefix. reset() and
 * distrust() drop everything, so the next catch_up reads the whole log again. A lookup visits each
 * block by binary search, then pending_, then the unterminated tail line.
 */
#include "taskmill/mill/event_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "taskmill/base/fs.h"
#include "taskmill/mill/event_log.h"

namespace taskmill {

namespace {

constexpr std::string_view kFileMagic = "TMEVIX01";
constexpr std::string_view kBlockMagic = "BLK1";

// Copied to and from disk byte for byte: 4 + 3×4 + 5×8 = 56 bytes with no padding, which the
// static_assert checks.
struct RawHeader {
  char magic[4];
  std::uint32_t key_count;
  std::uint32_t posting_count;
  std::uint32_t strings_size;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t tail;
  std::uint64_t payload_check;
  std::uint64_t header_check;
};
static_assert(sizeof(RawHeader) == 56);
// Four u32 per key: string offset, string length, index of its first posting, posting count.
constexpr std::size_t kKeyEntry = 16;

// Rounds up to a multiple of 8 (13 gives 16). Every block is then a multiple of 8 long, so each
// block, and its postings array, starts 8-aligned after the 8-byte file magic.
std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// For example, 2 keys, 5 postings and 13 string bytes give 32 + 40 + 16 = 88.
std::size_t payload_size(const RawHeader& h) {
  return std::size_t{h.key_count} * kKeyEntry + std::size_t{h.posting_count} * 8 +
         padded(h.strings_size);
}

// Covers every header byte before header_check, payload_check included, so a torn header fails
// this check.
std::uint64_t header_check(const RawHeader& h) {
  return event_log::fingerprint(
      std::string_view(reinterpret_cast<const char*>(&h), offsetof(RawHeader, header_check)));
}

// Read through memcpy, so the mapped bytes need no alignment.
std::uint32_t u32_at(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint64_t u64_at(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A missing log reads as size 0; catch_up then resets, because 0 is below anything already read.
std::uint64_t log_size(const std::filesystem::path& log) {
  struct stat st;
  if (::stat(log.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

using Postings = std::vector<std::pair<const std::string*, const std::vector<std::uint64_t>*>>;

// Holds pointers into `map` without copying, so the map must outlive the result.
template <class Map>
Postings postings_of(const Map& map) {
  Postings out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(&k, &v);
  return out;
}

template <class T>
void append_raw(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// One block of `keys` (sorted here) covering [start, end) of the log.
std::string encode_block(Postings keys, std::uint64_t start, std::uint64_t end,
                         std::uint64_t tail) {
  // Sorted so each_posting can binary-search a block; each key's offsets keep their own order.
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::string entries, postings, strings;
  // Running index into the postings; after the loop it equals the total posting count.
  std::uint32_t first = 0;
  for (const auto& [key_ptr, offsets_ptr] : keys) {
    const std::string& key = *key_ptr;
    const std::vector<std::uint64_t>& offsets = *offsets_ptr;
    std::uint32_t fields[4] = {static_cast<std::uint32_t>(strings.size()),
                               static_cast<std::uint32_t>(key.size()), first,
                               static_cast<std::uint32_t>(offsets.size())};
    entries.append(reinterpret_cast<const char*>(fields), sizeof fields);
    strings += key;
    for (std::uint64_t o : offsets) append_raw(postings, o);
    first += static_cast<std::uint32_t>(offsets.size());
  }
  RawHeader h{};
  std::memcpy(h.magic, kBlockMagic.data(), 4);
  h.key_count = static_cast<std::uint32_t>(keys.size());
  h.posting_count = first;
  h.strings_size = static_cast<std::uint32_t>(strings.size());
  h.start = start;
  h.end = end;
  h.tail = tail;
  // Padding comes after strings_size is recorded, so the header keeps the unpadded length and
  // payload_size pads it again.
  strings.resize(padded(strings.size()), '\0');
  std::string payload = entries + postings + strings;
  h.payload_check = event_log::fingerprint(payload);
  // Computed last, since it covers payload_check.
  h.header_check = header_check(h);
  std::string out;
  append_raw(out, h);
  out += payload;
  return out;
}

}  // namespace

EventIndex::EventIndex(std::filesystem::path dir, Mode mode) : dir_(std::move(dir)), mode_(mode) {}

EventIndex::~EventIndex() {
  MutexLock lock(mutex_);
  unmap();
}

std::filesystem::path EventIndex::file_in(const std::filesystem::path& dir) {
  return dir / "cache" / "events.index";
}

// blocks_ points into the mapping, so it is cleared along with it.
void EventIndex::unmap() {
  if (map_) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  blocks_.clear();
}

// opened_ is set first, so repeated calls do nothing. Example: 64 blocks plus pending lines count
// as 65 > kMaxBlocks, so everything is merged; otherwise persist files the pending lines, and
// returns early if there are none.
void EventIndex::open() {
  MutexLock lock(mutex_);
  if (opened_) return;
  opened_ = true;
  load();
  catch_up();
  if (!writable_) return;
  if (blocks_.size() + (pending_lines_ ? 1 : 0) > kMaxBlocks) {
    merge_all();
  } else {
    persist();
  }
}

void EventIndex::load() {
  unmap();
  pending_.clear();
  pending_lines_ = 0;
  tail_.reset();
  scanned_ = pending_start_ = 0;
  file_size_ = 0;
  // After stop_writing, a reload never turns writing back on.
  writable_ = mode_ == Mode::kWrite && !stopped_;

  std::filesystem::path log = event_log::path_in(dir_);
  std::filesystem::path file = file_in(dir_);
  std::size_t size = 0;
  // If the open fails or the file is empty, map_ stays null, valid stays 0 and the whole log is
  // read.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        map_ = map;
        map_size_ = size;
      }
    }
    ::close(fd);
  }
  const char* base = static_cast<const char*>(map_);
  std::size_t valid = 0;
  if (base && map_size_ >= kFileMagic.size() &&
      std::string_view(base, kFileMagic.size()) == kFileMagic) {
    valid = kFileMagic.size();
    std::uint64_t log_bytes = log_size(log);
    std::uint64_t expected_start = 0;
    while (map_size_ - valid >= sizeof(RawHeader)) {
      RawHeader h;
      std::memcpy(&h, base + valid, sizeof h);
      if (std::string_view(h.magic, 4) != kBlockMagic || h.header_check != header_check(h)) break;
      std::size_t body = payload_size(h);
      if (body > map_size_ - valid - sizeof h) break;
      const char* payload = base + valid + sizeof h;
      if (event_log::fingerprint(std::string_view(payload, body)) != h.payload_check) break;
      // Blocks must chain: the first starts at 0, each later one at the previous end, and none may
      // end past the log's current size.
      if (h.start != expected_start || h.end <= h.start || h.end > log_bytes) break;
      // The log must still hold what the block saw: a log replaced or cut back is read anew.
      if (event_log::tail_fingerprint(log, h.end) != h.tail) break;
      // These pointers point straight into the mapping; the postings cast is aligned by the 8-byte
      // padding.
      Block b{
          payload,
          reinterpret_cast<const std::uint64_t*>(payload + std::size_t{h.key_count} * kKeyEntry),
          payload + std::size_t{h.key_count} * kKeyEntry + std::size_t{h.posting_count} * 8,
          h.key_count,
          h.posting_count,
          h.strings_size,
          h.start,
          h.end};
      // Every key entry must point inside its block.
      bool sane = true;
      // An entry with string offset 10 and length 5 in a block of 13 string bytes fails here, and
      // so does the rest of the file.
      for (std::uint32_t k = 0; k < h.key_count && sane; ++k) {
        const char* e = payload + std::size_t{k} * kKeyEntry;
        sane = std::uint64_t{u32_at(e)} + u32_at(e + 4) <= h.strings_size &&
               std::uint64_t{u32_at(e + 8)} + u32_at(e + 12) <= h.posting_count;
      }
      if (!sane) break;
      blocks_.push_back(b);
      expected_start = h.end;
      // valid ends as the length of the accepted prefix.
      valid += sizeof h + body;
    }
  }
  file_size_ = valid;
  // Only the log after the last good block is left for catch_up.
  if (!blocks_.empty()) scanned_ = pending_start_ = blocks_.back().end;
  // A missing file gives size == valid == 0, so nothing is written here; persist writes the magic
  // later.
  if (writable_ && valid != size) {
    // A damaged or stale part: keep the good blocks in a new file (never cut the file in
    // place: another process may have it mapped).
    std::string keep = valid ? std::string(base, valid) : std::string();
    if (keep.empty()) {
      ignore_error(fs::write_atomic(file, std::string(kFileMagic)));  // cache: best effort
      file_size_ = kFileMagic.size();
      unmap();
      scanned_ = pending_start_ = 0;
    } else if (!fs::write_atomic(file, keep)) {
      writable_ = false;
    } else {
      // Map the new file: the old mapping's file was replaced.
      std::uint64_t covered = scanned_;
      // This reload maps the replacement file. If it does not cover exactly what the kept blocks
      // did, this process stops extending the file.
      load();
      if (scanned_ != covered) writable_ = false;
    }
  }
}

// Next catch_up reads from offset 0. In write mode the file shrinks to the magic alone; if that
// write fails, writing stops.
void EventIndex::reset() {
  unmap();
  pending_.clear();
  pending_lines_ = 0;
  tail_.reset();
  scanned_ = pending_start_ = 0;
  if (writable_) {
    if (fs::write_atomic(file_in(dir_), std::string(kFileMagic))) {
      file_size_ = kFileMagic.size();
    } else {
      writable_ = false;
    }
  }
}

void EventIndex::catch_up() {
  std::filesystem::path log = event_log::path_in(dir_);
  std::uint64_t size = log_size(log);
  // A log shorter than what was read was replaced or cut back: read it again whole.
  if (size < scanned_) reset();
  // Rebuilt on every call, because the unterminated line may have grown or been finished.
  tail_.reset();
  if (size == scanned_) return;
  auto reader = event_log::Reader::open(log, scanned_, size);
  if (!reader) return;
  event_log::Keys keys;
  std::string key;
  // Taken here, under the lock the analysis sees; the lambda runs within this call only.
  auto* pending = &pending_;
  // A key is the kind letter plus the value, e.g. 'n' + "done" gives "ndone". Offsets arrive in
  // log order, so each list ascends.
  auto add = [&](char kind, const std::string& value, std::uint64_t offset) {
    key.assign(1, kind);
    key += value;
    auto it = pending->find(key);
    if (it == pending->end()) it = pending->emplace(key, std::vector<std::uint64_t>{}).first;
    it->second.push_back(offset);
  };
  while (auto line = reader->next()) {
    bool event = event_log::keys_of(line->text, keys);
    // The partial line goes into tail_ only if it parses whole. It is not counted, and scanned_
    // stays before it, so the next call reads it again.
    if (!line->terminated) {
      if (event && event_log::parse_line(line->text)) {
        std::vector<std::string> k{"n" + keys.name};
        if (!keys.task_id.empty()) k.push_back("t" + keys.task_id);
        tail_.emplace(line->offset, std::move(k));
      }
      break;
    }
    // Lines that are not events are still passed over, so they are never read again.
    scanned_ = line->next;
    if (!event) continue;
    ++pending_lines_;
    add('n', keys.name, line->offset);
    if (!keys.task_id.empty()) add('t', keys.task_id, line->offset);
  }
  // The reader's resume offset is taken only when it lies further on.
  scanned_ = std::max(scanned_, reader->resume_offset());
}

void EventIndex::persist() {
  // There is nothing to file without write access or without lines read since the last block.
  if (!writable_ || scanned_ == pending_start_) return;
  std::filesystem::path file = file_in(dir_);
  // A later load compares this fingerprint to detect a replaced log. If it cannot be computed, the
  // lines stay in memory.
  auto tail = event_log::tail_fingerprint(event_log::path_in(dir_), scanned_);
  if (!tail) return;
  std::string block = encode_block(postings_of(pending_), pending_start_, scanned_, *tail);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Mills of one process share a directory: one appender at a time, and only onto the file
  // as this one knows it.
  ::flock(fd, LOCK_EX);
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  std::size_t size = ok ? static_cast<std::size_t>(st.st_size) : 0;
  // An empty file that this process knows as having no blocks gets the magic before its first
  // block.
  if (ok && size == 0 && file_size_ <= kFileMagic.size()) {
    ok = ::pwrite(fd, kFileMagic.data(), kFileMagic.size(), 0) ==
         static_cast<ssize_t>(kFileMagic.size());
    size = file_size_ = kFileMagic.size();
  }
  // The append happens only if the file is as long as this process last saw; otherwise another
  // writer changed it.
  if (ok && size == file_size_) {
    ssize_t n = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(size));
    if (n == static_cast<ssize_t>(block.size())) {
      file_size_ = size + block.size();
    } else {
      // A full disk: leave the index as it was; the lines stay in memory.
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) writable_ = false;
      ok = false;
    }
  } else {
    writable_ = false;  // someone else changed it: this process stops extending it
    ok = false;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!ok) return;
  // The new block is read back through a fresh mapping, like every other.
  pending_.clear();
  pending_lines_ = 0;
  load();
  catch_up();
}

// Postings are gathered block by block and then from pending_; blocks cover consecutive log
// ranges, so each key's list stays ascending. tail_ is left out.
void EventIndex::merge_all() {
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> all;
  for (const Block& b : blocks_) {
    for (std::uint32_t k = 0; k < b.key_count; ++k) {
      const char* e = b.keys + std::size_t{k} * kKeyEntry;
      std::string key(b.strings + u32_at(e), u32_at(e + 4));
      auto& list = all[key];
      std::uint32_t first = u32_at(e + 8);
      std::uint32_t count = u32_at(e + 12);
      for (std::uint32_t i = 0; i < count; ++i) list.push_back(u64_at(b.postings + first + i));
    }
  }
  for (auto& [key, offsets] : pending_) {
    auto& list = all[key];
    list.insert(list.end(), offsets.begin(), offsets.end());
  }
  auto tail = event_log::tail_fingerprint(event_log::path_in(dir_), scanned_);
  if (!tail || scanned_ == 0) return;
  // The result is one block covering [0, scanned_), put in place whole; the reload then points
  // blocks_ into the new mapping.
  std::string bytes = std::string(kFileMagic) + encode_block(postings_of(all), 0, scanned_, *tail);
  if (!fs::write_atomic(file_in(dir_), bytes)) return;
  load();
  catch_up();
}

// Finds the first key not less than `key`; if that is past the end or differs, the block lacks the
// key. Visit order is blocks, then pending_, then the tail, which ascends overall.
template <class F>
void EventIndex::each_posting(const std::string& key, F&& visit) {
  for (const Block& b : blocks_) {
    std::uint32_t lo = 0, hi = b.key_count;
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      const char* e = b.keys + std::size_t{mid} * kKeyEntry;
      std::string_view k(b.strings + u32_at(e), u32_at(e + 4));
      if (k < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == b.key_count) continue;
    const char* e = b.keys + std::size_t{lo} * kKeyEntry;
    if (std::string_view(b.strings + u32_at(e), u32_at(e + 4)) != key) continue;
    std::uint32_t first = u32_at(e + 8);
    std::uint32_t count = u32_at(e + 12);
    for (std::uint32_t i = 0; i < count; ++i) visit(u64_at(b.postings + first + i));
  }
  if (auto it = pending_.find(key); it != pending_.end()) {
    for (std::uint64_t o : it->second) visit(o);
  }
  if (tail_ && std::find(tail_->second.begin(), tail_->second.end(), key) != tail_->second.end())
    visit(tail_->first);
}

// open() takes mutex_ itself, so it runs before the lock is taken here.
std::vector<std::uint64_t> EventIndex::offsets(Key key, std::span<const std::string> values) {
  open();
  MutexLock lock(mutex_);
  catch_up();
  if (pending_lines_ >= kBlockLines) persist();
  std::vector<std::uint64_t> out;
  for (const std::string& v : values) {
    std::string k = static_cast<char>(key) + v;
    each_posting(k, [&](std::uint64_t o) { out.push_back(o); });
  }
  // With one value the visits already ascend; with several the lists interleave, so they are
  // sorted and deduplicated.
  if (values.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// Each value keeps a count and its earliest offset, and results sort by that offset. Names first
// seen at 900 and at 40 come out with the one at 40 first.
std::vector<std::pair<std::string, std::uint64_t>> EventIndex::counts(Key key) {
  open();
  MutexLock lock(mutex_);
  catch_up();
  if (pending_lines_ >= kBlockLines) persist();
  struct Seen {
    std::uint64_t count = 0;
    std::uint64_t first = UINT64_MAX;
  };
  std::map<std::string, Seen, std::less<>> seen;
  char prefix = static_cast<char>(key);
  auto add = [&](std::string_view s, std::uint64_t count, std::uint64_t first) {
    if (s.empty() || s[0] != prefix || count == 0) return;
    Seen& v = seen[std::string(s.substr(1))];
    v.count += count;
    v.first = std::min(v.first, first);
  };
  for (const Block& b : blocks_) {
    for (std::uint32_t k = 0; k < b.key_count; ++k) {
      const char* e = b.keys + std::size_t{k} * kKeyEntry;
      std::uint32_t count = u32_at(e + 12);
      if (count == 0) continue;
      add(std::string_view(b.strings + u32_at(e), u32_at(e + 4)), count,
          u64_at(b.postings + u32_at(e + 8)));
    }
  }
  // add() only creates a list by pushing onto it, so front() always exists.
  for (const auto& [s, offsets] : pending_) add(s, offsets.size(), offsets.front());
  if (tail_) {
    for (const auto& s : tail_->second) add(s, 1, tail_->first);
  }
  std::vector<std::pair<std::uint64_t, std::pair<std::string, std::uint64_t>>> ordered;
  for (auto& [name, v] : seen) ordered.push_back({v.first, {name, v.count}});
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [first, entry] : ordered) out.push_back(std::move(entry));
  return out;
}

std::uint64_t EventIndex::covered() {
  open();
  MutexLock lock(mutex_);
  catch_up();
  return scanned_;
}

// The mapping stays readable; stopped_ keeps load from making the index writable again.
void EventIndex::stop_writing() {
  MutexLock lock(mutex_);
  writable_ = false;
  stopped_ = true;
}

// Setting opened_ stops a later open() from reloading, and so re-trusting, the old file.
void EventIndex::distrust() {
  MutexLock lock(mutex_);
  opened_ = true;
  reset();
}

}  // namespace taskmill
