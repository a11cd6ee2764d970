// The Anthropic Messages wire format: POST {base}/v1/messages with x-api-key and
// anthropic-version headers; streamed events message_start, content_block_start,
// content_block_delta and message_delta. No frame recovery.
#pragma once

#include "taskmill/providers/protocol.h"

namespace taskmill::providers {

class AnthropicMessages final : public Protocol {
 public:
  static constexpr std::string_view kPath = "/v1/messages";
  static constexpr std::string_view kVersion = "2023-06-01";

  static const AnthropicMessages& instance();

  Result<Json> serialize(const ModelRequest& request) const override;
  void decode(const Json& event, ResponseBuilder& builder) const override;
  // Only 400 with error.type "not_found_error" is read here (model_not_found).
  std::optional<ProviderError> classify_error(std::uint16_t status,
                                              std::string_view body) const override;
  std::string_view path() const override { return kPath; }
  Headers auth_headers(std::string_view api_key) const override;
  bool recovers_frames() const override { return false; }
  // Only message_stop ends a message.
  bool stream_complete(const ResponseBuilder& builder, bool) const override {
    return builder.finished;
  }
  std::vector<std::string> skipped_events() const override { return {"ping"}; }

  // Whether a request for this model with this effort asks for adaptive thinking.
  static bool reasoning_enabled(std::string_view model, ReasoningEffort effort);
};

}  // namespace taskmill::providers
