#include "taskmill/pool/schema.h"

#include <charconv>
#include <string>
#include <string_view>

namespace taskmill::pool {

namespace {

// The key of the advisory lock that serialises creation and migration ("taskmill").
constexpr std::string_view kMigrationLockKey = "8387236824053869676";

// Migration N brings a database from version N-1 to N. Released ones never change: a new
// layout is a new entry.
constexpr std::string_view kMigrations[] = {
    // 1: the tables.
    R"sql(
CREATE TABLE taskmill.pools (
  id bigserial PRIMARY KEY,
  name text NOT NULL UNIQUE,
  next_task bigint NOT NULL DEFAULT 1,
  created_at bigint NOT NULL
);
CREATE TABLE taskmill.tasks (
  pool_id bigint NOT NULL REFERENCES taskmill.pools (id),
  number bigint NOT NULL,
  id text NOT NULL GENERATED ALWAYS AS ('t-' || number::text) STORED,
  content json NOT NULL,
  label text,
  schema json,
  status text NOT NULL CHECK (status IN ('todo', 'in_progress', 'finished', 'failed')),
  reporter text NOT NULL,
  assignee text,
  created_at bigint NOT NULL,
  started_at bigint,
  finished_at bigint,
  failed_at bigint,
  epoch bigint NOT NULL DEFAULT 0,
  lease_owner text,
  lease_expires_at timestamptz,
  reply_count integer NOT NULL DEFAULT 0,
  PRIMARY KEY (pool_id, number)
);
-- Claims look for the oldest todo or in-progress task of a label.
CREATE INDEX tasks_claimable ON taskmill.tasks (pool_id, label, number)
  WHERE status IN ('todo', 'in_progress');
-- Lease renewal finds a worker's tasks.
CREATE INDEX tasks_lease_owner ON taskmill.tasks (pool_id, lease_owner)
  WHERE lease_owner IS NOT NULL;
CREATE TABLE taskmill.replies (
  pool_id bigint NOT NULL,
  task_number bigint NOT NULL,
  seq integer NOT NULL,
  author text NOT NULL,
  content json NOT NULL,
  created_at bigint NOT NULL,
  PRIMARY KEY (pool_id, task_number, seq),
  FOREIGN KEY (pool_id, task_number) REFERENCES taskmill.tasks ON DELETE CASCADE
);
CREATE TABLE taskmill.results (
  pool_id bigint NOT NULL,
  task_number bigint NOT NULL,
  value json NOT NULL,
  PRIMARY KEY (pool_id, task_number),
  FOREIGN KEY (pool_id, task_number) REFERENCES taskmill.tasks ON DELETE CASCADE
);
-- The log's order is (xid, seq): the writing transaction, then the order within it. Readers
-- take only events of transactions older than every one still running, so an event that
-- commits late is never passed over by a reader that went on (seq alone is not commit order).
CREATE TABLE taskmill.events (
  seq bigserial PRIMARY KEY,
  pool_id bigint NOT NULL REFERENCES taskmill.pools (id),
  xid xid8 NOT NULL DEFAULT pg_current_xact_id(),
  name text NOT NULL,
  task_id text,
  agent_id text,
  label text,
  data json NOT NULL,
  created_at bigint NOT NULL
);
CREATE INDEX events_pool_order ON taskmill.events (pool_id, xid, seq);
)sql",
    // 2: the indexes behind filtered reads (status, assignee, event name).
    R"sql(
CREATE INDEX tasks_status ON taskmill.tasks (pool_id, status, number);
CREATE INDEX tasks_assignee ON taskmill.tasks (pool_id, assignee, number);
CREATE INDEX events_pool_name ON taskmill.events (pool_id, name, seq);
)sql",
    // 3: the last batch of events each writer logged, so that a batch sent again after a
    // lost connection (it may have committed) is not logged twice.
    R"sql(
CREATE TABLE taskmill.event_writers (
  pool_id bigint NOT NULL REFERENCES taskmill.pools (id),
  writer text NOT NULL,
  last_batch bigint NOT NULL,
  PRIMARY KEY (pool_id, writer)
);
)sql",
    // 4: request budgets and pauses that the pool's processes share, per provider endpoint
    // (its limit name: base URL and a digest of the key, never the key) and model.
    R"sql(
CREATE TABLE taskmill.rate_budgets (
  pool_id bigint NOT NULL REFERENCES taskmill.pools (id),
  endpoint text NOT NULL,
  model text NOT NULL,
  requests double precision,
  tokens double precision,
  refilled_at timestamptz NOT NULL,
  PRIMARY KEY (pool_id, endpoint, model)
);
CREATE TABLE taskmill.endpoint_pauses (
  pool_id bigint NOT NULL REFERENCES taskmill.pools (id),
  endpoint text NOT NULL,
  paused_until timestamptz NOT NULL,
  PRIMARY KEY (pool_id, endpoint)
);
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

Result<int> read_version(Connection& conn) {
  auto exists = conn.exec("SELECT to_regclass('taskmill.meta') IS NOT NULL");
  if (!exists) return fail(exists.error());
  if (exists->get(0, 0) != "t") return 0;
  auto rows = conn.exec("SELECT value FROM taskmill.meta WHERE key = 'schema_version'");
  if (!rows) return fail(rows.error());
  if (rows->empty()) return 0;
  std::string_view text = rows->get(0, 0);
  int version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  if (ec != std::errc() || end != text.data() + text.size() || version < 0) {
    return fail(
        Error::io("taskmill.meta holds a schema_version that is not a number: " + std::string(text),
                  ErrorCode::kDataLoss));
  }
  return version;
}

Error too_new(int version) {
  return Error::io("the database holds taskmill's tables at schema version " +
                       std::to_string(version) + ", newer than the " +
                       std::to_string(kSchemaVersion) +
                       " this taskmill knows: open it with a newer taskmill",
                   ErrorCode::kFailedPrecondition);
}

}  // namespace

Result<int> schema_version(Connection& conn) { return read_version(conn); }

Result<void> ensure_schema(Connection& conn, int target) {
  if (target < 1 || target > kSchemaVersion) {
    return fail(Error::io("no schema version " + std::to_string(target), ErrorCode::kInternal));
  }
  // The common case, an up-to-date database, costs one look and takes no lock (nor needs
  // the right to create anything).
  auto current = read_version(conn);
  if (!current) return fail(current.error());
  if (*current > kSchemaVersion) return fail(too_new(*current));
  if (*current >= target) return {};

  return conn.transaction([&]() -> Result<void> {
    auto locked = conn.exec("SELECT pg_advisory_xact_lock(" + std::string(kMigrationLockKey) + ")");
    if (!locked) return fail(locked.error());
    auto created = conn.execute_script(
        "CREATE SCHEMA IF NOT EXISTS taskmill;"
        "CREATE TABLE IF NOT EXISTS taskmill.meta (key text PRIMARY KEY, value text NOT NULL);");
    if (!created) return fail(created.error());
    // Another process may have migrated while this one waited for the lock.
    auto version = read_version(conn);
    if (!version) return fail(version.error());
    if (*version > kSchemaVersion) return fail(too_new(*version));
    for (int next = *version + 1; next <= target; ++next) {
      auto applied = conn.execute_script(kMigrations[next - 1]);
      if (!applied) return fail(applied.error());
    }
    if (*version >= target) return {};
    auto stamped = conn.exec(
        "INSERT INTO taskmill.meta (key, value) VALUES ('schema_version', $1) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        {std::to_string(target)});
    if (!stamped) return fail(stamped.error());
    return {};
  });
}

}  // namespace taskmill::pool
