// Replays the recorded provider streams and error bodies of tests/wire through the SSE reader,
// the protocols' decode and the respond cycle's reading half, at many byte splits.
#include "taskmill/providers/provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "taskmill/providers/anthropic.h"
#include "taskmill/providers/openai.h"

namespace taskmill::providers {
namespace {

// Reads the whole file in binary mode. A file that does not open records a non-fatal failure and
// yields an empty string, which the replay test's empty-body assertion also catches.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Recordings are looked up by file name under the directory TASKMILL_WIRE_DIR names.
std::string wire(const std::string& name) {
  return read_file(std::string(TASKMILL_WIRE_DIR) + "/" + name);
}

// Recordings stored one JSON event per line get their SSE framing back.
std::string as_sse(const std::string& name) {
  // Files not ending in .jsonl already carry SSE framing and are returned as read. When the final
  // newline is missing, a blank line is appended so the last event is terminated.
  std::string text = wire(name);
  // Some recordings were stored without the final line end a server sends.
  if (!name.ends_with(".jsonl")) return text.ends_with('\n') ? text : text + "\n\n";
  std::string out;
  std::istringstream lines(text);
  // Each non-empty JSON line becomes "data: <line>" followed by a blank line, so each line is one
  // event. Empty lines are skipped instead of becoming empty data events.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out += "data: " + line + "\n\n";
  }
  return out;
}

// A body delivered in pieces of `step` bytes, optionally failing after all pieces.
class MemoryStream final : public BodyStream {
 public:
  // The status is always 200. The Content-Type header is added only when content_type is
  // non-empty, so a test can drop the header by passing "".
  MemoryStream(std::string body, std::size_t step, std::optional<std::string> failure = {},
               std::string content_type = "text/event-stream")
      : body_(std::move(body)), step_(step), failure_(std::move(failure)) {
    if (!content_type.empty()) headers_.emplace_back("Content-Type", std::move(content_type));
  }
  std::uint16_t status() const override { return 200; }
  const Headers& headers() const override { return headers_; }
  // The stop token is ignored. Once the body is used up, every call returns failure_ as an error
  // when one is set. Otherwise it returns an empty optional, which marks the end of the body.
  std::expected<std::optional<std::string>, std::string> next(std::stop_token) override {
    if (pos_ >= body_.size()) {
      if (failure_) return std::unexpected(*failure_);
      return std::optional<std::string>();
    }
    // substr clamps at the end, so the last piece may be shorter than step_, and pos_ advances by
    // the real size. Example: 600 bytes in steps of 50 gives twelve pieces.
    std::string piece = body_.substr(pos_, step_);
    pos_ += piece.size();
    return std::optional<std::string>(std::move(piece));
  }

 private:
  std::string body_;
  std::size_t step_;
  std::optional<std::string> failure_;
  std::size_t pos_ = 0;
  Headers headers_;
};

// The fields mean different things per kind: for tool use, prefix holds the id and suffix holds
// the name, and bytes is unused.
struct BlockExpect {
  char kind;              // 'x' text, 'h' thinking, 'r' redacted thinking, 't' tool use
  std::size_t bytes = 0;  // text / thinking / data length
  std::string prefix;     // text / thinking / data start; tool use: id
  std::string suffix;     // text / thinking end; tool use: name
  std::size_t signature_bytes = 0;
  Json input = nullptr;  // tool use
};
BlockExpect text(std::size_t bytes, std::string prefix, std::string suffix) {
  return {'x', bytes, std::move(prefix), std::move(suffix)};
}
// Thinking blocks are checked by length, start and signature length only; the suffix stays empty
// and is never compared.
BlockExpect thinking(std::size_t bytes, std::string prefix, std::size_t signature_bytes) {
  return {'h', bytes, std::move(prefix), "", signature_bytes};
}
// Redacted blocks are checked by data length and start only.
BlockExpect redacted(std::size_t bytes, std::string prefix) {
  return {'r', bytes, std::move(prefix), ""};
}
BlockExpect tool(std::string id, std::string name, Json input) {
  return {'t', 0, std::move(id), std::move(name), 0, std::move(input)};
}

// One wire file, with the model, usage, status and blocks read_reply must produce from it.
struct Recording {
  std::string file;
  const Protocol* protocol;
  std::string model;
  TokenUsage usage;
  ResponseStatus status;
  std::vector<BlockExpect> blocks;
};

// Both protocols are singletons, so the table can keep plain pointers to them.
const Protocol* anthropic() { return &AnthropicMessages::instance(); }
const Protocol* openai() { return &OpenAiChat::instance(); }

// In the usage initializers, the first number is input tokens, as the table's own comments show.
// The four-value form puts the cache-read count third.
std::vector<Recording> recordings() {
  using S = ResponseStatus;
  return {
      {"anthropic_stream_text_basic.sse",
       anthropic(),
       "claude-3-opus-latest",
       {11, 6},
       S::kEndTurn,
       {text(12, "Hello there!", "Hello there!")}},
      {"anthropic_stream_tool_use_input_json_delta.sse",
       anthropic(),
       "claude-sonnet-4-20250514",
       {377, 65},
       S::kToolUse,
       {text(48, "I'll check", "Paris for you."),
        tool("toolu_01NRLabsLyVHZPKxbKvkfSMn", "get_weather", Json{{"location", "Paris"}})}},
      // The input never closes: kept as the raw argument text.
      {"anthropic_stream_tool_use_truncated_max_tokens.sse",
       anthropic(),
       "claude-3-7-sonnet-20250219",
       {450, 124},
       S::kOutputTruncated,
       {text(135, "I'll create a comprehensive", "Let me do that for you now."),
        tool("toolu_01EKqbqmZrGRXy18eN7m9kvY", "make_file",
             Json("{\"filename\": \"taxes.txt\", \"lines_of_text\": [\n\"# COMPREHENSIVE TAX GUIDE "
                  "FOR INDIVIDUALS WITH MULTIPLE W-2s\",\n\"\",\n\"## "
                  "INTRODUCTION\",\n\"\",\n\"Filing "
                  "taxes"))}},
      {"anthropic_stream_thinking_signature_text.sse",
       anthropic(),
       "claude-sonnet-4-20250514",
       {43, 282},
       S::kEndTurn,
       {thinking(202, "This is a straightforward question about", 504),
        text(1021, "Here are the basic steps for safely crossing",
             "speed when crossing streets.")}},
      {"anthropic_stream_redacted_thinking.sse",
       anthropic(),
       "claude-sonnet-4-5-20250929",
       {92, 189},
       S::kEndTurn,
       {redacted(744, "EqkECkYIBx"), redacted(296, "EtgBCkYIBx"),
        text(359, "I notice that you've sent", "a legitimate task or question?")}},
      // The server-side tool's input and result are not calls of ours; the text around them
      // joins into one block. The input billed is the final count (message_delta's, 4714,
      // which takes in the tool's rounds), not the first (message_start's, 2293).
      {"anthropic_stream_thinking_then_server_tool_use_code_exec.sse",
       anthropic(),
       "claude-sonnet-4-6",
       {4714, 304},
       S::kEndTurn,
       {thinking(46, "Let me calculate this mathematical expre", 320),
        text(524, "I'll calculate that expression for you right away!",
             "Answer: **-428,330,955.97745**")}},
      {"anthropic_stream_web_search_citations_delta.sse",
       anthropic(),
       "claude-sonnet-4-20250514",
       {31772, 644},  // the search results the model read are input too
       S::kEndTurn,
       {text(1794, "Let me search for more specific breaking news", "affecting North America.")}},
      {"anthropic_events_tool_use_no_args.jsonl",
       anthropic(),
       "claude-sonnet-4-5-20250929",
       {565, 48},
       S::kToolUse,
       {text(35, "I'll update the issue list for you.", "for you."),
        tool("toolu_01QE1WLsSVp5hy5Q3GmGTmjP", "updateIssueList", Json::object())}},

      {"openai_chat_stream_text_with_usage_chunk.sse",
       openai(),
       "gpt-4o-2024-08-06",
       {14, 30},
       S::kEndTurn,
       {text(159, "I'm unable to provide real-time weather updates.", "weather app.")}},
      {"openai_chat_stream_single_tool_call.sse",
       openai(),
       "gpt-4o-2024-08-06",
       {44, 16},
       S::kToolUse,
       {tool("call_4XzlGBLtUe9dy3GVNV4jhq7h", "get_weather", Json{{"city", "New York City"}})}},
      {"openai_chat_stream_parallel_tool_calls.sse",
       openai(),
       "gpt-4o-2024-08-06",
       {149, 60},
       S::kToolUse,
       {tool("call_JMW1whyEaYG438VE1OIflxA2", "GetWeatherArgs",
             Json{{"city", "Edinburgh"}, {"country", "GB"}, {"units", "c"}}),
        tool("call_DNYTawLBoN8fj3KN6qU9N1Ou", "get_stock_price",
             Json{{"ticker", "AAPL"}, {"exchange", "NASDAQ"}})}},
      {"openai_chat_stream_finish_length.sse",
       openai(),
       "gpt-4o-2024-08-06",
       {79, 1},
       S::kOutputTruncated,
       {text(2, "{\"", "{\"")}},
      // Refusal text arrives outside "content" and is not taken as the answer.
      {"openai_chat_stream_refusal_delta.sse",
       openai(),
       "gpt-4o-2024-08-06",
       {79, 11},
       S::kEndTurn,
       {}},
      // Three choices interleaved: only choice 0 is assembled.
      {"openai_chat_stream_n3_multiple_choices.sse",
       openai(),
       "gpt-4o-2024-08-06",
       {79, 42},
       S::kEndTurn,
       {text(53, "{\"city\":\"San Francisco\",\"temperature\":65,\"units\":\"f\"}", "\"f\"}")}},
      {"openai_chat_stream_tool_call_obfuscation_usage_null_2026.sse",
       openai(),
       "gpt-4o-mini-2024-07-18",
       {53, 15},
       S::kToolUse,
       {tool("call_ZR5UUuTt3pf61kjwAJIYdVMj", "get_capital", Json{{"country", "UK"}})}},
      {"openai_chat_stream_moderation_nonchoice_chunk.sse",
       openai(),
       "gpt-5-2025-08-07",
       {13, 11},
       S::kEndTurn,
       {text(6, "Paris.", "Paris.")}},
      {"mistral_stream_magistral_thinking_content_array.sse",
       openai(),
       "magistral-medium-latest",
       {10, 232},
       S::kEndTurn,
       {thinking(421, "Okay, the user is asking how to cross th", 0),
        text(607, "To cross the street safely, follow these steps:", "ensure a safe crossing.")}},
      {"mistral_chunks_tool_call_single_chunk.jsonl",
       openai(),
       "mistral-small-latest",
       {124, 22},
       S::kToolUse,
       {tool("gSIMJiOkT", "weather", Json{{"location", "San Francisco"}})}},
      // The continuation's empty name does not erase the name; 128 of the input tokens were
      // read from the prompt cache.
      {"mistral_chunks_incremental_tool_call_empty_name_continuation.jsonl",
       openai(),
       "zai-glm-5-2",
       {171, 14, 128, 0},
       S::kToolUse,
       {tool("chatcmpl-tool-9f149c74c42f265b", "webSearchTool",
             Json{{"query", "current Berlin weather"}})}},
      {"mistral_chunks_padding_field_p_usage_on_finish.jsonl",
       openai(),
       "mistral-small-latest",
       {19, 2},
       S::kEndTurn,
       {text(2, "OK", "OK")}},
      {"litellm_sdk_stream_chunks_anthropic_backend_text_usage.jsonl",
       openai(),
       "claude-haiku-4-5-20251001",
       {473, 25},
       S::kEndTurn,
       {text(62, "```json\n{\n  \"language\": \"javascript\",", "\"frameworks\": []\n}\n```")}},
  };
}

// Dispatches on the expected kind. An ASSERT here returns from this helper only, so a block of the
// wrong type skips the remaining checks for that block while the caller goes on to the next one. A
// tool block compares its whole input JSON for equality.
void expect_block(const ContentBlock& block, const BlockExpect& want, const std::string& where) {
  SCOPED_TRACE(where);
  switch (want.kind) {
    case 'x': {
      const auto* b = std::get_if<TextBlock>(&block);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->text.size(), want.bytes);
      EXPECT_TRUE(b->text.starts_with(want.prefix)) << b->text;
      EXPECT_TRUE(b->text.ends_with(want.suffix)) << b->text;
      break;
    }
    case 'h': {
      const auto* b = std::get_if<ThinkingBlock>(&block);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->thinking.size(), want.bytes);
      EXPECT_TRUE(b->thinking.starts_with(want.prefix)) << b->thinking;
      EXPECT_EQ(b->signature.size(), want.signature_bytes);
      break;
    }
    case 'r': {
      const auto* b = std::get_if<RedactedThinkingBlock>(&block);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->data.size(), want.bytes);
      EXPECT_TRUE(b->data.starts_with(want.prefix));
      break;
    }
    case 't': {
      const auto* b = std::get_if<ToolUseBlock>(&block);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->id, want.prefix);
      EXPECT_EQ(b->name, want.suffix);
      EXPECT_EQ(b->input, want.input);
      break;
    }
  }
}

// Each recording is read at steps of 1, 2, 3, 7, 64 and 1000 bytes and as a single piece, so line
// and event boundaries fall at many offsets. The assembled response must be the same at every
// step.
TEST(WireReplay, EveryRecordingAssemblesAtEverySplit) {
  for (const auto& rec : recordings()) {
    std::string body = as_sse(rec.file);
    ASSERT_FALSE(body.empty()) << rec.file;
    // body.size() as the last step delivers the whole body in one piece.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                             std::size_t{64}, std::size_t{1000}, body.size()}) {
      std::string where = rec.file + " in pieces of " + std::to_string(step);
      SCOPED_TRACE(where);
      std::string chunks;
      std::size_t chunk_count = 0;
      // Every event must be a non-empty TextChunk; none of these recordings may produce any other
      // event kind. An ASSERT in this lambda ends only the lambda.
      OnEvent on_event = [&](const StreamEvent& event) {
        const auto* chunk = std::get_if<stream::TextChunk>(&event);
        ASSERT_NE(chunk, nullptr);
        ASSERT_FALSE(chunk->text.empty());
        chunks += chunk->text;
        ++chunk_count;
      };
      MemoryStream stream(body, step);
      // Only four arguments are passed here, so the remaining parameters take their defaults.
      auto response = read_reply(stream, *rec.protocol, ModelRequest{}, on_event);
      ASSERT_TRUE(response.has_value()) << response.error().display();
      EXPECT_EQ(response->model, rec.model);
      EXPECT_EQ(response->usage, rec.usage);
      EXPECT_EQ(response->status, rec.status);
      // The count is asserted first, so the loop below never indexes past the end of content.
      ASSERT_EQ(response->content.size(), rec.blocks.size());
      std::string all_text;
      for (std::size_t i = 0; i < rec.blocks.size(); ++i) {
        expect_block(response->content[i], rec.blocks[i], "block " + std::to_string(i));
        // Only text blocks are collected, because add_thinking reports nothing through the
        // callback.
        if (const auto* t = std::get_if<TextBlock>(&response->content[i])) all_text += t->text;
      }
      // The callback saw exactly the text, in order.
      EXPECT_EQ(chunks, all_text);
      // For a recording without text, such as the refusal or tool-only ones, the equality above
      // already requires zero chunks. The count check applies only when text exists.
      if (!all_text.empty()) {
        EXPECT_GT(chunk_count, 0u);
      }
    }
  }
}

// The first 600 bytes arrive in 50-byte pieces, and then the read fails. The transport message
// must come back unchanged inside kStreamInterrupted.
TEST(WireReplay, ReadFailureIsStreamInterrupted) {
  std::string body = as_sse("anthropic_stream_text_basic.sse");
  MemoryStream stream(body.substr(0, 600), 50, "connection reset by peer");
  std::size_t events = 0;
  auto response = read_reply(stream, AnthropicMessages::instance(), ModelRequest{},
                             [&](const StreamEvent&) { ++events; });
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(),
            ProviderError::of(RequestErrorKind::kStreamInterrupted, "connection reset by peer"));
  EXPECT_EQ(response.error().display(), "Stream interrupted: connection reset by peer");
}

TEST(WireReplay, ContextOverflowStopReasonFailsTheResponse) {
  // Each data line ends with a single newline, and the body is read in 5-byte pieces.
  std::string body =
      "data: {\"type\":\"message_start\",\"message\":{\"model\":\"m\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"partial\"}}\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"model_context_window_exceeded\"}}\n";
  MemoryStream stream(body, 5);
  std::string chunks;
  // std::get throws if any event other than text arrives, which fails the test.
  auto response =
      read_reply(stream, AnthropicMessages::instance(), ModelRequest{},
                 [&](const StreamEvent& e) { chunks += std::get<stream::TextChunk>(e).text; });
  // The context-overflow stop reason fails the response in into_response, although its text had
  // already been reported.
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().display(),
            "Context window exceeded: the model reported the request exceeds its context window");
  EXPECT_EQ(chunks, "partial");  // text had streamed before
}

// OpenAI-family responses pass through frame recovery inside read_reply; Anthropic ones don't.
TEST(WireReplay, FrameRecoveryOnlyForTheOpenAiFamily) {
  // The backslash-n pairs are JSON escapes, so the decoded content holds real newlines inside the
  // tagged call text.
  std::string frame =
      "<tool_call>\\n<function=read_file>\\n<parameter=path>\\na.txt\\n</parameter>\\n</"
      "function>\\n</tool_call>";
  std::string openai_body =
      "data: {\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + frame +
      "\"},\"finish_reason\":\"stop\"}]}\n\n";
  std::string anthropic_body =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"" +
      frame +
      "\"}}\n"
      "data: {\"type\":\"message_stop\"}\n";
  ModelRequest request;
  // The frame names read_file, which this request declares as a tool.
  request.tools.push_back(ToolSpec{"read_file", "Reads a file.", Json::object()});
  std::vector<StreamEvent> events;
  OnEvent on_event = [&](const StreamEvent& e) { events.push_back(e); };

  MemoryStream openai_stream(openai_body, 9);
  auto repaired = read_reply(openai_stream, OpenAiChat::instance(), request, on_event);
  ASSERT_TRUE(repaired);
  ASSERT_EQ(repaired->content.size(), 1u);
  // The recovered call gets the id "repaired_0", its parameter becomes a JSON member, and the
  // status turns into kToolUse although finish_reason was "stop".
  EXPECT_EQ(repaired->content[0],
            ContentBlock(ToolUseBlock{"repaired_0", "read_file", Json{{"path", "a.txt"}}}));
  EXPECT_EQ(repaired->status, ResponseStatus::kToolUse);
  // The repair is reported as the second of exactly two events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], StreamEvent(stream::ToolCallRepaired{"read_file", "repaired_0"}));

  // Cleared so the Anthropic run counts its own events from zero.
  events.clear();
  MemoryStream anthropic_stream(anthropic_body, 9);
  // The same frame through AnthropicMessages stays one text block with one event, and the status
  // stays kEndTurn.
  auto untouched = read_reply(anthropic_stream, AnthropicMessages::instance(), request, on_event);
  ASSERT_TRUE(untouched);
  ASSERT_EQ(untouched->content.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TextBlock>(untouched->content[0]));
  EXPECT_EQ(untouched->status, ResponseStatus::kEndTurn);
  EXPECT_EQ(events.size(), 1u);
}

// The protocol's own part of the error chain on every recorded body (tests/cases/wire_errors.json
// also gives the whole chain's answer, for the endpoint's tests).
TEST(WireErrors, RecordedBodiesGetNoProtocolOpinion) {
  // The table is read from TASKMILL_SOURCE_DIR, and its size of 11 is asserted so that a changed
  // table is noticed.
  auto table =
      Json::parse(read_file(std::string(TASKMILL_SOURCE_DIR) + "/tests/cases/wire_errors.json"));
  ASSERT_EQ(table["cases"].size(), 11u);
  for (const auto& c : table["cases"]) {
    std::string file = c["file"];
    // The cast gives both branches of the conditional the same type, const Protocol&.
    const Protocol& protocol = c["protocol"] == "anthropic"
                                   ? static_cast<const Protocol&>(AnthropicMessages::instance())
                                   : OpenAiChat::instance();
    // Each recorded body is classified with the HTTP status stored beside it in the table.
    auto got = protocol.classify_error(c["status"].get<std::uint16_t>(), wire(file));
    // A null protocol_kind means the protocol must give no classification of its own. Otherwise
    // the kind's string form must match.
    if (c["protocol_kind"].is_null()) {
      EXPECT_FALSE(got.has_value()) << file << ": " << got->display();
    } else {
      ASSERT_TRUE(got.has_value()) << file;
      EXPECT_EQ(to_string(got->kind), c["protocol_kind"].get<std::string>()) << file;
    }
  }
}

TEST(Provider, HttpRequestHasUrlHeadersAndCompactBody) {
  ModelRequest request = verify_request("claude-x");
  auto anthropic_http =
      build_http_request(AnthropicMessages::instance(), request, "https://api.example/", "sk-1");
  ASSERT_TRUE(anthropic_http);
  // The base URL's trailing slash is kept, so the path is joined after it with a second slash.
  EXPECT_EQ(anthropic_http->url, "https://api.example//v1/messages");
  EXPECT_EQ(anthropic_http->headers, (Headers{{"content-type", "application/json"},
                                              {"x-api-key", "sk-1"},
                                              {"anthropic-version", "2023-06-01"}}));
  // In the expected bodies, keys are in alphabetical order and there is no whitespace. The empty
  // system prompt is still sent as "system":"".
  EXPECT_EQ(anthropic_http->body,
            R"({"messages":[{"content":[{"text":"ping","type":"text"}],"role":"user"}],)"
            R"("model":"claude-x","stream":true,"system":""})");

  auto openai_http =
      build_http_request(OpenAiChat::instance(), request, "http://localhost:4000", "");
  ASSERT_TRUE(openai_http);
  EXPECT_EQ(openai_http->url, "http://localhost:4000/v1/chat/completions");
  // An empty key still yields an Authorization header with nothing after "Bearer ".
  EXPECT_EQ(openai_http->headers,
            (Headers{{"content-type", "application/json"}, {"Authorization", "Bearer "}}));
  EXPECT_EQ(openai_http->body,
            R"({"messages":[{"content":"ping","role":"user"}],"model":"claude-x","stream":true,)"
            R"("stream_options":{"include_usage":true}})");

  // A tool with no description makes both protocols refuse to build the request, with the same
  // message.
  request.tools.push_back(ToolSpec{"read_file", std::nullopt, Json::object()});
  for (const Protocol* protocol : {anthropic(), openai()}) {
    auto failed = build_http_request(*protocol, request, "http://x", "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "description required for tool `read_file`: call Tool::description(..)");
  }
}

}  // namespace
}  // namespace taskmill::providers
