// The half of the respond cycle that talks to an Endpoint, and provider construction.
#include "taskmill/providers/provider.h"

namespace taskmill::providers {

// Builds the HTTP request from the protocol, sends it through the endpoint and reads the streamed
// body into a response. A request that cannot be built becomes kResponseMalformed and is returned
// without scrubbing; every failure from sending or reading passes through endpoint.scrub first.
RespondResult respond_over(const Protocol& protocol, const Endpoint& endpoint,
                           const ModelRequest& request, const OnEvent& on_event,
                           std::stop_token stop, const StreamLimits& limits,
                           const OffThreadCheck& off_thread) {
  auto http = build_http_request(protocol, request, endpoint.base_url(), endpoint.api_key());
  if (!http) {
    return std::unexpected(
        ProviderError::of(RequestErrorKind::kResponseMalformed, http.error().display()));
  }
  // The lambda holds the protocol by reference, so it is valid only while this call runs; send
  // receives it to classify an error status and body.
  ErrorClassifier classifier = [&protocol](std::uint16_t status, std::string_view body) {
    return protocol.classify_error(status, body);
  };
  auto body = endpoint.send(*http, classifier, stop);
  if (!body) return std::unexpected(endpoint.scrub(std::move(body.error())));
  // The first dereference opens the expected, and the second reaches the body stream it holds.
  auto reply = read_reply(**body, protocol, request, on_event, stop, limits, off_thread);
  if (!reply) return std::unexpected(endpoint.scrub(std::move(reply.error())));
  return reply;
}

// Fails with the endpoint's error when Endpoint::create rejects the key or URL; otherwise the
// provider takes the endpoint by move.
Result<Provider> Provider::create(ProviderKind kind, std::string api_key, std::string base_url) {
  auto endpoint = Endpoint::create(std::move(api_key), std::move(base_url));
  if (!endpoint) return fail(endpoint.error());
  return Provider(kind, std::move(*endpoint));
}

Result<Provider> Provider::create(const ProviderConfig& config) {
  return create(config.kind, config.api_key, config.base_url);
}

Result<Provider> Provider::from_env(const Env& env) {
  auto config = provider_config_from_env(env);
  if (!config) return fail(config.error().to_error());
  return create(*config);
}

Result<Provider> Provider::from_env(ProviderKind kind, const Env& env) {
  auto config = provider_config_from_env(env, kind);
  if (!config) return fail(config.error().to_error());
  return create(*config);
}

RespondResult Provider::respond(const ModelRequest& request, const OnEvent& on_event,
                                std::stop_token stop, const OffThreadCheck& off_thread) const {
  return respond_over(protocol(), endpoint_, request, on_event, stop, limits_, off_thread);
}

// The name is base_url, "#", then eight lowercase hex digits. The loop below takes shifts 60, 56
// and so on down to 32, which are the top 32 bits of the 64-bit digest, high nibble first.
std::string Provider::limit_name() const {
  // FNV-1a: a stable digest, the same in every process, that does not reveal the key.
  std::uint64_t digest = 1469598103934665603ull;
  for (unsigned char c : endpoint_.api_key()) {
    digest ^= c;
    digest *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = endpoint_.base_url() + "#";
  for (int shift = 60; shift >= 32; shift -= 4) name += kHex[(digest >> shift) & 0xf];
  return name;
}

std::expected<void, ProviderError> Provider::verify(std::string_view model,
                                                    std::stop_token stop) const {
  // No events: nothing keeps the reading on this thread.
  auto response = respond(verify_request(model), OnEvent{}, stop, [] { return true; });
  // A successful response is discarded; only an error from the round trip is passed on.
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

}  // namespace taskmill::providers
