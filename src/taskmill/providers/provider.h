// Providers: one configured endpoint speaking one protocol, answering a ModelRequest with a
// streamed ModelResponse.
//
// The respond cycle: serialise the request, POST it to base URL + protocol path with
// content-type and the protocol's authentication headers, send it through the endpoint with
// the protocol's error classifier, read the body as server-sent events decoding each data line
// into a ResponseBuilder that reports text chunks, finish the builder, and for the OpenAI
// family recover tool calls written as text. Its stream-consuming half (read_reply) works on
// any BodyStream, so it runs without HTTP in tests.
//
// Thread contract: a Provider is an immutable value once configured; respond may be called
// from any number of threads at once. on_event is called on the calling thread unless the
// caller lets it run on the transfer thread (OffThreadCheck); never on two threads at once,
// and never after respond returns.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "taskmill/base/result.h"
#include "taskmill/providers/endpoint.h"
#include "taskmill/providers/environment.h"
#include "taskmill/providers/error.h"
#include "taskmill/providers/protocol.h"
#include "taskmill/providers/sse.h"
#include "taskmill/providers/types.h"

namespace taskmill::providers {

using RespondResult = std::expected<ModelResponse, ProviderError>;

// Whether on_event may run on the HTTP client's transfer thread rather than the calling
// thread. Reading there spares the caller a wake per piece of the stream; the caller sleeps
// meanwhile, so on_event still never runs on two threads at once nor after respond returns.
// It is asked on the transfer thread before each piece; once it says no, the rest of the
// stream is read on the calling thread. None: always the calling thread.
using OffThreadCheck = std::function<bool()>;

// One configured provider that can answer a request. Blocks until the response is complete;
// a stop request abandons the transfer (stream_interrupted, or connection_failed before the
// response head).
class ProviderLike {
 public:
  virtual ~ProviderLike() = default;
  // on_event runs on the calling thread, or where `off_thread` allows (read_reply).
  virtual RespondResult respond(const ModelRequest& request, const OnEvent& on_event,
                                std::stop_token stop = {},
                                const OffThreadCheck& off_thread = {}) const = 0;
  // The name price tables know the provider by ("anthropic", ...); empty when there is none.
  virtual std::string_view price_name() const { return {}; }
  // What shared rate limits know the provider's endpoint by: requests under one name share
  // the provider's budget. Empty: the provider takes part in no shared limit.
  virtual std::string limit_name() const { return {}; }
};

// The protocol each kind speaks: AnthropicMessages, or OpenAiChat for the other three.
const Protocol& protocol_of(ProviderKind kind);

// The POST of one request. Fails only when the protocol cannot serialise it (a programming
// error: a tool without description).
Result<HttpRequest> build_http_request(const Protocol& protocol, const ModelRequest& request,
                                       std::string_view base_url, std::string_view api_key);

// Bounds on reading one answer; the defaults are far above any real model's output.
struct StreamLimits {
  std::size_t max_line_bytes = kMaxSseLineBytes;
  std::uint64_t max_response_bytes = ResponseBuilder::kMaxResponseBytes;
  bool operator==(const StreamLimits&) const = default;
};

// Reads a successful body to its end and assembles the response. Only a stream that reached
// the protocol's terminal event is an answer; everything received is dropped otherwise:
// - a read failure, a data line that is not JSON, or an end before the terminal event:
//   stream_interrupted (retried);
// - an error event in the stream: the error it reports, classified as an HTTP error response;
// - a line or an answer past `limits`, or a body that is not an event stream at all (plain
//   JSON, empty): response_malformed;
// - a context overflow reported by the model: context_window_exceeded.
// Frame recovery runs when the protocol asks for it.
RespondResult read_reply(BodyStream& body, const Protocol& protocol, const ModelRequest& request,
                         const OnEvent& on_event, std::stop_token stop = {},
                         const StreamLimits& limits = {}, const OffThreadCheck& off_thread = {});

// The whole cycle over an endpoint. A request that cannot be serialised is
// response_malformed carrying the programming error's text. Every error that comes back has
// the endpoint's secrets taken out (Endpoint::scrub).
RespondResult respond_over(const Protocol& protocol, const Endpoint& endpoint,
                           const ModelRequest& request, const OnEvent& on_event,
                           std::stop_token stop = {}, const StreamLimits& limits = {},
                           const OffThreadCheck& off_thread = {});

// The request verify sends: that model, empty system prompt, one user message "ping", no
// tools, no output cap, reasoning off.
ModelRequest verify_request(std::string_view model);

// The closed set of configured providers: Anthropic, OpenAi, Mistral, LiteLlm.
class Provider final : public ProviderLike {
 public:
  // A provider of that kind with a 600 s timeout. Fails when the HTTP client cannot be built
  // (SSL_CERT_FILE / SSL_CERT_DIR problems).
  static Result<Provider> create(ProviderKind kind, std::string api_key, std::string base_url);
  static Result<Provider> create(const ProviderConfig& config);
  // Detection and configuration from the environment; failures carry the exact texts of
  // environment.h (as kProvider errors) or the endpoint's.
  static Result<Provider> from_env(const Env& env = Env::process());
  // One kind's own from_env: its key (when required) and base URL variables.
  static Result<Provider> from_env(ProviderKind kind, const Env& env = Env::process());

  ProviderKind kind() const { return kind_; }
  const Endpoint& endpoint() const { return endpoint_; }
  const Protocol& protocol() const { return protocol_of(kind_); }

  void set_base_url(std::string url) { endpoint_.set_base_url(std::move(url)); }
  Result<void> set_timeout(std::chrono::milliseconds timeout) {
    return endpoint_.set_timeout(timeout);
  }
  const StreamLimits& stream_limits() const { return limits_; }
  void set_stream_limits(StreamLimits limits) { limits_ = limits; }

  RespondResult respond(const ModelRequest& request, const OnEvent& on_event,
                        std::stop_token stop = {},
                        const OffThreadCheck& off_thread = {}) const override;
  std::string_view price_name() const override { return to_string(kind_); }
  // The base URL and a digest of the key: providers limit each key (organisation) apart,
  // and the key itself stays out of every name.
  std::string limit_name() const override;
  // Sends verify_request(model) ignoring every event; any error is returned unchanged.
  std::expected<void, ProviderError> verify(std::string_view model,
                                            std::stop_token stop = {}) const;

 private:
  Provider(ProviderKind kind, Endpoint endpoint) : kind_(kind), endpoint_(std::move(endpoint)) {}
  ProviderKind kind_;
  Endpoint endpoint_;
  StreamLimits limits_;
};

}  // namespace taskmill::providers
