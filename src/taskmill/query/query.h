// MQL, the query language that selects tasks, events, or joined task-event rows.
//
// A query is a boolean condition over origin-qualified fields (`task.status = todo AND
// event.name = tool_call_failed`) with an optional `ORDER BY field [ASC|DESC]`; a lone `t-N`
// selects that task and any other lone value selects tasks by label. `Query::create` parses
// and checks the text once and compiles the condition into a flat program, so evaluating a
// row neither re-parses nor allocates (fields that must be printed as JSON excepted).
//
// Failure: `create` returns a `QueryError` whose message is the exact text shown to users
// and models. Evaluation never fails.
//
// Threads: a Query is immutable after construction and may be shared and evaluated from any
// number of threads at once. The selection functions read the records they are given; the
// caller holds whatever lock guards them for the length of the call, and must not hold one
// while a query containing a host predicate runs (it may call into Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"
#include "taskmill/records/event.h"
#include "taskmill/records/task.h"

namespace taskmill::query {

// The 19 fields, in the order messages list them.
enum class Field : std::uint8_t {
  kTaskId,
  kTaskLabel,
  kTaskStatus,
  kTaskPending,
  kTaskCancelled,
  kTaskAssignee,
  kTaskContent,
  kTaskResult,
  kTaskErrors,
  kTaskCreated,
  kTaskStarted,
  kTaskFinished,
  kTaskFailed,
  kTaskAwaitingApproval,  // a tool call of the task waits for a person's approval
  kEventName,
  kEventAgentId,
  kEventTaskId,
  kEventLabel,
  kEventCreated,
  kEventData,
};
inline constexpr std::size_t kFieldCount = 20;

// "task.id", "event.data", ...
std::string_view field_name(Field field);
// Exact (case-sensitive) lookup of a field name.
std::optional<Field> find_field(std::string_view name);
bool is_event_field(Field field);
// task.created, task.started, task.finished, task.failed, event.created.
bool is_time_field(Field field);

enum class Op : std::uint8_t {
  kEq,
  kNe,
  kIn,
  kNotIn,
  kMatches,     // ~
  kNotMatches,  // !~
  kGt,
  kGe,
  kLt,
  kLe,
  kIsEmpty,
  kIsNotEmpty,
};
// "=", "!=", "IN", "NOT IN", "~", "!~", ">", ">=", "<", "<=", "IS EMPTY", "IS NOT EMPTY".
std::string_view op_text(Op op);
bool field_accepts(Field field, Op op);
// The operators a field takes as messages list them: "=, !=, IN, or NOT IN", ...
std::string_view accepted_ops_text(Field field);

// What a query's rows are. Every field of the query (the shorthands and the sort field
// included) sets it: all task fields give kTask, all event fields kEvent, both kJoined. A
// query without any field (match-everything, or a host predicate) leaves it kUnset, and each
// selection decides what that means.
enum class Origin : std::uint8_t { kUnset, kTask, kEvent, kJoined };

class QueryError {
 public:
  enum class Kind {
    kBlank,       // empty or white-space text; the task tool treats it as "every task"
    kOperator,    // an operator the field does not take
    kStatus,      // an unknown status value
    kTime,        // a value that is not a time
    kField,       // an unknown field name
    kDuplicate,   // two `=` on one field in one conjunction
    kUnexpected,  // a token where it cannot stand
    kIncomplete,  // the text ends in the middle of a term
  };

  QueryError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // The exact text shown to users and models.
  const std::string& message() const { return message_; }
  // The same message as a core Error (kind kQuery), for callers that return Result.
  Error to_error() const { return Error(ErrorKind::kQuery, message_); }

  bool operator==(const QueryError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// One comparison of a field with its operand.
struct Comparison {
  Field field = Field::kTaskId;
  Op op = Op::kEq;
  // =, !=: one text; IN, NOT IN: one or more; ~, !~: one, already lower-cased. task.status
  // values are the canonical status names.
  std::vector<std::string> values;
  // >, >=, <, <=: milliseconds since the Unix epoch.
  std::uint64_t time = 0;

  bool operator==(const Comparison&) const = default;
};

// A condition supplied by the host (a Python callable, say) instead of MQL text. It is called
// with the task of a row that has one, otherwise with the row's event. It must not throw.
class HostPredicate {
 public:
  virtual ~HostPredicate() = default;
  virtual bool test_task(const Task& task) const = 0;
  virtual bool test_event(const Event& event) const = 0;
};

// A row: a task, an event, or a task with one of its events. A field the row cannot supply
// is missing.
struct Row {
  const Task* task = nullptr;
  const Event* event = nullptr;
};

// The parsed condition: And(list), Or(list), Not(condition), a comparison, or a host
// predicate. Match-everything is And of an empty list. Nodes live in one flat array, so a
// deeply nested condition is copied, printed and destroyed without deep recursion.
class Expr {
 public:
  // And of nothing: true for every row.
  static Expr match_all();
  static Expr compare(Comparison comparison);
  static Expr host(std::shared_ptr<const HostPredicate> predicate);
  // And(a, b); when either side matches everything, the other side alone.
  static Expr both(const Expr& a, const Expr& b);

  bool is_match_all() const;
  // Whether the condition holds a host predicate (which may call into Python, so it must not
  // run under a lock).
  bool has_host() const { return !hosts_.empty(); }
  // Whether a comparison anywhere in the condition (inside And, Or and Not) reads `field`.
  bool mentions(Field field) const;
  bool has_task_field() const;
  bool has_event_field() const;
  // The values `field` must hold on every row the condition accepts, when the condition says
  // so plainly: `field = v` or `field IN (...)` as the condition or a member of its top And,
  // or an Or whose members all pin it (their values together). None otherwise. Lets a
  // caller holding an index read only the rows with those values.
  std::optional<std::vector<std::string>> pinned(Field field) const;

  // A canonical MQL-like text of the tree, for tests and diagnostics: comparisons print as
  // `task.label = "x"`, `task.id IN ("t-1", "t-2")`, `task.created > 1000`,
  // `task.label IS EMPTY`; And and Or of several members in parentheses joined by ` AND ` /
  // ` OR `; Not as `NOT x`; match-everything as `*`; a host predicate as `<predicate>`.
  std::string to_string() const;

  bool operator==(const Expr& other) const;

 private:
  friend class Parser;
  friend class Query;

  enum class Kind : std::uint8_t { kAnd, kOr, kNot, kCompare, kHost };
  // kAnd, kOr: members are children_[a, b). kNot: a is the member node. kCompare: a indexes
  // comparisons_. kHost: a indexes hosts_. A node's members always precede it.
  struct Node {
    Kind kind;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    bool operator==(const Node&) const = default;
  };

  std::uint32_t add_compare(Comparison comparison);
  std::uint32_t add_not(std::uint32_t member);
  std::uint32_t add_list(Kind kind, std::span<const std::uint32_t> members);

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> children_;
  std::vector<Comparison> comparisons_;
  std::vector<std::shared_ptr<const HostPredicate>> hosts_;
  std::uint32_t root_ = 0;
};

struct Sort {
  Field field = Field::kTaskCreated;
  bool descending = false;
  bool operator==(const Sort&) const = default;
};

class Query {
 public:
  // Parses and checks MQL text. Time offsets (`-30m`) are resolved against the current time,
  // once, here.
  static std::expected<Query, QueryError> create(std::string_view text);
  // The same with an explicit "now" in milliseconds since the epoch.
  static std::expected<Query, QueryError> create(std::string_view text, std::uint64_t now_ms);

  // Matches every row; origin unset.
  static Query all();
  // A query from a built condition; the origin follows its fields and the sort's field.
  static Query from(Expr expr, std::optional<Sort> sort = std::nullopt);

  const Expr& expr() const { return expr_; }
  Origin origin() const { return origin_; }
  const std::optional<Sort>& sort() const { return sort_; }

  // And(this condition, expr), keeping the sort; origins combine as for fields.
  Query and_with(const Expr& expr) const;
  // Unchanged when the condition mentions task.status anywhere; otherwise And with
  // `task.status = STATUS`.
  Query default_task_status(Status status) const;
  // And with `task.result IS NOT EMPTY`.
  Query and_task_result() const;

  // Evaluates the condition on a row (the origin plays no part here).
  bool matches(Row row) const;
  bool matches_task(const Task& task) const { return matches(Row{&task, nullptr}); }
  bool matches_event(const Event& event) const { return matches(Row{nullptr, &event}); }
  bool matches_pair(const Task& task, const Event& event) const {
    return matches(Row{&task, &event});
  }

  // Stable-sorts rows by the query's sort (ties and missing values as the language orders
  // them); without a sort the rows keep their order. Rows of one call share one shape.
  void sort_rows(std::vector<Row>& rows) const;

  // The condition's text form (Expr::to_string) followed by ` ORDER BY field [DESC]`.
  std::string to_string() const;

  bool operator==(const Query& other) const {
    return expr_ == other.expr_ && origin_ == other.origin_ && sort_ == other.sort_;
  }

 private:
  // One step of the compiled condition. The program computes one boolean: kTest and kHost
  // set it from a comparison or a host predicate, kConst from arg, kNot flips it, and the
  // jumps skip the rest of an And (on false) or an Or (on true).
  struct Instr {
    enum class Code : std::uint8_t { kTest, kHost, kConst, kNot, kJumpIfFalse, kJumpIfTrue };
    Code code;
    std::uint32_t arg;
  };

  Query(Expr expr, std::optional<Sort> sort);
  void compile();

  Expr expr_;
  Origin origin_ = Origin::kUnset;
  std::optional<Sort> sort_;
  std::vector<Instr> program_;
};

// Selections: how a query's rows become tasks, events or results. `tasks` is every task (in
// any order; creation order is restored here), `events` every recorded event in recorded
// order. Joined rows pair each event with the task its task_id names, when that task exists.
// Returned pointers point into the inputs.
//
// Tasks: for origin task (or unset) the matching tasks, in the query's order (creation order
// without ORDER BY); for origin event the tasks named by the matching events (existing ones,
// each once, in event order); for origin joined the tasks of the matching pairs, each once.
std::vector<const Task*> select_tasks(const Query& query, std::span<const Task* const> tasks,
                                      std::span<const Event> events);
const Task* first_task(const Query& query, std::span<const Task* const> tasks,
                       std::span<const Event> events);
// Events: for origin task the recorded events of the matching tasks, grouped per task in task
// order; for origin event (or unset) the matching events in the query's order (recorded
// order without ORDER BY); for origin joined the events of the matching pairs.
std::vector<const Event*> select_events(const Query& query, std::span<const Task* const> tasks,
                                        std::span<const Event> events);
// For origin event (or unset) without ORDER BY, stops at the first match.
const Event* first_event(const Query& query, std::span<const Task* const> tasks,
                         std::span<const Event> events);
// The query the result selections run: status defaults to finished and a result is required.
Query results_query(const Query& query);
// The results of the tasks `results_query(query)` selects, in that order.
std::vector<Json> select_results(const Query& query, std::span<const Task* const> tasks,
                                 std::span<const Event> events);

// Tasks in creation order: ascending (created_at, numeric_id(id)), stable.
void sort_creation_order(std::vector<const Task*>& tasks);

}  // namespace taskmill::query
