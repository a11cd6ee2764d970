// The whole respond cycle against the fake provider over real HTTP: streams that break, never
// end or report errors, and what of the request's secrets and of the server's answers an error
// may carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "taskmill/providers/provider.h"
#include "tests/fakes/fake_provider.h"

namespace taskmill::providers {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Kind = RequestErrorKind;
using namespace std::chrono_literals;

// Anthropic events and OpenAI chunks, as the fake sends them with the "sse" form.
Json a_start() {
  return {{"type", "message_start"},
          {"message", {{"model", "m"}, {"usage", {{"input_tokens", 3}}}}}};
}
Json a_text(std::string text) {
  return {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", std::move(text)}}}};
}
Json a_end() {
  return {{"type", "message_delta"},
          {"delta", {{"stop_reason", "end_turn"}}},
          {"usage", {{"output_tokens", 2}}}};
}
Json a_stop() { return {{"type", "message_stop"}}; }
Json a_error(std::string type, std::string message) {
  return {{"type", "error"},
          {"error", {{"type", std::move(type)}, {"message", std::move(message)}}}};
}
Json o_text(std::string text) {
  return {{"model", "m"}, {"choices", {{{"index", 0}, {"delta", {{"content", std::move(text)}}}}}}};
}
Json o_finish() {
  return {{"model", "m"},
          {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}};
}

class RespondHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    fake_ = testing::shared_fake_provider(error);
    ASSERT_NE(fake_, nullptr) << error;
    ASSERT_TRUE(fake_->reset());
  }

  static Provider provider(ProviderKind kind, std::string base_url, std::string key = "test-key") {
    auto made = Provider::create(kind, std::move(key), std::move(base_url));
    EXPECT_TRUE(made) << made.error().display();
    return std::move(*made);
  }

  void script(const Json& replies) { ASSERT_TRUE(fake_->script(replies)); }

  std::size_t request_count() {
    auto requests = fake_->requests();
    EXPECT_TRUE(requests);
    return requests ? requests->size() : 0;
  }

  testing::FakeProviderProcess* fake_ = nullptr;
};

// Where a stream is read: on the calling thread, or pushed to a sink on the transfer thread.
enum class ReadOn { kCallingThread, kTransferThread };

class RespondStream : public RespondHttp, public ::testing::WithParamInterface<ReadOn> {
 protected:
  // The pieces come a little apart, so that with pushing most of them reach the sink rather
  // than the queue it starts from.
  void script(const Json& replies) {
    Json paced = replies;
    for (auto& reply : paced) {
      if (reply.is_object() && !reply.contains("delay_ms")) reply["delay_ms"] = 2;
    }
    RespondHttp::script(paced);
  }

  RespondResult ask(const Provider& p, const OnEvent& on_event = {}, std::stop_token stop = {}) {
    OffThreadCheck off_thread;
    if (GetParam() == ReadOn::kTransferThread) off_thread = [] { return true; };
    return p.respond(verify_request("m"), on_event, stop, off_thread);
  }
};

INSTANTIATE_TEST_SUITE_P(ReadOn, RespondStream,
                         ::testing::Values(ReadOn::kCallingThread, ReadOn::kTransferThread),
                         [](const auto& info) {
                           return info.param == ReadOn::kCallingThread ? "CallingThread"
                                                                       : "TransferThread";
                         });

// Only a stream that reached its protocol's terminal event is an answer; every other ending is
// an error, and the ones worth another attempt are retried.
TEST_P(RespondStream, EveryStreamThatDoesNotEndProperlyIsAnError) {
  const std::string bad_line =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"ba\n\n";
  const std::string overloaded = to_compact(a_error("overloaded_error", "Overloaded"));
  const std::string api_error = to_compact(a_error("api_error", "Internal server error"));
  const std::string too_long =
      to_compact(a_error("invalid_request_error", "prompt is too long: 9 tokens"));
  const std::string openai_error =
      to_compact(Json{{"error", {{"code", 502}, {"message", "upstream"}}}});
  struct Case {
    const char* name;
    ProviderKind kind;
    Json reply;
    std::string display;  // the error's display text, or its start when `prefix`
    bool retried;
    bool prefix = false;
  } cases[] = {
      {"anthropic without message_stop",
       ProviderKind::kAnthropic,
       {{"sse", {a_start(), a_text("partial"), a_end()}}},
       "Stream interrupted: the stream ended before the answer was complete",
       true},
      {"anthropic connection dropped",
       ProviderKind::kAnthropic,
       {{"sse", {a_start(), a_text("partial")}}, {"end", "close"}},
       "Stream interrupted: error reading response body: ",
       true,
       true},
      {"openai without finish_reason or [DONE]",
       ProviderKind::kOpenAi,
       {{"sse", Json::array({o_text("partial")})}},
       "Stream interrupted: the stream ended before the answer was complete",
       true},
      {"overloaded error event",
       ProviderKind::kAnthropic,
       {{"sse", {a_start(), a_text("partial"), a_error("overloaded_error", "Overloaded")}}},
       "Rate limited (status 529): " + overloaded,
       true},
      {"api error event",
       ProviderKind::kAnthropic,
       {{"sse", {a_start(), a_error("api_error", "Internal server error")}}},
       "HTTP error (status 500): " + api_error + " (retryable: true)",
       true},
      {"context overflow reported as an error event",
       ProviderKind::kAnthropic,
       {{"sse", {a_start(), a_error("invalid_request_error", "prompt is too long: 9 tokens")}}},
       "Context window exceeded: " + too_long,
       false},
      {"recorded error event",
       ProviderKind::kAnthropic,
       {{"wire", "anthropic_stream_error_event_overloaded_docs.sse"}},
       "Rate limited (status 529): " + overloaded,
       true},
      {"openai error chunk",
       ProviderKind::kOpenAi,
       {{"sse", {o_text("partial"), {{"error", {{"code", 502}, {"message", "upstream"}}}}}}},
       "HTTP error (status 502): " + openai_error + " (retryable: true)",
       true},
      {"data line that is not JSON",
       ProviderKind::kAnthropic,
       {{"sse", {a_start(), a_text("good "), bad_line, a_text("more"), a_end(), a_stop()}}},
       "Stream interrupted: a data line is not valid JSON: "
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"ba",
       true},
      {"plain JSON answer",
       ProviderKind::kOpenAi,
       {{"body", "{\"id\": \"c1\",\n \"choices\": []}"},
        {"headers", {{"Content-Type", "application/json"}}}},
       "Response malformed: expected an event stream, got 28 bytes of application/json: "
       "{\"id\": \"c1\", \"choices\": []}",
       false},
      {"empty answer",
       ProviderKind::kOpenAi,
       {{"body", ""}},
       "Response malformed: expected an event stream, got an empty body (no content type)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    script(Json::array({c.reply}));
    std::string chunks;
    auto result = ask(provider(c.kind, fake_->url()), [&](const StreamEvent& e) {
      if (auto* chunk = std::get_if<stream::TextChunk>(&e)) chunks += chunk->text;
    });
    ASSERT_FALSE(result) << "answered " << chunks;
    if (c.prefix) {
      EXPECT_THAT(result.error().display(), StartsWith(c.display));
    } else {
      EXPECT_EQ(result.error().display(), c.display);
    }
    EXPECT_EQ(result.error().is_retried(), c.retried);
  }
}

TEST_P(RespondStream, StreamsThatEndProperlyAreAnswers) {
  script({
      // A keep-alive event whose data is no JSON is the protocol's own business.
      {{"sse",
        {a_start(), "event: ping\ndata: keep-alive\n\n", a_text("Hel"), a_text("lo"), a_end(),
         a_stop()}}},
      // [DONE] alone ends an OpenAI stream, also without its line end.
      {{"sse", {o_text("Hi"), "data: [DONE]"}}},
      {{"sse", {o_text("Yo"), o_finish()}}},
  });
  auto text_of = [](const RespondResult& r) {
    EXPECT_TRUE(r) << r.error().display();
    return r && r->content.size() == 1 ? std::get<TextBlock>(r->content[0]).text : "";
  };
  EXPECT_EQ(text_of(ask(provider(ProviderKind::kAnthropic, fake_->url()))), "Hello");
  EXPECT_EQ(text_of(ask(provider(ProviderKind::kOpenAi, fake_->url()))), "Hi");
  EXPECT_EQ(text_of(ask(provider(ProviderKind::kOpenAi, fake_->url()))), "Yo");
}

TEST_P(RespondStream, ALineOrAnAnswerPastItsBoundEndsTheStream) {
  // A line that never ends, at the default bound (16 MiB).
  script({{{"pieces", {"data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\""}},
           {"repeat", std::string(1 << 16, 'a')},
           {"headers", {{"Content-Type", "text/event-stream"}}}}});
  auto endless_line = ask(provider(ProviderKind::kAnthropic, fake_->url()));
  ASSERT_FALSE(endless_line);
  EXPECT_EQ(endless_line.error().display(),
            "Response malformed: a line of the event stream exceeds 16777216 bytes");
  EXPECT_FALSE(endless_line.error().is_retried());

  // Valid text that never ends: text, reasoning and arguments count together.
  const std::string piece = "data: " + to_compact(a_text(std::string(1 << 15, 'x'))) + "\n\n";
  const Json thinking = {
      {"type", "content_block_delta"},
      {"index", 0},
      {"delta", {{"type", "thinking_delta"}, {"thinking", std::string(1 << 20, 't')}}}};
  script({{{"sse", {a_start(), thinking}}, {"repeat", piece}}});
  auto limited = provider(ProviderKind::kAnthropic, fake_->url());
  limited.set_stream_limits({.max_line_bytes = 2 << 20, .max_response_bytes = 4 << 20});
  std::uint64_t streamed = 0;
  auto endless = ask(limited, [&](const StreamEvent& e) {
    streamed += std::get<stream::TextChunk>(e).text.size();
  });
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().display(),
            "Response malformed: the answer exceeds 4194304 bytes of text, reasoning and tool "
            "arguments");
  EXPECT_LE(streamed, (4u << 20) - (1u << 20));
}

TEST_P(RespondStream, StopEndsAStreamThatKeepsSending) {
  script({{{"sse", Json::array({a_start()})},
           {"repeat", "data: " + to_compact(a_text("tick ")) + "\n\n"}}});
  auto p = provider(ProviderKind::kAnthropic, fake_->url());
  // Far beyond what the server's own give-up time lets it send: only the stop can end it.
  p.set_stream_limits({.max_line_bytes = 1 << 20, .max_response_bytes = std::uint64_t{1} << 40});
  std::stop_source stop;
  int chunks = 0;
  // Pushed, the stop comes from the transfer thread while the sink runs.
  auto result = ask(
      p,
      [&](const StreamEvent&) {
        if (++chunks == 100) stop.request_stop();
      },
      stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Stream interrupted: request cancelled");
}

// Pushed, on_event runs on the transfer thread until the check says no; from the next piece
// on, the calling thread reads the rest, and the answer is whole either way.
TEST_F(RespondHttp, APushedStreamComesBackToTheCallingThreadWhenTheCheckSaysNo) {
  Json events = Json::array({a_start()});
  for (int i = 0; i < 8; ++i) events.push_back(a_text(std::to_string(i)));
  events.push_back(a_end());
  events.push_back(a_stop());
  script({{{"sse", events}, {"delay_ms", 20}}});
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> allowed{true};
  std::string text;
  std::vector<bool> on_caller;
  auto result = provider(ProviderKind::kAnthropic, fake_->url())
                    .respond(
                        verify_request("m"),
                        [&](const StreamEvent& e) {
                          text += std::get<stream::TextChunk>(e).text;
                          on_caller.push_back(std::this_thread::get_id() == caller);
                          if (text.size() == 4) allowed = false;
                        },
                        {}, [&] { return allowed.load(); });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(std::get<TextBlock>(result->content.at(0)).text, "01234567");
  EXPECT_EQ(text, "01234567");
  ASSERT_EQ(on_caller.size(), 8u);
  EXPECT_FALSE(on_caller[3]);  // 60 ms in: long after the sink was in place
  for (std::size_t i = 4; i < on_caller.size(); ++i) EXPECT_TRUE(on_caller[i]) << i;
}

// A stop requested by on_event on the transfer thread ends the answer at once, and the sink
// is out of use when respond returns: nothing runs on_event afterwards.
TEST_F(RespondHttp, APushedStreamStoppedFromItsSinkCallsNothingAfterwards) {
  Json ticks = Json::array({a_start()});
  for (int i = 0; i < 60; ++i) ticks.push_back(a_text("tick "));
  script({{{"sse", ticks}, {"delay_ms", 5}}});
  const auto caller = std::this_thread::get_id();
  std::stop_source stop;
  std::atomic<int> chunks{0};
  std::atomic<bool> stopped_elsewhere{false};
  auto result = provider(ProviderKind::kAnthropic, fake_->url())
                    .respond(
                        verify_request("m"),
                        [&](const StreamEvent&) {
                          if (++chunks == 20) {
                            stopped_elsewhere = std::this_thread::get_id() != caller;
                            stop.request_stop();
                          }
                        },
                        stop.get_token(), [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Stream interrupted: request cancelled");
  EXPECT_TRUE(stopped_elsewhere);
  const int at_return = chunks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(chunks, at_return);
}

TEST_F(RespondHttp, ErrorsCarryNoSecretsAndOnlyAFewKilobytesOfTheBody) {
  const std::string key = "sk-live-0123456789abcdef";
  script({
      {{"status", 401},
       {"body", "{\"error\": \"Incorrect API key provided: {header:x-api-key}\"}"},
       {"echo_headers", true}},
      {{"status", 500}, {"body", std::string(3 << 20, 'e') + key}},
      {{"status", 404}, {"body", "Model not found"}},
      {{"status", 404}, {"body", "Model not found"}},
  });
  auto p = provider(ProviderKind::kAnthropic, fake_->url(), key);
  auto echoed = p.respond(verify_request("m"), {});
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().display(),
            "Authentication failed: {\"error\": \"Incorrect API key provided: [redacted]\"}");

  auto huge = p.respond(verify_request("m"), {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, Kind::kStatusUnclassified);
  EXPECT_LE(huge.error().message.size(), kMaxErrorMessageBytes);
  EXPECT_THAT(huge.error().message, StartsWith("eeee"));
  EXPECT_THAT(huge.error().message, EndsWith(" … [cut: 3145738 bytes in all]"));

  // A user-info in the base URL shows nowhere, nor does the path prefix get lost.
  const std::string host = fake_->url().substr(std::string("http://").size());
  auto with_userinfo =
      provider(ProviderKind::kOpenAi, "http://user:pass-9876@" + host + "/v1", key);
  auto missing = with_userinfo.respond(verify_request("m"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Model not found: Model not found (POST http://" + host +
                                           "/v1/v1/chat/completions answered 404)");
  auto verified = with_userinfo.verify("m");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), missing.error());

  // Nor when the server is not there at all (curl names the URL it could not reach).
  auto gone = provider(ProviderKind::kOpenAi, "http://user:pass-9876@127.0.0.1:1", key)
                  .respond(verify_request("m"), {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::kConnectionFailed);
  EXPECT_THAT(gone.error().display(), HasSubstr("http://127.0.0.1:1/v1/chat/completions"));
  EXPECT_THAT(gone.error().display(), Not(HasSubstr("pass-9876")));
}

TEST_F(RespondHttp, OnlyHttpAndHttpsUrlsAreSentAndOthersFailAtOnce) {
  const std::string file = (fake_->scratch_dir() / "answer.sse").string();
  {
    std::ofstream out(file);
    out << "data: " << to_compact(o_text("from a file")) << "\n\ndata: [DONE]\n\n";
  }
  struct Case {
    std::string base_url;
    std::string display;
  } cases[] = {
      {"ht!tp://127.0.0.1",
       "cannot send to ht!tp://127.0.0.1/v1/chat/completions: not a valid URL ("},
      {"file://" + file, "cannot send to file://" + file +
                             "/v1/chat/completions: the scheme file is not spoken; only http and "
                             "https are"},
      {"ftp://u:secret-pw@127.0.0.1",
       "cannot send to ftp://127.0.0.1/v1/chat/completions: the "
       "scheme ftp is not spoken; only http and https are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto result = provider(ProviderKind::kOpenAi, c.base_url).respond(verify_request("m"), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::kProviderUnrecognized);
    EXPECT_THAT(result.error().display(), StartsWith(c.display));
    EXPECT_FALSE(result.error().is_retried());
  }
  // Below the endpoint too, the client never reads a local file.
  auto client = Endpoint::build_client(std::chrono::seconds(5));
  ASSERT_TRUE(client);
  HttpRequestOptions read_file;
  read_file.url = "file://" + file;
  auto response = (*client)->start(read_file);
  EXPECT_FALSE(response);
}

}  // namespace
}  // namespace taskmill::providers
