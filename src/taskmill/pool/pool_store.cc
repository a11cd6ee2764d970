/*
 * Keeps task pools in PostgreSQL: each pool's numbered tasks, replies, results, leases, event log,
 * shared request budgets and endpoint pauses, every row keyed by the pool's id. A PoolStore gets
 * its Connection from open_pool or open_existing, then runs its statements while holding mutex_,
 * so callers take turns on the one Connection; changes needing several statements go through
 * Connection::transaction. A claim raises the task's epoch, and each later write by a worker must
 * match that epoch, otherwise it finds no row and refused says why. Changes that others must see
 * call pg_notify on the pool's channel in the same statement, and a PoolListener LISTENs on that
 * channel and parses the payloads into notices. Values are bound as parameters; many rows at once
 * go as array literals built by Column and spread out with unnest.
 */
#include "taskmill/pool/pool_store.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "taskmill/base/clock.h"
#include "taskmill/pool/schema.h"
#include "taskmill/pool/url.h"

namespace taskmill::pool {

namespace {

// The columns task_from_row reads, in its order.
constexpr std::string_view kTaskColumns =
    "t.number, t.content, t.label, t.schema, t.status, t.reporter, t.assignee, t.created_at, "
    "t.started_at, t.finished_at, t.failed_at";
// The number of columns in kTaskColumns. Statements that return more than those columns read the
// extra ones from this index onward (a result value, a claim's epoch and reply count).
constexpr int kTaskColumnCount = 11;

std::string text_of(std::int64_t n) { return std::to_string(n); }
std::string text_of(std::uint64_t n) { return std::to_string(n); }

// The same value as a Param: a missing string becomes SQL NULL.
Param optional_text(const std::optional<std::string>& value) { return value; }
// Milliseconds in decimal text, or SQL NULL when absent.
Param optional_millis(const std::optional<std::uint64_t>& value) {
  return value ? Param(std::to_string(*value)) : Param();
}

// Parses decimal text such as a bigint column or a RETURNING value. If from_chars cannot parse the
// text, n stays 0, so anything that does not read as a number yields 0 rather than an error.
std::int64_t int_of(std::string_view text) {
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Missing tasks and malformed ids share this error, so a caller cannot tell a bad id from a task
// that is not there.
Error not_found(std::string_view id) {
  return Error(ErrorKind::kTask, "Task " + std::string(id) + " not found", ErrorCode::kNotFound);
}

// Reads a stored JSON value back; the records allow a few levels more than they accept.
Result<Json> stored_json(std::string_view text, std::string_view what) {
  // kMaxRecordDepth is the nesting limit. A stored value that does not parse is reported as
  // kDataLoss, since the row is already in the table.
  auto value = parse_json(text, kMaxRecordDepth);
  if (!value) {
    return fail(
        Error::io("a stored " + std::string(what) + " does not read: " + value.error().display(),
                  ErrorCode::kDataLoss));
  }
  return value;
}

// A statement's parameters, numbered as they are added.
class Params {
 public:
  // Appends the value and returns its placeholder, numbered by how many values came before it: the
  // first add gives "$1", the third "$3". Text built from the returned placeholders therefore
  // matches values() in order.
  std::string add(Param value) {
    values_.push_back(std::move(value));
    return "$" + std::to_string(values_.size());
  }
  const std::vector<Param>& values() const { return values_; }

 private:
  std::vector<Param> values_;
};

// One column of rows for unnest(): a PostgreSQL array literal. Many rows go in one statement
// this way, each value as it is. (Taking a JSON document apart with -> or ->> instead would
// parse its strings, and PostgreSQL refuses to turn a \u0000 escape into text, which any string
// of a task, a reply or an event may hold.)
class Column {
 public:
  // Appends one element to an array literal. A leading comma is needed only once text_ holds more
  // than the opening "{". Each value is double-quoted with its quotes and backslashes escaped, so
  // commas, braces and spaces in it stay inside the element, and NULL is left bare so it reads as
  // SQL NULL. For example, add("a\"b") followed by add(nullopt) gives {"a\"b",NULL}.
  void add(const std::optional<std::string>& value) {
    if (text_.size() > 1) text_ += ',';
    if (!value) {
      text_ += "NULL";
      return;
    }
    text_ += '"';
    for (char c : *value) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  // Numbers go in quoted like text. PostgreSQL casts the element to the array's type (bigint[] in
  // the statements here).
  void add(std::int64_t value) { add(std::optional<std::string>(std::to_string(value))); }
  // Closes the literal without changing text_. A Column with no values gives "{}", an empty array
  // that unnest turns into no rows.
  std::string literal() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

// Inserts a task's replies numbered from 1: $3 authors, $4 contents, $5 creation times.
constexpr std::string_view kInsertReplies =
    "INSERT INTO taskmill.replies (pool_id, task_number, seq, author, content, created_at) "
    "SELECT $1, $2, r.ord, r.author, r.content, r.created_at "
    "FROM unnest($3::text[], $4::json[], $5::bigint[]) WITH ORDINALITY "
    "AS r(author, content, created_at, ord)";

// A reply's stored content: what append_reply stores too.
std::string reply_content(const Reply& reply) {
  // Takes only the "content" member of the reply's JSON form and stores it as compact text.
  // append_reply does the same, so replies inserted in a batch and replies appended one by one
  // hold the same text.
  return to_compact(Json(reply.to_json()["content"]));
}

// Builds kInsertReplies' parameters: $1 pool, $2 task number, then one array each for authors,
// contents and creation times, in reply order. WITH ORDINALITY numbers the unnested rows from 1 in
// array order, so the first reply gets seq 1.
std::vector<Param> reply_params(std::int64_t pool_id, std::int64_t number,
                                const std::vector<Reply>& replies) {
  Column authors, contents, created;
  for (const Reply& r : replies) {
    authors.add(std::string(to_string(r.author)));
    contents.add(reply_content(r));
    created.add(static_cast<std::int64_t>(r.created_at));
  }
  return {text_of(pool_id), text_of(number), authors.literal(), contents.literal(),
          created.literal()};
}

// The id of the pool named `name`, made when there is none. An existing pool is only read,
// so a role that may not write opens it, and an open never waits on the pool's row (which
// inserts lock to number tasks).
Result<std::int64_t> find_or_create_pool(Connection& conn, const std::string& name) {
  // The fast path. A pool that exists is found with a plain read and no lock.
  auto found = conn.exec("SELECT id FROM taskmill.pools WHERE name = $1", {name});
  if (!found) return fail(found.error());
  // If found, the id comes from the first row's first column as text.
  if (!found->empty()) return int_of(found->get(0, 0));
  // Two first opens may race: the no-op update makes RETURNING give the row either way.
  auto made = conn.exec(
      "INSERT INTO taskmill.pools (name, created_at) VALUES ($1, $2) "
      "ON CONFLICT (name) DO UPDATE SET name = excluded.name RETURNING id",
      {name, text_of(now_millis())});
  if (!made) return fail(made.error());
  // ON CONFLICT ... DO UPDATE returns exactly one row, whether this call inserted it or another
  // opener did, so row 0 is always present on success.
  return int_of(made->get(0, 0));
}

// A connection to the pool a URL names, its tables ready, and the pool's row, made when the
// pool is new: how both a store and a listener start.
struct OpenedPool {
  // The connection that opened and checked the pool. It moves into the store or listener that is
  // built from it.
  std::unique_ptr<Connection> conn;
  std::string name;
  std::int64_t id = 0;
};

// Runs the steps in order: parse the URL into a libpq conninfo and a pool name, connect (messages
// show the URL as given, redacted), create or upgrade the schema, then find or create the pool's
// row. Each step needs the one before it, and any failure returns that step's error unchanged.
Result<OpenedPool> open_pool(std::string_view url) {
  auto parsed = parse_pool_url(url);
  if (!parsed) return fail(parsed.error());
  auto conn = Connection::create(parsed->conninfo, {}, url);
  if (!conn) return fail(conn.error());
  if (auto ready = ensure_schema(**conn); !ready) return fail(ready.error());
  auto id = find_or_create_pool(**conn, parsed->pool);
  if (!id) return fail(id.error());
  return OpenedPool{std::move(*conn), std::move(parsed->pool), *id};
}

}  // namespace

// The NOTIFY/LISTEN channel for a pool, for example pool id 7 gives "taskmill_pool_7". Stores send
// on it and a PoolListener compares against it, so both sides must derive it from the same id.
std::string channel_name(std::int64_t pool_id) {
  return "taskmill_pool_" + std::to_string(pool_id);
}

// Takes ownership of an open connection whose schema is ready. `display` is the redacted URL used
// in messages.
PoolStore::PoolStore(std::unique_ptr<Connection> conn, std::string name, std::int64_t id,
                     std::string display)
    : conn_(std::move(conn)),
      pool_name_(std::move(name)),
      pool_id_(id),
      display_url_(std::move(display)) {}

// Opens a store, creating the pool when it is new. redact_url keeps the password out of
// display_url_.
Result<std::unique_ptr<PoolStore>> PoolStore::open(std::string_view url) {
  auto pool = open_pool(url);
  if (!pool) return fail(pool.error());
  return std::unique_ptr<PoolStore>(
      new PoolStore(std::move(pool->conn), std::move(pool->name), pool->id, redact_url(url)));
}

// A task's number within the pool. Any id that does not start with "t-", or for which numeric_id
// gives kNoTaskNumber, is reported as a missing task rather than as a bad argument.
Result<std::int64_t> PoolStore::number_of(std::string_view id) const {
  std::uint32_t n = numeric_id(id);
  if (n == kNoTaskNumber || !id.starts_with("t-")) return fail(not_found(id));
  return static_cast<std::int64_t>(n);
}

// Reads a task from the kTaskColumns laid out at columns c..c+10 of `row`. It builds the Task's
// JSON form and has Task::from_json check it, so a row the model no longer accepts fails as
// kDataLoss instead of producing a half-built Task.
Result<Task> PoolStore::task_from_row(const Rows& rows, int row, int c) const {
  // Returns nullopt for SQL NULL, telling it apart from an empty string, which get alone cannot
  // do.
  auto column = [&](int i) -> std::optional<std::string_view> {
    if (rows.is_null(row, c + i)) return std::nullopt;
    return rows.get(row, c + i);
  };
  nlohmann::json j;
  auto content = stored_json(rows.get(row, c + 1), "task");
  if (!content) return fail(content.error());
  j["task"] = std::move(*content);
  if (auto label = column(2)) j["label"] = std::string(*label);
  if (auto schema = column(3)) {
    auto value = stored_json(*schema, "task schema");
    if (!value) return fail(value.error());
    j["schema"] = std::move(*value);
  }
  // The database stores only the number; the "t-" id is rebuilt here, so number 12 reads back as
  // "t-12".
  j["id"] = "t-" + std::string(rows.get(row, c));
  j["status"] = std::string(rows.get(row, c + 4));
  j["reporter"] = std::string(rows.get(row, c + 5));
  if (auto assignee = column(6)) j["assignee"] = std::string(*assignee);
  j["created_at"] = static_cast<std::uint64_t>(int_of(rows.get(row, c + 7)));
  // Each NULL stamp becomes JSON null, and a set stamp becomes milliseconds read as unsigned.
  const char* stamps[] = {"started_at", "finished_at", "failed_at"};
  for (int i = 0; i < 3; ++i) {
    auto stamp = column(8 + i);
    j[stamps[i]] = stamp ? Json(static_cast<std::uint64_t>(int_of(*stamp))) : Json(nullptr);
  }
  auto task = Task::from_json(j);
  if (!task) {
    return fail(Error::io("stored task t-" + std::string(rows.get(row, c)) +
                              " does not read: " + task.error().display(),
                          ErrorCode::kDataLoss));
  }
  return task;
}

// ---------------------------------------------------------------------------------------
// Tasks

namespace {

// Inserts the event given as JSON (an Event's line) in $N, for the task whose number the
// statement's CTE `source` returns: an announcement committed with the change it announces.
// The label is the event's, or with `label_of_task` the task's row's (a claim learns which
// task it took only in the statement).
std::string announcement_sql(std::string_view source, int param, std::string_view pool = "$1",
                             bool label_of_task = false) {
  // Builds the text once for reuse: with param 3, p is "$3::json". Each field is then pulled from
  // that JSON with ->> (text) or -> (json, for data).
  std::string p = "$" + std::to_string(param) + "::json";
  std::string label = label_of_task ? std::string("s.label") : p + "->>'label'";
  // Assembles INSERT ... SELECT ... FROM <source> s. The event is written only for the rows the
  // source CTE returns: none when a fenced update matched nothing. An empty agent_id is stored as
  // NULL through nullif, and created_at is cast to bigint.
  return "INSERT INTO taskmill.events (pool_id, name, task_id, agent_id, label, data, "
         "created_at) SELECT " +
         std::string(pool) + "::bigint, " + p + "->>'name', 't-' || s.number::text, nullif(" + p +
         "->>'agent_id', ''), " + label + ", " + p + "->'data', (" + p +
         "->>'created_at')::bigint FROM " + std::string(source) + " s";
}

}  // namespace

// Adds a task as the pool's next number. The task row, its announcement event, its replies and its
// result are written in one transaction, so readers see all of them or none. The returned record
// has the assigned id; any id already on `task` is ignored.
Result<Task> PoolStore::insert_task(const Task& task, const Event* announce) {
  std::optional<std::string> schema;
  // The schema is stored as the compact text of its source, which task_from_row reads back through
  // stored_json.
  if (task.schema) schema = to_compact(task.schema->source());
  std::string channel = channel_name(pool_id_);
  // Laid out to match kInsert's placeholders: $1 pool id through $11 failed_at, $12 the reply
  // count and $13 the channel.
  std::vector<Param> params = {
      text_of(pool_id_),
      to_compact(task.task),
      optional_text(task.label),
      schema,
      std::string(to_string(task.status)),
      task.reporter,
      optional_text(task.assignee),
      text_of(task.created_at),
      optional_millis(task.started_at),
      optional_millis(task.finished_at),
      optional_millis(task.failed_at),
      std::to_string(task.replies.size()),
      channel,
  };
  // The pool's row hands out the number; its lock orders concurrent inserts of one pool.
  constexpr std::string_view kInsert =
      "WITH n AS (UPDATE taskmill.pools SET next_task = next_task + 1 WHERE id = $1 "
      "           RETURNING next_task - 1 AS number), "
      "ins AS (INSERT INTO taskmill.tasks (pool_id, number, content, label, schema, status, "
      "          reporter, assignee, created_at, started_at, finished_at, failed_at, reply_count) "
      "        SELECT $1, n.number, $2::json, $3, $4::json, $5, $6, $7, $8, $9, $10, $11, $12 "
      "        FROM n RETURNING number) "
      "SELECT number, pg_notify($13, 'task_added t-' || number::text) FROM ins";

  // Held for the whole transaction. Another call on this store would otherwise put its statements
  // on the same connection between this call's BEGIN and COMMIT.
  MutexLock lock(mutex_);
  auto number = conn_->transaction([&]() -> Result<std::int64_t> {
    mutex_.assert_held();
    auto rows = conn_->exec(kInsert, params);
    if (!rows) return fail(rows.error());
    // UPDATE ... RETURNING next_task - 1 gives the value before the increment: with next_task 8
    // the task becomes number 8 and the row now holds 9. The pool row stays locked until COMMIT.
    std::int64_t n = int_of(rows->get(0, 0));
    if (announce) {
      auto logged =
          conn_->exec("WITH s AS (SELECT $2::bigint AS number) " + announcement_sql("s", 3),
                      {text_of(pool_id_), text_of(n), announce->to_json_line()});
      if (!logged) return fail(logged.error());
    }
    if (!task.replies.empty()) {
      // The count stored as reply_count ($12) is replies.size(), so it matches the seq numbers
      // 1..n given here.
      auto added = conn_->exec(kInsertReplies, reply_params(pool_id_, n, task.replies));
      if (!added) return fail(added.error());
    }
    if (task.result) {
      auto stored = conn_->exec(
          "INSERT INTO taskmill.results (pool_id, task_number, value) VALUES ($1, $2, $3::json)",
          {text_of(pool_id_), text_of(n), to_compact(*task.result)});
      if (!stored) return fail(stored.error());
    }
    return n;
  });
  // On any failure the transaction has been rolled back, and the number taken from next_task goes
  // back with it.
  if (!number) return fail(number.error());
  // record() and not the argument itself. Only the id is changed afterwards, to the number the
  // database assigned.
  Task stored = task.record();
  stored.id = "t-" + std::to_string(*number);
  return stored;
}

// Reads one task by id. A malformed id and a missing row give the same not-found error.
Result<Task> PoolStore::get_task(std::string_view id) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  auto rows = conn_->exec("SELECT " + std::string(kTaskColumns) +
                              " FROM taskmill.tasks t WHERE t.pool_id = $1 AND t.number = $2",
                          {text_of(pool_id_), text_of(*number)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(not_found(id));
  return task_from_row(*rows, 0, 0);
}

Result<void> PoolStore::update_task(std::string_view id, const Json& content,
                                    const std::optional<std::string>& label) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  auto rows = conn_->exec(
      "WITH u AS (UPDATE taskmill.tasks SET content = $3::json, label = $4 "
      "           WHERE pool_id = $1 AND number = $2 AND status = 'todo' RETURNING number) "
      "SELECT (SELECT count(*) FROM u), "
      "       (SELECT status FROM taskmill.tasks WHERE pool_id = $1 AND number = $2)",
      {text_of(pool_id_), text_of(*number), to_compact(content), label});
  if (!rows) return fail(rows.error());
  // count(*) comes back as text, so "1" means exactly one row was updated.
  if (rows->get(0, 0) == "1") return {};
  // A NULL status means there is no such task in this pool, which is a missing task rather than a
  // precondition failure.
  if (rows->is_null(0, 1)) return fail(not_found(id));
  return fail(Error(ErrorKind::kTask,
                    "Task " + std::string(id) + " can no longer be updated: it is " +
                        std::string(rows->get(0, 1)),
                    ErrorCode::kFailedPrecondition));
}

// Reads a task's replies in seq order, which is the order they were appended or inserted. A task
// that does not exist yields an empty list, not an error.
Result<std::vector<Reply>> PoolStore::get_replies(std::string_view id) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  auto rows = conn_->exec(
      "SELECT author, content, created_at FROM taskmill.replies "
      "WHERE pool_id = $1 AND task_number = $2 ORDER BY seq",
      {text_of(pool_id_), text_of(*number)});
  if (!rows) return fail(rows.error());
  std::vector<Reply> replies;
  replies.reserve(static_cast<std::size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    auto content = stored_json(rows->get(r, 1), "reply");
    if (!content) return fail(content.error());
    // Rebuilds the reply's JSON form so that Reply::from_json both checks it and builds it, as
    // task_from_row does for tasks.
    Json j = {{"author", std::string(rows->get(r, 0))},
              {"content", std::move(*content)},
              {"created_at", static_cast<std::uint64_t>(int_of(rows->get(r, 2)))}};
    auto reply = Reply::from_json(j);
    if (!reply) {
      return fail(Error::io(
          "a stored reply of " + std::string(id) + " does not read: " + reply.error().display(),
          ErrorCode::kDataLoss));
    }
    replies.push_back(std::move(*reply));
  }
  return replies;
}

Result<std::optional<Json>> PoolStore::get_result(std::string_view id) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  // The LEFT JOIN tells the cases apart: no row means no such task, and a row with NULL value
  // means a task that has no result.
  auto rows = conn_->exec(
      "SELECT r.value, t.number FROM taskmill.tasks t LEFT JOIN taskmill.results r "
      "ON r.pool_id = t.pool_id AND r.task_number = t.number "
      "WHERE t.pool_id = $1 AND t.number = $2",
      {text_of(pool_id_), text_of(*number)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(not_found(id));
  if (rows->is_null(0, 0)) return std::optional<Json>();
  auto value = stored_json(rows->get(0, 0), "result");
  if (!value) return fail(value.error());
  return std::optional<Json>(std::move(*value));
}

// Visits the tasks matching `filter` in number order, batch rows per query. It pages by keyset
// (t.number > last number seen), so tasks added while it runs appear only if their number lies
// beyond the current page.
Result<void> PoolStore::for_each_task(const TaskFilter& filter,
                                      const std::function<bool(Task&&)>& visit,
                                      WithResult with_result, int batch) {
  // Params numbers the placeholders as the WHERE clause grows, since how many there are depends on
  // which filters are set.
  Params p;
  std::string pool = p.add(text_of(pool_id_));
  std::string where = "t.pool_id = " + pool;
  if (!filter.statuses.empty()) {
    std::string list = "{";
    for (std::size_t i = 0; i < filter.statuses.size(); ++i) {
      if (i) list += ',';
      list += to_string(filter.statuses[i]);
    }
    list += '}';
    where += " AND t.status = ANY(" + p.add(list) + "::text[])";
  }
  // The outer optional says whether to filter at all; the inner one, when empty, asks for NULL.
  // nullopt adds nothing, a value adds an equality, and an empty inner optional adds IS NULL.
  auto exact = [&](std::string_view column, const std::optional<std::optional<std::string>>& v) {
    if (!v) return;
    if (*v) {
      where += " AND t." + std::string(column) + " = " + p.add(**v);
    } else {
      where += " AND t." + std::string(column) + " IS NULL";
    }
  };
  exact("label", filter.label);
  exact("assignee", filter.assignee);
  // Ids that are not valid are skipped instead of failing the call. If none of the ids is valid,
  // the list is "{}" and no task matches.
  if (filter.ids) {
    std::string list = "{";
    bool first = true;
    for (const std::string& id : *filter.ids) {
      auto n = number_of(id);
      if (!n) continue;
      if (!first) list += ',';
      list += std::to_string(*n);
      first = false;
    }
    list += '}';
    where += " AND t.number = ANY(" + p.add(list) + "::bigint[])";
  }
  // With results, r.value follows the task columns at index kTaskColumnCount.
  bool results = with_result == WithResult::kYes;
  // These two must be the last parameters added: after_index below finds `after` as the one before
  // last, and only it changes between pages.
  std::string after = p.add("0");
  std::string limit = p.add(std::to_string(batch));
  std::string sql = "SELECT " + std::string(kTaskColumns) +
                    (results ? ", r.value FROM taskmill.tasks t LEFT JOIN taskmill.results r "
                               "ON r.pool_id = t.pool_id AND r.task_number = t.number"
                             : " FROM taskmill.tasks t") +
                    " WHERE " + where + " AND t.number > " + after + " ORDER BY t.number LIMIT " +
                    limit;
  std::vector<Param> params = p.values();
  std::size_t after_index = params.size() - 2;

  // Each pass runs one page. For example, with batch 100 the first page reads numbers above 0, and
  // if its last row is number 100 the next page reads numbers above 100.
  while (true) {
    std::vector<Task> tasks;
    {
      // The lock covers only the query and the decoding. It is released before visit runs, so
      // visit is called without mutex_ held.
      MutexLock lock(mutex_);
      auto rows = conn_->exec(sql, params);
      if (!rows) return fail(rows.error());
      for (int r = 0; r < rows->size(); ++r) {
        auto task = task_from_row(*rows, r, 0);
        if (!task) return fail(task.error());
        if (results && !rows->is_null(r, kTaskColumnCount)) {
          auto value = stored_json(rows->get(r, kTaskColumnCount), "result");
          if (!value) return fail(value.error());
          task->result = std::move(*value);
        }
        tasks.push_back(std::move(*task));
      }
      // The next page starts after this page's largest number. An empty page leaves params
      // unchanged, and the size check below ends the loop.
      if (!rows->empty()) params[after_index] = std::string(rows->get(rows->size() - 1, 0));
    }
    for (Task& task : tasks) {
      // visit returning false ends the walk early, and the walk still succeeds.
      if (!visit(std::move(task))) return {};
    }
    // A short page means there are no more rows. A full page costs one more query, which may come
    // back empty.
    if (static_cast<int>(tasks.size()) < batch) return {};
  }
}

// ---------------------------------------------------------------------------------------
// Claims and leases

Result<std::optional<Claim>> PoolStore::claim(const std::optional<std::string>& label,
                                              const Claimant& claimant, std::uint64_t now_ms,
                                              const Event* announce) {
  // The placeholders are numbered in the order they are added here. The event's placeholder, if
  // any, comes last, so that its number can be read back from its "$N" text.
  Params p;
  std::string pool = p.add(text_of(pool_id_));
  // A claim without a label takes only tasks that have no label. It does not take tasks of every
  // label.
  std::string label_match = label ? "c.label = " + p.add(*label) : "c.label IS NULL";
  std::string agent = p.add(claimant.agent_id);
  std::string now = p.add(text_of(now_ms));
  std::string worker = p.add(claimant.worker_id);
  std::string lease = p.add(std::to_string(claimant.lease.count()));
  // One statement: the row is found and locked by the subquery (skipping rows other claims
  // hold) and taken by the update, so no two claims ever get the same task.
  std::string sql =
      "WITH u AS (UPDATE taskmill.tasks t SET status = 'in_progress', epoch = t.epoch + 1, "
      "assignee = " +
      agent + ", started_at = coalesce(t.started_at, " + now +
      "::bigint), lease_owner = " + worker + ", lease_expires_at = clock_timestamp() + " + lease +
      "::bigint * interval '1 millisecond' "
      "WHERE t.pool_id = " +
      pool + " AND t.number = (SELECT c.number FROM taskmill.tasks c WHERE c.pool_id = " + pool +
      " AND " + label_match +
      " AND c.status IN ('todo', 'in_progress') AND (c.status = 'todo' OR "
      "c.lease_expires_at IS NULL OR c.lease_expires_at <= clock_timestamp()) "
      "ORDER BY c.number LIMIT 1 FOR UPDATE SKIP LOCKED) "
      "RETURNING " +
      std::string(kTaskColumns) + ", t.epoch, t.reply_count)";
  if (announce) {
    // std::stoi(event.substr(1)) turns "$7" back into 7 for announcement_sql. The event's label
    // comes from the claimed row, since the caller does not know beforehand which task it will
    // get.
    std::string event = p.add(announce->to_json_line());
    sql += ", ev AS (" +
           announcement_sql("u", std::stoi(event.substr(1)), pool, /*label_of_task=*/true) + ")";
  }
  // The outer SELECT adds the task's stored result after u's columns, at index kTaskColumnCount +
  // 2.
  sql += " SELECT u.*, (SELECT r.value FROM taskmill.results r WHERE r.pool_id = " + pool +
         "::bigint AND r.task_number = u.number) FROM u";
  MutexLock lock(mutex_);
  auto rows = conn_->exec(sql, p.values());
  if (!rows) return fail(rows.error());
  // No row means no task of this label can be claimed right now. That is an empty optional, not an
  // error.
  if (rows->empty()) return std::optional<Claim>();
  auto task = task_from_row(*rows, 0, 0);
  if (!task) return fail(task.error());
  if (!rows->is_null(0, kTaskColumnCount + 2)) {
    auto result = stored_json(rows->get(0, kTaskColumnCount + 2), "result");
    if (!result) return fail(result.error());
    task->result = std::move(*result);
  }
  // The epoch and reply count are at kTaskColumnCount and kTaskColumnCount + 1, in the order
  // RETURNING lists them after kTaskColumns.
  return std::optional<Claim>(Claim{std::move(*task), int_of(rows->get(0, kTaskColumnCount)),
                                    int_of(rows->get(0, kTaskColumnCount + 1))});
}

// Extends every in-progress lease held by worker_id to `lease` from now, and returns how many rows
// it extended. A task that has since been claimed by another worker id has a different lease_owner
// and is left alone.
Result<std::int64_t> PoolStore::renew_leases(std::string_view worker_id,
                                             std::chrono::milliseconds lease) {
  MutexLock lock(mutex_);
  auto rows = conn_->exec(
      "UPDATE taskmill.tasks SET lease_expires_at = clock_timestamp() + "
      "$3::bigint * interval '1 millisecond' "
      "WHERE pool_id = $1 AND lease_owner = $2 AND status = 'in_progress'",
      {text_of(pool_id_), std::string(worker_id), std::to_string(lease.count())});
  if (!rows) return fail(rows.error());
  return rows->affected();
}

// Gives up a lease without finishing the task. The status stays as it is, but a NULL lease makes
// an in-progress task claimable again straight away (see claim's condition). It matches on epoch
// alone, so only the claim that holds that epoch can release the task.
Result<void> PoolStore::release(std::string_view id, std::int64_t epoch) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  auto rows = conn_->exec(
      "UPDATE taskmill.tasks SET lease_owner = NULL, lease_expires_at = NULL "
      "WHERE pool_id = $1 AND number = $2 AND epoch = $3 RETURNING number",
      {text_of(pool_id_), text_of(*number), text_of(epoch)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(refused(id, epoch));
  return {};
}

// Uses the same eligibility test as claim's subquery but takes no lock, so a true answer can
// already be stale when the caller acts on it.
Result<bool> PoolStore::claimable(const std::optional<std::string>& label) {
  std::vector<Param> params = {text_of(pool_id_)};
  std::string label_match = "label IS NULL";
  if (label) {
    params.emplace_back(*label);
    label_match = "label = $2";
  }
  MutexLock lock(mutex_);
  auto rows = conn_->exec("SELECT EXISTS (SELECT 1 FROM taskmill.tasks WHERE pool_id = $1 AND " +
                              label_match +
                              " AND status IN ('todo', 'in_progress') AND (status = 'todo' OR "
                              "lease_expires_at IS NULL OR lease_expires_at <= clock_timestamp()))",
                          params);
  if (!rows) return fail(rows.error());
  // libpq returns a boolean as the text "t" or "f".
  return rows->get(0, 0) == "t";
}

// Reads the stored reply_count without counting reply rows. A missing task is not-found.
Result<std::int64_t> PoolStore::reply_count(std::string_view id) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  auto rows =
      conn_->exec("SELECT reply_count FROM taskmill.tasks WHERE pool_id = $1 AND number = $2",
                  {text_of(pool_id_), text_of(*number)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(not_found(id));
  return int_of(rows->get(0, 0));
}

// ---------------------------------------------------------------------------------------
// Fenced writes

Error PoolStore::refused(std::string_view id, std::int64_t epoch, bool final_allowed) {
  // Called after a fenced write matched no row, to say why. It reads the task's current epoch and
  // status in a separate statement, so the answer describes the row as it is now. An epoch below 0
  // marks an unfenced write, which counts as current.
  auto number = number_of(id);
  if (!number) return not_found(id);
  auto rows =
      conn_->exec("SELECT epoch, status FROM taskmill.tasks WHERE pool_id = $1 AND number = $2",
                  {text_of(pool_id_), text_of(*number)});
  // If this lookup itself fails, its error is returned in place of a refusal.
  if (!rows) return rows.error();
  if (rows->empty()) return not_found(id);
  std::string_view status = rows->get(0, 1);
  bool current = epoch < 0 || rows->get(0, 0) == std::to_string(epoch);
  // Only a caller that passes final_allowed false (set_final_status does) gets already_final. In
  // every other case the write is reported as lease_lost.
  if (!final_allowed && current && (status == "finished" || status == "failed")) {
    return Error(ErrorKind::kTask,
                 "Task " + std::string(id) + " is " + std::string(status) +
                     " already; its status stays",
                 ErrorCode::kFailedPrecondition)
        .with_reason("already_final");
  }
  return Error(ErrorKind::kTask,
               "Task " + std::string(id) + " was claimed again (epoch " +
                   std::string(rows->get(0, 0)) + "); a write of epoch " + std::to_string(epoch) +
                   " is refused: its lease was lost",
               ErrorCode::kAborted)
      .with_reason("lease_lost");
}

Result<void> PoolStore::append_reply(std::string_view id, std::int64_t epoch, const Reply& reply) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  // Only the reply's "content" member is stored, as reply_content does for batches.
  Json content = reply.to_json()["content"];
  MutexLock lock(mutex_);
  // Only a host's reply is announced: it is what wakes an agent waiting on its user, and a
  // notifying commit serialises with every other one on the server, so a worker's own
  // replies (most of them) do not notify.
  // The task's row is updated first: its lock orders appends to one task (the count numbers
  // the reply) and a concurrent claim, whose new epoch this write then fails to match.
  auto rows = conn_->exec(
      "WITH t AS (UPDATE taskmill.tasks SET reply_count = reply_count + 1 "
      "           WHERE pool_id = $1 AND number = $2 AND ($3::bigint < 0 OR epoch = $3) "
      "           RETURNING reply_count), "
      "ins AS (INSERT INTO taskmill.replies (pool_id, task_number, seq, author, content, "
      "          created_at) "
      "        SELECT $1, $2, t.reply_count, $4, $5::json, $6 FROM t RETURNING seq) "
      "SELECT seq, CASE WHEN $3::bigint < 0 THEN pg_notify($7, 'reply t-' || $2::text) END "
      "FROM ins",
      {text_of(pool_id_), text_of(*number), text_of(epoch), std::string(to_string(reply.author)),
       to_compact(content), text_of(reply.created_at), channel_name(pool_id_)});
  if (!rows) return fail(rows.error());
  // An empty result means the fence failed or the task does not exist; refused tells which.
  if (rows->empty()) return fail(refused(id, epoch));
  return {};
}

// Replaces every reply of a task with `replies`, numbered 1..n, inside one transaction. Readers
// then see either the old set or the new one, never a mix.
Result<void> PoolStore::replace_replies(std::string_view id, std::int64_t epoch,
                                        const std::vector<Reply>& replies) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  return conn_->transaction([&]() -> Result<void> {
    mutex_.assert_held();
    // Updating the task row first both checks the fence and locks the row, so a concurrent
    // append_reply waits and then numbers its reply past the new count.
    auto rows = conn_->exec(
        "UPDATE taskmill.tasks SET reply_count = $4 "
        "WHERE pool_id = $1 AND number = $2 AND ($3::bigint < 0 OR epoch = $3) RETURNING number",
        {text_of(pool_id_), text_of(*number), text_of(epoch), std::to_string(replies.size())});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(refused(id, epoch));
    // The old rows must go before the insert, since the new ones reuse seq 1..n.
    auto removed =
        conn_->exec("DELETE FROM taskmill.replies WHERE pool_id = $1 AND task_number = $2",
                    {text_of(pool_id_), text_of(*number)});
    if (!removed) return fail(removed.error());
    // Deleting every reply is enough for an empty list. The count was already set to 0.
    if (replies.empty()) return {};
    auto added = conn_->exec(kInsertReplies, reply_params(pool_id_, *number, replies));
    if (!added) return fail(added.error());
    return {};
  });
}

// Stores or overwrites a task's result, fenced by epoch. With no result there is nothing to store,
// and only the fence is checked.
Result<void> PoolStore::store_result(std::string_view id, std::int64_t epoch,
                                     const std::optional<Json>& result) {
  auto number = number_of(id);
  if (!number) return fail(number.error());
  MutexLock lock(mutex_);
  if (!result) {
    // Nothing to write, but a worker that lost its lease learns it here too.
    auto rows = conn_->exec(
        "SELECT 1 FROM taskmill.tasks "
        "WHERE pool_id = $1 AND number = $2 AND ($3::bigint < 0 OR epoch = $3)",
        {text_of(pool_id_), text_of(*number), text_of(epoch)});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(refused(id, epoch));
    return {};
  }
  // The CTE locks the task row only when the fence matches. The upsert then writes for that row,
  // so a failed fence inserts nothing and RETURNING comes back empty.
  auto rows = conn_->exec(
      "WITH t AS (SELECT number FROM taskmill.tasks "
      "           WHERE pool_id = $1 AND number = $2 AND ($3::bigint < 0 OR epoch = $3) "
      "           FOR UPDATE) "
      "INSERT INTO taskmill.results (pool_id, task_number, value) "
      "SELECT $1, t.number, $4::json FROM t "
      "ON CONFLICT (pool_id, task_number) DO UPDATE SET value = excluded.value "
      "RETURNING task_number",
      {text_of(pool_id_), text_of(*number), text_of(epoch), to_compact(*result)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(refused(id, epoch));
  return {};
}

Result<void> PoolStore::set_final_status(std::string_view id, std::int64_t epoch, Status status,
                                         std::uint64_t now_ms, const Event* announce,
                                         const std::optional<Json>& result) {
  if (status != Status::kFinished && status != Status::kFailed) {
    return fail(Error(ErrorKind::kTask,
                      "a final status is finished or failed, not " + std::string(to_string(status)),
                      ErrorCode::kInvalidArgument));
  }
  auto number = number_of(id);
  if (!number) return fail(number.error());
  // The column name is one of two fixed strings, so splicing it into the SQL can only ever produce
  // these two statements.
  std::string stamp_column = status == Status::kFinished ? "finished_at" : "failed_at";
  std::vector<Param> params = {text_of(pool_id_), text_of(*number),
                               text_of(epoch),    std::string(to_string(status)),
                               text_of(now_ms),   channel_name(pool_id_)};
  std::string extra;
  // Each optional part takes the next placeholder number. With both parts, the event is $7 and the
  // result $8; with only a result, the result is $7.
  if (announce) {
    params.emplace_back(announce->to_json_line());
    extra += ", ev AS (" + announcement_sql("u", static_cast<int>(params.size())) + ")";
  }
  if (result) {
    params.emplace_back(to_compact(*result));
    extra +=
        ", res AS (INSERT INTO taskmill.results (pool_id, task_number, value) "
        "SELECT $1, u.number, $" +
        std::to_string(params.size()) +
        "::json FROM u ON CONFLICT (pool_id, task_number) DO UPDATE SET value = "
        "EXCLUDED.value)";
  }
  MutexLock lock(mutex_);
  // The status test makes a second finish fail, since the task is already final. refused then
  // reports already_final for a current epoch, because final_allowed is false here. The notify
  // payload carries the status after the id, for example "task_finished t-5 failed", which
  // PoolListener::wait parses.
  auto rows = conn_->exec(
      "WITH u AS (UPDATE taskmill.tasks SET status = $4, " + stamp_column +
          " = $5, lease_owner = NULL, lease_expires_at = NULL "
          "           WHERE pool_id = $1 AND number = $2 AND ($3::bigint < 0 OR epoch = $3) "
          "             AND status IN ('todo', 'in_progress') "
          "           RETURNING number)" +
          extra +
          " SELECT number, pg_notify($6, 'task_finished t-' || number::text || ' ' || $4) FROM u",
      params);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(refused(id, epoch, /*final_allowed=*/false));
  return {};
}

// ---------------------------------------------------------------------------------------
// Events

Result<std::int64_t> PoolStore::append_events(const std::vector<Event>& events,
                                              const std::optional<EventBatch>& batch) {
  // An empty list writes nothing and returns 0, without taking the lock.
  if (events.empty()) return std::int64_t{0};
  Column names, task_ids, agent_ids, labels, data, created;
  // The columns store a missing task or agent id as NULL instead of an empty string; read_events
  // turns NULL back into empty.
  auto none_if_empty = [](const std::string& text) {
    return text.empty() ? std::optional<std::string>() : std::optional<std::string>(text);
  };
  for (const Event& e : events) {
    names.add(e.name);
    task_ids.add(none_if_empty(e.task_id));
    agent_ids.add(none_if_empty(e.agent_id));
    labels.add(e.label);
    data.add(to_compact(e.data));
    created.add(static_cast<std::int64_t>(e.created_at));
  }
  // Parameters $2..$7 are one array each, in the same order as the unnest column list below.
  std::vector<Param> params = {text_of(pool_id_),   names.literal(),  task_ids.literal(),
                               agent_ids.literal(), labels.literal(), data.literal(),
                               created.literal()};
  // A numbered batch is logged only when its writer's last batch is older: the writer's row
  // and the events commit together, so a batch sent again finds its number taken.
  std::string writer_cte;
  std::string only_new;
  if (batch) {
    // These become $8 and $9, the placeholders writer_cte uses.
    params.emplace_back(batch->writer);
    params.emplace_back(text_of(batch->number));
    // The conditional DO UPDATE returns a row only when the batch number is newer than the stored
    // one, or when the writer is new. For example, with last_batch 5, batch 5 sent again returns
    // nothing and batch 6 returns a row.
    writer_cte =
        "w AS (INSERT INTO taskmill.event_writers (pool_id, writer, last_batch) "
        "      VALUES ($1, $8, $9) ON CONFLICT (pool_id, writer) DO UPDATE "
        "      SET last_batch = EXCLUDED.last_batch "
        "      WHERE taskmill.event_writers.last_batch < EXCLUDED.last_batch RETURNING 1), ";
    // When w is empty, every event row is filtered out. The call then writes nothing and returns
    // 0.
    only_new = " WHERE EXISTS (SELECT 1 FROM w) ";
  }
  MutexLock lock(mutex_);
  // ORDER BY ord inserts the events in list order, so their seq values rise in that order. The
  // result is the largest seq inserted, or 0 when nothing was inserted.
  auto rows = conn_->exec(
      "WITH " + writer_cte +
          "ins AS (INSERT INTO taskmill.events (pool_id, name, task_id, agent_id, label, data, "
          "               created_at) "
          "             SELECT $1, e.name, e.task_id, e.agent_id, e.label, e.data, e.created_at "
          "             FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::json[], "
          "                         $7::bigint[]) WITH ORDINALITY "
          "               AS e(name, task_id, agent_id, label, data, created_at, ord) " +
          only_new +
          "             ORDER BY e.ord RETURNING seq) "
          "SELECT coalesce(max(seq), 0) FROM ins",
      params);
  if (!rows) return fail(rows.error());
  return int_of(rows->get(0, 0));
}

// Reads up to `limit` events of the pool that come after event `after` in (xid, seq) order,
// optionally filtered by name and task id. after = 0 starts at the beginning of the log.
Result<std::vector<StoredEvent>> PoolStore::read_events(std::int64_t after, int limit,
                                                        const EventFilter& filter) {
  MutexLock lock(mutex_);
  // The position after `after` in the log's order (xid, seq).
  std::string from = "'0'::xid8";
  // $1 pool, $2 after, $3 limit. $4 is added only when a starting xid is looked up, and filter
  // parameters number from there.
  std::vector<Param> params = {text_of(pool_id_), text_of(after), std::to_string(limit)};
  // The row for `after` supplies the xid half of the keyset. A seq this pool does not have is an
  // invalid argument, not an empty read.
  if (after > 0) {
    auto at = conn_->exec("SELECT xid FROM taskmill.events WHERE seq = $1 AND pool_id = $2",
                          {text_of(after), text_of(pool_id_)});
    if (!at) return fail(at.error());
    if (at->empty()) {
      return fail(Error::io("the pool " + pool_name_ + " has no event " + std::to_string(after),
                            ErrorCode::kInvalidArgument));
    }
    params.emplace_back(std::string(at->get(0, 0)));
    from = "$4::xid8";
  }
  std::string filters;
  // Each filter sends its values as one JSON array parameter and expands it on the server with
  // json_array_elements_text.
  auto any_of = [&](std::string_view column, const std::vector<std::string>& values) {
    // A JSON array carries any text without quoting rules of its own.
    params.emplace_back(Json(values).dump());
    filters += " AND " + std::string(column) + " = ANY(ARRAY(SELECT json_array_elements_text($" +
               std::to_string(params.size()) + "::json)))";
  };
  if (filter.names) any_of("name", *filter.names);
  if (filter.task_ids) any_of("task_id", *filter.task_ids);
  // The tuple comparison resumes after (xid, seq) of the last event read. Rows whose xid is not
  // below pg_snapshot_xmin of the current snapshot are held back, so the read keeps to xids older
  // than every transaction still in progress.
  auto rows = conn_->exec(
      "SELECT seq, name, task_id, agent_id, label, data, created_at FROM taskmill.events "
      "WHERE pool_id = $1 AND (xid, seq) > (" +
          from + ", $2::bigint) AND xid < pg_snapshot_xmin(pg_current_snapshot())" + filters +
          " ORDER BY xid, seq LIMIT $3",
      params);
  if (!rows) return fail(rows.error());
  std::vector<StoredEvent> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    StoredEvent stored;
    stored.seq = int_of(rows->get(r, 0));
    Event& e = stored.event;
    // NULL columns read as empty text through get, so a missing task_id or agent_id comes back as
    // "". A NULL label, in contrast, leaves e.label unset.
    e.name = rows->get(r, 1);
    e.task_id = rows->get(r, 2);
    e.agent_id = rows->get(r, 3);
    if (!rows->is_null(r, 4)) e.label = std::string(rows->get(r, 4));
    auto data = stored_json(rows->get(r, 5), "event");
    if (!data) return fail(data.error());
    e.data = std::move(*data);
    e.created_at = static_cast<std::uint64_t>(int_of(rows->get(r, 6)));
    out.push_back(std::move(stored));
  }
  return out;
}

// Walks the log from `after` one batch at a time through read_events. It returns the seq of the
// last event visited, or `after` unchanged when there was none, so a caller can resume from the
// returned value.
Result<std::int64_t> PoolStore::for_each_event(std::int64_t after,
                                               const std::function<bool(StoredEvent&&)>& visit,
                                               int batch, const EventFilter& filter) {
  while (true) {
    auto events = read_events(after, batch, filter);
    if (!events) return fail(events.error());
    for (StoredEvent& e : *events) {
      after = e.seq;
      if (!visit(std::move(e))) return after;
    }
    // A short batch means the reader has caught up. A full one is followed by another read, which
    // may come back empty.
    if (static_cast<int>(events->size()) < batch) return after;
  }
}

// ---------------------------------------------------------------------------------------
// Shared request budgets

namespace {

// Parses a float8 or numeric as text. It leaves 0 when from_chars cannot read it.
double number_of_text(std::string_view text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The decimal text of a double for splicing into SQL, or the keyword NULL, which clears a column
// when the budget has no such cap.
std::string real_text(std::optional<double> v) { return v ? std::to_string(*v) : "NULL"; }

}  // namespace

// Charges one request and `tokens` tokens to every budget of the endpoint when all of them have
// room. Otherwise it charges nothing and returns how long to wait. The whole check runs in one
// transaction with every budget row locked, so two processes cannot both see the same room.
Result<std::optional<std::chrono::milliseconds>> PoolStore::charge_budgets(
    std::string_view endpoint, const std::vector<SharedBudget>& budgets, double tokens) {
  MutexLock lock(mutex_);
  return conn_->transaction([&]() -> Result<std::optional<std::chrono::milliseconds>> {
    mutex_.assert_held();
    auto paused = conn_->exec(
        "SELECT 1000 * extract(epoch FROM paused_until - clock_timestamp()) "
        "FROM taskmill.endpoint_pauses WHERE pool_id = $1 AND endpoint = $2",
        {text_of(pool_id_), std::string(endpoint)});
    if (!paused) return fail(paused.error());
    double wait_ms = 0;
    // An active pause gives a positive wait. A pause already past gives a negative one, which is
    // raised to 0.
    if (!paused->empty()) wait_ms = std::max(0.0, number_of_text(paused->get(0, 0)));
    struct Refilled {
      double requests = 0;
      double tokens = 0;
    };
    std::vector<Refilled> refilled;
    for (const SharedBudget& b : budgets) {
      Param requests =
          b.requests_per_minute ? Param(std::to_string(*b.requests_per_minute)) : Param();
      Param token_cap = b.tokens_per_minute ? Param(std::to_string(*b.tokens_per_minute)) : Param();
      // A budget row is created on first use holding its full caps, or NULL where the budget has
      // no such cap. Concurrent first uses leave one row.
      auto made = conn_->exec(
          "INSERT INTO taskmill.rate_budgets (pool_id, endpoint, model, requests, tokens, "
          "refilled_at) VALUES ($1, $2, $3, $4::float8, $5::float8, clock_timestamp()) "
          "ON CONFLICT (pool_id, endpoint, model) DO NOTHING",
          {text_of(pool_id_), std::string(endpoint), b.model, requests, token_cap});
      if (!made) return fail(made.error());
      // Locked to the end of the transaction: processes charging one budget take turns.
      auto rows = conn_->exec(
          "SELECT coalesce(requests, 0), coalesce(tokens, 0), "
          "extract(epoch FROM clock_timestamp() - refilled_at) FROM taskmill.rate_budgets "
          "WHERE pool_id = $1 AND endpoint = $2 AND model = $3 FOR UPDATE",
          {text_of(pool_id_), std::string(endpoint), b.model});
      if (!rows) return fail(rows.error());
      // The time since the last charge, in minutes, refills the bucket at cap per minute, clamped
      // to the cap. For example, with 60 requests a minute, 0.2 stored and 0.6 s elapsed: 0.2 +
      // 0.01 * 60 = 0.8, which is short by 0.2, so the wait is 0.2 * 60000 / 60 = 200 ms.
      double minutes = std::max(0.0, number_of_text(rows->get(0, 2)) / 60.0);
      Refilled r{number_of_text(rows->get(0, 0)), number_of_text(rows->get(0, 1))};
      if (b.requests_per_minute) {
        double cap = *b.requests_per_minute;
        r.requests = std::min(cap, r.requests + minutes * cap);
        if (r.requests < 1.0) wait_ms = std::max(wait_ms, (1.0 - r.requests) * 60000.0 / cap);
      }
      if (b.tokens_per_minute) {
        double cap = *b.tokens_per_minute;
        r.tokens = std::min(cap, r.tokens + minutes * cap);
        // A request above the cap waits only for a full bucket. Charging it then leaves a negative
        // balance, which later refills make up.
        double need = std::min(cap, tokens);
        if (r.tokens < need) wait_ms = std::max(wait_ms, (need - r.tokens) * 60000.0 / cap);
      }
      refilled.push_back(r);
    }
    // Nothing is charged while any budget lacks room (the transaction ends unchanged).
    if (wait_ms > 0) {
      // The wait is truncated and then 1 ms is added, so the caller waits past the point of enough
      // room: 200.4 ms becomes 201.
      return std::optional<std::chrono::milliseconds>(
          std::chrono::milliseconds(static_cast<std::int64_t>(wait_ms) + 1));
    }
    // Indexes in refilled match budgets, since each budget pushed exactly one entry. Each budget's
    // new balance is written, and its refilled_at is reset so that the next refill counts from
    // now.
    for (std::size_t i = 0; i < budgets.size(); ++i) {
      const SharedBudget& b = budgets[i];
      std::optional<double> requests, left;
      if (b.requests_per_minute) requests = refilled[i].requests - 1.0;
      if (b.tokens_per_minute) left = refilled[i].tokens - tokens;
      auto charged =
          conn_->exec("UPDATE taskmill.rate_budgets SET requests = " + real_text(requests) +
                          ", tokens = " + real_text(left) +
                          ", refilled_at = clock_timestamp() "
                          "WHERE pool_id = $1 AND endpoint = $2 AND model = $3",
                      {text_of(pool_id_), std::string(endpoint), b.model});
      if (!charged) return fail(charged.error());
    }
    return std::optional<std::chrono::milliseconds>();
  });
}

// Adds unused tokens back to every token budget of the endpoint, never above its cap. Budgets
// without a token cap are skipped.
Result<void> PoolStore::refund_budgets(std::string_view endpoint,
                                       const std::vector<SharedBudget>& budgets, double tokens) {
  MutexLock lock(mutex_);
  for (const SharedBudget& b : budgets) {
    if (!b.tokens_per_minute) continue;
    auto rows = conn_->exec(
        "UPDATE taskmill.rate_budgets SET tokens = least($4::float8, tokens + $5::float8) "
        "WHERE pool_id = $1 AND endpoint = $2 AND model = $3",
        {text_of(pool_id_), std::string(endpoint), b.model, std::to_string(*b.tokens_per_minute),
         std::to_string(tokens)});
    if (!rows) return fail(rows.error());
  }
  return {};
}

// Pauses the endpoint for `wait` from now on the server's clock. greatest keeps whichever pause
// ends later, so a shorter pause never cuts a longer one short.
Result<void> PoolStore::pause_endpoint(std::string_view endpoint, std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  auto rows = conn_->exec(
      "INSERT INTO taskmill.endpoint_pauses (pool_id, endpoint, paused_until) "
      "VALUES ($1, $2, clock_timestamp() + $3::bigint * interval '1 millisecond') "
      "ON CONFLICT (pool_id, endpoint) DO UPDATE "
      "SET paused_until = greatest(taskmill.endpoint_pauses.paused_until, "
      "EXCLUDED.paused_until)",
      {text_of(pool_id_), std::string(endpoint), std::to_string(wait.count())});
  if (!rows) return fail(rows.error());
  return {};
}

// Counts the pool's events by name. Names that have no events are absent from the map.
Result<std::map<std::string, std::int64_t>> PoolStore::event_counts() {
  MutexLock lock(mutex_);
  auto rows =
      conn_->exec("SELECT name, count(*) FROM taskmill.events WHERE pool_id = $1 GROUP BY name",
                  {text_of(pool_id_)});
  if (!rows) return fail(rows.error());
  std::map<std::string, std::int64_t> counts;
  for (int r = 0; r < rows->size(); ++r) {
    counts.emplace(std::string(rows->get(r, 0)), int_of(rows->get(r, 1)));
  }
  return counts;
}

// ---------------------------------------------------------------------------------------
// Copying a whole Mill in and out

namespace {

// The number of an id in its one written form, "t-N" with N from 1 and no leading zero (what
// the pool's generated id column gives back), or none.
std::optional<std::int64_t> canonical_number(std::string_view id) {
  // For example, "t-7" gives 7, while "t-07" and "t-0" give none, since only the form that the
  // database's number reads back as is kept.
  std::uint32_t n = numeric_id(id);
  if (n == kNoTaskNumber || n == 0 || id != "t-" + std::to_string(n)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

}  // namespace

// Opens a pool that must already exist. Unlike open, it creates neither the schema nor the pool,
// and a database without the schema or without the pool fails as kNotFound.
Result<std::unique_ptr<PoolStore>> PoolStore::open_existing(std::string_view url) {
  auto parsed = parse_pool_url(url);
  if (!parsed) return fail(parsed.error());
  auto conn = Connection::create(parsed->conninfo, {}, url);
  if (!conn) return fail(conn.error());
  // The same error serves both ways the pool can be missing. It shows the name as JSON and the URL
  // redacted.
  Error missing = Error::io("no pool named " + quote_json(parsed->pool) + " in " + redact_url(url),
                            ErrorCode::kNotFound);
  auto version = schema_version(**conn);
  if (!version) return fail(version.error());
  // A schema version of 0 means the database has no taskmill schema at all. In that case nothing
  // is created.
  if (*version == 0) return fail(missing);
  // A database of an older layout is brought up to date as any open does; a newer one is
  // refused there.
  if (auto ready = ensure_schema(**conn); !ready) return fail(ready.error());
  auto found = (*conn)->exec("SELECT id FROM taskmill.pools WHERE name = $1", {parsed->pool});
  if (!found) return fail(found.error());
  if (found->empty()) return fail(missing);
  return std::unique_ptr<PoolStore>(new PoolStore(std::move(*conn), std::move(parsed->pool),
                                                  int_of(found->get(0, 0)), redact_url(url)));
}

// Reports whether the pool holds any tasks and whether it holds any events, in one query.
Result<PoolStore::Contents> PoolStore::contents() {
  MutexLock lock(mutex_);
  auto rows = conn_->exec(
      "SELECT EXISTS (SELECT 1 FROM taskmill.tasks WHERE pool_id = $1), "
      "       EXISTS (SELECT 1 FROM taskmill.events WHERE pool_id = $1)",
      {text_of(pool_id_)});
  if (!rows) return fail(rows.error());
  return Contents{rows->get(0, 0) == "t", rows->get(0, 1) == "t"};
}

// Copies tasks in with the numbers their ids give, together with their replies and results, in one
// transaction. Ids are checked before anything is written, and any number already taken fails the
// whole batch.
Result<void> PoolStore::import_tasks(const std::vector<Task>& tasks) {
  if (tasks.empty()) return {};
  // Each statement takes the whole batch as columns: three statements a batch, not three a
  // task.
  Column numbers, contents, labels, schemas, statuses, reporters, assignees, created, started,
      finished, failed, reply_counts;
  Column reply_numbers, reply_seqs, authors, reply_contents, reply_created;
  Column result_numbers, results;
  // Builds the text for a stamp column, or NULL when the stamp is absent.
  auto stamp = [](const std::optional<std::uint64_t>& ms) {
    return ms ? std::optional<std::string>(std::to_string(*ms)) : std::nullopt;
  };
  // Tracks the largest number in the batch, so that next_task can be moved past all of it.
  std::int64_t largest = 0;
  for (const Task& t : tasks) {
    auto number = canonical_number(t.id);
    if (!number) {
      return fail(
          Error(ErrorKind::kTask,
                "a task id of the form t-N is needed to keep it in a pool, not " + quote_json(t.id),
                ErrorCode::kInvalidArgument));
    }
    largest = std::max(largest, *number);
    numbers.add(*number);
    contents.add(to_compact(t.task));
    labels.add(t.label);
    schemas.add(t.schema ? std::optional<std::string>(to_compact(t.schema->source()))
                         : std::nullopt);
    statuses.add(std::string(to_string(t.status)));
    reporters.add(t.reporter);
    assignees.add(t.assignee);
    created.add(static_cast<std::int64_t>(t.created_at));
    started.add(stamp(t.started_at));
    finished.add(stamp(t.finished_at));
    failed.add(stamp(t.failed_at));
    reply_counts.add(static_cast<std::int64_t>(t.replies.size()));
    // The replies of all tasks share one set of columns, each row carrying its task's number and a
    // seq from 1, matching reply_count.
    for (std::size_t i = 0; i < t.replies.size(); ++i) {
      reply_numbers.add(*number);
      reply_seqs.add(static_cast<std::int64_t>(i + 1));
      authors.add(std::string(to_string(t.replies[i].author)));
      reply_contents.add(reply_content(t.replies[i]));
      reply_created.add(static_cast<std::int64_t>(t.replies[i].created_at));
    }
    if (t.result) {
      result_numbers.add(*number);
      results.add(to_compact(*t.result));
    }
  }

  MutexLock lock(mutex_);
  return conn_->transaction([&]() -> Result<void> {
    mutex_.assert_held();
    // The pool's row first, as insert_task takes it: a concurrent insert waits for this batch
    // and then numbers its task past it.
    auto moved =
        conn_->exec("UPDATE taskmill.pools SET next_task = greatest(next_task, $2) WHERE id = $1",
                    {text_of(pool_id_), text_of(largest + 1)});
    if (!moved) return fail(moved.error());
    // The unnest columns are in the tasks table's column order after pool_id, which `e.*` relies
    // on. A conflict is skipped and left for the count check below, instead of aborting the
    // statement.
    auto inserted = conn_->exec(
        "INSERT INTO taskmill.tasks (pool_id, number, content, label, schema, status, reporter, "
        "  assignee, created_at, started_at, finished_at, failed_at, reply_count) "
        "SELECT $1, e.* FROM unnest($2::bigint[], $3::json[], $4::text[], $5::json[], "
        "  $6::text[], $7::text[], $8::text[], $9::bigint[], $10::bigint[], $11::bigint[], "
        "  $12::bigint[], $13::integer[]) AS e "
        "ON CONFLICT (pool_id, number) DO NOTHING RETURNING number",
        {text_of(pool_id_), numbers.literal(), contents.literal(), labels.literal(),
         schemas.literal(), statuses.literal(), reporters.literal(), assignees.literal(),
         created.literal(), started.literal(), finished.literal(), failed.literal(),
         reply_counts.literal()});
    if (!inserted) return fail(inserted.error());
    // Fewer rows returned than tasks sent means some number was already in the pool. The first
    // task whose number was not returned is named, and returning an error rolls back everything
    // written so far.
    if (inserted->size() != static_cast<int>(tasks.size())) {
      std::vector<std::int64_t> stored;
      for (int r = 0; r < inserted->size(); ++r) stored.push_back(int_of(inserted->get(r, 0)));
      std::string taken;
      for (const Task& t : tasks) {
        if (std::ranges::find(stored, *canonical_number(t.id)) == stored.end()) {
          taken = t.id;
          break;
        }
      }
      return fail(Error(ErrorKind::kTask,
                        "the pool " + quote_json(pool_name_) + " already holds " + taken,
                        ErrorCode::kAlreadyExists));
    }
    auto replies = conn_->exec(
        "INSERT INTO taskmill.replies (pool_id, task_number, seq, author, content, created_at) "
        "SELECT $1, r.* FROM unnest($2::bigint[], $3::integer[], $4::text[], $5::json[], "
        "  $6::bigint[]) AS r",
        {text_of(pool_id_), reply_numbers.literal(), reply_seqs.literal(), authors.literal(),
         reply_contents.literal(), reply_created.literal()});
    if (!replies) return fail(replies.error());
    auto stored = conn_->exec(
        "INSERT INTO taskmill.results (pool_id, task_number, value) "
        "SELECT $1, r.* FROM unnest($2::bigint[], $3::json[]) AS r",
        {text_of(pool_id_), result_numbers.literal(), results.literal()});
    if (!stored) return fail(stored.error());
    // One notification per imported task. count() makes pg_notify run for every row while
    // returning a single row.
    auto notified = conn_->exec(
        "SELECT count(pg_notify($1, 'task_added t-' || n::text)) FROM unnest($2::bigint[]) AS n",
        {channel_name(pool_id_), numbers.literal()});
    if (!notified) return fail(notified.error());
    return {};
  });
}

// ---------------------------------------------------------------------------------------
// Listener

PoolListener::PoolListener(std::unique_ptr<Connection> conn, std::string channel, int wake_fd)
    : conn_(std::move(conn)), channel_(std::move(channel)), wake_fd_(wake_fd) {}

// The listener owns the eventfd it made in open.
PoolListener::~PoolListener() { close(wake_fd_); }

// Opens a listener: it connects and prepares the pool as a store would, LISTENs on the pool's
// channel, and makes an eventfd so another thread can cut a wait short. The Connection's LISTEN is
// renewed if the connection is reset.
Result<std::unique_ptr<PoolListener>> PoolListener::open(std::string_view url) {
  // The pool may not exist yet: a listener opened first makes it, as a store would.
  auto pool = open_pool(url);
  if (!pool) return fail(pool.error());
  std::string channel = channel_name(pool->id);
  if (auto listening = pool->conn->listen(channel); !listening) return fail(listening.error());
  // EFD_NONBLOCK lets wait read the fd even when no wake-up is pending; the read then fails
  // instead of blocking.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(Error::from_errno(errno));
  return std::unique_ptr<PoolListener>(
      new PoolListener(std::move(pool->conn), std::move(channel), fd));
}

void PoolListener::wake() {
  std::uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can go wrong with an eventfd.
  [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
}

Result<std::vector<PoolNotification>> PoolListener::wait(std::chrono::milliseconds timeout) {
  // The eventfd turning readable makes wait_notifications return early with whatever it already
  // has.
  auto received = conn_->wait_notifications(timeout, wake_fd_);
  if (!received) return fail(received.error());
  std::uint64_t count = 0;
  // Consumes a wake-up, if there was one; EAGAIN when there was none.
  [[maybe_unused]] auto read_back = read(wake_fd_, &count, sizeof count);
  std::vector<PoolNotification> out;
  for (const Notification& n : *received) {
    // Notifications on other channels, and payloads of any other form, are dropped instead of
    // failing the wait.
    if (n.channel != channel_) continue;
    std::string_view payload = n.payload;
    // The payloads are "<kind> <id>", optionally followed by " <status>". For example,
    // "task_finished t-5 finished" gives kTaskFinished, id "t-5" and status finished, while "reply
    // t-3" gives kReply and id "t-3".
    std::size_t space = payload.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view kind = payload.substr(0, space);
    Notice notice;
    if (kind == "task_added") {
      notice = Notice::kTaskAdded;
    } else if (kind == "task_finished") {
      notice = Notice::kTaskFinished;
    } else if (kind == "reply") {
      notice = Notice::kReply;
    } else {
      continue;
    }
    std::string_view rest = payload.substr(space + 1);
    std::optional<Status> status;
    if (std::size_t more = rest.find(' '); more != std::string_view::npos) {
      // A status that parse_status does not know leaves status empty, but the notice is kept.
      if (auto parsed = parse_status(rest.substr(more + 1))) status = *parsed;
      rest = rest.substr(0, more);
    }
    out.push_back({notice, std::string(rest), status});
  }
  return out;
}

}  // namespace taskmill::pool
