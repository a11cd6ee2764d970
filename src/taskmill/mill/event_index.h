// Where in the event log the lines of each task and of each event name start, so that a query
// that names a task or an event reads those lines alone.
//
// On disk, cache/events.index beside the log: a cache, never needed to read the directory,
// checked rather than trusted. Little-endian:
//
//   "TMEVIX01"                            8 bytes, once
//   then blocks, each covering the log bytes [start, end) that the block before it did not:
//     "BLK1", key count, posting count, string bytes         4 x u32
//     start, end                                              2 x u64
//     tail: fingerprint of the log's bytes before `end`       u64
//     payload check, header check                             2 x u64
//     keys: key count x (string offset, string length, first posting, posting count)  u32 each,
//           sorted by their string, "n" + event name or "t" + task id
//     postings: posting count x u64 line offsets, ascending within each key
//     strings
//
// Blocks are only ever appended (no sync: a block lost to a crash is rebuilt from the log), so
// adding to the index never rewrites it; when blocks pile up a writable open merges them
// into a new file put in place by a rename. On loading, a block counts only when both of its
// checks hold, it starts where the one before it ended, and the log still holds the bytes it
// saw before its end; the first block that fails ends the index there (a writer cuts the
// file back to it), and the log past the last good block is read again. Lines appended since
// are read by whoever asks, and kept in memory until they fill a block.
//
// Thread contract: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taskmill/base/mutex.h"

namespace taskmill {

class EventIndex {
 public:
  enum class Mode {
    kWrite,     // keeps cache/events.index up to date
    kReadOnly,  // reads it when it is there, writes nothing
  };
  enum class Key : char { kName = 'n', kTask = 't' };

  // Lines read from the log before a writer files them in a block of their own.
  static constexpr std::uint64_t kBlockLines = 65536;
  // More blocks than this are merged into one when a writer opens the index.
  static constexpr std::size_t kMaxBlocks = 64;

  EventIndex(std::filesystem::path dir, Mode mode);
  ~EventIndex();
  EventIndex(const EventIndex&) = delete;
  EventIndex& operator=(const EventIndex&) = delete;

  static std::filesystem::path file_in(const std::filesystem::path& dir);

  // Loads the file (checked), reads the log past it and, in write mode, files what it read
  // and merges blocks that piled up. Called by the first lookup when not called before.
  void open();

  // The offsets of the lines whose key is one of `values`, ascending and each once, over
  // the log as it is now (lines appended since the last call are read first).
  std::vector<std::uint64_t> offsets(Key key, std::span<const std::string> values);
  // How many lines each value of `key` has, over the log as it is now, in the order the
  // values first appear in the log.
  std::vector<std::pair<std::string, std::uint64_t>> counts(Key key);
  // The log bytes the index has read: every whole line before this offset is in it.
  std::uint64_t covered();

  // From now on nothing is written (the Mill gave its directory back).
  void stop_writing();

  // An offset from the index led to no line: the log was changed in place. Everything is
  // dropped (in write mode the file too) and read from the log again at the next lookup.
  void distrust();

 private:
  struct Block {
    const char* keys;  // key entries, 16 bytes each
    const std::uint64_t* postings;
    const char* strings;
    std::uint32_t key_count;
    std::uint32_t posting_count;
    std::uint32_t strings_size;
    std::uint64_t start;
    std::uint64_t end;
  };

  void load() REQUIRES(mutex_);
  void unmap() REQUIRES(mutex_);
  // Reads the log's lines past what the index holds.
  void catch_up() REQUIRES(mutex_);
  // Appends the lines held in memory as a block (write mode).
  void persist() REQUIRES(mutex_);
  // Rewrites the file as one block holding everything.
  void merge_all() REQUIRES(mutex_);
  void reset() REQUIRES(mutex_);
  template <class F>
  void each_posting(const std::string& key, F&& visit) REQUIRES(mutex_);

  const std::filesystem::path dir_;
  const Mode mode_;

  Mutex mutex_;
  bool opened_ GUARDED_BY(mutex_) = false;
  bool writable_ GUARDED_BY(mutex_) = false;  // write mode, and the file is ours to extend
  bool stopped_ GUARDED_BY(mutex_) = false;   // stop_writing() was called
  void* map_ GUARDED_BY(mutex_) = nullptr;
  std::size_t map_size_ GUARDED_BY(mutex_) = 0;
  std::size_t file_size_ GUARDED_BY(mutex_) = 0;  // the valid length of the file
  std::vector<Block> blocks_ GUARDED_BY(mutex_);
  // Lines past the blocks: key -> offsets.
  std::unordered_map<std::string, std::vector<std::uint64_t>> pending_ GUARDED_BY(mutex_);
  std::uint64_t pending_lines_ GUARDED_BY(mutex_) = 0;
  std::uint64_t pending_start_ GUARDED_BY(mutex_) = 0;
  std::uint64_t scanned_ GUARDED_BY(mutex_) = 0;  // end of the last whole line read
  // An unterminated last line that reads whole: counted, never filed (it may yet change).
  std::optional<std::pair<std::uint64_t, std::vector<std::string>>> tail_ GUARDED_BY(mutex_);
};

}  // namespace taskmill
