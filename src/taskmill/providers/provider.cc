// The parts of the respond cycle that need no HTTP; the sending half is in provider_send.cc.
#include "taskmill/providers/provider.h"

#include "taskmill/base/text.h"
#include "taskmill/providers/anthropic.h"
#include "taskmill/providers/frames.h"
#include "taskmill/providers/http.h"
#include "taskmill/providers/openai.h"
#include "taskmill/providers/sse.h"

namespace taskmill::providers {

const Protocol& protocol_of(ProviderKind kind) {
  if (kind == ProviderKind::kAnthropic) return AnthropicMessages::instance();
  if (kind == ProviderKind::kOpenAi) return OpenAiChat::with_cache_key();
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

namespace {

ProviderError interrupted(std::string message) {
  return ProviderError::of(RequestErrorKind::kStreamInterrupted, std::move(message));
}

ProviderError malformed(std::string message) {
  return ProviderError::of(RequestErrorKind::kResponseMalformed, std::move(message));
}

// What came back instead of an event stream, for the error that says so.
std::string describe_body(const BodyStream& body, std::string_view head, std::uint64_t size) {
  auto type = find_header(body.headers(), "content-type");
  std::string what = type && !type->empty() ? std::string(*type) : "no content type";
  if (size == 0) return "expected an event stream, got an empty body (" + what + ")";
  return "expected an event stream, got " + std::to_string(size) + " bytes of " + what + ": " +
         text::truncate_chars(text::compact_whitespace(head), 200);
}

}  // namespace

RespondResult read_reply(BodyStream& body, const Protocol& protocol, const ModelRequest& request,
                         const OnEvent& on_event, std::stop_token stop, const StreamLimits& limits,
                         const OffThreadCheck& off_thread) {
  ResponseBuilder builder(on_event, limits.max_response_bytes);
  SseReader reader(limits.max_line_bytes, protocol.skipped_events());
  const SseReader::OnValue decode = [&](Json&& value) {
    // Nothing after an error the provider reported, nor past the bound, belongs to an answer.
    if (!builder.stream_error && !builder.exceeded()) protocol.decode(value, builder);
  };
  std::string head;  // the start of the body, to name what came back when it is no stream
  std::uint64_t size = 0;
  // One piece of the body, on whichever thread reads it; an error ends the reading.
  auto consume = [&](std::string_view piece) -> std::optional<ProviderError> {
    if (head.size() < 512) head.append(piece.substr(0, 512 - head.size()));
    size += piece.size();
    auto fed = reader.feed(piece, decode);
    if (!fed) {
      if (fed.error().kind == SseError::Kind::kLineTooLong) return malformed(fed.error().message);
      return interrupted(fed.error().message);
    }
    if (builder.stream_error) return std::move(*builder.stream_error);
    if (builder.exceeded()) {
      return malformed("the answer exceeds " + std::to_string(builder.max_bytes()) +
                       " bytes of text, reasoning and tool arguments");
    }
    return std::nullopt;
  };
  std::optional<ProviderError> failure;
  bool ended = false;
  if (off_thread) {
    // The check is asked again for every piece, so that the reading comes back to this
    // thread as soon as on_event may no longer run elsewhere.
    const BodyStream::PushSink sink = [&](std::string_view piece) {
      if (!off_thread()) return BodyStream::Push::kDecline;
      failure = consume(piece);
      return failure ? BodyStream::Push::kStop : BodyStream::Push::kTaken;
    };
    auto pushed = body.push_to(sink, stop);
    if (!pushed) return std::unexpected(interrupted(pushed.error()));
    if (failure) return std::unexpected(std::move(*failure));
    ended = *pushed == BodyStream::PushEnd::kEnded;
  }
  while (!ended) {
    auto piece = body.next(stop);
    if (!piece) return std::unexpected(interrupted(piece.error()));
    if (!*piece) break;
    if ((failure = consume(**piece))) return std::unexpected(std::move(*failure));
  }
  reader.finish();
  if (!reader.data_seen()) {
    // An event stream that carried only comments was cut off; anything else never was one.
    auto type = find_header(body.headers(), "content-type");
    std::string type_lower(type.value_or(""));
    for (char& c : type_lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const bool event_stream = type_lower.starts_with("text/event-stream");
    if (!event_stream || size == 0)
      return std::unexpected(malformed(describe_body(body, head, size)));
  }
  // The model's own report of an overflow stands even when the stream was cut after it.
  if (!builder.context_exceeded && !protocol.stream_complete(builder, reader.done_seen())) {
    return std::unexpected(interrupted("the stream ended before the answer was complete"));
  }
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
