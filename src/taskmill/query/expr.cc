// Field and operator tables, and the condition tree.
#include <array>

#include "taskmill/query/query.h"

namespace taskmill::query {

namespace {

// Operator sets a field can take; the text is the one "`FIELD` takes ..." messages use.
enum OpSet : std::uint8_t { kIdent, kIdentOrEmpty, kText, kTextOrEmpty, kTime, kTimeOrEmpty };

// One row of the field table: the name used in query text and the operator set that decides which
// comparisons the field accepts.
struct FieldInfo {
  std::string_view name;
  OpSet ops;
};

// The table is indexed by Field's underlying value, so entry i must carry the name of Field value
// i. find_field and info rely on this in both directions, and is_event_field relies on every event
// field sitting after the task fields.
constexpr std::array<FieldInfo, kFieldCount> kFields = {{
    {"task.id", kIdent},
    {"task.label", kIdentOrEmpty},
    {"task.status", kIdent},
    {"task.pending", kIdent},
    {"task.cancelled", kIdent},
    {"task.assignee", kIdentOrEmpty},
    {"task.content", kText},
    {"task.result", kTextOrEmpty},
    {"task.errors", kTextOrEmpty},
    {"task.created", kTime},
    {"task.started", kTimeOrEmpty},
    {"task.finished", kTimeOrEmpty},
    {"task.failed", kTimeOrEmpty},
    {"task.awaiting_approval", kIdent},
    {"event.name", kIdent},
    {"event.agent_id", kIdentOrEmpty},
    {"event.task_id", kIdentOrEmpty},
    {"event.label", kIdentOrEmpty},
    {"event.created", kTime},
    {"event.data", kText},
}};

const FieldInfo& info(Field field) { return kFields[static_cast<std::size_t>(field)]; }

}  // namespace

std::string_view field_name(Field field) { return info(field).name; }

// Linear, case-sensitive search. The Field returned is the table index cast back to the enum, so
// "task.status" gives the third Field value.
std::optional<Field> find_field(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].name == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// Holds only while every event field is declared at or after kEventName in the enum.
bool is_event_field(Field field) { return field >= Field::kEventName; }

bool is_time_field(Field field) {
  OpSet ops = info(field).ops;
  return ops == kTime || ops == kTimeOrEmpty;
}

std::string_view op_text(Op op) {
  switch (op) {
    case Op::kEq:
      return "=";
    case Op::kNe:
      return "!=";
    case Op::kIn:
      return "IN";
    case Op::kNotIn:
      return "NOT IN";
    case Op::kMatches:
      return "~";
    case Op::kNotMatches:
      return "!~";
    case Op::kGt:
      return ">";
    case Op::kGe:
      return ">=";
    case Op::kLt:
      return "<";
    case Op::kLe:
      return "<=";
    case Op::kIsEmpty:
      return "IS EMPTY";
    case Op::kIsNotEmpty:
      return "IS NOT EMPTY";
  }
  return "";
}

bool field_accepts(Field field, Op op) {
  OpSet ops = info(field).ops;
  bool empty_ok = ops == kIdentOrEmpty || ops == kTextOrEmpty || ops == kTimeOrEmpty;
  switch (op) {
    case Op::kEq:
    case Op::kNe:
    case Op::kIn:
    case Op::kNotIn:
      return ops == kIdent || ops == kIdentOrEmpty;
    case Op::kMatches:
    case Op::kNotMatches:
      return ops == kText || ops == kTextOrEmpty;
    case Op::kGt:
    case Op::kGe:
    case Op::kLt:
    case Op::kLe:
      return ops == kTime || ops == kTimeOrEmpty;
    case Op::kIsEmpty:
    case Op::kIsNotEmpty:
      return empty_ok;
  }
  return false;
}

// The operator list of "`FIELD` takes OPERATORS." for a field.
std::string_view accepted_ops_text(Field field) {
  switch (info(field).ops) {
    case kIdent:
      return "=, !=, IN, or NOT IN";
    case kIdentOrEmpty:
      return "=, !=, IN, NOT IN, IS EMPTY, or IS NOT EMPTY";
    case kText:
      return "~ or !~";
    case kTextOrEmpty:
      return "~, !~, IS EMPTY, or IS NOT EMPTY";
    case kTime:
      return ">, >=, <, or <=";
    case kTimeOrEmpty:
      return ">, >=, <, <=, IS EMPTY, or IS NOT EMPTY";
  }
  return "";
}

// --- Expr ---

Expr Expr::match_all() {
  Expr e;
  e.root_ = e.add_list(Kind::kAnd, {});
  return e;
}

Expr Expr::compare(Comparison comparison) {
  Expr e;
  e.root_ = e.add_compare(std::move(comparison));
  return e;
}

// A host node's a indexes hosts_; here it is 0, the only predicate, and the node is also the root.
Expr Expr::host(std::shared_ptr<const HostPredicate> predicate) {
  Expr e;
  e.hosts_.push_back(std::move(predicate));
  e.nodes_.push_back({Kind::kHost, 0, 0});
  e.root_ = 0;
  return e;
}

// Copies a and appends b's nodes, children, comparisons and hosts. Every index inside b is shifted
// by a's array sizes, then a new And is added over the two roots. Example: if a has 3 nodes and 2
// children entries, b's Not pointing at node 1 becomes 4, and b's And over children [0,2) becomes
// [2,4), with each child id raised by 3. Nested calls are not flattened, so the results nest as
// separate Ands.
Expr Expr::both(const Expr& a, const Expr& b) {
  if (b.is_match_all()) return a;
  if (a.is_match_all()) return b;
  Expr e = a;
  auto node_base = static_cast<std::uint32_t>(e.nodes_.size());
  auto child_base = static_cast<std::uint32_t>(e.children_.size());
  auto cmp_base = static_cast<std::uint32_t>(e.comparisons_.size());
  auto host_base = static_cast<std::uint32_t>(e.hosts_.size());
  for (Node n : b.nodes_) {
    switch (n.kind) {
      case Kind::kAnd:
      case Kind::kOr:
        n.a += child_base;
        n.b += child_base;
        break;
      case Kind::kNot:
        n.a += node_base;
        break;
      case Kind::kCompare:
        n.a += cmp_base;
        break;
      case Kind::kHost:
        n.a += host_base;
        break;
    }
    e.nodes_.push_back(n);
  }
  for (std::uint32_t c : b.children_) e.children_.push_back(c + node_base);
  e.comparisons_.insert(e.comparisons_.end(), b.comparisons_.begin(), b.comparisons_.end());
  e.hosts_.insert(e.hosts_.end(), b.hosts_.begin(), b.hosts_.end());
  std::uint32_t members[2] = {a.root_, b.root_ + node_base};
  e.root_ = e.add_list(Kind::kAnd, members);
  return e;
}

// Returns the new node's index, which a caller can place in a list or under a Not.
std::uint32_t Expr::add_compare(Comparison comparison) {
  comparisons_.push_back(std::move(comparison));
  nodes_.push_back({Kind::kCompare, static_cast<std::uint32_t>(comparisons_.size() - 1), 0});
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t Expr::add_not(std::uint32_t member) {
  nodes_.push_back({Kind::kNot, member, 0});
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// A list's members are stored contiguously in children_, and the node keeps the half-open range
// [begin, end) in a and b.
std::uint32_t Expr::add_list(Kind kind, std::span<const std::uint32_t> members) {
  auto begin = static_cast<std::uint32_t>(children_.size());
  children_.insert(children_.end(), members.begin(), members.end());
  nodes_.push_back({kind, begin, static_cast<std::uint32_t>(children_.size())});
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// Only an empty And counts; an empty Or, or an And that holds only match-all members, does not.
bool Expr::is_match_all() const {
  const Node& n = nodes_[root_];
  return n.kind == Kind::kAnd && n.a == n.b;
}

// Scans every stored comparison wherever it sits, including under NOT or inside an OR branch, so
// true means "appears", not "constrains".
bool Expr::mentions(Field field) const {
  for (const Comparison& c : comparisons_) {
    if (c.field == field) return true;
  }
  return false;
}

bool Expr::has_task_field() const {
  for (const Comparison& c : comparisons_) {
    if (!is_event_field(c.field)) return true;
  }
  return false;
}

bool Expr::has_event_field() const {
  for (const Comparison& c : comparisons_) {
    if (is_event_field(c.field)) return true;
  }
  return false;
}

// Returns the values field must equal for the whole condition to hold. An And takes the first
// member that pins; an Or pins only if every member does, and joins their values. Example:
// (task.status = "a" OR task.status IN ("b", "c")) gives [a, b, c], while adding OR task.id = "x"
// gives none. Duplicates are kept.
std::optional<std::vector<std::string>> Expr::pinned(Field field) const {
  // Only And and Or are looked through, a few levels deep; anything else pins nothing.
  auto pins = [&](auto&& self, std::uint32_t node,
                  int depth) -> std::optional<std::vector<std::string>> {
    const Node& n = nodes_[node];
    // Past 16 levels the answer is none, which only loses a pin and never wrongly claims one.
    if (depth > 16) return std::nullopt;
    switch (n.kind) {
      case Kind::kCompare: {
        const Comparison& c = comparisons_[n.a];
        // Only = and IN pin a field; != and NOT IN, for example, give none.
        if (c.field != field || (c.op != Op::kEq && c.op != Op::kIn)) return std::nullopt;
        return c.values;
      }
      case Kind::kAnd:
        for (std::uint32_t i = n.a; i < n.b; ++i) {
          if (auto values = self(self, children_[i], depth + 1)) return values;
        }
        return std::nullopt;
      case Kind::kOr: {
        // An empty Or holds for nothing, so it pins nothing rather than an empty list.
        if (n.a == n.b) return std::nullopt;
        std::vector<std::string> all;
        for (std::uint32_t i = n.a; i < n.b; ++i) {
          auto values = self(self, children_[i], depth + 1);
          if (!values) return std::nullopt;
          all.insert(all.end(), values->begin(), values->end());
        }
        return all;
      }
      default:
        return std::nullopt;
    }
  };
  return pins(pins, root_, 0);
}

namespace {

// For example, task.status IN ("a", "b"), task.content ~ "x", or task.created > 1700. Values are
// written between quotes as stored.
void print_comparison(std::string& out, const Comparison& c) {
  out += field_name(c.field);
  out += ' ';
  out += op_text(c.op);
  switch (c.op) {
    case Op::kEq:
    case Op::kNe:
    case Op::kMatches:
    case Op::kNotMatches:
      for (const std::string& v : c.values) out += " \"" + v + "\"";
      break;
    case Op::kIn:
    case Op::kNotIn:
      out += " (";
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + c.values[i] + "\"";
      }
      out += ")";
      break;
    case Op::kGt:
    case Op::kGe:
    case Op::kLt:
    case Op::kLe:
      out += ' ';
      out += std::to_string(c.time);
      break;
    case Op::kIsEmpty:
    case Op::kIsNotEmpty:
      break;
  }
}

}  // namespace

std::string Expr::to_string() const {
  // Depth-first with an explicit stack: a condition may nest deeper than the call stack.
  std::string out;
  struct Frame {
    std::uint32_t node;
    // For a list, how many members have been started; for a Not, 0 before its member is pushed and
    // 1 after.
    std::uint32_t next;
  };
  std::vector<Frame> stack{{root_, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = nodes_[f.node];
    switch (n.kind) {
      case Kind::kCompare:
        print_comparison(out, comparisons_[n.a]);
        stack.pop_back();
        break;
      case Kind::kHost:
        out += "<predicate>";
        stack.pop_back();
        break;
      case Kind::kNot:
        if (f.next == 0) {
          f.next = 1;
          out += "NOT ";
          stack.push_back({n.a, 0});
        } else {
          stack.pop_back();
        }
        break;
      case Kind::kAnd:
      case Kind::kOr: {
        std::uint32_t count = n.b - n.a;
        if (count == 0) {
          // Empty lists print as markers: "*" for match-all and "(OR)" for an empty Or.
          out += n.kind == Kind::kAnd ? "*" : "(OR)";
          stack.pop_back();
          break;
        }
        // Parentheses are written only around two or more members, so a one-member list prints its
        // member bare, and an And of x and y prints "(x AND y)".
        if (f.next == count) {
          if (count > 1) out += ')';
          stack.pop_back();
          break;
        }
        if (f.next == 0) {
          if (count > 1) out += '(';
        } else {
          out += n.kind == Kind::kAnd ? " AND " : " OR ";
        }
        // The member is pushed on top of its list's frame, so it prints in full before the list
        // writes its next separator.
        std::uint32_t member = children_[n.a + f.next];
        ++f.next;
        stack.push_back({member, 0});
        break;
      }
    }
  }
  return out;
}

// Compares the stored arrays, not meaning: both(x, y) and both(y, x) are unequal, and host
// predicates compare by shared pointer identity.
bool Expr::operator==(const Expr& other) const {
  return root_ == other.root_ && nodes_ == other.nodes_ && children_ == other.children_ &&
         comparisons_ == other.comparisons_ && hosts_ == other.hosts_;
}

}  // namespace taskmill::query
