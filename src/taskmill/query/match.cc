// Evaluating a compiled query on rows, ordering rows, and the selections built on both.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "taskmill/query/query.h"
#include "taskmill/query/unicode_lower.h"

namespace taskmill::query {

namespace {

// A field's value on one row. Text values may point into the caller's scratch buffer.
struct TextValue {
  // present false means the field has no value on this row, and only Op::kIsEmpty accepts that;
  // text is unused then.
  bool present = false;
  std::string_view text;
};

// Per-thread buffers: a shared query is evaluated from many threads at once, and reusing
// the buffers keeps rows that print JSON or lower-case text from allocating every time. They
// are reached only on those paths, so plain comparisons pay nothing for them.
std::string& thread_scratch() {
  thread_local std::string buffer;
  return buffer;
}
std::string& thread_lowered() {
  thread_local std::string buffer;
  return buffer;
}

// Fields printed as JSON go into `*scratch`, or the thread's buffer when it is null.
std::string_view printed(const Json& value, std::string* scratch) {
  // The view points into out, so it is valid only until that buffer is written again; a null
  // scratch selects the thread's buffer, which test uses.
  std::string& out = scratch ? *scratch : thread_scratch();
  out = to_compact(value);
  return out;
}

std::string_view json_text(const Json& value, std::string* scratch) {
  // A JSON string is viewed in place without its quotes; any other value goes through printed.
  if (value.is_string()) return value.get_ref<const std::string&>();
  return printed(value, scratch);
}

// Reads from the event for event fields and from the task otherwise, and a row lacking that record
// gives no value. Unset optionals and an event's empty id fields give no value, while flags and
// status always give text.
TextValue read_text(Field field, Row row, std::string* scratch) {
  const Task* t = row.task;
  const Event* e = row.event;
  auto opt = [](const std::optional<std::string>& s) {
    return s ? TextValue{true, *s} : TextValue{};
  };
  auto nonempty = [](const std::string& s) { return s.empty() ? TextValue{} : TextValue{true, s}; };
  auto flag = [](bool b) { return TextValue{true, b ? "true" : "false"}; };
  if (is_event_field(field)) {
    if (!e) return {};
    switch (field) {
      case Field::kEventName:
        return {true, e->name};
      case Field::kEventAgentId:
        return nonempty(e->agent_id);
      case Field::kEventTaskId:
        return nonempty(e->task_id);
      case Field::kEventLabel:
        return opt(e->label);
      case Field::kEventData:
        return {true, printed(e->data, scratch)};
      default:
        return {};
    }
  }
  if (!t) return {};
  switch (field) {
    case Field::kTaskId:
      return {true, t->id};
    case Field::kTaskLabel:
      return opt(t->label);
    case Field::kTaskStatus:
      return {true, to_string(t->status)};
    case Field::kTaskPending:
      return flag(t->is_pending());
    case Field::kTaskCancelled:
      return flag(t->cancelled);
    case Field::kTaskAwaitingApproval:
      // A task counts as awaiting approval only while it is still pending.
      return flag(t->is_pending() && awaits_approval(*t));
    case Field::kTaskAssignee:
      return opt(t->assignee);
    case Field::kTaskContent:
      return {true, json_text(t->task, scratch)};
    case Field::kTaskResult:
      if (!t->result) return {};
      return {true, json_text(*t->result, scratch)};
    case Field::kTaskErrors: {
      // An empty error list is no value; otherwise the errors are printed together as one JSON
      // array.
      if (t->errors.empty()) return {};
      Json list = Json::array();
      for (const Event& err : t->errors) list.push_back(err.to_json());
      return {true, printed(list, scratch)};
    }
    default:
      return {};
  }
}

// Only time fields have a time; any other field, or a row without the needed record, gives
// nullopt.
std::optional<std::uint64_t> read_time(Field field, Row row) {
  if (field == Field::kEventCreated) {
    if (!row.event) return std::nullopt;
    return row.event->created_at;
  }
  if (!row.task) return std::nullopt;
  switch (field) {
    case Field::kTaskCreated:
      return row.task->created_at;
    case Field::kTaskStarted:
      return row.task->started_at;
    case Field::kTaskFinished:
      return row.task->finished_at;
    case Field::kTaskFailed:
      return row.task->failed_at;
    default:
      return std::nullopt;
  }
}

// A missing value passes only kIsEmpty and fails every other operator, including kNe and kNotIn.
bool test(const Comparison& c, Row row) {
  if (is_time_field(c.field)) {
    std::optional<std::uint64_t> v = read_time(c.field, row);
    if (!v) return c.op == Op::kIsEmpty;
    switch (c.op) {
      case Op::kGt:
        return *v > c.time;
      case Op::kGe:
        return *v >= c.time;
      case Op::kLt:
        return *v < c.time;
      case Op::kLe:
        return *v <= c.time;
      case Op::kIsNotEmpty:
        return true;
      // Time fields support only ordering and emptiness; any other operator fails.
      default:
        return false;
    }
  }
  TextValue v = read_text(c.field, row, nullptr);
  if (!v.present) return c.op == Op::kIsEmpty;
  switch (c.op) {
    case Op::kEq:
      // kEq and kNe read only the first value, so the comparison must carry at least one; equality
      // is byte for byte.
      return v.text == c.values.front();
    case Op::kNe:
      return v.text != c.values.front();
    case Op::kIn:
      return std::find(c.values.begin(), c.values.end(), v.text) != c.values.end();
    case Op::kNotIn:
      return std::find(c.values.begin(), c.values.end(), v.text) == c.values.end();
    case Op::kMatches:
    case Op::kNotMatches: {
      // The row's text is lower-cased into the thread's buffer and searched for the first value as
      // a substring; the value is used as stored and is not lower-cased here.
      std::string& lowered = thread_lowered();
      lowered.clear();
      append_lower(lowered, v.text);
      bool found = lowered.find(c.values.front()) != std::string::npos;
      return (c.op == Op::kMatches) == found;
    }
    case Op::kIsNotEmpty:
      return true;
    default:
      return false;
  }
}

// The number in a task id for ordering; ids without one come after every numbered id.
std::uint64_t id_order(std::string_view id) {
  // A numbered id maps to its number, which fits in 32 bits; an id with no number maps to 2^32,
  // above every such number.
  std::uint32_t n = numeric_id(id);
  return n == kNoTaskNumber ? std::uint64_t{1} << 32 : n;
}

Origin origin_of(bool task_field, bool event_field) {
  if (task_field && event_field) return Origin::kJoined;
  if (task_field) return Origin::kTask;
  if (event_field) return Origin::kEvent;
  return Origin::kUnset;
}

}  // namespace

// --- Query ---

Query::Query(Expr expr, std::optional<Sort> sort) : expr_(std::move(expr)), sort_(sort) {
  // The sort field counts toward the origin, so an event-field filter ordered by a task field
  // needs joined rows.
  bool sort_event = sort_ && is_event_field(sort_->field);
  bool sort_task = sort_ && !is_event_field(sort_->field);
  origin_ = origin_of(expr_.has_task_field() || sort_task, expr_.has_event_field() || sort_event);
  compile();
}

Query Query::all() { return Query(Expr::match_all(), std::nullopt); }

Query Query::from(Expr expr, std::optional<Sort> sort) { return Query(std::move(expr), sort); }

Query Query::and_with(const Expr& expr) const { return Query(Expr::both(expr_, expr), sort_); }

Query Query::default_task_status(Status status) const {
  // Any mention of status, even inside a Not or an Or, leaves the query unchanged; otherwise
  // status equal to the given value is added with And.
  if (expr_.mentions(Field::kTaskStatus)) return *this;
  return and_with(
      Expr::compare({Field::kTaskStatus, Op::kEq, {std::string(taskmill::to_string(status))}, 0}));
}

Query Query::and_task_result() const {
  // Requires a result, since kTaskResult has no value without one.
  return and_with(Expr::compare({Field::kTaskResult, Op::kIsNotEmpty, {}, 0}));
}

// Rebuilds program_ from expr_; the constructor calls it, so the program always matches the
// expression.
void Query::compile() {
  // Depth-first over the node array with an explicit stack. An And's members are joined by
  // jumps to its end on false, an Or's by jumps on true; the jumps of one list are collected
  // in `patches` and pointed at the list's end once its last member is emitted.
  using Kind = Expr::Kind;
  // next counts the members already emitted (for Not, 0 before its operand and 1 after);
  // patch_start is the size of patches when the frame was pushed.
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;
    std::size_t patch_start;
  };
  std::vector<std::size_t> patches;
  std::vector<Frame> stack{{expr_.root_, 0, 0}};
  program_.clear();
  program_.reserve(expr_.nodes_.size() * 2);
  auto here = [&] { return static_cast<std::uint32_t>(program_.size()); };
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Expr::Node& n = expr_.nodes_[f.node];
    switch (n.kind) {
      case Kind::kCompare:
        program_.push_back({Instr::Code::kTest, n.a});
        stack.pop_back();
        break;
      case Kind::kHost:
        program_.push_back({Instr::Code::kHost, n.a});
        stack.pop_back();
        break;
      case Kind::kNot:
        if (f.next == 0) {
          f.next = 1;
          stack.push_back({n.a, 0, patches.size()});
        } else {
          program_.push_back({Instr::Code::kNot, 0});
          stack.pop_back();
        }
        break;
      case Kind::kAnd:
      case Kind::kOr: {
        std::uint32_t count = n.b - n.a;
        if (count == 0) {
          // An empty And is true and an empty Or is false, emitted as a constant.
          program_.push_back({Instr::Code::kConst, n.kind == Kind::kAnd ? 1u : 0u});
          stack.pop_back();
          break;
        }
        // For And(a, b, c) the program is Test a, JumpIfFalse, Test b, JumpIfFalse, Test c, and
        // both jumps are pointed at 5.
        if (f.next == count) {
          for (std::size_t i = f.patch_start; i < patches.size(); ++i) {
            program_[patches[i]].arg = here();
          }
          // Dropping only this list's entries leaves the enclosing list's pending jumps in place.
          patches.resize(f.patch_start);
          stack.pop_back();
          break;
        }
        // A jump goes between members, never before the first one.
        if (f.next > 0) {
          patches.push_back(program_.size());
          program_.push_back(
              {n.kind == Kind::kAnd ? Instr::Code::kJumpIfFalse : Instr::Code::kJumpIfTrue, 0});
        }
        std::uint32_t member = expr_.children_[n.a + f.next];
        // f.next is raised before push_back because the push may reallocate the stack and leave f
        // dangling; the Not case does the same.
        ++f.next;
        stack.push_back({member, 0, patches.size()});
        break;
      }
    }
  }
}

bool Query::matches(Row row) const {
  // The commonest query is one comparison; skip the interpreter for it.
  if (program_.size() == 1 && program_[0].code == Instr::Code::kTest) {
    // A single Test is the whole program, so its result is the query's result.
    return test(expr_.comparisons_[program_[0].arg], row);
  }
  bool acc = true;
  const Instr* program = program_.data();
  const std::size_t size = program_.size();
  for (std::size_t pc = 0; pc < size;) {
    const Instr& in = program[pc];
    switch (in.code) {
      case Instr::Code::kTest:
        acc = test(expr_.comparisons_[in.arg], row);
        ++pc;
        break;
      case Instr::Code::kHost: {
        const HostPredicate& p = *expr_.hosts_[in.arg];
        // Host predicates see the task whenever the row has one, so a joined row is tested on its
        // task; a row with neither record fails.
        if (row.task) {
          acc = p.test_task(*row.task);
        } else if (row.event) {
          acc = p.test_event(*row.event);
        } else {
          acc = false;
        }
        ++pc;
        break;
      }
      case Instr::Code::kConst:
        acc = in.arg != 0;
        ++pc;
        break;
      case Instr::Code::kNot:
        acc = !acc;
        ++pc;
        break;
      case Instr::Code::kJumpIfFalse:
        // A jump keeps acc, so the value that caused it becomes the result of the whole And or Or
        // at the target.
        pc = acc ? pc + 1 : in.arg;
        break;
      case Instr::Code::kJumpIfTrue:
        pc = acc ? in.arg : pc + 1;
        break;
    }
  }
  return acc;
}

void Query::sort_rows(std::vector<Row>& rows) const {
  // Without a sort, or with fewer than two rows, the order is left as it is.
  if (!sort_ || rows.size() < 2) return;
  const Field field = sort_->field;
  const bool descending = sort_->descending;
  const bool event_field = is_event_field(field);

  // Keys are read once per row; the comparator then touches no record.
  struct Key {
    bool present = false;
    std::uint64_t number = 0;  // ids, statuses and times
    std::string_view text;     // every other field
    std::uint64_t tie_time = 0;
    std::uint64_t tie_id = 0;
  };
  enum class Compare { kNumber, kText };
  // Ids, statuses and times compare as numbers (a status by its enum value, an id by id_order);
  // other fields compare text byte by byte.
  const Compare how =
      (field == Field::kTaskId || field == Field::kTaskStatus || is_time_field(field))
          ? Compare::kNumber
          : Compare::kText;

  std::vector<Key> keys(rows.size());
  // One slot per row means owned never reallocates, so views into its strings stay valid even for
  // short strings.
  std::vector<std::string> owned;  // texts printed for this sort (JSON forms)
  owned.reserve(rows.size());
  std::string scratch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    Key& k = keys[i];
    if (is_time_field(field)) {
      std::optional<std::uint64_t> t = read_time(field, r);
      k.present = t.has_value();
      k.number = t.value_or(0);
    } else if (field == Field::kTaskId) {
      k.present = r.task != nullptr;
      if (r.task) k.number = id_order(r.task->id);
    } else if (field == Field::kTaskStatus) {
      k.present = r.task != nullptr;
      if (r.task) k.number = static_cast<std::uint64_t>(r.task->status);
    } else {
      TextValue v = read_text(field, r, &scratch);
      k.present = v.present;
      // A value printed into scratch is moved into owned and viewed there, because the next row
      // reuses scratch; views into records are kept as they are.
      if (v.present && v.text.data() == scratch.data()) {
        owned.push_back(std::move(scratch));
        scratch.clear();
        k.text = owned.back();
      } else {
        k.text = v.text;
      }
    }
    // Joined rows sorted by an event field tie-break on the event's time alone; other rows with a
    // task use its time and id, and event-only rows use the event's time and its task's id.
    if (r.task && r.event) {
      if (event_field) {
        k.tie_time = r.event->created_at;
      } else {
        k.tie_time = r.task->created_at;
        k.tie_id = id_order(r.task->id);
      }
    } else if (r.task) {
      k.tie_time = r.task->created_at;
      k.tie_id = id_order(r.task->id);
    } else if (r.event) {
      k.tie_time = r.event->created_at;
      k.tie_id = id_order(r.event->task_id);
    }
  }

  // Indices are 32-bit, so the row count must fit in uint32.
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t i, std::uint32_t j) {
    const Key& a = keys[i];
    const Key& b = keys[j];
    if (a.present && b.present) {
      int c = 0;
      if (how == Compare::kNumber) {
        c = a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
      } else {
        int t = a.text.compare(b.text);
        c = t < 0 ? -1 : (t > 0 ? 1 : 0);
      }
      // DESC reverses only the field comparison; the tie-break below always runs ascending.
      if (descending) c = -c;
      if (c != 0) return c < 0;
    } else if (a.present != b.present) {
      return a.present;  // a value comes before a missing one, whatever the direction
    }
    // Rows equal on every key keep their input order because the sort is stable.
    if (a.tie_time != b.tie_time) return a.tie_time < b.tie_time;
    return a.tie_id < b.tie_id;
  });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (std::uint32_t i : order) sorted.push_back(rows[i]);
  rows = std::move(sorted);
}

// The expression, then ORDER BY with the field name, and DESC when descending.
std::string Query::to_string() const {
  std::string out = expr_.to_string();
  if (sort_) {
    out += " ORDER BY ";
    out += field_name(sort_->field);
    if (sort_->descending) out += " DESC";
  }
  return out;
}

// --- Selections ---

void sort_creation_order(std::vector<const Task*>& tasks) {
  // The id numbers are parsed once, not at every comparison.
  struct Keyed {
    std::uint64_t created;
    std::uint32_t number;
    const Task* task;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(tasks.size());
  // Ascending by created_at, then by numeric_id; ids without a number compare by kNoTaskNumber
  // itself, and full ties keep their input order.
  for (const Task* t : tasks) keyed.push_back({t->created_at, numeric_id(t->id), t});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.number < b.number;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) tasks[i] = keyed[i].task;
}

namespace {

using TaskIndex = std::unordered_map<std::string_view, const Task*>;

TaskIndex index_tasks(std::span<const Task* const> tasks) {
  TaskIndex index;
  index.reserve(tasks.size());
  // emplace keeps the first task for a repeated id; the keys view task ids, so the tasks must
  // outlive the index.
  for (const Task* t : tasks) index.emplace(t->id, t);
  return index;
}

const Task* lookup(const TaskIndex& index, const std::string& id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// Matching rows of the query's own origin, ordered.
std::vector<Row> task_rows(const Query& q, std::span<const Task* const> tasks) {
  std::vector<const Task*> matching;
  for (const Task* t : tasks) {
    if (q.matches_task(*t)) matching.push_back(t);
  }
  // With ORDER BY, the sort's own tie-break restores creation order.
  if (!q.sort()) sort_creation_order(matching);
  std::vector<Row> rows;
  rows.reserve(matching.size());
  for (const Task* t : matching) rows.push_back({t, nullptr});
  q.sort_rows(rows);
  return rows;
}

std::vector<Row> event_rows(const Query& q, std::span<const Event> events) {
  std::vector<Row> rows;
  for (const Event& e : events) {
    // Events keep their input order unless the query sorts.
    if (q.matches_event(e)) rows.push_back({nullptr, &e});
  }
  q.sort_rows(rows);
  return rows;
}

std::vector<Row> joined_rows(const Query& q, std::span<const Task* const> tasks,
                             std::span<const Event> events) {
  TaskIndex index = index_tasks(tasks);
  std::vector<Row> rows;
  for (const Event& e : events) {
    // Each event is paired with the task its task_id names; an event whose task is not in tasks is
    // dropped.
    const Task* t = lookup(index, e.task_id);
    if (t && q.matches_pair(*t, e)) rows.push_back({t, &e});
  }
  q.sort_rows(rows);
  return rows;
}

std::vector<const Task*> distinct_tasks(const std::vector<Row>& rows, const TaskIndex* index) {
  std::vector<const Task*> out;
  std::unordered_set<const Task*> seen;
  for (const Row& r : rows) {
    // Each task is listed once, at its first row; event-only rows find their task through index,
    // and a row whose task is unknown is skipped.
    const Task* t = r.task ? r.task : (index ? lookup(*index, r.event->task_id) : nullptr);
    if (t && seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<const Task*> select_tasks(const Query& query, std::span<const Task* const> tasks,
                                      std::span<const Event> events) {
  switch (query.origin()) {
    // kUnset is handled as task-only here.
    case Origin::kUnset:
    case Origin::kTask: {
      std::vector<const Task*> out;
      for (const Row& r : task_rows(query, tasks)) out.push_back(r.task);
      return out;
    }
    case Origin::kEvent: {
      TaskIndex index = index_tasks(tasks);
      // Tasks follow the order of their first matching event.
      return distinct_tasks(event_rows(query, events), &index);
    }
    case Origin::kJoined:
      return distinct_tasks(joined_rows(query, tasks, events), nullptr);
  }
  return {};
}

const Task* first_task(const Query& query, std::span<const Task* const> tasks,
                       std::span<const Event> events) {
  Origin origin = query.origin();
  if ((origin == Origin::kTask || origin == Origin::kUnset) && !query.sort()) {
    // The earliest match in creation order, without sorting everything.
    const Task* best = nullptr;
    for (const Task* t : tasks) {
      if (!query.matches_task(*t)) continue;
      // Same pick as the first row of task_rows: earliest created_at, then smaller id number; the
      // strict comparisons keep the earlier task on a full tie, as the stable sort does.
      if (!best || t->created_at < best->created_at ||
          (t->created_at == best->created_at && numeric_id(t->id) < numeric_id(best->id))) {
        best = t;
      }
    }
    return best;
  }
  // Other origins, or any sort, take the first task of the full selection.
  std::vector<const Task*> all = select_tasks(query, tasks, events);
  return all.empty() ? nullptr : all.front();
}

std::vector<const Event*> select_events(const Query& query, std::span<const Task* const> tasks,
                                        std::span<const Event> events) {
  std::vector<const Event*> out;
  switch (query.origin()) {
    case Origin::kTask: {
      std::vector<Row> rows = task_rows(query, tasks);
      // Events of the selected tasks, grouped by task in task order and in span order within each
      // task.
      std::unordered_map<std::string_view, std::vector<const Event*>> by_task;
      for (const Row& r : rows) by_task.emplace(r.task->id, std::vector<const Event*>{});
      for (const Event& e : events) {
        auto it = by_task.find(e.task_id);
        if (it != by_task.end()) it->second.push_back(&e);
      }
      for (const Row& r : rows) {
        auto it = by_task.find(r.task->id);
        if (it == by_task.end()) continue;
        out.insert(out.end(), it->second.begin(), it->second.end());
        it->second.clear();  // a repeated id is listed once
      }
      return out;
    }
    // kUnset is handled as event-only here.
    case Origin::kUnset:
    case Origin::kEvent:
      for (const Row& r : event_rows(query, events)) out.push_back(r.event);
      return out;
    case Origin::kJoined:
      for (const Row& r : joined_rows(query, tasks, events)) out.push_back(r.event);
      return out;
  }
  return out;
}

const Event* first_event(const Query& query, std::span<const Task* const> tasks,
                         std::span<const Event> events) {
  Origin origin = query.origin();
  if ((origin == Origin::kEvent || origin == Origin::kUnset) && !query.sort()) {
    // The first matching event in span order is what event_rows would list first when unsorted.
    for (const Event& e : events) {
      if (query.matches_event(e)) return &e;
    }
    return nullptr;
  }
  std::vector<const Event*> all = select_events(query, tasks, events);
  return all.empty() ? nullptr : all.front();
}

Query results_query(const Query& query) {
  // Results default to finished tasks unless the query mentions status, and always require a
  // result.
  return query.default_task_status(Status::kFinished).and_task_result();
}

std::vector<Json> select_results(const Query& query, std::span<const Task* const> tasks,
                                 std::span<const Event> events) {
  std::vector<Json> out;
  for (const Task* t : select_tasks(results_query(query), tasks, events)) {
    // Each result is copied out as a Json value, in task selection order.
    if (t->result) out.push_back(*t->result);
  }
  return out;
}

}  // namespace taskmill::query
