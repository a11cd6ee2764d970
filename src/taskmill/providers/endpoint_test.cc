/*
 * Tests Endpoint in three layers: the static classification and retry-after helpers called
 * directly, sends over real HTTP to a shared fake provider process that answers with scripted
 * replies and records what it received, and TLS trust built from SSL_CERT_FILE and SSL_CERT_DIR.
 * Each HTTP test scripts its replies first and then sends, relying on successive requests getting
 * successive script entries. EnvVar scopes an environment change to one block, and drain reads a
 * BodyStream through next() until it ends or fails.
 */
#include "taskmill/providers/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "taskmill/providers/http.h"
#include "tests/fakes/fake_provider.h"

namespace taskmill::providers {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Kind = RequestErrorKind;

// Sets (or, with none, unsets) an environment variable for the life of the guard.
class EnvVar {
 public:
  // Saves the previous value first so the destructor can restore it; the name is held as a raw
  // pointer, so it must outlive the guard, as the string literals passed here do.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the variable if it had none, so a test that sets
  // SSL_CERT_FILE cannot leak it into the next one.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Reads in binary so a recorded wire body compares byte for byte with an error message; a file
// that cannot be opened yields an empty string rather than a failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads a body stream to its end; the error text when it fails.
std::expected<std::string, std::string> drain(BodyStream& stream, std::stop_token stop = {}) {
  std::string body;
  while (true) {
    auto chunk = stream.next(stop);
    // The first failing next() ends the read, and the pieces gathered before it are dropped.
    if (!chunk) return std::unexpected(chunk.error());
    // An empty optional marks the end of the body, so the accumulated text is the result.
    if (!*chunk) return body;
    body += **chunk;
  }
}

// ---------------------------------------------------------------------------------------
// The classification chain, without HTTP

TEST(EndpointClassify, Chain) {
  struct Case {
    std::uint16_t status;
    std::string body;
    ProviderError expected;
  } cases[] = {
      {401, "bad key", ProviderError::of(Kind::kAuthenticationFailed, "bad key")},
      {403, "no", ProviderError::of(Kind::kPermissionDenied, "no")},
      // The common statuses come before the substring rules.
      {404, "rate limit", ProviderError::of(Kind::kModelNotFound, "rate limit")},
      {400, "Error: Prompt is too long",
       ProviderError::of(Kind::kContextWindowExceeded, "Error: Prompt is too long")},
      {400, "Too Many Requests", ProviderError::rate_limited(400, "Too Many Requests", 3s)},
      // Both kinds mentioned: the rate limit wins.
      {413, "RateLimit: context_length_exceeded",
       ProviderError::rate_limited(413, "RateLimit: context_length_exceeded", 3s)},
      {502, "Input length and `max_tokens` exceed context limit: 1 > 2",
       ProviderError::of(Kind::kContextWindowExceeded,
                         "Input length and `max_tokens` exceed context limit: 1 > 2")},
      {429, "slow down", ProviderError::rate_limited(429, "slow down", 3s)},
      {529, "", ProviderError::rate_limited(529, "", 3s)},
      {500, "oops", ProviderError::status_unclassified(500, "oops", true, 3s)},
      {502, "", ProviderError::status_unclassified(502, "", true, 3s)},
      {503, "", ProviderError::status_unclassified(503, "", true, 3s)},
      {504, "", ProviderError::status_unclassified(504, "", true, 3s)},
      {501, "", ProviderError::status_unclassified(501, "", false, 3s)},
      {418, "teapot", ProviderError::status_unclassified(418, "teapot", false, 3s)},
      {400, "bad", ProviderError::status_unclassified(400, "bad", false, 3s)},
  };
  // Every row runs the whole chain with no protocol classifier and a retry-after of 3 s, which is
  // why each expected error carries 3s. The rows fix the order: 401, 403 and 404 by status alone,
  // then the text rules, where a rate-limit mention beats a context-length one, then 429 and 529
  // as rate limits, then 500, 502, 503 and 504 retryable while 501, 418 and 400 are not.
  for (const auto& c : cases) {
    EXPECT_EQ(Endpoint::classify(c.status, c.body, 3s, nullptr), c.expected)
        << c.status << " " << c.body;
  }
  // Without a retry-after the display text shows status, body and the retryable flag.
  EXPECT_EQ(Endpoint::classify(418, "teapot", std::nullopt, nullptr).display(),
            "HTTP error (status 418): teapot (retryable: false)");
}

TEST(EndpointClassify, ProtocolClassifierComesFirst) {
  // Answers for one exact status and body only; std::nullopt means the classifier has no opinion.
  ErrorClassifier classifier = [](std::uint16_t status,
                                  std::string_view body) -> std::optional<ProviderError> {
    if (status == 401 && body == "special") return ProviderError::of(Kind::kResponseMalformed, "x");
    return std::nullopt;
  };
  EXPECT_EQ(Endpoint::classify(401, "special", std::nullopt, classifier).kind,
            Kind::kResponseMalformed);
  // No opinion: the generic chain decides.
  EXPECT_EQ(Endpoint::classify(401, "other", std::nullopt, classifier).kind,
            Kind::kAuthenticationFailed);
}

TEST(EndpointClassify, RetryAfterHeader) {
  struct Case {
    Headers headers;
    std::optional<std::chrono::seconds> expected;
  } cases[] = {
      {{{"retry-after", "7"}}, 7s},
      {{{"Retry-After", "+7"}}, 7s},
      {{{"RETRY-AFTER", "0"}}, 0s},
      {{{"retry-after", "86400000"}}, std::chrono::seconds(86400000)},  // no upper cap
      {{{"retry-after", "7.5"}}, std::nullopt},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "+"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "7 s"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      // Too large for any clock: the longest wait, never a short one.
      {{{"retry-after", "99999999999999999999"}}, std::chrono::seconds::max()},
      {{{"retry-after", "9223372036854775808"}}, std::chrono::seconds::max()},
      {{{"retry-after", "\xc3\xa9"}}, std::nullopt},                         // not visible ASCII
      {{{"x-other", "1"}, {"retry-after", "2"}, {"retry-after", "9"}}, 2s},  // the first one
      {{{"x-other", "1"}}, std::nullopt},
  };
  // Only a plain decimal count, optionally with a leading plus, is accepted; fractions, negatives,
  // units, dates, empty values and non-ASCII bytes give none. Header names match in any case, only
  // the first retry-after counts, and overflowing digit strings saturate at seconds::max().
  for (const auto& c : cases) {
    EXPECT_EQ(Endpoint::retry_delay_from_headers(c.headers), c.expected)
        << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

TEST(EndpointClassify, RetryWaitSaturates) {
  const std::pair<std::optional<std::chrono::seconds>, std::optional<std::chrono::milliseconds>>
      cases[] = {
          {std::nullopt, std::nullopt},
          {7s, 7000ms},
          {0s, 0ms},
          {std::chrono::seconds(86400000), std::chrono::milliseconds(86400000000)},
          {std::chrono::seconds(9'000'000'000'000'000), kLongestRetryWait},
          {std::chrono::seconds::max(), kLongestRetryWait},
      };
  // retry_wait turns seconds into milliseconds: 7 s is 7000 ms and 86400000 s is 86400000000 ms,
  // but 9e18 s would be 9e21 ms, beyond the millisecond count's range, so it and seconds::max()
  // clamp to kLongestRetryWait.
  for (const auto& [after, wait] : cases) {
    EXPECT_EQ(ProviderError::rate_limited(429, "", after).retry_wait(), wait);
  }
  // The longest wait still fits the clocks waits are measured with.
  EXPECT_GT(std::chrono::steady_clock::now() + kLongestRetryWait, std::chrono::steady_clock::now());
}

TEST(ErrorText, CutAndRedact) {
  EXPECT_EQ(cut_message("short", 10), "short");
  EXPECT_EQ(cut_message(std::string(10, 'a'), 10), std::string(10, 'a'));
  // With a 40-byte limit the suffix " … [cut: 100 bytes in all]" takes 28 bytes, the ellipsis
  // being three bytes in UTF-8, leaving 12 bytes of the original text.
  const std::string cut = cut_message(std::string(100, 'a'), 40);
  EXPECT_EQ(cut, std::string(12, 'a') + " … [cut: 100 bytes in all]");
  EXPECT_LE(cut.size(), 40u);
  // Never inside a character: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\u00e9";
  // At 41 bytes, 13 remain for text; six two-byte characters fill 12, and the 13th byte would
  // split a character, so it is left out.
  const std::string cut_accents = cut_message(accents, 41);
  EXPECT_EQ(cut_accents,
            std::string("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9") + " … [cut: 100 bytes in all]");

  // Every occurrence of the key is replaced, not just the first.
  EXPECT_EQ(redact("key sk-123 and sk-123.", "sk-123"), "key [redacted] and [redacted].");
  EXPECT_EQ(redact("a bk c", "bk"), "a bk c");  // too short to be a secret
  // An empty key redacts nothing.
  EXPECT_EQ(redact("nothing", ""), "nothing");
}

// ---------------------------------------------------------------------------------------
// Over HTTP against the fake provider

class EndpointHttp : public ::testing::Test {
 protected:
  // All tests share one fake provider process; it must be found and reset before a test scripts
  // its own replies, and when it is missing the test fails with the reason left in error.
  void SetUp() override {
    std::string error;
    fake_ = testing::shared_fake_provider(error);
    ASSERT_NE(fake_, nullptr) << error;
    ASSERT_TRUE(fake_->reset());
  }

  // Creates with the key "key", then set_timeout builds a fresh client for the test's timeout: 10
  // s unless a test needs a tighter bound.
  static Endpoint endpoint(std::string base_url, std::chrono::milliseconds timeout = 10s) {
    auto endpoint = Endpoint::create("key", std::move(base_url));
    EXPECT_TRUE(endpoint) << endpoint.error().display();
    EXPECT_TRUE(endpoint->set_timeout(timeout));
    return *endpoint;
  }

  // The headers go out as given: this x-api-key is an ordinary request header unrelated to the
  // endpoint's own key, so the recorded request shows whether send forwards caller headers
  // unchanged.
  static HttpRequest post(std::string url, std::string body = R"({"model":"m"})") {
    return HttpRequest{std::move(url),
                       {{"content-type", "application/json"}, {"x-api-key", "secret"}},
                       std::move(body)};
  }

  void script(const Json& replies) { ASSERT_TRUE(fake_->script(replies)); }

  testing::FakeProviderProcess* fake_ = nullptr;
};

TEST_F(EndpointHttp, SendsTheRequestAndStreamsTheBodyInPieces) {
  // Pausing 20 ms between events lets the fake send each one separately instead of in one write.
  script({{{"anthropic", {{"text", {"Hel", "lo", " world"}}}}, {"delay_ms", 20}}});
  auto ep = endpoint(fake_->url());
  auto stream = ep.send(post(ep.base_url() + "/v1/messages"), nullptr, {});
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(find_header((*stream)->headers(), "Content-Type"), "text/event-stream");
  // Reads with next() rather than drain so each piece can be checked to be non-empty, as
  // BodyStream promises.
  std::vector<std::string> pieces;
  while (true) {
    auto chunk = (*stream)->next({});
    ASSERT_TRUE(chunk) << chunk.error();
    if (!*chunk) break;
    EXPECT_FALSE((*chunk)->empty());
    pieces.push_back(**chunk);
  }
  // The pauses between events reach the reader as separate pieces.
  EXPECT_GE(pieces.size(), 3u);
  std::string body;
  for (auto& p : pieces) body += p;
  EXPECT_THAT(body, StartsWith("event: message_start\ndata: {"));
  EXPECT_THAT(body, HasSubstr(R"("delta":{"type":"text_delta","text":"Hel"})"));
  EXPECT_THAT(body, HasSubstr("event: message_stop\n"));

  // The fake records every request it received; exactly one means send neither retried nor sent
  // anything extra.
  auto requests = fake_->requests();
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 1u);
  const Json& request = (*requests)[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/v1/messages");
  EXPECT_EQ(request["body"], R"({"model":"m"})");
  std::map<std::string, std::string> headers;
  for (const auto& h : request["headers"]) headers[h[0].get<std::string>()] = h[1];
  EXPECT_EQ(headers["x-api-key"], "secret");
  EXPECT_EQ(headers["content-type"], "application/json");
  // The client must not add an Expect header of its own.
  EXPECT_FALSE(headers.contains("Expect"));
}

TEST_F(EndpointHttp, RecordedErrorBodiesAreClassified) {
  struct Case {
    const char* file;
    Kind kind;
    bool retryable = false;
  } cases[] = {
      {"anthropic_http400_invalid_request_error_recorded.json", Kind::kStatusUnclassified},
      {"anthropic_http400_prompt_too_long.json", Kind::kContextWindowExceeded},
      {"anthropic_http429_rate_limit_error.json", Kind::kRateLimited},
      {"anthropic_http529_overloaded_error.json", Kind::kRateLimited},
      {"anthropic_openai_compat_http429_rate_limit.json", Kind::kRateLimited},
      {"deepseek_openai_compat_http400_context_length.json", Kind::kContextWindowExceeded},
      {"llamacpp_server_http400_exceed_context_size.json", Kind::kContextWindowExceeded},
      {"mistral_http429_rate_limited.json", Kind::kRateLimited},
      {"openai_http400_context_length_exceeded.json", Kind::kContextWindowExceeded},
      {"openai_http429_rate_limit_exceeded_tokens.json", Kind::kRateLimited},
      {"litellm_proxy_http400_wrapped_anthropic_error_PARTIAL.txt", Kind::kStatusUnclassified},
  };
  Json replies = Json::array();
  // Each reply replays a recorded wire file in 16-byte chunks, so every error body is rebuilt from
  // many pieces; the files are answered in the order of the cases.
  for (const auto& c : cases) replies.push_back({{"wire", c.file}, {"chunk_size", 16}});
  script(replies);
  auto ep = endpoint(fake_->url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto result = ep.send(post(ep.base_url() + "/v1/messages"), nullptr, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
    // The message equals the file's bytes, so classification leaves the body text unchanged.
    EXPECT_EQ(result.error().message, read_file(std::string(TASKMILL_WIRE_DIR) + "/" + c.file));
    // Every row keeps the default false, so none of these recorded errors is expected to be
    // retryable.
    EXPECT_EQ(result.error().retryable, c.retryable);
    std::string name = c.file;
    // The expected status comes from the file name: in "…_http429_…" find gives the start of
    // "http", and the three characters four past it are "429".
    auto at = name.find("http");
    if (c.kind == Kind::kRateLimited || c.kind == Kind::kStatusUnclassified) {
      EXPECT_EQ(std::to_string(result.error().status), name.substr(at + 4, 3));
    }
  }
}

TEST_F(EndpointHttp, ErrorResponsesCarryRetryAfterAndDecodedBodies) {
  script({
      {{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "7"}}}},
      {{"status", 429}, {"body", "x"}, {"headers", {{"retry-after", "7.5"}}}},
      // Latin-1 body, declared.
      {{"status", 400},
       {"body_b64", "Y2Fm6Q=="},
       {"headers", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}}},
      // A body cut off mid-way cannot be read: the message is empty, the status still counts.
      {{"status", 503}, {"pieces", {"partial"}}, {"end", "close"}},
  });
  // The four scripted replies are used in order by the four sends below.
  auto ep = endpoint(fake_->url());
  auto send = [&] { return ep.send(post(ep.base_url() + "/v1/messages"), nullptr, {}); };
  auto busy = send();
  ASSERT_FALSE(busy);
  // A 503 with Retry-After: 7 stays retryable and carries the 7 s wait.
  EXPECT_EQ(busy.error(), ProviderError::status_unclassified(503, "busy", true, 7s));
  auto limited = send();
  ASSERT_FALSE(limited);
  // "7.5" is not a whole number of seconds, so the rate limit carries no wait.
  EXPECT_EQ(limited.error(), ProviderError::rate_limited(429, "x", std::nullopt));
  auto latin = send();
  ASSERT_FALSE(latin);
  // The body is decoded with the charset its Content-Type declares before it becomes the message.
  EXPECT_EQ(latin.error().message, "caf\u00e9");
  auto cut = send();
  ASSERT_FALSE(cut);
  // Closing mid-body leaves nothing readable, yet the 503 status still makes the error retryable.
  EXPECT_EQ(cut.error(), ProviderError::status_unclassified(503, "", true, std::nullopt));
}

TEST_F(EndpointHttp, ConnectionRefusedIsConnectionFailed) {
  // A port that was just free: bind, read the number, close.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so the port is 0 and bind lets the kernel choose a free loopback port;
  // getsockname reads the number back before the socket is closed, leaving a port that most likely
  // refuses connections.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/messages";

  // The base URL plays no part: send goes to the URL in the request, and create accepts this
  // value.
  auto ep = endpoint("unused");
  auto result = ep.send(post(url), nullptr, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::kConnectionFailed);
  // The transport failure names the URL that was requested.
  EXPECT_THAT(result.error().display(),
              StartsWith("Connection failed: error sending request for url (" + url + "): "));
}

TEST_F(EndpointHttp, TimeoutBoundsTheWaitForTheHeadAndEachSilenceButNotAHealthyStream) {
  // 300 ms timeout. A stream of 8 pieces 100 ms apart takes longer than that in total and is
  // read whole; no answer at all, and a body that goes silent, both fail.
  Json slow = Json::array();
  // Eight pieces 100 ms apart take about 800 ms in all, well over the 300 ms timeout, but no
  // single silence reaches it.
  for (int i = 0; i < 8; ++i) slow.push_back("data: {\"i\":" + std::to_string(i) + "}\n\n");
  script({
      {{"pieces", slow}, {"delay_ms", 100}},
      {{"stall_before_head", true}},
      {{"pieces", {"data: {}\n\n"}}, {"end", "stall"}},
  });
  auto ep = endpoint(fake_->url(), 300ms);
  const auto url = ep.base_url() + "/v1/messages";

  auto healthy = ep.send(post(url), nullptr, {});
  ASSERT_TRUE(healthy) << healthy.error().display();
  auto body = drain(**healthy);
  ASSERT_TRUE(body) << body.error();
  EXPECT_THAT(*body, HasSubstr("data: {\"i\":7}"));

  // The second reply never sends a head, so the 300 ms bound on the head fires and send itself
  // fails.
  auto no_head = ep.send(post(url), nullptr, {});
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().display(), "Connection failed: error sending request for url (" + url +
                                           "): no response within 300 ms");

  auto silent = ep.send(post(url), nullptr, {});
  ASSERT_TRUE(silent) << silent.error().display();
  // The third reply sends one piece and then stalls: send and the first next() succeed, and the
  // following silence fails next() with a body-read error instead.
  auto first = (*silent)->next({});
  ASSERT_TRUE(first && *first);
  auto rest = (*silent)->next({});
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), "error reading response body: no data for 300 ms");
}

TEST_F(EndpointHttp, StopFromAnotherThreadEndsStalledRequestsAtOnce) {
  script({
      {{"stall_before_head", true}},
      {{"pieces", {"data: {}\n\n"}}, {"end", "stall"}},
  });
  // A 600 s timeout, so only the stop can end these calls within the test.
  auto ep = endpoint(fake_->url(), 600s);
  const auto url = ep.base_url() + "/v1/messages";
  // The thread holds the source by reference and requests a stop after 50 ms, while this thread is
  // blocked in send or next.
  auto stop_soon = [](std::stop_source& source) {
    return std::jthread([&source] {
      std::this_thread::sleep_for(50ms);
      source.request_stop();
    });
  };
  const auto started = std::chrono::steady_clock::now();

  std::stop_source waiting_for_head;
  auto stopper = stop_soon(waiting_for_head);
  // A stop while waiting for the head fails send as a connection failure.
  auto head = ep.send(post(url), nullptr, waiting_for_head.get_token());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().display(), "Connection failed: request cancelled");
  stopper.join();

  auto stream = ep.send(post(url), nullptr, {});
  ASSERT_TRUE(stream);
  // The first piece arrives normally; only the read that then stalls is cancelled.
  ASSERT_TRUE((*stream)->next({}));
  std::stop_source reading;
  stopper = stop_soon(reading);
  auto next = (*stream)->next(reading.get_token());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "request cancelled");
  // Not a measure of speed: without the stop these calls would wait for 600 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(EndpointHttp, RedirectsAreFollowedOnlyWithinTheSameServer) {
  // The port is the text after the last colon of the fake's URL, reused so that the refused
  // redirect differs from the fake only in its host name.
  const std::string port = fake_->url().substr(fake_->url().rfind(':') + 1);
  // First a 307 with a relative Location on the same origin, then the answer at the new path, then
  // a 308 to the same port under the host name localhost.
  script({
      {{"status", 307}, {"headers", {{"Location", "/v2/messages"}}}, {"body", ""}},
      {{"body", "data: {}\n\n"}, {"path", "/v2/messages"}},
      {{"status", 308},
       {"headers", {{"Location", "http://localhost:" + port + "/elsewhere"}}},
       {"body", ""}},
  });
  auto ep = endpoint(fake_->url());
  auto followed = ep.send(post(ep.base_url() + "/v1/messages"), nullptr, {});
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(drain(**followed), "data: {}\n\n");
  auto requests = fake_->requests();
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  // The follow-up keeps the POST method and the original body, as a 307 requires.
  EXPECT_EQ((*requests)[1]["method"], "POST");
  EXPECT_EQ((*requests)[1]["path"], "/v2/messages");
  EXPECT_EQ((*requests)[1]["body"], R"({"model":"m"})");

  auto refused = ep.send(post(ep.base_url() + "/v1/messages"), nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      ProviderError::status_unclassified(
          308,
          "a redirect to another server, not followed: http://localhost:" + port + "/elsewhere",
          false, std::nullopt));
  // Three requests in all: two for the followed redirect and one for the refused one, and none to
  // the refused Location.
  EXPECT_EQ(fake_->requests()->size(), 3u);  // the other server was never asked
}

TEST_F(EndpointHttp, ManyConcurrentStreamsOverOneClient) {
  // All 200 streams are opened before any is read, so they are in flight at once over the one
  // shared client.
  constexpr int kStreams = 200;
  Json replies = Json::array();
  for (int i = 0; i < kStreams; ++i) {
    replies.push_back({{"openai", {{"text", {"a", "b"}}}}, {"delay_ms", 10}});
  }
  script(replies);
  auto ep = endpoint(fake_->url());
  const auto url = ep.base_url() + "/v1/chat/completions";
  std::vector<std::unique_ptr<BodyStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto stream = ep.send(post(url), nullptr, {});
    ASSERT_TRUE(stream) << i << ": " << stream.error().display();
    streams.push_back(std::move(*stream));
  }
  for (auto& stream : streams) {
    auto body = drain(*stream);
    ASSERT_TRUE(body) << body.error();
    EXPECT_THAT(*body, HasSubstr(R"("content":"b")"));
    EXPECT_THAT(*body, HasSubstr("data: [DONE]\n\n"));
  }
  // Once every body has been read to its end the client counts no active requests, even though the
  // streams are still held in the vector.
  EXPECT_EQ(ep.client()->active_requests(), 0u);
}

// ---------------------------------------------------------------------------------------
// Trusted roots from SSL_CERT_FILE and SSL_CERT_DIR

class EndpointTls : public EndpointHttp {
 protected:
  // Scripts one reply and creates a new endpoint on every call, because the certificate variables
  // are read when the client is built; failures come back as display text, with create failures
  // prefixed "create: ".
  std::expected<std::string, std::string> fetch_over_tls() {
    script({{{"body", "secure"}}});
    auto ep = Endpoint::create("key", fake_->tls_url());
    if (!ep) return std::unexpected("create: " + ep.error().display());
    auto stream = ep->send(post(ep->base_url() + "/v1/messages"), nullptr, {});
    if (!stream) return std::unexpected(stream.error().display());
    return drain(**stream);
  }
};

TEST_F(EndpointTls, CertFileAddsTrustedRoots) {
  {
    // With the test CA as the certificate file and no directory, the server's certificate is
    // accepted.
    EnvVar file("SSL_CERT_FILE", fake_->ca_file());
    EnvVar dir("SSL_CERT_DIR", std::nullopt);
    EXPECT_EQ(fetch_over_tls(), "secure");
  }
  {
    // Without the test CA the server's certificate is not trusted.
    EnvVar file("SSL_CERT_FILE", std::nullopt);
    EnvVar dir("SSL_CERT_DIR", std::nullopt);
    auto result = fetch_over_tls();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("Connection failed: error sending request for url"));
    // Reset before the next block scripts its own reply.
    ASSERT_TRUE(fake_->reset());
  }
  {
    // Empty counts as unset.
    EnvVar file("SSL_CERT_FILE", "");
    EnvVar dir("SSL_CERT_DIR", "");
    // Both empty means no extra roots: create still succeeds, unlike a set source that loads no
    // certificates, and the fetch fails when connecting.
    auto result = fetch_over_tls();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("Connection failed: "));
  }
}

TEST_F(EndpointTls, CertDirAddsTrustedRootsAndSkipsOtherFiles) {
  // Only files that parse as certificates count: the copied CA is loaded and the README beside it
  // is skipped without failing create.
  const auto dir = fake_->scratch_dir() / "certs";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(fake_->ca_file(), dir / "ca.pem");
  std::ofstream(dir / "README") << "not a certificate\n";
  EnvVar file("SSL_CERT_FILE", std::nullopt);
  EnvVar cert_dir("SSL_CERT_DIR", dir.string());
  EXPECT_EQ(fetch_over_tls(), "secure");
}

TEST_F(EndpointTls, UnusableCertificateSourcesFailTheEndpoint) {
  const auto dir = fake_->scratch_dir() / "junk";
  std::filesystem::create_directories(dir / "subdir");
  std::ofstream(dir / "notes.txt") << "hello\n";
  std::ofstream(dir / "broken.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n";
  const auto bad_pem = (dir / "broken.pem").string();
  const auto missing = (fake_->scratch_dir() / "missing.pem").string();
  struct Case {
    std::optional<std::string> file, dir;
    std::string error;
  } cases[] = {
      {std::nullopt, dir.string(),
       "SSL_CERT_FILE/SSL_CERT_DIR set but no certificates loaded: every connection would be "
       "rejected"},
      {missing, std::nullopt,
       "SSL_CERT_FILE " + missing + ": No such file or directory (os error 2)"},
      {bad_pem, std::nullopt,
       "SSL_CERT_FILE " + bad_pem + ": PEM section CERTIFICATE at line 1 has no end marker"},
      {std::nullopt, missing,
       "SSL_CERT_DIR " + missing + ": No such file or directory (os error 2)"},
      // A text file without certificates parses as an empty bundle.
      {(dir / "notes.txt").string(), std::nullopt,
       "SSL_CERT_FILE/SSL_CERT_DIR set but no certificates loaded: every connection would be "
       "rejected"},
  };
  // Each case must fail in create itself with the exact message, so the https URL is never
  // contacted. Inside SSL_CERT_DIR the broken PEM, the text file and the subdirectory are all
  // skipped, leaving no certificates, while the same broken file named by SSL_CERT_FILE is an
  // error of its own.
  for (const auto& c : cases) {
    EnvVar file("SSL_CERT_FILE", c.file);
    EnvVar cert_dir("SSL_CERT_DIR", c.dir);
    auto ep = Endpoint::create("key", "https://127.0.0.1");
    ASSERT_FALSE(ep) << c.error;
    EXPECT_EQ(ep.error().display(), c.error);
  }
}

}  // namespace
}  // namespace taskmill::providers
