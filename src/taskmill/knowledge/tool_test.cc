/*
 * Checks the `knowledge` tool end to end against a real store and Mill in a temporary directory. A
 * fixture calls the handler with a fixed task and agent and records every event the Mill emits.
 * The tests cover the declaration and schema, a write, read, list and remove sequence with its
 * usage figures, store failures, and arguments that do not decode. They check both the tool's own
 * result event and the single knowledge event each call produces.
 */
#include "taskmill/knowledge/tool.h"

#include <gtest/gtest.h>

#include "taskmill/base/fs.h"
#include "taskmill/mill/mill.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill::knowledge {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Members initialise in declaration order, so tmp exists before the store and Mill are opened
// under it, and the tool is built from the opened store.
struct Fixture {
  TempDir tmp;
  // Dereferences the open result without checking it; a failed open here is undefined.
  KnowledgeRef store = *Knowledge::open(tmp.path() / "k");
  MillRef mill = Mill::create(tmp.path() / "mill");
  tools::Tool tool = knowledge_tool(store);
  std::vector<Event> events;

  Fixture() {
    mill->on_event([this](const MillRef&, const Event& e) { events.push_back(e); });
  }

  // Runs the handler directly with a context whose Mill is the fixture's, so knowledge events
  // reach `events`.
  Event call(const Json& args) {
    tools::ToolContext ctx;
    ctx.dir = tmp.path();
    ctx.agent_id = "agent-1";
    ctx.task_id = "t-1";
    ctx.mill = mill;
    // Cleared before each call so knowledge_event sees only this call's events.
    events.clear();
    return (*tool.handler)(args, ctx);
  }
  // The one knowledge event a call emitted.
  Event knowledge_event() const {
    // Any call expected to emit must emit exactly one event; with none it still returns an empty
    // Event so the caller's checks fail cleanly.
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Event() : events.back();
  }
};

// Both helpers return "?" when the key is absent, so checking the wrong key fails visibly.
std::string output(const Event& e) { return e.data.value("output", std::string("?")); }
std::string message(const Event& e) { return e.data.value("message", std::string("?")); }

TEST(KnowledgeTool, Declaration) {
  TempDir tmp;
  auto tool = knowledge_tool(*Knowledge::open(tmp.path()));
  EXPECT_EQ(tool.name, "knowledge");
  EXPECT_FALSE(tool.concurrent);
  EXPECT_EQ(tool.timeout.kind, tools::TimeoutRule::Kind::kNone);
  ASSERT_TRUE(tool.description);
  EXPECT_TRUE(
      tool.description->starts_with("Read or write pages in your knowledge: durable facts"));
  EXPECT_TRUE(
      tool.description->ends_with("- A new page per tiny fact: consolidate related facts."));
  const Json& schema = tool.schema_document();
  EXPECT_EQ(schema["properties"]["action"]["enum"],
            Json::parse(R"(["write","read","remove","list"])"));
  EXPECT_NE(schema["properties"]["slug"]["description"].get<std::string>().find(
                "pkg/utils.py \u2192 pkg-utils-py"),
            std::string::npos);
  // The schema checks what the handler needs before it runs.
  EXPECT_FALSE(tool.schema->check(Json{{"action", "write"}, {"slug", "s"}}).empty());
  // read without slug and write without description or content are rejected by the schema alone.
  EXPECT_FALSE(tool.schema->check(Json{{"action", "read"}}).empty());
  EXPECT_TRUE(tool.schema->check(Json{{"action", "list"}}).empty());
}

TEST(KnowledgeTool, WriteReadListRemove) {
  Fixture f;
  Event e = f.call({{"action", "write"},
                    {"slug", "Deploy Config"},
                    {"description", "How it is deployed"},
                    {"content", "# Deploy\nsteps"}});
  // "- **deploy-config**: How it is deployed" is 39 bytes.
  EXPECT_EQ(e.name, "tool_call_finished");
  // 39 of 12000 chars rounds down to 0%.
  EXPECT_EQ(output(e), "page written (1 pages, 0%, 39/12000 chars)");
  EXPECT_TRUE(stdfs::exists(f.tmp.path() / "k/pages/deploy-config.md"));
  Event k = f.knowledge_event();
  EXPECT_EQ(k.name, "knowledge_written");
  // The event keeps the slug as given, while the file name above uses the store's normalised
  // deploy-config.
  EXPECT_EQ(k.data, (Json{{"slug", "Deploy Config"}}));
  EXPECT_EQ(k.task_id, "t-1");
  EXPECT_EQ(k.agent_id, "agent-1");

  // A differently cased and spaced slug still finds the page, since the store normalises slugs on
  // lookup.
  e = f.call({{"action", "read"}, {"slug", "deploy config"}});
  // The stored body gains a trailing newline.
  EXPECT_EQ(output(e), "# Deploy\nsteps\n");
  EXPECT_EQ(f.knowledge_event().name, "knowledge_read");

  // A zero limit makes usage_text print 0% instead of dividing by zero.
  f.store->set_index_char_limit(0);
  e = f.call(
      {{"action", "write"}, {"slug", "b"}, {"description", "Bee"}, {"content", "b"}, {"extra", 1}});
  // 52 chars is 39 for the first line, plus a newline, plus 12 for "- **b**: Bee". The extra
  // argument is ignored by decode.
  EXPECT_EQ(output(e), "page written (2 pages, 0%, 52/0 chars)");
  // list gives every line even when the prompt index is cut.
  e = f.call({{"action", "list"}});
  EXPECT_EQ(output(e), "- **deploy-config**: How it is deployed\n- **b**: Bee");
  EXPECT_EQ(f.knowledge_event().name, "knowledge_listed");
  EXPECT_EQ(f.knowledge_event().data, Json::object());

  f.store->set_index_char_limit(100);
  // Removing "B" removes page b, showing that remove normalises case too.
  e = f.call({{"action", "remove"}, {"slug", "B"}});
  EXPECT_EQ(output(e), "page removed (1 pages, 39%, 39/100 chars)");
  EXPECT_EQ(f.knowledge_event().name, "knowledge_removed");
  EXPECT_EQ(f.knowledge_event().data, (Json{{"slug", "B"}}));

  ASSERT_TRUE(f.store->clear());
  EXPECT_EQ(output(f.call({{"action", "list"}})), "(no pages)");
}

TEST(KnowledgeTool, Failures) {
  Fixture f;
  struct Case {
    Json args;
    std::string event_name;  // the tool's outcome
    std::string text;        // its output or message
    std::string kind;        // knowledge_failed kind
    std::string failure;     // knowledge_failed message
  };
  // Each case pairs the tool's result with the knowledge_failed event it must emit. Only the event
  // shows the normalised slug and the true kind.
  const Case cases[] = {
      {{{"action", "write"}, {"slug", "s"}, {"description", "   "}, {"content", "c"}},
       "tool_call_failed",
       "The page could not be saved: Description must not be empty. Nothing was written.",
       "store_refused",
       "Description must not be empty"},
      {{{"action", "write"}, {"slug", "s"}, {"description", "a\nb"}, {"content", "c"}},
       "tool_call_failed",
       "The page could not be saved: Description must not contain a line break. Nothing was "
       "written.",
       "store_refused",
       "Description must not contain a line break"},
      // A failed read answers normally; the event keeps the real cause.
      {{{"action", "read"}, {"slug", "Not There"}},
       "tool_call_finished",
       "No page found for `Not There`. The `list` action shows every page that exists: an unlisted "
       "slug "
       "cannot be read.",
       "page_missing",
       "Page `not-there` not found"},
      {{{"action", "read"}, {"slug", "!!"}},
       "tool_call_finished",
       "No page found for `!!`. The `list` action shows every page that exists: an unlisted slug "
       "cannot be read.",
       "store_refused",
       "Slug must not be empty"},
      {{{"action", "remove"}, {"slug", "x"}},
       "tool_call_failed",
       "The page could not be removed: Page `x` not found. It is still there.",
       "page_missing",
       "Page `x` not found"},
  };
  // Every case fails before anything is stored, so the store stays empty across the loop.
  for (const auto& c : cases) {
    Event e = f.call(c.args);
    EXPECT_EQ(e.name, c.event_name) << c.args;
    EXPECT_EQ(e.name == "tool_call_failed" ? message(e) : output(e), c.text);
    // The failure kind appears only on the knowledge event, never on the tool's result.
    EXPECT_FALSE(e.data.contains("kind")) << c.args;
    Event k = f.knowledge_event();
    EXPECT_EQ(k.name, "knowledge_failed");
    // The event's slug is the caller's raw value, e.g. "Not There", not the normalised one.
    EXPECT_EQ(k.data, (Json{{"action", c.args["action"]},
                            {"slug", c.args["slug"]},
                            {"kind", c.kind},
                            {"message", c.failure}}));
  }
  EXPECT_TRUE(f.store->entries().empty());

  // A host's override of a failure template applies.
  f.mill->set_template("knowledge_remove_failed", "cannot remove: {{ error }}");
  // The handler renders failure texts through the Mill, so a template set on the Mill changes the
  // message.
  EXPECT_EQ(message(f.call({{"action", "remove"}, {"slug", "y"}})),
            "cannot remove: Page `y` not found");
}

TEST(KnowledgeTool, UndecodableArguments) {
  Fixture f;
  struct Case {
    Json args;
    std::string message;
  };
  // Each case fails in decode, before any store call.
  const Case cases[] = {
      {Json::object(), "`knowledge` could not read its arguments: missing field `action`"},
      {{{"action", "grow"}},
       "`knowledge` could not read its arguments: unknown variant `grow`, expected one of `write`, "
       "`read`, "
       "`remove`, `list`"},
      {{{"action", "read"}}, "`knowledge` could not read its arguments: missing field `slug`"},
      {{{"action", "write"}, {"slug", "s"}, {"description", "d"}},
       "`knowledge` could not read its arguments: missing field `content`"},
      {{{"action", "read"}, {"slug", 5}},
       "`knowledge` could not read its arguments: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    Event e = f.call(c.args);
    EXPECT_EQ(e.name, "tool_call_failed");
    EXPECT_EQ(message(e), c.message);
    // No knowledge event is emitted when the arguments cannot be decoded.
    EXPECT_TRUE(f.events.empty()) << c.args;
  }
}

}  // namespace
}  // namespace taskmill::knowledge
