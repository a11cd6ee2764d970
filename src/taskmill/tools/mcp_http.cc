// The streamable HTTP channel: every message is a POST to the server's endpoint; a request's
// answer comes back as a JSON body or inside an event stream that may carry the server's own
// messages first. The session id the server hands out with its answer to `initialize` goes
// with every later message; a GET stream, where the server offers one, brings messages the
// server sends on its own. Headers the host gave go with every request and nowhere else.
#include <thread>

#include "taskmill/base/mutex.h"
#include "taskmill/base/text.h"
#include "taskmill/providers/http.h"
#include "taskmill/providers/sse.h"
#include "taskmill/tools/mcp_channel.h"

namespace taskmill::tools::mcp {

namespace {

using providers::HttpClient;
using providers::HttpErrorKind;
using providers::HttpMethod;
using providers::HttpRequestOptions;
using providers::HttpResponse;

// send() has no caller deadline, so its POST gets this bound; close() gives its DELETE the shorter
// one, and the listener pauses kListenRetry between attempts to open the GET stream.
constexpr auto kNotifyTimeout = std::chrono::milliseconds(10'000);
constexpr auto kDeleteTimeout = std::chrono::milliseconds(2'000);
constexpr auto kListenRetry = std::chrono::milliseconds(1'000);

Error channel_error(std::string text, ErrorCode code) {
  return Error(ErrorKind::kMessage, std::move(text), code);
}

// request() and send() may run on any thread, while one listener thread, started by
// set_protocol_version(), reads the GET stream; the session id, protocol version and closed flag
// they all touch sit under mutex_.
class HttpChannel final : public Channel {
 public:
  HttpChannel(std::shared_ptr<const McpServer> server, std::shared_ptr<HttpClient> client,
              OnServerMessage on_message)
      : server_(std::move(server)),
        client_(std::move(client)),
        on_message_(std::move(on_message)) {}

  // Closing here stops and joins the listener before the members it uses are destroyed.
  ~HttpChannel() override { close(); }

  Result<Json> request(const Json& message, std::stop_token stop,
                       runtime::Clock::time_point deadline) override {
    // The answer is picked out by this id, both inside a JSON batch and inside an event stream.
    const Json& id = message.at("id");
    auto response = post(message, stop, deadline);
    if (!response) return fail(response.error());
    HttpResponse& r = **response;
    // 202 carries no response, yet a request needs one, so here it is an error, while send() takes
    // it as success.
    if (r.status() == 202) {
      return fail(channel_error(server_->name() + " accepted the request without answering it",
                                ErrorCode::kInvalidArgument));
    }
    // Media types compare without regard to case, so the header is lowercased first; a missing
    // header counts as empty and falls through to the JSON path.
    std::string type(r.header("content-type").value_or(""));
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type.starts_with("text/event-stream")) return read_stream(r, id, stop);
    auto body = r.read_to_end(stop, kMaxMessageBytes);
    if (!body) return fail(transport_error(body.error(), stop));
    auto value = providers::parse_wire_json(*body);
    if (value && value->is_array()) {
      // A batch: the server's own messages with the answer among them.
      std::optional<Json> answer;
      // Server messages in the batch go to on_message_ in order; among objects whose id equals the
      // request's, the last one is kept; a batch with no match falls through to the error below.
      for (auto& item : *value) {
        if (item.is_object() && item.contains("method")) {
          on_message_(std::move(item));
        } else if (item.is_object() && item.value("id", Json()) == id) {
          answer = std::move(item);
        }
      }
      if (answer) return std::move(*answer);
    } else if (value && value->is_object() && !value->contains("method")) {
      return std::move(*value);
    }
    return fail(channel_error(server_->name() + " answered with a body that is not a JSON-RPC " +
                                  "response: \"" +
                                  text::truncate_chars(text::compact_whitespace(*body), 200) + "\"",
                              ErrorCode::kInvalidArgument));
  }

  Result<void> send(const Json& message) override {
    // Notifications have no stop token and no caller deadline, so the POST gets kNotifyTimeout;
    // post() already turned any status of 300 or more into an error, so whatever remains counts as
    // sent.
    auto response = post(message, {}, runtime::Clock::now() + kNotifyTimeout);
    if (!response) return fail(response.error());
    // An answer's body, if any, says nothing the session needs.
    return {};
  }

  std::optional<std::string> broken() const override {
    MutexLock lock(mutex_);
    return broken_;
  }

  // The protocol version is known only after initialize has been answered, so the GET listener
  // starts here, carrying both the session id and this version.
  void set_protocol_version(std::string version) override {
    {
      MutexLock lock(mutex_);
      protocol_version_ = std::move(version);
    }
    start_listening();
  }

  // Runs once, guarded by closed_; the listener is stopped and joined before the DELETE, so it
  // sends nothing with the session id afterwards; the join is skipped on the listener thread
  // itself, which cannot join itself.
  void close() override {
    std::optional<std::string> session;
    {
      MutexLock lock(mutex_);
      if (closed_) return;
      closed_ = true;
      session = session_id_;
    }
    listen_stop_.request_stop();
    if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
    // A DELETE goes out only if the server handed out a session id; it has no stop token, and at
    // most 64 KiB of its body is read and dropped.
    if (session) {
      HttpRequestOptions options = base_request(HttpMethod::kDelete);
      options.total_timeout = kDeleteTimeout;
      // The server forgets the session either way before long; its answer changes nothing.
      auto deleted = client_->start(std::move(options));
      if (deleted) ignore_error((*deleted)->read_to_end({}, 65536));
    }
  }

 private:
  // Host-given headers come first, then the session id and protocol version once known; those two
  // are read under mutex_ because post() and set_protocol_version() write them from other threads.
  HttpRequestOptions base_request(HttpMethod method) {
    HttpRequestOptions options;
    options.method = method;
    options.url = server_->settings().url;
    for (const auto& h : server_->settings().headers) options.headers.push_back(h);
    MutexLock lock(mutex_);
    if (session_id_) options.headers.emplace_back("Mcp-Session-Id", *session_id_);
    if (protocol_version_) options.headers.emplace_back("MCP-Protocol-Version", *protocol_version_);
    return options;
  }

  // A requested stop wins over whatever the client reported, then timeout, then an oversize body;
  // anything else counts as kUnavailable.
  Error transport_error(const providers::HttpError& e, std::stop_token stop) {
    if (e.kind == HttpErrorKind::kCancelled || stop.stop_requested())
      return channel_error("cancelled", ErrorCode::kCancelled);
    if (e.kind == HttpErrorKind::kTimeout)
      return channel_error("no answer in time", ErrorCode::kDeadlineExceeded);
    if (e.kind == HttpErrorKind::kBodyTooLarge) {
      return channel_error(
          server_->name() + " answered with more than " + format_size(kMaxMessageBytes),
          ErrorCode::kInvalidArgument);
    }
    // The error text names the address as curl saw it, query and user-info included; the
    // shown name stands in for it.
    std::string message = e.message;
    const std::string& url = server_->settings().url;
    for (std::size_t at; !url.empty() && (at = message.find(url)) != std::string::npos;)
      message.replace(at, url.size(), server_->name());
    return channel_error("could not reach " + server_->name() + ": " + message,
                         ErrorCode::kUnavailable);
  }

  Result<std::unique_ptr<HttpResponse>> post(const Json& message, std::stop_token stop,
                                             runtime::Clock::time_point deadline) {
    HttpRequestOptions options = base_request(HttpMethod::kPost);
    options.headers.emplace_back("Content-Type", "application/json");
    options.headers.emplace_back("Accept", "application/json, text/event-stream");
    options.body = to_compact(message);
    // A deadline already past still yields a positive timeout: 30 ms ago gives left = -30 ms,
    // raised to 1 ms, so the request fails by timeout. With time_point::max(), meaning no
    // deadline, left is not used.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now());
    if (deadline != runtime::Clock::time_point::max())
      options.total_timeout = std::max(left, std::chrono::milliseconds(1));
    auto started = client_->start(std::move(options), stop);
    if (!started) return fail(transport_error(started.error(), stop));
    std::unique_ptr<HttpResponse> response = std::move(*started);
    std::uint16_t status = response->status();
    // Only the first session id is kept, trimmed of surrounding whitespace; later headers do not
    // replace it.
    if (auto id = response->header("mcp-session-id")) {
      MutexLock lock(mutex_);
      if (!session_id_) session_id_ = std::string(text::trim(*id));
    }
    bool had_session;
    {
      MutexLock lock(mutex_);
      had_session = session_id_.has_value();
    }
    // A 404 once a session exists means the server has forgotten it and is reported as kNotFound;
    // a 404 before any session id falls to the general case as kUnavailable.
    if (status == 404 && had_session) {
      return fail(channel_error(server_->name() + " no longer knows this session (HTTP 404)",
                                ErrorCode::kNotFound));
    }
    // Every status of 300 or more fails, redirects included, with up to 4096 bytes of the body,
    // compacted and cut to 200 characters, added to the message; 401 and 403 get their own codes.
    if (status >= 300) {
      auto body = response->read_to_end(stop, 4096);
      std::string said = body ? text::truncate_chars(text::compact_whitespace(*body), 200) : "";
      ErrorCode code = status == 401   ? ErrorCode::kUnauthenticated
                       : status == 403 ? ErrorCode::kPermissionDenied
                                       : ErrorCode::kUnavailable;
      return fail(channel_error(server_->name() + " answered HTTP " + std::to_string(status) +
                                    (said.empty() ? "" : ": " + said),
                                code));
    }
    return response;
  }

  // Events are parsed as chunks arrive. Server messages before the answer go to on_message_, and
  // the first object with a matching id returns at once, without reading the rest of the stream;
  // non-objects are ignored.
  Result<Json> read_stream(HttpResponse& response, const Json& id, std::stop_token stop) {
    providers::SseReader reader(kMaxMessageBytes);
    std::optional<Json> answer;
    for (;;) {
      auto piece = response.next_chunk(stop);
      if (!piece) {
        // A transport error in mid-stream is worded as a dropped stream; cancellation, timeout and
        // oversize go through transport_error like other failures.
        if (piece.error().kind == HttpErrorKind::kTransport) {
          return fail(channel_error(server_->name() + " dropped the event stream before " +
                                        "answering: " + piece.error().message,
                                    ErrorCode::kUnavailable));
        }
        return fail(transport_error(piece.error(), stop));
      }
      // An empty chunk marks the end of the body.
      if (!*piece) break;
      auto fed = reader.feed(**piece, [&](Json&& value) {
        if (answer || !value.is_object()) return;
        if (value.contains("method")) {
          on_message_(std::move(value));
        } else if (value.value("id", Json()) == id) {
          answer = std::move(value);
        }
      });
      if (!fed) {
        return fail(channel_error(
            server_->name() + " sent an event stream that does not read: " + fed.error().message,
            ErrorCode::kInvalidArgument));
      }
      if (answer) return std::move(*answer);
    }
    return fail(channel_error(server_->name() + " ended the event stream before answering",
                              ErrorCode::kUnavailable));
  }

  // The GET stream for messages the server sends on its own, while the session lasts. A
  // server without one answers 405; a dropped stream is opened again after a pause.
  void start_listening() {
    // A joinable listener_ or closed_ ends the call, so repeated calls start at most one thread
    // and none after close().
    MutexLock lock(mutex_);
    if (listener_.joinable() || closed_) return;
    std::stop_token stop = listen_stop_.get_token();
    // Each pass opens a fresh GET with the current headers. A failed start is retried after the
    // pause; any status other than 200 ends the thread for good. Only objects with "method" are
    // passed on. A stream that ends, errors or fails to parse is opened again after the pause, and
    // sleep_for returning false means stop was requested.
    listener_ = std::thread([this, stop] {
      while (!stop.stop_requested()) {
        HttpRequestOptions options = base_request(HttpMethod::kGet);
        options.headers.emplace_back("Accept", "text/event-stream");
        auto started = client_->start(std::move(options), stop);
        if (!started) {
          if (!runtime::sleep_for(stop, kListenRetry)) return;
          continue;
        }
        if ((*started)->status() != 200) return;  // none offered (405), or refused
        providers::SseReader reader(kMaxMessageBytes);
        for (;;) {
          auto piece = (*started)->next_chunk(stop);
          if (!piece || !*piece) break;
          auto fed = reader.feed(**piece, [&](Json&& value) {
            if (value.is_object() && value.contains("method")) on_message_(std::move(value));
          });
          if (!fed) break;
        }
        if (!runtime::sleep_for(stop, kListenRetry)) return;
      }
    });
  }

  const std::shared_ptr<const McpServer> server_;
  std::shared_ptr<HttpClient> client_;
  OnServerMessage on_message_;
  // Stops the listener's requests, its reads and its pauses.
  std::stop_source listen_stop_;
  std::thread listener_;  // started once, under mutex_; joined by close()

  mutable Mutex mutex_;
  // Taken from the first response carrying Mcp-Session-Id and sent with every later request, the
  // DELETE included.
  std::optional<std::string> session_id_ GUARDED_BY(mutex_);
  std::optional<std::string> protocol_version_ GUARDED_BY(mutex_);
  std::optional<std::string> broken_ GUARDED_BY(mutex_);
  // Makes close() run once and keeps start_listening() from starting a thread after it.
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// Each channel gets its own HttpClient made with default options; if it cannot be made, that error
// is returned.
Result<std::shared_ptr<Channel>> open_http(const std::shared_ptr<const McpServer>& server,
                                           OnServerMessage on_message) {
  auto client = HttpClient::create({});
  if (!client) return fail(client.error());
  return std::shared_ptr<Channel>(
      std::make_shared<HttpChannel>(server, std::move(*client), std::move(on_message)));
}

}  // namespace taskmill::tools::mcp
