// The pool's tables in PostgreSQL, versioned, created on first use and migrated forward.
//
// Everything lives in the schema `taskmill` (one set of tables serves every pool of a
// database; rows carry their pool's id):
//
//   meta      (key, value)                  'schema_version' -> the layout's version
//   pools     (id, name, next_task, ...)    one row per pool; next_task numbers its tasks
//   tasks     (pool_id, number, id 't-N', content, label, schema, status, reporter,
//              assignee, created_at, started_at, finished_at, failed_at,
//              epoch, lease_owner, lease_expires_at, reply_count)
//   replies   (pool_id, task_number, seq, author, content, created_at)   seq from 1
//   results   (pool_id, task_number, value)
//   events    (seq, pool_id, xid, name, task_id, agent_id, label, data, created_at)
//
// JSON values are stored as `json` (the text as written, which keeps every value the
// records accept, NUL escapes included). Record timestamps are the writers' milliseconds
// since the Unix epoch; lease expiry is the server's clock, so workers' clocks never decide
// who holds a task.
//
// Thread contract: the functions use the connection they are given (one thread at a time);
// any number of processes may run them at once: creation and migration are serialised by
// a transaction-scoped advisory lock.
#pragma once

#include "taskmill/base/result.h"
#include "taskmill/pool/connection.h"

namespace taskmill::pool {

// The newest layout this library writes and reads.
inline constexpr int kSchemaVersion = 4;

// The layout's version in the connected database; 0 when it has none yet.
Result<int> schema_version(Connection& conn);

// Brings the layout to `target` (the newest by default): creates it in an empty database,
// applies the migrations a database of an older version lacks, and leaves a current one
// untouched (one query). A database of a newer version than this library knows is refused
// with kFailedPrecondition; nothing is changed then.
Result<void> ensure_schema(Connection& conn, int target = kSchemaVersion);

}  // namespace taskmill::pool
