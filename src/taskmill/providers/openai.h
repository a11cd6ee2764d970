// The OpenAI Chat Completions wire format, spoken by the OpenAi, Mistral and LiteLlm
// providers: POST {base}/v1/chat/completions with a Bearer token; streamed chunks carrying
// choices[].delta. Assembled responses go through tool-call frame recovery.
#pragma once

#include "taskmill/providers/protocol.h"

namespace taskmill::providers {

class OpenAiChat final : public Protocol {
 public:
  static constexpr std::string_view kPath = "/v1/chat/completions";

  // Without prompt cache keys, for servers of this family that may refuse unknown fields.
  static const OpenAiChat& instance();
  // OpenAI's own API, which routes requests carrying the same `prompt_cache_key` together.
  static const OpenAiChat& with_cache_key();

  Result<Json> serialize(const ModelRequest& request) const override;
  void decode(const Json& event, ResponseBuilder& builder) const override;
  // Only 400 with error.code "content_filter" (safety_filter_triggered) or "model_not_found"
  // is read here.
  std::optional<ProviderError> classify_error(std::uint16_t status,
                                              std::string_view body) const override;
  std::string_view path() const override { return kPath; }
  // Authorization: Bearer <key>, sent even when the key is empty.
  Headers auth_headers(std::string_view api_key) const override;
  bool recovers_frames() const override { return true; }
  // A finish_reason on the answer's choice, or the end marker.
  bool stream_complete(const ResponseBuilder& builder, bool done_marker) const override {
    return builder.finished || done_marker;
  }

  // One entry of "tools".
  static Result<Json> serialize_tool(const ToolSpec& tool);

 private:
  explicit OpenAiChat(bool sends_cache_key) : sends_cache_key_(sends_cache_key) {}
  bool sends_cache_key_;
};

}  // namespace taskmill::providers
