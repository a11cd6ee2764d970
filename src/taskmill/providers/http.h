// A general HTTP client over libcurl (OpenSSL): HTTP/1.1 and HTTP/2 by negotiation, TLS with
// the system's trusted roots plus optional extra roots, proxies from the environment (curl's
// own handling of http_proxy, https_proxy, all_proxy and no_proxy), streamed bodies, GET,
// POST and DELETE, and per request switchable redirects, decompression and a body size limit. Only
// http and https are spoken, also when following redirects. Providers use it through Endpoint
// (endpoint.h); the fetch tool uses it directly.
//
// One transfer thread per client drives every request of that client through a curl multi
// handle, so concurrent streams cost no thread each and HTTP/2 connections to one host are
// multiplexed. The thread starts with the first request and stops when the last owner of the
// client (the client itself or a response still being read) goes away. Body bytes travel from
// that thread to the reader through a bounded queue; a reader that lags pauses its transfer
// until it catches up.
//
// Timeouts. A request has three independent bounds, each off when zero:
// - `timeout` (client): from the start of connecting until the response head has arrived.
// - `idle_timeout` (client): the longest silence while the body streams. Time during which
//   the transfer is paused because the reader lags does not count. A stream that keeps
//   delivering is never cut, however long it runs in total.
// - `total_timeout` (request): the whole request, body included, for callers that read
//   bounded documents (the fetch tool).
//
// Failures are values (HttpError) with a display text; nothing here throws.
//
// Thread contract: an HttpClient and its responses may be used from any thread; one response
// is read by one thread at a time. cancel_all() and the stop tokens may fire from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/providers/endpoint.h"

namespace taskmill::providers {

enum class HttpMethod { kGet, kPost, kDelete };
enum class Redirects { kFollow, kManual };  // kFollow: up to 10 hops, curl's rules
enum class Decompression { kOn, kOff };     // kOn: gzip, deflate, br and zstd, announced

enum class HttpErrorKind {
  kTransport,    // connecting, TLS, sending, or a broken body (closed early, bad framing)
  kTimeout,      // one of the three timeouts above fired
  kCancelled,    // a stop token or cancel_all()
  kBodyTooLarge  // the body passed max_body_bytes
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kTransport;
  std::string message;
  bool operator==(const HttpError&) const = default;
};

// Certificates to trust in addition to the system's roots. Parsed once, shared read-only.
class RootCertificates {
 public:
  ~RootCertificates();
  RootCertificates(const RootCertificates&) = delete;
  RootCertificates& operator=(const RootCertificates&) = delete;

  // An empty set, to be filled by add_pem_bundle.
  static std::shared_ptr<RootCertificates> empty();

  // Parses a bundle of PEM certificates and appends them. Blocks other than CERTIFICATE
  // (keys, parameters) and text around the blocks are skipped; a block that does not close,
  // does not decode as base64, or does not hold a certificate fails the whole bundle and
  // adds nothing. A bundle without any certificate adds nothing and succeeds. A block whose
  // text was added before is skipped.
  Result<void> add_pem_bundle(std::string_view pem);

  std::size_t size() const { return certs_.size(); }
  // The X509* of each certificate, in the order added (opaque here to keep OpenSSL out).
  const std::vector<void*>& native() const { return certs_; }

 private:
  RootCertificates() = default;
  std::vector<void*> certs_;  // X509*, owned
  // The PEM text of every block in certs_, with a transparent hash for string_view lookups.
  struct BlockHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, BlockHash, std::equal_to<>> seen_;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{0};                 // connect until response head; 0: none
  std::chrono::milliseconds idle_timeout{0};            // longest silence in the body; 0: none
  std::shared_ptr<const RootCertificates> extra_roots;  // may be null
};

struct HttpRequestOptions {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  Headers headers;   // sent in order; a header with an empty value is sent empty
  std::string body;  // POST only
  Redirects redirects = Redirects::kManual;
  Decompression decompression = Decompression::kOff;
  std::optional<std::uint64_t> max_body_bytes;  // more fails with kBodyTooLarge
  std::chrono::milliseconds total_timeout{0};   // whole request; 0: none
  // Connect to this numeric IPv4 or IPv6 address, whatever host the URL names, so that a
  // caller that checked where a name points is sure no second lookup sends it elsewhere.
  // The URL's host still goes into the Host header, SNI and certificate checks.
  std::optional<std::string> connect_address;
};

class HttpResponse;

class HttpClient {
 public:
  // Builds a client; creating the curl handles happens lazily with the first request.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and waits for the response head (any status). The body is left to
  // read from the response. `stop` abandons the request at once (kCancelled), as does
  // destroying the response.
  std::expected<std::unique_ptr<HttpResponse>, HttpError> start(HttpRequestOptions request,
                                                                std::stop_token stop = {});

  // Ends every request of this client now: waiting callers and readers get kCancelled.
  // Requests started afterwards run normally.
  void cancel_all();

  // Requests currently handed to the transfer thread (for tests and diagnostics).
  std::size_t active_requests() const;

  struct Impl;

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::shared_ptr<Impl> impl_;
};

struct Transfer;

// A response whose head has arrived. Reading the body: next() or read_to_end().
class HttpResponse final : public BodyStream {
 public:
  ~HttpResponse() override;  // abandons the transfer if the body was not read to its end
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  std::uint16_t status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  // The value of the first header with this name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // The address that answered, after any redirects followed.
  const std::string& effective_url() const { return effective_url_; }

  // BodyStream: the next piece of the body (never empty), none at its end, or the error text.
  // Once the body ended or failed, every later call gives the same answer.
  std::expected<std::optional<std::string>, std::string> next(std::stop_token stop) override;
  // The same with the error's kind.
  std::expected<std::optional<std::string>, HttpError> next_chunk(std::stop_token stop);
  // BodyStream: the sink runs on the client's transfer thread (pieces queued before the call
  // go first, on the calling thread). While it runs, every transfer of this client waits, so
  // a sink must not block, nor wait for a request of the same client.
  std::expected<PushEnd, std::string> push_to(const PushSink& sink, std::stop_token stop) override;
  // The rest of the body; more than max_bytes fails with kBodyTooLarge.
  std::expected<std::string, HttpError> read_to_end(std::stop_token stop,
                                                    std::uint64_t max_bytes = UINT64_MAX);

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<HttpClient::Impl> client, std::shared_ptr<Transfer> transfer,
               std::uint16_t status, Headers headers, std::string effective_url);
  std::shared_ptr<HttpClient::Impl> client_;
  std::shared_ptr<Transfer> transfer_;
  std::uint16_t status_;
  Headers headers_;
  std::string effective_url_;
  bool finished_ = false;                 // the end of the body or an error was returned
  std::optional<HttpError> final_error_;  // that error, returned again by later reads
};

// The first value of a header (ASCII case-insensitive name), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A body as text: the charset named by the Content-Type `charset` parameter (UTF-8 when
// there is none or it is unknown), overridden by a leading byte-order mark for UTF-8,
// UTF-16LE or UTF-16BE, which is removed; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The URL as it may be shown in messages and events: any user-info ("user:secret@") removed.
// Works on text that does not parse as a URL too.
std::string display_url(std::string_view url);

// "500 ms", "2 s": how timeouts are named in error texts.
std::string format_duration(std::chrono::milliseconds duration);

}  // namespace taskmill::providers
