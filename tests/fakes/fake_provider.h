// The fake provider server (tests/fakes/provider_server.py) run as a child process, for C++
// tests. start() launches it with the build's Python, waits until it listens and returns a
// handle; destroying the handle stops it. Scripting goes over its control API: see
// Reply.from_json in provider_server.py for the JSON form of a reply, e.g.
//   fake->script({{{"status", 429}, {"body", "slow down"}, {"headers", {{"retry-after", "7"}}}}});
//   fake->script({{{"anthropic", {{"text", {"Hel", "lo"}}}}, {"delay_ms", 5}}});
//   fake->script({{{"wire", "anthropic_stream_text_basic.sse"}, {"chunk_size", 7}}});
//
// Thread contract: one handle is used by one thread at a time, except that the server it
// controls may be talked to from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/providers/http.h"
#include "tests/fakes/child_server.h"

namespace taskmill::testing {

class FakeProviderProcess {
 public:
  enum class Tls { kOff, kOn };

  // Starts the server; on failure returns null and puts the reason in `error`.
  static std::unique_ptr<FakeProviderProcess> start(Tls tls, std::string& error) {
    std::unique_ptr<FakeProviderProcess> fake(new FakeProviderProcess());
    if (!fake->launch(tls, error)) return nullptr;
    return fake;
  }

  const std::string& url() const { return url_; }
  const std::string& tls_url() const { return tls_url_; }
  const std::string& ca_file() const { return ca_file_; }
  // A directory the test may use for its own files; removed with the server.
  const std::filesystem::path& scratch_dir() const { return child_.dir(); }

  // Appends replies (a JSON array of reply objects) to the server's queue.
  Result<void> script(const Json& replies) {
    auto answer =
        control(providers::HttpMethod::kPost, "/_script", to_compact(Json{{"replies", replies}}));
    if (!answer) return fail(answer.error());
    return {};
  }

  // Every request the server received, as {"method", "path", "headers": [[k, v]], "body"}.
  Result<Json> requests() {
    auto answer = control(providers::HttpMethod::kGet, "/_requests", "");
    if (!answer) return fail(answer.error());
    auto parsed = parse_json(*answer);
    if (!parsed) return fail(parsed.error());
    return (*parsed)["requests"];
  }

  Result<void> reset() {
    auto answer = control(providers::HttpMethod::kPost, "/_reset", "{}");
    if (!answer) return fail(answer.error());
    return {};
  }

 private:
  FakeProviderProcess() = default;

  bool launch(Tls tls, std::string& error) {
    auto info = child_.start(
        "fake provider server", "tests.fakes.provider_server",
        [tls](const std::filesystem::path& dir) {
          std::vector<std::string> args = {"--port-file", (dir / "ports.json").string()};
          if (tls == Tls::kOn) {
            args.push_back("--tls");
            args.push_back((dir / "tls").string());
          }
          return args;
        },
        "ports.json", error);
    if (!info) return false;
    url_ = (*info)["url"].get<std::string>();
    if (tls == Tls::kOn) {
      tls_url_ = (*info)["tls_url"].get<std::string>();
      ca_file_ = (*info)["ca_file"].get<std::string>();
    }
    auto client = providers::HttpClient::create({std::chrono::seconds(10), {}, nullptr});
    if (!client) {
      error = client.error().display();
      return false;
    }
    control_ = std::move(*client);
    return true;
  }

  Result<std::string> control(providers::HttpMethod method, const std::string& path,
                              std::string body) {
    providers::HttpRequestOptions request;
    request.method = method;
    request.url = url_ + path;
    request.body = std::move(body);
    request.headers = {{"content-type", "application/json"}};
    auto response = control_->start(std::move(request));
    if (!response) return fail(ErrorKind::kMessage, response.error().message);
    auto text = (*response)->read_to_end({});
    if (!text) return fail(ErrorKind::kMessage, text.error().message);
    if ((*response)->status() != 200) {
      return fail(ErrorKind::kMessage, "fake provider control " + path + ": " + *text);
    }
    return *text;
  }

  ChildServer child_;
  std::string url_, tls_url_, ca_file_;
  std::shared_ptr<providers::HttpClient> control_;
};

// One server (with TLS) per test process, started on first use and stopped at exit. Null, with
// the reason in `error`, when it cannot start.
inline FakeProviderProcess* shared_fake_provider(std::string& error) {
  static std::string start_error;
  static std::unique_ptr<FakeProviderProcess> fake =
      FakeProviderProcess::start(FakeProviderProcess::Tls::kOn, start_error);
  error = start_error;
  return fake.get();
}

}  // namespace taskmill::testing
