// The parts of the respond cycle that need no HTTP; the sending half is in provider_send.cc.
#include "taskmill/providers/provider.h"

#include "taskmill/providers/anthropic.h"
#include "taskmill/providers/frames.h"
#include "taskmill/providers/openai.h"
#include "taskmill/providers/sse.h"

namespace taskmill::providers {

const Protocol& protocol_of(ProviderKind kind) {
  if (kind == ProviderKind::kAnthropic) return AnthropicMessages::instance();
  return OpenAiChat::instance();
}

Result<HttpRequest> build_http_request(const Protocol& protocol, const ModelRequest& request,
                                       std::string_view base_url, std::string_view api_key) {
  auto body = protocol.serialize(request);
  if (!body) return fail(body.error());
  HttpRequest http;
  // Plain concatenation: the base URL is the user's, verbatim.
  http.url = std::string(base_url) + std::string(protocol.path());
  http.headers.emplace_back("content-type", "application/json");
  for (auto& header : protocol.auth_headers(api_key)) http.headers.push_back(std::move(header));
  http.body = to_compact(*body);
  return http;
}

RespondResult read_reply(BodyStream& body, const Protocol& protocol, const ModelRequest& request,
                         const OnEvent& on_event, std::stop_token stop) {
  ResponseBuilder builder(on_event);
  SseReader reader;
  const SseReader::OnValue decode = [&](Json&& value) { protocol.decode(value, builder); };
  while (true) {
    auto piece = body.next(stop);
    if (!piece) {
      return std::unexpected(ProviderError::of(RequestErrorKind::kStreamInterrupted, piece.error()));
    }
    if (!*piece) break;
    reader.feed(**piece, decode);
  }
  reader.finish();
  auto response = std::move(builder).into_response();
  if (response && protocol.recovers_frames()) {
    FrameRecovery(request, *response, on_event).recover_response();
  }
  return response;
}

ModelRequest verify_request(std::string_view model) {
  ModelRequest request;
  request.model = std::string(model);
  request.messages.push_back(Message::user("ping"));
  return request;
}

}  // namespace taskmill::providers
