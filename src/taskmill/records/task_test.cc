/*
 * Table tests for numeric_id and the status spellings, then tests of Task's JSON form. These check
 * the exact pretty output of a fresh and a full task and a full round trip through from_json().
 * They also cover lenient reading, the exact text of each read error, and the wording
 * as_user_message() produces with and without a schema.
 */
#include "taskmill/records/task.h"

#include <gtest/gtest.h>

namespace taskmill {
namespace {

TEST(NumericId, Table) {
  // The value kNoTaskNumber must equal, written out so the test pins it.
  constexpr std::uint32_t kNone = 4294967295u;
  struct Case {
    std::string_view id;
    std::uint32_t want;
  } cases[] = {
      {"t-7", 7},
      {"t-+7", 7},
      {"t-12", 12},
      {"12", 12},
      {"t-4294967295", 4294967295u},
      {"t-4294967296", kNone},
      {"abc", kNone},
      {"t-x", kNone},
      {"t-", kNone},
      {"t-+", kNone},
      {"t--3", 3},
      {"a-b-3", 3},
      {"t-007", 7},
      {"t-1 ", kNone},
  };
  // The id is streamed with a failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(numeric_id(c.id), c.want) << c.id;
}

TEST(Status, ReadsEverySpellingAndWritesSnakeCase) {
  struct Case {
    std::string_view text;
    Status want;
  } cases[] = {{"todo", Status::kTodo},
               {"Todo", Status::kTodo},
               {"in_progress", Status::kInProgress},
               {"InProgress", Status::kInProgress},
               {"finished", Status::kFinished},
               {"Finished", Status::kFinished},
               {"failed", Status::kFailed},
               {"Failed", Status::kFailed}};
  for (const auto& c : cases) {
    auto s = parse_status(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(*s, c.want);
  }
  EXPECT_EQ(to_string(Status::kInProgress), "in_progress");
  auto bad = parse_status("done");
  ASSERT_FALSE(bad);
  // The message is checked word for word because it names every accepted spelling.
  EXPECT_EQ(bad.error().display(),
            "unknown variant `done`, expected one of `todo`, `in_progress`, `finished`, "
            "`failed`, `Todo`, `InProgress`, `Finished`, `Failed`");
}

TEST(TaskJson, FreshTaskWritesDeclaredOrderWithNullTimestamps) {
  Task t = Task::create("hello");
  t.id = "t-1";
  t.reporter = "user";
  t.created_at = 5;
  // label, schema and assignee do not appear at all, while the three optional timestamps appear as
  // null.
  EXPECT_EQ(t.to_pretty_json(),
            "{\n"
            "  \"task\": \"hello\",\n"
            "  \"id\": \"t-1\",\n"
            "  \"status\": \"todo\",\n"
            "  \"reporter\": \"user\",\n"
            "  \"created_at\": 5,\n"
            "  \"started_at\": null,\n"
            "  \"finished_at\": null,\n"
            "  \"failed_at\": null\n"
            "}");
}

TEST(TaskJson, FullTaskRoundTripsWithSortedValueKeys) {
  // Built with zeta before alpha, but the value is a Json whose object keys come out sorted,
  // unlike the ordered top-level keys.
  Task t = Task::create(Json{{"zeta", 1}, {"alpha", Json::array({2, "x"})}});
  t.label = "writer";
  t.schema = *schema::Schema::compile(Json{{"type", "object"}});
  t.id = "t-3";
  t.status = Status::kFinished;
  t.reporter = "agent-1";
  t.assignee = "writer-2";
  t.created_at = 10;
  t.started_at = 11;
  t.finished_at = 12;
  std::string text = t.to_pretty_json();
  EXPECT_EQ(text,
            "{\n"
            "  \"task\": {\n"
            "    \"alpha\": [\n      2,\n      \"x\"\n    ],\n"
            "    \"zeta\": 1\n"
            "  },\n"
            "  \"label\": \"writer\",\n"
            "  \"schema\": {\n    \"type\": \"object\"\n  },\n"
            "  \"id\": \"t-3\",\n"
            "  \"status\": \"finished\",\n"
            "  \"reporter\": \"agent-1\",\n"
            "  \"assignee\": \"writer-2\",\n"
            "  \"created_at\": 10,\n"
            "  \"started_at\": 11,\n"
            "  \"finished_at\": 12,\n"
            "  \"failed_at\": null\n"
            "}");
  auto back = Task::from_json(*parse_json(text));
  ASSERT_TRUE(back) << back.error().display();
  // Equality holds although from_json compiles a new schema, because operator== compares schema
  // sources.
  EXPECT_EQ(*back, t);
}

TEST(TaskJson, ReadingIsLenientWhereItMayBe) {
  // The unknown "extra" key is ignored and the capitalised "InProgress" is accepted.
  auto t = Task::from_json(*parse_json(
      R"({"task":"x","id":"t-2","status":"InProgress","reporter":"r","created_at":1,"extra":true})"));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->status, Status::kInProgress);
  EXPECT_FALSE(t->started_at);
  // Written back, the status uses the snake-case spelling.
  EXPECT_NE(t->to_pretty_json().find("\"status\": \"in_progress\""), std::string::npos);
}

TEST(TaskJson, ReadErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"id":"t-1","status":"todo","reporter":"r","created_at":1})", "missing field `task`"},
      {R"({"task":1,"status":"todo","reporter":"r","created_at":1})", "missing field `id`"},
      {R"({"task":1,"id":"t-1","reporter":"r","created_at":1})", "missing field `status`"},
      {R"({"task":1,"id":"t-1","status":"todo","created_at":1})", "missing field `reporter`"},
      {R"({"task":1,"id":"t-1","status":"todo","reporter":"r"})", "missing field `created_at`"},
      {R"({"task":1,"id":"t-1","status":"nope","reporter":"r","created_at":1})",
       "unknown variant `nope`, expected one of `todo`, `in_progress`, `finished`, `failed`, "
       "`Todo`, `InProgress`, `Finished`, `Failed`"},
      {R"({"task":1,"id":7,"status":"todo","reporter":"r","created_at":1})",
       "invalid type: integer `7`, expected a string"},
      {R"({"task":1,"id":"t-1","status":"todo","reporter":"r","created_at":-1})",
       "invalid type: integer `-1`, expected u64"},
      {R"({"task":1,"id":"t-1","status":"todo","reporter":"r","created_at":1,"schema":[]})",
       "at <root>: top-level type must be object"},
  };
  // The missing fields are reported in read order, so each case omits one field while the earlier
  // ones are present.
  for (const auto& c : cases) {
    auto t = Task::from_json(*parse_json(c.json));
    ASSERT_FALSE(t) << c.json;
    EXPECT_EQ(t.error().display(), c.error) << c.json;
  }
}

TEST(TaskUserMessage, TextJsonAndSchema) {
  auto text_of = [](const Task& t) {
    auto m = t.as_user_message();
    EXPECT_EQ(m.role, providers::Role::kUser);
    EXPECT_EQ(m.content.size(), 1u);
    return std::get<providers::TextBlock>(m.content.at(0)).text;
  };
  // A string task becomes the message text unchanged.
  EXPECT_EQ(text_of(Task::create("hello")), "hello");
  // A non-string task is pretty-printed with two-space indentation.
  EXPECT_EQ(text_of(Task::create(Json{{"a", 1}})), "{\n  \"a\": 1\n}");

  Task with_schema = Task::create("do it");
  with_schema.schema = *schema::Schema::compile(Json{{"type", "object"}});
  EXPECT_EQ(text_of(with_schema),
            "do it\n\nCall `finish` with a JSON object matching this schema:\n{\n  \"type\": "
            "\"object\"\n}");
}

TEST(Task, PendingIgnoresCancelledTasks) {
  Task t = Task::create("x");
  EXPECT_TRUE(t.is_pending());
  t.status = Status::kInProgress;
  // A task in progress still counts as pending.
  EXPECT_TRUE(t.is_pending());
  t.cancelled = true;
  // Cancelling ends pending, whatever the status.
  EXPECT_FALSE(t.is_pending());
  t.cancelled = false;
  t.status = Status::kFinished;
  EXPECT_FALSE(t.is_pending());
}

}  // namespace
}  // namespace taskmill
