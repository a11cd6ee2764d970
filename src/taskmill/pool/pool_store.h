// A task pool in PostgreSQL: the store many processes on many machines share.
//
// Opening a pool connects, brings the tables to the current layout (schema.h) and finds or
// creates the pool's row by name. Every operation is one transaction, so what it changes is
// committed (durable by the server's WAL) before it returns; NOTIFYs go out at that commit.
//
// Claims and fencing. A claim takes the oldest claimable task of a label in one statement
// (FOR UPDATE SKIP LOCKED, so claimers never wait on each other): claimable is todo, or in
// progress with no lease or an expired one. It raises the task's epoch and sets the lease
// (owner, expiry on the server's clock). Worker writes name (task id, epoch) and are refused
// with kAborted when the epoch has moved on (the lease was lost and the task claimed again);
// nothing is written then. Host writes pass kAnyEpoch.
//
// Notifications: on channel `channel_name(pool_id)`, payloads "task_added t-N",
// "task_finished t-N STATUS" (finished or failed) and "reply t-N" (a reply written by the host,
// with kAnyEpoch; workers' own replies wake nobody); PoolListener waits for them.
//
// Errors are kIo with the codes of connection.h, plus kTask/kNotFound ("Task t-N not found")
// and kTask/kAborted for a fenced write refused.
//
// Thread contract: a PoolStore owns one connection and serialises its calls with a mutex;
// callers that want statements in parallel open a store per thread. Callbacks of the
// for_each functions run with that mutex released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/pool/connection.h"
#include "taskmill/records/event.h"
#include "taskmill/records/reply.h"
#include "taskmill/records/task.h"

namespace taskmill::pool {

// The epoch of a host write, which no claim fences off.
inline constexpr std::int64_t kAnyEpoch = -1;

// A task claimed by a worker: its record (status in progress, assignee set) and the epoch
// every later write must name.
struct Claim {
  Task task;  // with its result, when it has one (replies are read separately)
  std::int64_t epoch = 0;
  std::int64_t reply_count = 0;  // none to read for a task claimed the first time
  bool operator==(const Claim&) const = default;
};

// Who claims, for how long.
struct Claimant {
  std::string agent_id;             // becomes the task's assignee
  std::string worker_id;            // owns the lease: one per process, renewed together
  std::chrono::milliseconds lease;  // from the claim (and each renewal) on the server's clock
};

// Filters pushed into SQL; an unset field does not filter. Label and assignee match exactly,
// with none meaning "has none". Ids that are not of the form t-N match nothing.
struct TaskFilter {
  std::vector<Status> statuses = {};
  std::optional<std::optional<std::string>> label = {};
  std::optional<std::optional<std::string>> assignee = {};
  std::optional<std::vector<std::string>> ids = {};
};

// Filters of a read of the log pushed into SQL; an unset field does not filter.
struct EventFilter {
  std::optional<std::vector<std::string>> names = {};
  std::optional<std::vector<std::string>> task_ids = {};
};

// A writer's numbered batch of events: numbers rise with each batch a writer sends.
struct EventBatch {
  std::string writer;
  std::int64_t number = 0;
};

// An event with its place in the pool's log.
struct StoredEvent {
  std::int64_t seq = 0;
  Event event;
  bool operator==(const StoredEvent&) const = default;
};

enum class Notice { kTaskAdded, kTaskFinished, kReply };

struct PoolNotification {
  Notice notice;
  std::string task_id;
  std::optional<Status> status = std::nullopt;  // kTaskFinished: finished or failed
  bool operator==(const PoolNotification&) const = default;
};

// A request budget the pool's processes share: per minute, refilled continuously (a budget
// of N lets N go at once, then one every 60/N seconds). An unset rate does not limit.
struct SharedBudget {
  std::string model;  // "" for every model of the endpoint
  std::optional<double> requests_per_minute;
  std::optional<double> tokens_per_minute;
};

// The LISTEN channel of a pool.
std::string channel_name(std::int64_t pool_id);

class PoolStore {
 public:
  // `url` is a pool URL (url.h). Errors: the URL's, the connection's, the schema's.
  static Result<std::unique_ptr<PoolStore>> open(std::string_view url);

  const std::string& pool_name() const { return pool_name_; }
  std::int64_t pool_id() const { return pool_id_; }
  // The URL as it may be shown (password redacted).
  const std::string& display_url() const { return display_url_; }

  // ---- Tasks
  // Stores a new task and gives it the pool's next id ("t-N", numbered by the server). The
  // record is stored as given otherwise (status, reporter, timestamps); its result and
  // replies, if any, are stored with it. Notifies task_added. Returns the stored record.
  // `announce`, when given, is logged in the same transaction with the new task's id.
  Result<Task> insert_task(const Task& task, const Event* announce = nullptr) EXCLUDES(mutex_);
  // The persisted fields (result and replies are read separately).
  Result<Task> get_task(std::string_view id) EXCLUDES(mutex_);
  // Replaces a todo task's content and label; kTask/kFailedPrecondition once claimed.
  Result<void> update_task(std::string_view id, const Json& content,
                           const std::optional<std::string>& label) EXCLUDES(mutex_);
  Result<std::vector<Reply>> get_replies(std::string_view id) EXCLUDES(mutex_);
  Result<std::optional<Json>> get_result(std::string_view id) EXCLUDES(mutex_);

  // Streams the tasks matching `filter` in id order, `batch` rows per query, until `visit`
  // returns false. No transaction is held between batches. With `with_result`, each task's
  // result is read with it.
  enum class WithResult { kNo, kYes };
  Result<void> for_each_task(const TaskFilter& filter, const std::function<bool(Task&&)>& visit,
                             WithResult with_result = WithResult::kNo, int batch = 500)
      EXCLUDES(mutex_);

  // ---- Claims and leases
  // The oldest claimable task of `label` (none: tasks without a label), claimed; none when
  // there is nothing to claim. `now_ms` stamps started_at on a first claim.
  // `announce`, when given, is logged in the same statement for the task claimed (with its
  // id and label), only when one is.
  Result<std::optional<Claim>> claim(const std::optional<std::string>& label,
                                     const Claimant& claimant, std::uint64_t now_ms,
                                     const Event* announce = nullptr) EXCLUDES(mutex_);
  // Extends every lease `worker_id` holds in this pool to now + `lease`, in one statement;
  // the number of tasks renewed.
  Result<std::int64_t> renew_leases(std::string_view worker_id, std::chrono::milliseconds lease)
      EXCLUDES(mutex_);
  // Gives up a claim: the task stays in progress with its conversation, and any worker may
  // claim it at once. kTask/kAborted when `epoch` is no longer the task's.
  Result<void> release(std::string_view id, std::int64_t epoch) EXCLUDES(mutex_);
  // Whether a claim for `label` (none: tasks without one) could take a task now.
  Result<bool> claimable(const std::optional<std::string>& label) EXCLUDES(mutex_);
  // How many replies the task has (a retried append checks it).
  Result<std::int64_t> reply_count(std::string_view id) EXCLUDES(mutex_);

  // ---- Fenced writes: refused (kTask/kAborted) when `epoch` is not the task's current one.
  Result<void> append_reply(std::string_view id, std::int64_t epoch, const Reply& reply)
      EXCLUDES(mutex_);
  Result<void> replace_replies(std::string_view id, std::int64_t epoch,
                               const std::vector<Reply>& replies) EXCLUDES(mutex_);
  // Nothing is written without a result.
  Result<void> store_result(std::string_view id, std::int64_t epoch,
                            const std::optional<Json>& result) EXCLUDES(mutex_);
  // Finished or failed: stamps finished_at or failed_at with `now_ms`, releases the lease and
  // notifies task_finished. A task final already keeps its status: kTask/kFailedPrecondition
  // (reason already_final), so that two writers can never both finish one task.
  // `announce`, when given, is logged in the same statement, only when the status is set;
  // so is `result` stored (one commit for a task's last two writes).
  Result<void> set_final_status(std::string_view id, std::int64_t epoch, Status status,
                                std::uint64_t now_ms, const Event* announce = nullptr,
                                const std::optional<Json>& result = std::nullopt) EXCLUDES(mutex_);

  // ---- Events
  // Appends to the pool's log in one transaction; the sequence number of the last. With a
  // batch, nothing is appended when the writer logged a batch of that number or a later one
  // (a retry after a lost connection of a batch that did commit); 0 is returned then.
  Result<std::int64_t> append_events(const std::vector<Event>& events,
                                     const std::optional<EventBatch>& batch = std::nullopt)
      EXCLUDES(mutex_);
  // Up to `limit` events after the event numbered `after` (0: from the start), in the log's
  // order: by writing transaction, then by sequence number within it, which keeps the order
  // of every process's own writes. Only events of transactions older than any still running
  // are read, so a reader that goes on from the last event it got never skips one that
  // committed late. kInvalidArgument when `after` names no event of the pool.
  Result<std::vector<StoredEvent>> read_events(std::int64_t after, int limit,
                                               const EventFilter& filter = {}) EXCLUDES(mutex_);
  // Streams the log from `after` in batches until `visit` returns false or it is exhausted;
  // the sequence number of the last event visited (or `after`).
  Result<std::int64_t> for_each_event(std::int64_t after,
                                      const std::function<bool(StoredEvent&&)>& visit,
                                      int batch = 1000, const EventFilter& filter = {})
      EXCLUDES(mutex_);
  // ---- Shared request budgets (per endpoint and model) and pauses
  // Charges one request of `tokens` tokens to every budget, all or none, in one transaction;
  // none when charged, else how long until it could be (a pause of the endpoint included).
  // A budget seen for the first time starts full.
  Result<std::optional<std::chrono::milliseconds>> charge_budgets(
      std::string_view endpoint, const std::vector<SharedBudget>& budgets, double tokens)
      EXCLUDES(mutex_);
  // Gives back tokens charged and not used (negative: takes more), up to each budget's cap.
  Result<void> refund_budgets(std::string_view endpoint, const std::vector<SharedBudget>& budgets,
                              double tokens) EXCLUDES(mutex_);
  // Holds the endpoint's shared budgets for `wait` from now (a later pause extends).
  Result<void> pause_endpoint(std::string_view endpoint, std::chrono::milliseconds wait)
      EXCLUDES(mutex_);

  // How many events of each name the log holds.
  Result<std::map<std::string, std::int64_t>> event_counts() EXCLUDES(mutex_);

  // ---- Copying a whole Mill in and out
  // Opens a pool that exists already. kIo/kNotFound "no pool named <name> in <url>" when the
  // database holds no pool of that name (or no taskmill tables): nothing is created then.
  static Result<std::unique_ptr<PoolStore>> open_existing(std::string_view url);

  // Whether the pool holds any task, any event.
  struct Contents {
    bool tasks = false;
    bool events = false;
    bool operator==(const Contents&) const = default;
  };
  Result<Contents> contents() EXCLUDES(mutex_);

  // Stores tasks under the ids they carry ("t-N"), each with its replies (in order) and its
  // result, all in one transaction, and moves the pool's next id past the largest. Status,
  // assignee, reporter and timestamps are kept as given; an in-progress task gets no lease,
  // so a worker may claim it at once. Notifies task_added for each. Refused with nothing of
  // the batch written: kTask/kAlreadyExists "the pool <name> already holds t-N" when a number
  // is taken, kTask/kInvalidArgument for an id not of the form t-N.
  Result<void> import_tasks(const std::vector<Task>& tasks) EXCLUDES(mutex_);

 private:
  PoolStore(std::unique_ptr<Connection> conn, std::string name, std::int64_t id,
            std::string display);
  // The pool's number of a task id, or kNotFound.
  Result<std::int64_t> number_of(std::string_view id) const;
  // Why a fenced write matched no row: the task is missing, or its epoch moved on.
  // A final status is refused for a task final already (kFailedPrecondition, reason
  // already_final) unless `final_allowed`.
  Error refused(std::string_view id, std::int64_t epoch, bool final_allowed = true)
      REQUIRES(mutex_);
  Result<Task> task_from_row(const Rows& rows, int row, int first_column) const;

  Mutex mutex_;
  std::unique_ptr<Connection> conn_ GUARDED_BY(mutex_);
  const std::string pool_name_;
  const std::int64_t pool_id_;
  const std::string display_url_;
};

// Waits for a pool's notifications on a connection of its own (a waiting LISTEN would block
// every other statement on a shared one).
//
// Thread contract: wait() from one thread at a time; wake() from any thread.
class PoolListener {
 public:
  static Result<std::unique_ptr<PoolListener>> open(std::string_view url);
  ~PoolListener();
  PoolListener(const PoolListener&) = delete;
  PoolListener& operator=(const PoolListener&) = delete;

  // The pool's notifications, waiting up to `timeout` for the first; empty on timeout or
  // when wake() was called (which it consumes).
  Result<std::vector<PoolNotification>> wait(std::chrono::milliseconds timeout);
  // Ends a wait under way (or the next one) early.
  void wake();

 private:
  PoolListener(std::unique_ptr<Connection> conn, std::string channel, int wake_fd);
  std::unique_ptr<Connection> conn_;
  std::string channel_;
  int wake_fd_;
};

}  // namespace taskmill::pool
