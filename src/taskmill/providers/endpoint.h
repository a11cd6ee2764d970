// The HTTP side of one configured provider: API key, base URL, request timeout and the
// shared HTTP client built for that timeout. send() posts one prepared request and turns
// every unsuccessful answer into exactly one ProviderError by a fixed chain of classifiers.
//
// Thread contract: an Endpoint is an immutable value once built; copies share the client,
// and send() may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/providers/error.h"

namespace taskmill::providers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  Headers headers;
  std::string body;  // sent as a POST
};

// The body of a successful response, read as it arrives. Destroying the stream abandons the
// transfer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::uint16_t status() const = 0;
  virtual const Headers& headers() const = 0;
  // The next piece of the body (never empty); none at the end of the body; an error text when
  // the transfer failed, timed out, or `stop` was requested.
  virtual std::expected<std::optional<std::string>, std::string> next(std::stop_token stop) = 0;

  // What a sink does with a piece handed to it on the thread that received it.
  enum class Push {
    kTaken,    // consumed; go on
    kStop,     // consumed, and the reader is done with this body (an error or a bound of its own)
    kDecline,  // not consumed and not on this thread: this piece and the rest come by next()
  };
  enum class PushEnd { kEnded, kStopped, kDeclined };
  using PushSink = std::function<Push(std::string_view piece)>;

  // Hands the remaining pieces to `sink`, in order, on whichever thread receives them, while
  // the caller sleeps: one wake per body instead of one per piece. Returns kEnded at the end
  // of the body, kStopped or kDeclined as the sink said (a declined body is read on with
  // next()), or the error text next() would give. `sink` never runs after this returns, nor on
  // two threads at once. A stream that cannot push declines at once, as this default does.
  virtual std::expected<PushEnd, std::string> push_to(const PushSink& sink, std::stop_token stop) {
    (void)sink;
    (void)stop;
    return PushEnd::kDeclined;
  }
};

// A protocol's own reading of an HTTP error response, consulted first.
using ErrorClassifier =
    std::function<std::optional<ProviderError>(std::uint16_t status, std::string_view body)>;

class HttpClient;  // http.h

class Endpoint {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{600};

  // Builds the client (reading SSL_CERT_FILE / SSL_CERT_DIR). Errors are kProvider-free plain
  // messages such as "SSL_CERT_FILE <path>: <error>".
  static Result<Endpoint> create(std::string api_key, std::string base_url);

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // The client every copy of this endpoint shares.
  const std::shared_ptr<HttpClient>& client() const { return client_; }

  // The HTTP client for `timeout`: the system's trusted roots plus those named by
  // SSL_CERT_FILE and SSL_CERT_DIR (unset, empty or non-UTF-8 values count as absent).
  // `timeout` bounds a request until its response head and, separately, every silence
  // while its body streams, so a long but healthy stream is never cut off (see http.h).
  static Result<std::shared_ptr<HttpClient>> build_client(std::chrono::milliseconds timeout);

  // Replaces the base URL verbatim.
  void set_base_url(std::string url) { base_url_ = std::move(url); }
  // Replaces the timeout and builds a new client for it; copies made before keep the old one.
  Result<void> set_timeout(std::chrono::milliseconds timeout);

  // Sends the request. Status < 400: the body stream. Otherwise the classified error;
  // a transport failure is connection_failed. `stop` abandons the request at once.
  // A URL that does not parse, or whose scheme is not http or https, is never sent: it fails
  // at once as provider_unrecognized (not retried), naming the URL.
  // Redirects are followed (at most 10) only within the same scheme, host and port, keeping
  // the method and body; one to another origin is not followed, so the credential headers
  // never leave the configured server, and fails as status_unclassified (not retryable).
  // A 404 names the URL that was requested, so a doubled path prefix shows. Every error comes
  // back scrubbed (see scrub).
  std::expected<std::unique_ptr<BodyStream>, ProviderError> send(const HttpRequest& request,
                                                                 const ErrorClassifier& classifier,
                                                                 std::stop_token stop) const;

  // The error as it may be shown and stored: the API key and the base URL's user-info
  // replaced by "[redacted]", the message cut to kMaxErrorMessageBytes.
  ProviderError scrub(ProviderError error) const;

  static std::optional<ProviderError> classify_common_status(std::uint16_t status,
                                                             std::string_view body);
  // The first retry-after header as whole seconds; a number too large for the type saturates
  // (a server asking for an endless wait gets the longest one, never a short one).
  static std::optional<std::chrono::seconds> retry_delay_from_headers(const Headers& headers);
  static std::optional<ProviderError> recover_wrapped_error(
      std::uint16_t status, std::string_view body, std::optional<std::chrono::seconds> retry_after);
  // The whole classification chain for an error response, after the body was read.
  static ProviderError classify(std::uint16_t status, std::string_view body,
                                std::optional<std::chrono::seconds> retry_after,
                                const ErrorClassifier& classifier);

 private:
  Endpoint() = default;
  std::string api_key_;
  std::string base_url_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace taskmill::providers
