/*
 * Table-driven checks of three behaviours: how mcp_call_outcome turns a tools/call result into a
 * finished or failed event and its text, how McpServer::create names a server or rejects its
 * settings, and how a server's standard-error log keeps only its last kMcpStderrBytes bytes. Each
 * assertion streams the row's input, so a failure names the row it came from.
 */
#include "taskmill/tools/mcp.h"

#include <gtest/gtest.h>

namespace taskmill::tools {
namespace {

// What the model reads for each kind of tools/call answer.
TEST(McpCallOutcome, MapsEveryKindOfContent) {
  // Each row holds the result JSON, the event name expected and the text expected in that event.
  struct Case {
    const char* result;
    const char* event;
    const char* text;
  };
  // Sizes in the rows are decoded base64 sizes: eight characters give 6 B, four give 3 B, none
  // gives 0 B; a text resource counts its characters, 5 for "hello". An empty result object still
  // finishes, with empty output.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       "tool_call_finished", "a\nb"},
      // Structured content that a text repeats, as JSON or as the lone wrapped value, once.
      {R"({"content":[{"type":"text","text":"{\"n\": 1}"}],"structuredContent":{"n":1}})",
       "tool_call_finished", "{\"n\": 1}"},
      {R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"result":"hi"}})",
       "tool_call_finished", "hi"},
      {R"({"content":[{"type":"text","text":"7"}],"structuredContent":{"result":7}})",
       "tool_call_finished", "7"},
      // Structured content alone, or beside a text that says something else.
      {R"({"content":[],"structuredContent":{"n":1}})", "tool_call_finished", "{\n  \"n\": 1\n}"},
      {R"({"content":[{"type":"text","text":"done"}],"structuredContent":[1]})",
       "tool_call_finished", "done\n[\n  1\n]"},
      // Bytes never reach the model: a note of their type and decoded size.
      {R"({"content":[{"type":"image","mimeType":"image/png","data":"AAAAAAAA"}]})",
       "tool_call_finished", "[image: image/png, 6 B]"},
      {R"({"content":[{"type":"audio","mimeType":"audio/wav","data":""}]})", "tool_call_finished",
       "[audio: audio/wav, 0 B]"},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a.bin","mimeType":"application/pdf","blob":"AAAA"}}]})",
       "tool_call_finished", "[resource file:///a.bin: application/pdf, 3 B]"},
      {R"({"content":[{"type":"resource","resource":{"uri":"mem://t","text":"hello"}}]})",
       "tool_call_finished", "[resource mem://t: unknown type, 5 B]"},
      {R"({"content":[{"type":"resource_link","uri":"file:///x","name":"x"}]})",
       "tool_call_finished", "[resource link file:///x: unknown type]"},
      {R"({"content":[{"type":"hologram"}]})", "tool_call_finished", "[hologram content]"},
      // isError is a failed call, with the server's words or a plain one.
      {R"({"content":[{"type":"text","text":"no such repo"}],"isError":true})", "tool_call_failed",
       "no such repo"},
      {R"({"content":[],"isError":true})", "tool_call_failed", "the tool reported an error"},
      {R"({})", "tool_call_finished", ""},
  };
  for (const Case& c : cases) {
    Event e = mcp_call_outcome(*parse_json(c.result));
    EXPECT_EQ(e.name, c.event) << c.result;
    const char* key = e.name == "tool_call_failed" ? "message" : "output";
    EXPECT_EQ(e.data.value(key, std::string("<none>")), c.text) << c.result;
  }
}

TEST(McpServer, NamesAndChecksTheServer) {
  using T = McpServerSettings::Transport;
  struct Case {
    T transport;
    const char* command_or_url;
    std::vector<std::string> args;
    const char* name;  // or the error text
    bool ok;
  };
  // The rows expect a stdio server to be named after its program's file name, or after a later
  // argument naming a package or script, and an http server after its address without user-info,
  // query or fragment. A blank command and a non-http scheme are refused, and the quoted address
  // drops its query there as well.
  const Case cases[] = {
      {T::kStdio, "/usr/bin/github-mcp", {"--read-only"}, "github-mcp", true},
      {T::kStdio, "npx", {"-y", "@modelcontextprotocol/server-github"}, "server-github", true},
      {T::kStdio, "python3", {"-u", "/srv/tools.py", "--token=abc"}, "tools.py", true},
      {T::kStdio, "uvx", {}, "uvx", true},
      {T::kStdio, "  ", {}, "McpServer.stdio needs a command", false},
      {T::kHttp,
       "https://user:pw@example.com/mcp?key=abc#frag",
       {},
       "https://example.com/mcp",
       true},
      {T::kHttp,
       "ftp://example.com/?key=abc",
       {},
       "McpServer.http needs an http:// or https:// address, not \"ftp://example.com/\"",
       false},
  };
  for (const Case& c : cases) {
    McpServerSettings s;
    s.transport = c.transport;
    (c.transport == T::kStdio ? s.command : s.url) = c.command_or_url;
    s.arguments = c.args;
    auto server = McpServer::create(s);
    ASSERT_EQ(server.has_value(), c.ok) << c.command_or_url;
    EXPECT_EQ(c.ok ? (*server)->name() : server.error().display(), c.name);
  }
}

TEST(McpServer, StandardErrorKeepsItsEnd) {
  McpServerSettings s;
  s.command = "x";
  auto server = *McpServer::create(s);
  // kMcpStderrBytes - 1 bytes plus "bc" exceed the bound by one, so the first 'a' goes and the
  // log, now full, ends in "abc"; a single append longer than the bound then leaves only its own
  // last kMcpStderrBytes bytes.
  server->append_stderr(std::string(kMcpStderrBytes - 1, 'a'));
  server->append_stderr("bc");
  std::string all = server->stderr_text();
  EXPECT_EQ(all.size(), kMcpStderrBytes);
  EXPECT_TRUE(all.ends_with("abc"));
  server->append_stderr(std::string(kMcpStderrBytes + 5, 'z'));
  EXPECT_EQ(server->stderr_text(), std::string(kMcpStderrBytes, 'z'));
}

}  // namespace
}  // namespace taskmill::tools
