/*
 * Implements the text and classification of ProviderError. Each kind maps to a wire name, a
 * display string and a shared ErrorCode, and is_retried and retry_wait tell the task loop whether
 * to retry and how long to wait. cut_message and redact prepare message text before it is stored:
 * the first bounds its length, the second hides a secret. Each switch names every enumerator and
 * has a fallback return after it for values outside the enum.
 */
#include "taskmill/providers/error.h"

namespace taskmill::providers {

std::string_view to_string(RequestErrorKind kind) {
  switch (kind) {
    case RequestErrorKind::kAuthenticationFailed:
      return "authentication_failed";
    case RequestErrorKind::kPermissionDenied:
      return "permission_denied";
    case RequestErrorKind::kModelNotFound:
      return "model_not_found";
    case RequestErrorKind::kContextWindowExceeded:
      return "context_window_exceeded";
    case RequestErrorKind::kSafetyFilterTriggered:
      return "safety_filter_triggered";
    case RequestErrorKind::kRateLimited:
      return "rate_limited";
    case RequestErrorKind::kStatusUnclassified:
      return "status_unclassified";
    case RequestErrorKind::kConnectionFailed:
      return "connection_failed";
    case RequestErrorKind::kStreamInterrupted:
      return "stream_interrupted";
    case RequestErrorKind::kResponseMalformed:
      return "response_malformed";
    case RequestErrorKind::kProviderUnrecognized:
      return "provider_unrecognized";
  }
  // Reached only for a value outside the enumerators, for example one cast from an integer.
  return "connection_failed";
}

std::string ProviderError::display() const {
  switch (kind) {
    case RequestErrorKind::kAuthenticationFailed:
      return "Authentication failed: " + message;
    case RequestErrorKind::kPermissionDenied:
      return "Permission denied: " + message;
    case RequestErrorKind::kModelNotFound:
      return "Model not found: " + message;
    case RequestErrorKind::kContextWindowExceeded:
      return "Context window exceeded: " + message;
    case RequestErrorKind::kSafetyFilterTriggered:
      return "Safety filter triggered: " + message;
    case RequestErrorKind::kRateLimited:
      return "Rate limited (status " + std::to_string(status) + "): " + message;
    case RequestErrorKind::kStatusUnclassified:
      return "HTTP error (status " + std::to_string(status) + "): " + message +
             " (retryable: " + (retryable ? "true" : "false") + ")";
    case RequestErrorKind::kConnectionFailed:
      return "Connection failed: " + message;
    case RequestErrorKind::kStreamInterrupted:
      return "Stream interrupted: " + message;
    case RequestErrorKind::kResponseMalformed:
      return "Response malformed: " + message;
    case RequestErrorKind::kProviderUnrecognized:
      // Detection errors already carry a full sentence, so they get no prefix; the environment
      // tests compare this text directly.
      return message;
  }
  return message;
}

ErrorCode ProviderError::code() const {
  switch (kind) {
    case RequestErrorKind::kAuthenticationFailed:
      return ErrorCode::kUnauthenticated;
    case RequestErrorKind::kPermissionDenied:
      return ErrorCode::kPermissionDenied;
    case RequestErrorKind::kModelNotFound:
      return ErrorCode::kNotFound;
    case RequestErrorKind::kContextWindowExceeded:
    case RequestErrorKind::kRateLimited:
      return ErrorCode::kResourceExhausted;
    case RequestErrorKind::kSafetyFilterTriggered:
    case RequestErrorKind::kProviderUnrecognized:
      return ErrorCode::kInvalidArgument;
    case RequestErrorKind::kConnectionFailed:
    case RequestErrorKind::kStreamInterrupted:
      return ErrorCode::kUnavailable;
    case RequestErrorKind::kResponseMalformed:
      return ErrorCode::kDataLoss;
    case RequestErrorKind::kStatusUnclassified:
      return ErrorCode::kUnknown;
  }
  return ErrorCode::kUnknown;
}

std::string cut_message(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The marker reports the whole length. Example: a 10000-byte text with the default 4096 limit
  // keeps 4096 minus the marker's byte length, possibly fewer after backing off, then adds the
  // marker, so the result stays within 4096 bytes.
  const std::string marker = " … [cut: " + std::to_string(text.size()) + " bytes in all]";
  // If the limit cannot hold the marker, no text is kept. text[keep] is the first dropped byte,
  // and when it is a continuation byte (top bits 10) the cut would split a character.
  std::size_t keep = limit > marker.size() ? limit - marker.size() : 0;
  // Back off to the start of a character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + marker;
}

std::string redact(std::string_view text, std::string_view secret) {
  // Secrets under four bytes return the text unchanged, and that includes the empty secret, which
  // would otherwise match at every position.
  if (secret.size() < 4) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(secret, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += "[redacted]";
    // The search resumes after each match, so overlapping occurrences are replaced once. Example:
    // secret "abab" in "ababab" yields "[redacted]ab".
    pos = at + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::chrono::milliseconds> ProviderError::retry_wait() const {
  if (!retry_after) return std::nullopt;
  // A zero or negative value means retry at once.
  if (retry_after->count() <= 0) return std::chrono::milliseconds(0);
  // The comparison is done in seconds, before converting, so a huge seconds count is clamped
  // instead of overflowing the millisecond conversion.
  if (*retry_after >= std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryWait)) {
    return kLongestRetryWait;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*retry_after);
}

// Rate limits, connection failures and interrupted streams always retry. An unclassified status
// follows the flag given at construction. Every other kind fails without retry.
bool ProviderError::is_retried() const {
  switch (kind) {
    case RequestErrorKind::kRateLimited:
    case RequestErrorKind::kConnectionFailed:
    case RequestErrorKind::kStreamInterrupted:
      return true;
    case RequestErrorKind::kStatusUnclassified:
      return retryable;
    default:
      return false;
  }
}

}  // namespace taskmill::providers
