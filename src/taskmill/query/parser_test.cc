/*
 * Pins the MQL parser's behaviour through its printed form and its errors. Each accepted query's
 * Query::to_string output and origin are compared. Each rejected query is checked for its message,
 * kind and general Error form. Other tests cover token spelling, input nested half a million
 * levels deep, queries derived from others, and Unicode lower-casing. The printed trees show
 * precedence by parenthesising each And or Or list of two or more members, with status names
 * normalised and times resolved to milliseconds.
 */
#include <gtest/gtest.h>

#include <string>

#include "taskmill/query/lexer.h"
#include "taskmill/query/query.h"
#include "taskmill/query/unicode_lower.h"

namespace taskmill::query {
namespace {

// The "now" every table below parses against, so offsets are exact.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The "?" return covers values outside the four listed.
const char* origin_name(Origin o) {
  switch (o) {
    case Origin::kUnset:
      return "unset";
    case Origin::kTask:
      return "task";
    case Origin::kEvent:
      return "event";
    case Origin::kJoined:
      return "joined";
  }
  return "?";
}

// One accepted query with its expected printed tree and origin name.
struct ParseCase {
  std::string query;
  std::string tree;    // Query::to_string of the parse
  std::string origin;  // task, event, joined
};

TEST(MqlParse, Trees) {
  // Worked times against kNow 1,800,000,000,000: -1h subtracts 3,600,000 for 1,799,996,400,000,
  // and -30m subtracts 1,800,000. -2dd reads as 2 days, or 172,800,000, and -1w subtracts
  // 604,800,000. Dates before the epoch and offsets larger than now both clamp to 0. t-4294967296
  // is one past the 32-bit limit, so it becomes a label.
  const ParseCase cases[] = {
      // Shorthands.
      {"t-3", R"(task.id = "t-3")", "task"},
      {"t-+3", R"(task.id = "t-+3")", "task"},
      {"t-4294967295", R"(task.id = "t-4294967295")", "task"},
      {"t-4294967296", R"(task.label = "t-4294967296")", "task"},
      {"t-x-7", R"(task.id = "t-x-7")", "task"},
      {"T-3", R"(task.label = "T-3")", "task"},
      {"t-", R"(task.label = "t-")", "task"},
      {"\"t-3\"", R"(task.label = "t-3")", "task"},
      {"review", R"(task.label = "review")", "task"},
      {"\"needs review\"", R"(task.label = "needs review")", "task"},
      {"\"\"", R"(task.label = "")", "task"},
      {"AND", R"(task.label = "AND")", "task"},
      {"\"NOT\"", R"(task.label = "NOT")", "task"},
      // Operators and values.
      {"task.status = In_Progress", R"(task.status = "in_progress")", "task"},
      {"task.status IN (TODO, \"failed\")", R"(task.status IN ("todo", "failed"))", "task"},
      {"task.pending = TRUE", R"(task.pending = "TRUE")", "task"},
      {"task.label != x", R"(task.label != "x")", "task"},
      {"task.label in (a)", R"(task.label IN ("a"))", "task"},
      {"task.label not In (a,b , c)", R"(task.label NOT IN ("a", "b", "c"))", "task"},
      {"task.label IS EMPTY", R"(task.label IS EMPTY)", "task"},
      {"task.label is not empty", R"(task.label IS NOT EMPTY)", "task"},
      {"task.content ~ FOO", R"(task.content ~ "foo")", "task"},
      {"task.content !~ \"ÀB ΣΑΣ\"", R"(task.content !~ "àb σας")", "task"},
      {"task.label = \"a=b (c)\"", R"x(task.label = "a=b (c)")x", "task"},
      {"task.label=a", R"(task.label = "a")", "task"},
      {"task.label = AND", R"(task.label = "AND")", "task"},
      // Times.
      {"task.created > 1000", "task.created > 1000", "task"},
      {"task.created >= +1000", "task.created >= 1000", "task"},
      {"task.created >= 2026-08-24", "task.created >= 1787529600000", "task"},
      {"task.created < 2026-02-31", "task.created < 1772496000000", "task"},
      {"task.created <= \"1970-01-01\"", "task.created <= 0", "task"},
      {"task.created < 1969-12-31", "task.created < 0", "task"},
      {"task.created > -1h", "task.created > 1799996400000", "task"},
      {"task.created > -30m", "task.created > 1799998200000", "task"},
      {"task.created > -2dd", "task.created > 1799827200000", "task"},
      {"task.created > -1w", "task.created > 1799395200000", "task"},
      {"task.created > -99999999999w", "task.created > 0", "task"},
      {"task.started IS EMPTY", "task.started IS EMPTY", "task"},
      {"event.created < 5", "event.created < 5", "event"},
      // Structure and precedence.
      {"a OR b AND task.status = todo",
       R"((task.label = "a" OR (task.label = "b" AND task.status = "todo")))", "task"},
      {"NOT a", R"(NOT task.label = "a")", "task"},
      {"NOT NOT a", R"(NOT NOT task.label = "a")", "task"},
      {"not (a OR b) and task.pending = true",
       R"((NOT (task.label = "a" OR task.label = "b") AND task.pending = "true"))", "task"},
      {"((a))", R"(task.label = "a")", "task"},
      {"a or b or c", R"((task.label = "a" OR task.label = "b" OR task.label = "c"))", "task"},
      {"(a) OR (b AND task.id = t-1)",
       R"((task.label = "a" OR (task.label = "b" AND task.id = "t-1")))", "task"},
      // Two `=` on one field are fine in different conjunctions, or with other operators.
      {"a OR b", R"((task.label = "a" OR task.label = "b"))", "task"},
      {"a AND task.label != b", R"((task.label = "a" AND task.label != "b"))", "task"},
      {"a AND NOT b", R"((task.label = "a" AND NOT task.label = "b"))", "task"},
      {"a AND (b OR c)", R"((task.label = "a" AND (task.label = "b" OR task.label = "c")))",
       "task"},
      // Origins.
      {"event.name = tool_call_failed", R"(event.name = "tool_call_failed")", "event"},
      {"event.name = tool_call_failed AND task.label = x",
       R"((event.name = "tool_call_failed" AND task.label = "x"))", "joined"},
      {"review AND event.data ~ x", R"((task.label = "review" AND event.data ~ "x"))", "joined"},
      {"event.name = x ORDER BY task.id", R"(event.name = "x" ORDER BY task.id)", "joined"},
      // Sorting.
      {"ORDER BY task.started DESC", "* ORDER BY task.started DESC", "task"},
      {"order by event.created asc", "* ORDER BY event.created", "event"},
      {"task.status = finished ORDER BY task.finished DESC",
       R"(task.status = "finished" ORDER BY task.finished DESC)", "task"},
      {"  \t\u00a0review\u3000 ", R"(task.label = "review")", "task"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = Query::create(c.query, kNow);
    // ASSERT stops at the first unparsable case and prints its error.
    ASSERT_TRUE(q.has_value()) << q.error().message();
    // One string comparison checks structure, precedence, normalised values and the sort together.
    EXPECT_EQ(q->to_string(), c.tree);
    // The origin follows from the fields named: task fields alone give task, event fields alone
    // give event, and both give joined. Sorting an event filter on a task field also makes it
    // joined.
    EXPECT_STREQ(origin_name(q->origin()), c.origin.c_str());
  }
}

// One rejected query with its full expected message and kind.
struct ErrorCase {
  std::string query;
  std::string message;
  QueryError::Kind kind;
};

// Parsing stops at the first problem reading left to right: a AND a AND nope = 1 fails on the
// second a before the unknown field is reached.
TEST(MqlParse, Errors) {
  using K = QueryError::Kind;
  // Ending shared by every time error message.
  const std::string time_tail =
      "` is not one. Write milliseconds since the epoch, a date like `2026-08-24`, or an offset "
      "back from now like `-30m`, `-2h`, `-7d`, `-1w`.";
  // Fields in declaration order, as no_field lists them.
  const std::string fields =
      "Use one of task.id, task.label, task.status, task.pending, task.cancelled, "
      "task.assignee, task.content, task.result, task.errors, task.created, task.started, "
      "task.finished, task.failed, task.awaiting_approval, event.name, event.agent_id, "
      "event.task_id, event.label, "
      "event.created, event.data.";
  const std::string blank = "A query cannot be blank. Name an origin-qualified field or a task ID.";
  const std::string mid = "The query ends in the middle of a term.";
  // Some errors come from the lexer: a stray ! is unexpected, and an unterminated quote is
  // incomplete. nonsense here reads nonsense as a label shorthand and fails on the leftover word.
  // A quoted field name is also a label, so the = after it is unexpected.
  const ErrorCase cases[] = {
      {"", blank, K::kBlank},
      {" \n\t\u2003", blank, K::kBlank},
      // Lexing.
      {"task.label ! x", "Unexpected `!` in the query.", K::kUnexpected},
      {"a!", "Unexpected `!` in the query.", K::kUnexpected},
      {"task.label = \"open", mid, K::kIncomplete},
      {"a b \"", mid, K::kIncomplete},
      // Duplicate `=` in one conjunction, shorthands included.
      {"review AND urgent",
       "`task.label` holds one value per record; use `task.label IN (a, b)` to match either.",
       K::kDuplicate},
      {"t-1 AND task.id = t-2",
       "`task.id` holds one value per record; use `task.id IN (a, b)` to match either.",
       K::kDuplicate},
      {"a AND (b)",
       "`task.label` holds one value per record; use `task.label IN (a, b)` to match either.",
       K::kDuplicate},
      {"x OR event.name = a AND event.name = b",
       "`event.name` holds one value per record; use `event.name IN (a, b)` to match either.",
       K::kDuplicate},
      // Operators a field does not take.
      {"task.label ~ x", "`task.label` takes =, !=, IN, NOT IN, IS EMPTY, or IS NOT EMPTY.",
       K::kOperator},
      {"task.created = 5", "`task.created` takes >, >=, <, or <=.", K::kOperator},
      {"task.started = 5", "`task.started` takes >, >=, <, <=, IS EMPTY, or IS NOT EMPTY.",
       K::kOperator},
      {"task.id IS EMPTY", "`task.id` takes =, !=, IN, or NOT IN.", K::kOperator},
      {"task.content = x", "`task.content` takes ~ or !~.", K::kOperator},
      {"task.result IN (x)", "`task.result` takes ~, !~, IS EMPTY, or IS NOT EMPTY.", K::kOperator},
      {"event.data IS NOT EMPTY", "`event.data` takes ~ or !~.", K::kOperator},
      {"task.created NOT IN (1)", "`task.created` takes >, >=, <, or <=.", K::kOperator},
      // Values.
      {"task.status = done",
       "No status named `done`. Use one of todo, in_progress, finished, failed.", K::kStatus},
      {"task.status IN (todo, InProgress)",
       "No status named `InProgress`. Use one of todo, in_progress, finished, failed.", K::kStatus},
      {"task.created > yesterday",
       "`task.created` compares against a time, and `yesterday" + time_tail, K::kTime},
      {"event.created < 2026-13-01",
       "`event.created` compares against a time, and `2026-13-01" + time_tail, K::kTime},
      {"task.failed > 2026-02-32",
       "`task.failed` compares against a time, and `2026-02-32" + time_tail, K::kTime},
      {"task.failed > -5s", "`task.failed` compares against a time, and `-5s" + time_tail,
       K::kTime},
      {"task.failed > -m", "`task.failed` compares against a time, and `-m" + time_tail, K::kTime},
      {"task.failed > 18446744073709551616",
       "`task.failed` compares against a time, and `18446744073709551616" + time_tail, K::kTime},
      {"task.failed > 999999999-01-01",
       "`task.failed` compares against a time, and `999999999-01-01" + time_tail, K::kTime},
      // Fields.
      {"Task.id = t-1", "No field named `Task.id`. " + fields, K::kField},
      {"review = x", "No field named `review`. " + fields, K::kField},
      {"nope NOT x", "No field named `nope`. " + fields, K::kField},
      {"ORDER BY created", "No field named `created`. " + fields, K::kField},
      // Unexpected tokens and early ends.
      {"task.id = t-1 ORDER BY", mid, K::kIncomplete},
      {"ORDER BY", mid, K::kIncomplete},
      {"task.id = t-1 )", "Unexpected `)` in the query.", K::kUnexpected},
      {"task.label IN ()", "Unexpected `)` in the query.", K::kUnexpected},
      {"task.label IN (a,)", "Unexpected `)` in the query.", K::kUnexpected},
      {"task.label IN (a b)", "Unexpected `b` in the query.", K::kUnexpected},
      {"task.label IN a", "Unexpected `a` in the query.", K::kUnexpected},
      {"task.label IN (a", mid, K::kIncomplete},
      {"task.label IN", mid, K::kIncomplete},
      {"task.label = a b", "Unexpected `b` in the query.", K::kUnexpected},
      {"nonsense here", "Unexpected `here` in the query.", K::kUnexpected},
      {"task.label = \"a\" \"b\"", "Unexpected `\"b\"` in the query.", K::kUnexpected},
      {"task.label NOT x", "Unexpected `not` in the query.", K::kUnexpected},
      {"task.label Not", "Unexpected `not` in the query.", K::kUnexpected},
      {"task.label IS x", "Unexpected `x` in the query.", K::kUnexpected},
      {"task.label IS NOT x", "Unexpected `x` in the query.", K::kUnexpected},
      {"task.label IS", mid, K::kIncomplete},
      {"task.label IS NOT", mid, K::kIncomplete},
      {"task.label =", mid, K::kIncomplete},
      {"task.label = (", "Unexpected `(` in the query.", K::kUnexpected},
      {"task.created >", mid, K::kIncomplete},
      {"task.created > ,", "Unexpected `,` in the query.", K::kUnexpected},
      {"a AND", mid, K::kIncomplete},
      {"a OR", mid, K::kIncomplete},
      {"NOT", mid, K::kIncomplete},
      {"(a", mid, K::kIncomplete},
      {"(a b", "Unexpected `b` in the query.", K::kUnexpected},
      {"()", "Unexpected `)` in the query.", K::kUnexpected},
      {"= x", "Unexpected `=` in the query.", K::kUnexpected},
      {">= x", "Unexpected `>=` in the query.", K::kUnexpected},
      {"!~ x", "Unexpected `!~` in the query.", K::kUnexpected},
      {"\"task.label\" = x", "Unexpected `=` in the query.", K::kUnexpected},
      {"a ORDER task.id", "Unexpected `ORDER` in the query.", K::kUnexpected},
      {"ORDER BY \"task.id\"", "Unexpected `\"task.id\"` in the query.", K::kUnexpected},
      {"ORDER BY task.id DESC x", "Unexpected `x` in the query.", K::kUnexpected},
      {"ORDER BY task.id ORDER BY task.id", "Unexpected `ORDER` in the query.", K::kUnexpected},
      {"a ORDER BY (", "Unexpected `(` in the query.", K::kUnexpected},
      {"(a ORDER BY task.id)", "Unexpected `ORDER` in the query.", K::kUnexpected},
      // Parsing stops at the first error, read left to right.
      {"task.label ~ x AND Task.id = 1",
       "`task.label` takes =, !=, IN, NOT IN, IS EMPTY, or IS NOT EMPTY.", K::kOperator},
      {"a AND a AND nope = 1",
       "`task.label` holds one value per record; use `task.label IN (a, b)` to match either.",
       K::kDuplicate},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = Query::create(c.query, kNow);
    // On an unexpected success, prints the tree that was built.
    ASSERT_FALSE(q.has_value()) << q->to_string();
    EXPECT_EQ(q.error().message(), c.message);
    EXPECT_EQ(q.error().kind(), c.kind);
    // Each QueryError converts to a general Error of kind kQuery with the same message.
    EXPECT_EQ(q.error().to_error(), Error(ErrorKind::kQuery, c.message));
  }
}

// Operators split greedily into the longest match, so <=>=<> gives <=, >=, < and >, and ~!~= gives
// ~, !~ and =. A quoted token is spelled with its quotes.
TEST(MqlParse, LexerSpellsTokensAsWritten) {
  auto tokens = lex("a.b!=\"q w\"(x,y)<=>=<>~!~=");
  ASSERT_TRUE(tokens.has_value());
  std::string joined;
  for (const Token& t : *tokens) joined += spelling(t) + "|";
  EXPECT_EQ(joined, "a.b|!=|\"q w\"|(|x|,|y|)|<=|>=|<|>|~|!~|=|");
  // Words run to white space or one of the nine stop characters, across multi-byte text.
  tokens = lex("é-2026-08-24\u00a0ü");
  ASSERT_TRUE(tokens.has_value());
  // The no-break space separates the two words, while é and the dashes stay inside the first.
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].text, "é-2026-08-24");
  EXPECT_EQ((*tokens)[1].text, "ü");
}

TEST(MqlParse, DeepNestingUsesNoCallStack) {
  // Half a million levels of NOT and parentheses would overflow any recursive parser,
  // printer, compiler or destructor.
  constexpr int kDepth = 500'000;
  std::string text;
  // Builds NOT ( nested kDepth times around a, so parsing, matching, printing, copying and
  // comparing all go through 500,000 levels.
  for (int i = 0; i < kDepth; ++i) text += "NOT (";
  text += "a";
  text += std::string(kDepth, ')');
  auto q = Query::create(text, kNow);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  Task t = Task::create("x");
  t.label = "a";
  EXPECT_TRUE(q->matches_task(t));  // an even number of negations
  // Each one-member parenthesis closes to its member, so the print has no parentheses: four
  // characters of NOT and a space per level, plus 16 for task.label = "a".
  EXPECT_EQ(q->to_string().size(), std::size_t{kDepth} * 4 + 16);
  Query copy = *q;
  EXPECT_EQ(copy, *q);

  // Only opening parentheses: the input ends while a term is still wanted.
  auto open = Query::create(std::string(kDepth, '('), kNow);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), "The query ends in the middle of a term.");
}

TEST(MqlParse, BuiltQueries) {
  auto q = Query::create("review", kNow).value();
  // With no status named, default_task_status ANDs a status = comparison after the filter.
  EXPECT_EQ(q.default_task_status(Status::kFinished).to_string(),
            R"((task.label = "review" AND task.status = "finished"))");
  // A status named anywhere, even under NOT, keeps the query as it is.
  auto named = Query::create("a OR NOT task.status = failed", kNow).value();
  EXPECT_EQ(named.default_task_status(Status::kFinished), named);
  // results_query adds the finished default and task.result IS NOT EMPTY, and keeps the query's
  // sort.
  EXPECT_EQ(results_query(Query::create("ORDER BY task.id DESC", kNow).value()).to_string(),
            R"((task.status = "finished" AND task.result IS NOT EMPTY) ORDER BY task.id DESC)");
  // Origins combine as for fields.
  auto ev = Query::create("event.name = task_finished", kNow).value();
  EXPECT_EQ(ev.origin(), Origin::kEvent);
  // Adding a task condition to an event-origin query makes it joined.
  EXPECT_EQ(ev.and_task_result().origin(), Origin::kJoined);
  EXPECT_EQ(Query::all().origin(), Origin::kUnset);
  EXPECT_EQ(Query::all().to_string(), "*");
  // all() names no field and so has no origin; the added status comparison makes it a task query.
  EXPECT_EQ(Query::all().default_task_status(Status::kTodo).origin(), Origin::kTask);
}

// to_lower applies full Unicode lower-casing, including the context-dependent final sigma and
// mappings to more than one character, and keeps invalid bytes as they are.
TEST(MqlLower, FullUnicodeLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello WORLD", "hello world"},
      {"ÀÉÎ ÕÜ", "àéî õü"},
      {"İSTANBUL", "i\u0307stanbul"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},  // final sigma at the end of the word
      {"ΣΑΣ ΣΑ", "σας σα"},      // a word-initial sigma is never final
      {"Σ", "σ"},                // nor is a sigma alone
      {"AΣ.", "aς."},            // punctuation does not continue the word
      {"AΣ'B", "aσ'b"},          // but a case-ignorable apostrophe does
      {"ǅ Ⅻ Ａ 𐐀", "ǆ ⅻ ａ 𐐨"},
      {std::string("a\xff"
                   "B"),
       std::string("a\xff"
                   "b")},  // invalid bytes kept
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(to_lower(in), out);
  }
}

}  // namespace
}  // namespace taskmill::query
