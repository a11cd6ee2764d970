// Protocol: one wire format. How a request is serialised, which path and headers it is posted
// with, how one streamed event is decoded, how an HTTP error body is read, and whether the
// assembled response goes through tool-call frame recovery.
//
// Thread contract: protocols are stateless; the one instance of each is shared by all threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"
#include "taskmill/providers/endpoint.h"
#include "taskmill/providers/error.h"
#include "taskmill/providers/response.h"
#include "taskmill/providers/types.h"

namespace taskmill::providers {

class Protocol {
 public:
  virtual ~Protocol() = default;

  // The complete request body; streaming is always requested. Fails only on a programming
  // error (a tool without description).
  virtual Result<Json> serialize(const ModelRequest& request) const = 0;
  // Applies one streamed value to the response being assembled. Never fails: unknown or
  // malformed events change nothing. An error the provider reports inside the stream goes to
  // builder.stream_error; the protocol's terminal event sets builder.finished.
  virtual void decode(const Json& event, ResponseBuilder& builder) const = 0;
  // Whether a stream that ended here carried the whole answer (`done_marker`: a
  // "data: [DONE]" line was read). A stream cut off before is never taken for an answer.
  virtual bool stream_complete(const ResponseBuilder& builder, bool done_marker) const = 0;
  // Event names whose data carries nothing for the answer and is not read.
  virtual std::vector<std::string> skipped_events() const { return {}; }
  // The protocol's own reading of an error response, consulted before the generic rules.
  virtual std::optional<ProviderError> classify_error(std::uint16_t status,
                                                      std::string_view body) const = 0;
  // Appended verbatim to the endpoint's base URL.
  virtual std::string_view path() const = 0;
  // The authentication headers for a key (sent after content-type).
  virtual Headers auth_headers(std::string_view api_key) const = 0;
  // Whether tool calls written as text are recovered from the assembled response.
  virtual bool recovers_frames() const = 0;
};

// The text "description required for tool `{}`: call Tool::description(..)".
inline std::string description_required(std::string_view tool_name) {
  return "description required for tool `" + std::string(tool_name) +
         "`: call Tool::description(..)";
}

}  // namespace taskmill::providers
