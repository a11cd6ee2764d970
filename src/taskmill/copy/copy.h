// Copying a whole Mill between a directory (mill/store.h) and a PostgreSQL pool
// (pool/pool_store.h), either way: how a Mill moves into a pool and back.
//
// Directory to pool. Every task keeps its id, its record (status, assignee, reporter,
// timestamps, label, schema, content), its replies in order and its result; then the event
// log is copied in its order. An in-progress task keeps its status and assignee with no lease,
// so a worker can take it up. The pool must hold no task and no event (a pool of its own for
// the copy: ids cannot collide and the log stays the directory's alone). The directory's lock
// is taken for the copy, so no run writes it meanwhile. Tasks go in one transaction per
// batch, events likewise; a failure part way leaves the batches already committed, and the
// error says how far the copy went. Left out, and listed in the summary: damaged folders
// (store.h DamagedFolder) and tasks whose id is not of the form t-N; a finished or failed
// task whose replies no longer read goes without them, listed too. Tool outputs
// (tasks/<id>/outputs/) stay in the directory: the pool keeps no files.
//
// Pool to directory. The directory must not exist or be empty. Tasks, replies and results
// are written with the store's writers and the log one compact event per line as a Mill
// writes it, first into a hidden folder beside the target that becomes the target at the end,
// so a failure or a crash never leaves a partial Mill under the target's name.
//
// Both ways stream: tasks and events are read and written in batches, never held whole
// (the directory's task records excepted, which are listed as a Mill's open lists them).
// No message shows a URL's password.
//
// Thread contract: the functions may be called from any thread; each uses its own pool
// connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/mill/store.h"

namespace taskmill::copy {

struct Summary {
  std::string source;  // as shown: a directory's path, a URL with its password redacted
  std::string target;
  std::int64_t tasks = 0;
  std::int64_t replies = 0;
  std::int64_t results = 0;
  std::int64_t events = 0;
  // What was not copied, or not whole, and why: a folder under tasks/ ("t-7"), with a message.
  std::vector<store::DamagedFolder> left_out;
  // Tool output files of copied tasks left in the directory (directory to pool only).
  std::int64_t outputs_not_copied = 0;
};

// Copies `source` to `target`; exactly one of them is a pool URL (url.h is_pool_url), else
// kMessage/kInvalidArgument. A target that is not empty: kMessage/kAlreadyExists, with
// nothing written. A source directory that is not a Mill's, or a pool that does not exist:
// kIo/kNotFound. Otherwise the errors of the directory and of the pool.
Result<Summary> copy_mill(std::string_view source, std::string_view target);

Result<Summary> directory_to_pool(const std::filesystem::path& dir, std::string_view url);
Result<Summary> pool_to_directory(std::string_view url, const std::filesystem::path& dir);

}  // namespace taskmill::copy
