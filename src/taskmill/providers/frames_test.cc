/*
 * Tests FrameRecovery end to end through a table of responses, then the two free helpers it builds
 * on, scan_frames and find_tool. Each recovery case builds a request holding the three tools below
 * and an optional earlier conversation, runs recover_response() on an assembled response, and
 * compares the resulting content blocks, stop status and reported events with the expected ones.
 * Frame text comes from frame(), so most cases differ only in the blocks around the frames, the
 * native calls present and the status.
 */
#include "taskmill/providers/frames.h"

#include <gtest/gtest.h>

namespace taskmill::providers {
namespace {

std::string frame(std::string_view name,
                  std::vector<std::pair<std::string, std::string>> params = {}) {
  std::string out = "<tool_call>\n<function=" + std::string(name) + ">\n";
  for (const auto& [k, v] : params) out += "<parameter=" + k + ">\n" + v + "\n</parameter>\n";
  return out + "</function>\n</tool_call>";
}

// The tools a called name is resolved against; the unknown-tool case in the table uses a name
// outside this list.
std::vector<ToolSpec> tools() {
  return {ToolSpec{"read_file", "Reads.", Json::object()},
          ToolSpec{"grep", "Searches.", Json::object()},
          ToolSpec{"list_directory", "Lists.", Json::object()}};
}

struct Outcome {
  ModelResponse response;
  std::vector<StreamEvent> events;
};

// Runs one recovery. The conversation becomes request.messages, whose ids new calls must not
// reuse. The callback appends into out.events by reference, and out is returned only after
// recover_response() has reported everything.
Outcome recover(std::vector<ContentBlock> content, ResponseStatus status = ResponseStatus::kEndTurn,
                std::vector<Message> conversation = {}) {
  ModelRequest request;
  request.tools = tools();
  request.messages = std::move(conversation);
  Outcome out;
  out.response.content = std::move(content);
  out.response.status = status;
  OnEvent on_event = [&](const StreamEvent& e) { out.events.push_back(e); };
  FrameRecovery(request, out.response, on_event).recover_response();
  return out;
}

using Blocks = std::vector<ContentBlock>;
using Events = std::vector<StreamEvent>;
// Build expected events so cases compare whole StreamEvent values, name and id or decline kind
// included.
StreamEvent repaired(std::string name, std::string id) {
  return stream::ToolCallRepaired{std::move(name), std::move(id)};
}
StreamEvent declined(std::string name, ToolDeclineKind kind) {
  return stream::ToolCallDeclined{std::move(name), kind};
}

TEST(FrameRecovery, Table) {
  struct Case {
    std::string what;
    Blocks content;
    ResponseStatus status;
    std::vector<Message> conversation;
    Blocks want;
    ResponseStatus want_status;
    Events events;
  };
  // rf is the frame most cases use and rf_args the input a call rebuilt from it carries.
  const std::string rf = frame("read_file", {{"path", "a.txt"}});
  const Json rf_args = {{"path", "a.txt"}};
  using S = ResponseStatus;
  using K = ToolDeclineKind;
  // Reading the table: rebuilt calls skip any id already used in the conversation, in a tool_use
  // or a tool_result block (repaired_0 and repaired_1 there, so the frames get repaired_2 and
  // repaired_3), and an end_turn response that gains a new call becomes tool_use, while filling a
  // native call leaves the status alone. A frame that agrees with a native call is cut without an
  // event, one that disagrees stays in the text and is declined, and frames and native calls of
  // one name pair up in order. A frame in a thinking block is rebuilt but not cut.
  const std::vector<Case> cases = {
      {"a lone frame becomes a call",
       {TextBlock{rf}},
       S::kEndTurn,
       {},
       {ToolUseBlock{"repaired_0", "read_file", rf_args}},
       S::kToolUse,
       {repaired("read_file", "repaired_0")}},
      {"text around the frame stays, line breaks included",
       {TextBlock{"Before\n" + rf + "\nAfter"}},
       S::kEndTurn,
       {},
       {TextBlock{"Before\n\nAfter"}, ToolUseBlock{"repaired_0", "read_file", rf_args}},
       S::kToolUse,
       {repaired("read_file", "repaired_0")}},
      {"ids already in the conversation are skipped",
       {TextBlock{rf + frame("grep")}},
       S::kToolUse,
       {Message{Role::kAssistant, {ToolUseBlock{"repaired_0", "grep", Json::object()}}},
        Message{Role::kUser, {ToolResultBlock{"repaired_1", "x", true}}}},
       {ToolUseBlock{"repaired_2", "read_file", rf_args},
        ToolUseBlock{"repaired_3", "grep", Json::object()}},
       S::kToolUse,
       {repaired("read_file", "repaired_2"), repaired("grep", "repaired_3")}},
      {"duplicate of a native call is cut silently; a second frame is declined",
       {TextBlock{"a" + rf + "b" + rf}, ToolUseBlock{"n1", "read_file", rf_args}},
       S::kToolUse,
       {},
       {TextBlock{"ab" + rf}, ToolUseBlock{"n1", "read_file", rf_args}},
       S::kToolUse,
       {declined("read_file", K::kAlreadyDelivered)}},
      {"an empty native call is filled from the frame",
       {TextBlock{frame("grep", {{"pattern", "x"}, {"path", "src"}})},
        ToolUseBlock{"n1", "grep", Json::object()}},
       S::kToolUse,
       {},
       {ToolUseBlock{"n1", "grep", Json{{"path", "src"}, {"pattern", "x"}}}},
       S::kToolUse,
       {repaired("grep", "n1")}},
      {"a native name is resolved among the tools (Read-File is read_file)",
       {TextBlock{rf}, ToolUseBlock{"n1", " Read-File ", Json::object()}},
       S::kEndTurn,
       {},
       {ToolUseBlock{"n1", " Read-File ", rf_args}},
       S::kEndTurn,
       {repaired("read_file", "n1")}},
      {"a differing native call declines the frame",
       {TextBlock{rf}, ToolUseBlock{"n1", "read_file", Json{{"path", "b.txt"}}}},
       S::kToolUse,
       {},
       {TextBlock{rf}, ToolUseBlock{"n1", "read_file", Json{{"path", "b.txt"}}}},
       S::kToolUse,
       {declined("read_file", K::kAlreadyDelivered)}},
      {"a native number matches the frame's digits",
       {TextBlock{frame("grep", {{"n", "5"}})}, ToolUseBlock{"n1", "grep", Json{{"n", 5}}}},
       S::kToolUse,
       {},
       {ToolUseBlock{"n1", "grep", Json{{"n", 5}}}},
       S::kToolUse,
       {}},
      {"a native string matches byte for byte",
       {TextBlock{frame("grep", {{"n", "5"}})}, ToolUseBlock{"n1", "grep", Json{{"n", "5"}}}},
       S::kToolUse,
       {},
       {ToolUseBlock{"n1", "grep", Json{{"n", "5"}}}},
       S::kToolUse,
       {}},
      {"a leading blank does not match the string",
       {TextBlock{frame("grep", {{"n", " 5"}})}, ToolUseBlock{"n1", "grep", Json{{"n", "5"}}}},
       S::kToolUse,
       {},
       {TextBlock{frame("grep", {{"n", " 5"}})}, ToolUseBlock{"n1", "grep", Json{{"n", "5"}}}},
       S::kToolUse,
       {declined("grep", K::kAlreadyDelivered)}},
      {"a native input that is not an object declines",
       {TextBlock{rf}, ToolUseBlock{"n1", "read_file", Json("{bad")}},
       S::kToolUse,
       {},
       {TextBlock{rf}, ToolUseBlock{"n1", "read_file", Json("{bad")}},
       S::kToolUse,
       {declined("read_file", K::kAlreadyDelivered)}},
      {"a frame in thinking becomes a call but the thinking keeps it",
       {ThinkingBlock{"hm " + rf, "sig"}, TextBlock{""}},
       S::kEndTurn,
       {},
       {ThinkingBlock{"hm " + rf, "sig"}, ToolUseBlock{"repaired_0", "read_file", rf_args}},
       S::kToolUse,
       {repaired("read_file", "repaired_0")}},
      {"truncated output declines every frame and changes nothing",
       {TextBlock{rf + frame("grep")}, TextBlock{""}},
       S::kOutputTruncated,
       {},
       {TextBlock{rf + frame("grep")}, TextBlock{""}},
       S::kOutputTruncated,
       {declined("read_file", K::kOutputTruncated), declined("grep", K::kOutputTruncated)}},
      {"other unfinished statuses decline as not finished",
       {TextBlock{rf}},
       S::kPauseTurn,
       {},
       {TextBlock{rf}},
       S::kPauseTurn,
       {declined("read_file", K::kNotFinished)}},
      {"no frame: nothing changes, empty text blocks included",
       {TextBlock{""}, TextBlock{"<tool_call> never closed"}},
       S::kEndTurn,
       {},
       {TextBlock{""}, TextBlock{"<tool_call> never closed"}},
       S::kEndTurn,
       {}},
      {"an unknown tool is still rebuilt with its name",
       {TextBlock{frame("launch_rockets")}},
       S::kEndTurn,
       {},
       {ToolUseBlock{"repaired_0", "launch_rockets", Json::object()}},
       S::kToolUse,
       {repaired("launch_rockets", "repaired_0")}},
      {"an unclosed opening before a complete frame stays",
       {TextBlock{"<tool_call> oops " + rf}},
       S::kEndTurn,
       {},
       {TextBlock{"<tool_call> oops "}, ToolUseBlock{"repaired_0", "read_file", rf_args}},
       S::kToolUse,
       {repaired("read_file", "repaired_0")}},
      {"nested openings: the cut starts at the inner one",
       {TextBlock{"<tool_call>x<tool_call><function=grep></function></tool_call>"}},
       S::kEndTurn,
       {},
       {TextBlock{"<tool_call>x"}, ToolUseBlock{"repaired_0", "grep", Json::object()}},
       S::kToolUse,
       {repaired("grep", "repaired_0")}},
      {"a body not starting with a function is skipped, the scan goes on",
       {TextBlock{"<tool_call>hello</tool_call>" + rf}},
       S::kEndTurn,
       {},
       {TextBlock{"<tool_call>hello</tool_call>"},
        ToolUseBlock{"repaired_0", "read_file", rf_args}},
       S::kToolUse,
       {repaired("read_file", "repaired_0")}},
      {"the k-th frame of a name pairs with the k-th native call of it",
       {TextBlock{frame("grep", {{"p", "1"}}) + frame("grep", {{"p", "2"}})},
        ToolUseBlock{"a", "grep", Json{{"p", "1"}}}, ToolUseBlock{"b", "grep", Json::object()}},
       S::kToolUse,
       {},
       {ToolUseBlock{"a", "grep", Json{{"p", "1"}}}, ToolUseBlock{"b", "grep", Json{{"p", "2"}}}},
       S::kToolUse,
       {repaired("grep", "b")}},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the later ones; each message
  // names its case.
  for (const auto& c : cases) {
    Outcome out = recover(c.content, c.status, c.conversation);
    EXPECT_EQ(out.response.content, c.want) << c.what;
    EXPECT_EQ(out.response.status, c.want_status) << c.what;
    EXPECT_EQ(out.events, c.events) << c.what;
  }
}

// Frames that break a rule stay in the text and report nothing.
TEST(FrameRecovery, MalformedFramesStay) {
  // Each string breaks one rule of the frame grammar: a blank or a dot in the function name, an
  // empty name, a repeated parameter name, text after </function> or inside the function body, an
  // empty parameter name, an unclosed parameter, a missing </function>, an unterminated function
  // tag, and a capitalised function tag.
  const std::string bad[] = {
      "<tool_call><function=read file></function></tool_call>",
      "<tool_call><function=read.file></function></tool_call>",
      "<tool_call><function=></function></tool_call>",
      "<tool_call><function=grep><parameter=a>1</parameter><parameter=a>2</parameter></function></"
      "tool_call>",
      "<tool_call><function=grep></function> trailing</tool_call>",
      "<tool_call><function=grep>junk</function></tool_call>",
      "<tool_call><function=grep><parameter=>1</parameter></function></tool_call>",
      "<tool_call><function=grep><parameter=a>1</function></tool_call>",
      "<tool_call><function=grep></tool_call>",
      "<tool_call><function=grep</tool_call>",
      "<tool_call> <Function=grep></function></tool_call>",
  };
  // Each runs alone in one text block under the default end_turn status, so nothing but the frame
  // itself could lead to a repair or a decline.
  for (const auto& text : bad) {
    Outcome out = recover({TextBlock{text}});
    EXPECT_EQ(out.response.content, Blocks{TextBlock{text}}) << text;
    EXPECT_TRUE(out.events.empty()) << text;
  }
}

// Checks the reading rules on one frame: blanks and line breaks between tags are allowed, a
// function name may hold a hyphen, digits and capitals, and a parameter name may hold a blank. A
// value loses one leading and one trailing line break where present, CRLF counting as one, so
// "\n\nkeep one\n\n" reads as "\nkeep one\n" and "\r\nrn\r\n" as "rn", while spaces are kept. The
// offsets span the frame exactly: start 2 skips "ab", and end stops before the trailing "cd".
TEST(ScanFrames, ParametersAndOffsets) {
  std::string text =
      "ab<tool_call> \n<function=f-1_X>\n<parameter=v>\n\nkeep one\n\n</parameter>"
      "<parameter=w x>\r\nrn\r\n</parameter>\n<parameter=z>  spaced  </parameter></function>\n"
      "</tool_call>cd";
  auto calls = scan_frames(text);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "f-1_X");
  EXPECT_EQ(calls[0].parameters, (std::vector<std::pair<std::string, std::string>>{
                                     {"v", "\nkeep one\n"}, {"w x", "rn"}, {"z", "  spaced  "}}));
  EXPECT_EQ(calls[0].start, 2u);
  EXPECT_EQ(calls[0].end, text.size() - 2);
}

// Normalising lowers case, turns "-" into "_" and drops a trailing "_tool", so "Read-File" and
// "read_file_tool" both reach "read_file", while "readfile" has no underscore and matches nothing.
// The tool's own name is normalised too, which is how "grep" finds "Grep".
TEST(FindTool, Resolution) {
  std::vector<ToolSpec> ts = {ToolSpec{"read_file", "", {}}, ToolSpec{"Grep", "", {}}};
  EXPECT_EQ(find_tool(ts, "read_file"), 0u);
  EXPECT_EQ(find_tool(ts, "  read_file "), 0u);
  EXPECT_EQ(find_tool(ts, "Read-File"), 0u);
  EXPECT_EQ(find_tool(ts, "read_file_tool"), 0u);
  EXPECT_EQ(find_tool(ts, "grep"), 1u);
  EXPECT_EQ(find_tool(ts, "readfile"), std::nullopt);
  // Two tools that normalise alike: no match unless one is named exactly.
  std::vector<ToolSpec> twins = {ToolSpec{"read-file", "", {}}, ToolSpec{"read_file_tool", "", {}}};
  // Both tools normalise to "read_file", so the normalised lookup is ambiguous; the next line
  // shows an exact name still wins.
  EXPECT_EQ(find_tool(twins, "read_file"), std::nullopt);
  EXPECT_EQ(find_tool(twins, "read-file"), 0u);
  // "_tool" is dropped only from names longer than five characters.
  std::vector<ToolSpec> short_names = {ToolSpec{"_tool", "", {}}};
  // "-TOOL" normalises to "_tool", which equals the tool name left whole because it is only five
  // characters long; an empty name matches nothing.
  EXPECT_EQ(find_tool(short_names, "-TOOL"), 0u);
  EXPECT_EQ(find_tool(short_names, ""), std::nullopt);
}

}  // namespace
}  // namespace taskmill::providers
