#include "taskmill/providers/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fakes/fake_provider.h"

namespace taskmill::providers {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(HttpDecode, CharsetAndByteOrderMarks) {
  struct Case {
    std::string body, content_type, expected;
  } cases[] = {
      {"plain", "", "plain"},
      {"caf\xc3\xa9", "application/json", "caf\u00e9"},
      {"caf\xe9", "text/plain; charset=iso-8859-1", "caf\u00e9"},
      {"caf\xe9", "text/plain;charset=\"Latin1\"", "caf\u00e9"},
      {"\x80", "text/plain; format=flowed; charset=windows-1252", "\u20ac"},
      {"\xa4", "text/plain; charset=iso-8859-15", "\u20ac"},
      {"\xc1\xc2", "text/plain; charset=koi8-r", "\u0430\u0431"},
      {"caf\xe9", "text/plain; charset=no-such-charset", "caf\ufffd"},  // unknown: UTF-8
      {std::string("h\x00i\x00", 4), "text/plain; charset=utf-16le", "hi"},
      {std::string("\x00h\x00i", 4), "text/plain; charset=UTF-16BE", "hi"},
      // A byte-order mark overrides the declared charset and is removed.
      {"\xef\xbb\xbf"
       "caf\xc3\xa9",
       "text/plain; charset=iso-8859-1", "caf\u00e9"},
      {std::string("\xff\xfeh\x00i\x00", 6), "application/json", "hi"},
      {std::string("\xfe\xff\x00h\x00i", 6), "", "hi"},
      {std::string("\xff\xfe\x3d\xd8\x00\xde", 6), "", "\U0001F600"},  // surrogate pair
      {std::string("\xff\xfe\x00\xd8h\x00", 6), "", "\ufffdh"},        // lone surrogate
      {std::string("\xff\xfeh\x00i", 5), "", "h\ufffd"},               // odd trailing byte
      // Invalid UTF-8: one U+FFFD per maximal invalid subpart.
      {"a\xff"
       "b",
       "",
       "a\ufffd"
       "b"},
      {"a\xe2\x82"
       "b",
       "",
       "a\ufffd"
       "b"},
      {"\xed\xa0\x80", "", "\ufffd\ufffd\ufffd"},  // an encoded surrogate
      {"\xf0\x9f\x98", "", "\ufffd"},
      {"\xc0\xaf", "", "\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected)
        << "content type: " << c.content_type;
  }
}

TEST(HttpRoots, PemBundles) {
  std::string error;
  auto* fake = testing::shared_fake_provider(error);
  ASSERT_NE(fake, nullptr) << error;
  std::ifstream in(fake->ca_file());
  std::stringstream ca;
  ca << in.rdbuf();
  const std::string cert = ca.str();
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const auto cert_lines = std::count(cert.begin(), cert.end(), '\n');
  struct Case {
    std::string pem;
    std::size_t count;
    std::string error;
  } cases[] = {
      {cert, 1, ""},
      // The same root twice counts once.
      {"text before\n" + cert + key + cert + "trailing", 1, ""},
      {"no certificates at all", 0, ""},
      {"", 0, ""},
      {cert + "-----BEGIN CERTIFICATE-----\nAAAA\n", 0,
       "PEM section CERTIFICATE at line " + std::to_string(cert_lines + 1) + " has no end marker"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", 0,
       "invalid certificate in PEM section at line 1: "},
  };
  for (const auto& c : cases) {
    auto roots = RootCertificates::empty();
    auto added = roots->add_pem_bundle(c.pem);
    if (c.error.empty()) {
      ASSERT_TRUE(added) << added.error().display();
    } else {
      ASSERT_FALSE(added);
      EXPECT_THAT(added.error().display(), ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(roots->size(), c.count);
  }

  // Repeats across bundles are skipped too, but only blocks of a bundle that was taken.
  auto roots = RootCertificates::empty();
  ASSERT_FALSE(roots->add_pem_bundle(
      cert + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(roots->size(), 0u);
  ASSERT_TRUE(roots->add_pem_bundle(cert));
  ASSERT_TRUE(roots->add_pem_bundle(key + cert));
  EXPECT_EQ(roots->size(), 1u);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    fake_ = testing::shared_fake_provider(error);
    ASSERT_NE(fake_, nullptr) << error;
    ASSERT_TRUE(fake_->reset());
  }

  std::shared_ptr<HttpClient> client(HttpClientOptions options = {10s, 10s, nullptr}) {
    auto made = HttpClient::create(std::move(options));
    EXPECT_TRUE(made);
    return *made;
  }

  HttpRequestOptions get(std::string path) {
    HttpRequestOptions request;
    request.url = fake_->url() + path;
    return request;
  }

  void script(const Json& replies) { ASSERT_TRUE(fake_->script(replies)); }

  testing::FakeProviderProcess* fake_ = nullptr;
};

TEST_F(HttpClientTest, DecompressionCanBeSwitched) {
  const std::string gzip_b64 = "H4sIAAAAAAACA8tIzcnJV8hAkFwAO3yK3xIAAAA=";
  Json reply = {{"body_b64", gzip_b64}, {"headers", {{"Content-Encoding", "gzip"}}}};
  script({reply, reply});
  auto http = client();
  auto on = get("/page");
  on.decompression = Decompression::kOn;
  auto decoded = http->start(on);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)->read_to_end({}), "hello hello hello\n");
  auto raw = http->start(get("/page"));
  ASSERT_TRUE(raw);
  auto bytes = (*raw)->read_to_end({});
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with("\x1f\x8b"));
  auto requests = fake_->requests();
  ASSERT_TRUE(requests);
  auto has_accept_encoding = [](const Json& request) {
    for (const auto& h : request["headers"]) {
      if (h[0] == "Accept-Encoding") return true;
    }
    return false;
  };
  EXPECT_TRUE(has_accept_encoding((*requests)[0]));
  EXPECT_FALSE(has_accept_encoding((*requests)[1]));
}

TEST_F(HttpClientTest, RedirectsCanBeSwitched) {
  Json redirect = {{"status", 302}, {"headers", {{"Location", "/target"}}}, {"body", "moved"}};
  script({redirect, {{"body", "arrived"}, {"path", "/target"}}, redirect});
  auto http = client();
  auto follow = get("/start");
  follow.redirects = Redirects::kFollow;
  auto followed = http->start(follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ((*followed)->status(), 200);
  EXPECT_EQ((*followed)->effective_url(), fake_->url() + "/target");
  EXPECT_EQ((*followed)->read_to_end({}), "arrived");

  auto manual = http->start(get("/start"));
  ASSERT_TRUE(manual);
  EXPECT_EQ((*manual)->status(), 302);
  EXPECT_EQ((*manual)->header("location"), "/target");
  EXPECT_EQ((*manual)->read_to_end({}), "moved");
}

TEST_F(HttpClientTest, BodySizeLimits) {
  const std::string big(100000, 'x');
  script({{{"body", big}}, {{"body", big}}, {{"pieces", {big.substr(0, 50000), big}}}});
  auto http = client();
  auto limited = get("/big");
  limited.max_body_bytes = 99999;
  auto over = http->start(limited);
  ASSERT_TRUE(over);
  auto body = (*over)->read_to_end({});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(),
            (HttpError{HttpErrorKind::kBodyTooLarge, "response body exceeds 99999 bytes"}));
  limited.max_body_bytes = 100000;
  auto exact = http->start(limited);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)->read_to_end({}), big);
  // The reader's own limit.
  auto chunked = http->start(get("/big"));
  ASSERT_TRUE(chunked);
  auto capped = (*chunked)->read_to_end({}, 120000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpErrorKind::kBodyTooLarge);
}

TEST_F(HttpClientTest, TotalTimeoutBoundsTheWholeRequest) {
  script({{{"pieces", {"a", "b", "c", "d", "e", "f"}}, {"delay_ms", 100}}});
  auto http = client();
  auto request = get("/slow");
  request.total_timeout = 250ms;
  auto response = http->start(request);
  ASSERT_TRUE(response);
  auto body = (*response)->read_to_end({});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), (HttpError{HttpErrorKind::kTimeout, "request timed out after 250 ms"}));
}

TEST_F(HttpClientTest, AbruptCloseMidBodyIsATransportError) {
  script({{{"pieces", {"data: 1\n\n"}}, {"end", "close"}}});
  auto http = client();
  auto response = http->start(get("/cut"));
  ASSERT_TRUE(response);
  auto first = (*response)->next_chunk({});
  ASSERT_TRUE(first && *first);
  auto rest = (*response)->next_chunk({});
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, HttpErrorKind::kTransport);
  EXPECT_THAT(rest.error().message, ::testing::StartsWith("error reading response body: "));
  EXPECT_EQ((*response)->next_chunk({}), rest);  // a failed body stays failed
}

TEST_F(HttpClientTest, ALaggingReaderPausesTheTransferWithoutTimingOut) {
  // 4 MiB arrive at once while the reader sleeps for longer than the idle timeout: the
  // transfer pauses when the queue is full, and the pause is not silence.
  std::string big;
  for (int i = 0; big.size() < (4 << 20); ++i) big += std::to_string(i) + ",";
  script({{{"body", big}}});
  auto http = client({10s, 100ms, nullptr});
  auto response = http->start(get("/big"));
  ASSERT_TRUE(response);
  auto first = (*response)->next_chunk({});
  ASSERT_TRUE(first && *first);
  std::this_thread::sleep_for(300ms);
  std::string body = **first;
  while (true) {
    auto chunk = (*response)->next_chunk({});
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    EXPECT_LE((*chunk)->size(), std::size_t{2} << 20);  // the queue stays bounded
    body += **chunk;
  }
  EXPECT_EQ(body, big);
}

TEST_F(HttpClientTest, CancelAllEndsEveryOpenStream) {
  constexpr int kStreams = 200;
  Json replies = Json::array();
  for (int i = 0; i < kStreams; ++i) {
    replies.push_back({{"pieces", {"data: " + std::to_string(i) + "\n\n"}}, {"end", "stall"}});
  }
  script(replies);
  auto http = client();
  std::vector<std::unique_ptr<HttpResponse>> open;
  for (int i = 0; i < kStreams; ++i) {
    auto response = http->start(get("/stream"));
    ASSERT_TRUE(response) << response.error().message;
    auto first = (*response)->next_chunk({});
    ASSERT_TRUE(first && *first);
    open.push_back(std::move(*response));
  }
  // Every stream is open at once, each waiting on a server that sends nothing more.
  EXPECT_EQ(http->active_requests(), std::size_t{kStreams});
  std::jthread canceller([&] { http->cancel_all(); });
  for (auto& response : open) {
    auto next = response->next_chunk({});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), (HttpError{HttpErrorKind::kCancelled, "request cancelled"}));
  }
  canceller.join();
  EXPECT_EQ(http->active_requests(), 0u);
  // The client still works afterwards.
  script({{{"body", "again"}}});
  auto after = http->start(get("/again"));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->read_to_end({}), "again");
}

TEST_F(HttpClientTest, DroppingAResponseAbandonsItsTransfer) {
  script({{{"pieces", {"x"}}, {"end", "stall"}}});
  auto http = client();
  {
    auto response = http->start(get("/drop"));
    ASSERT_TRUE(response);
  }
  for (int i = 0; i < 200 && http->active_requests() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(http->active_requests(), 0u);
}

}  // namespace
}  // namespace taskmill::providers
