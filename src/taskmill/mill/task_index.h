// The task index, cache/tasks.index: every task's record and result as they were last read,
// each beside the stamps of the files they came from, so that a reopen reads one file rather
// than a folder per task.
//
// A cache, checked rather than trusted: an entry is used only while its folder, task.json
// and result.json keep the stamps it names (store::TaskStamps), and only when its checksum
// holds; anything else is read from the task's files again. The format is binary, so a
// reopen parses no JSON for a text task or a text result:
//
//   "taskmill tasks.index 1\n", then per task: u32 body size, u64 checksum of the body
//   (event_log::fingerprint), body: the folder name, the three stamps (4 x 64 bits each),
//   the record's fields (content and result tagged as text or JSON), little-endian.
//
// Written whole, through a temporary and a rename, without a sync: a lost or torn index
// costs one slower open.
//
// Thread contract: the functions may be called from any thread, and so may a Snapshot's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taskmill/base/mutex.h"
#include "taskmill/mill/store.h"
#include "taskmill/records/task.h"

namespace taskmill::task_index {

std::filesystem::path file_in(const std::filesystem::path& dir);

class Snapshot : public store::KnownTasks {
 public:
  Snapshot() = default;
  const store::TaskStamps* stamps(std::string_view name) const override;
  std::optional<Task> task(std::string_view name) const override;
  std::size_t size() const { return entries_.size(); }

 private:
  friend std::unique_ptr<Snapshot> load(const std::filesystem::path& dir);
  struct Entry {
    store::TaskStamps stamps;
    std::string_view fields;  // the rest of the body: the record's fields and the result
  };
  // Tasks of one schema share its compiled form, as they did when they were made.
  schema::SchemaRef schema_for(std::string_view source) const;

  std::string text_;
  std::unordered_map<std::string_view, Entry> entries_;
  mutable Mutex schemas_mutex_;
  mutable std::unordered_map<std::string, schema::SchemaRef> schemas_ GUARDED_BY(schemas_mutex_);
};

// The entries of the directory's index that check out; an empty snapshot when there is no
// index or it is of another version.
std::unique_ptr<Snapshot> load(const std::filesystem::path& dir);

// Replaces the index with these tasks (records and results) and the stamps they were read
// with, in the same order.
void save(const std::filesystem::path& dir, const std::vector<Task>& tasks,
          const std::vector<store::TaskStamps>& stamps);

}  // namespace taskmill::task_index
