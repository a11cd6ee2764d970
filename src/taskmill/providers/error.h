// ProviderError: the one error type of the provider subsystem, with its closed set of kinds.
// The task loop decides from the kind whether to retry, compact or fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "taskmill/base/result.h"

namespace taskmill::providers {

// Declaration order matters: it is the order of the kinds' JSON names.
enum class RequestErrorKind {
  kAuthenticationFailed,
  kPermissionDenied,
  kModelNotFound,
  kContextWindowExceeded,
  kSafetyFilterTriggered,
  kRateLimited,
  kStatusUnclassified,
  kConnectionFailed,
  kStreamInterrupted,
  kResponseMalformed,
  kProviderUnrecognized,
};

// "authentication_failed", "rate_limited", ...
std::string_view to_string(RequestErrorKind kind);

// A hundred years: "wait for ever", still representable by every clock's duration.
inline constexpr std::chrono::milliseconds kLongestRetryWait{std::chrono::hours(24 * 365 * 100)};

// Messages of errors kept in events and task errors stop at this many bytes (see cut_message).
inline constexpr std::size_t kMaxErrorMessageBytes = 4096;

// The text itself when it fits in `limit` bytes; otherwise its start, cut at a character
// boundary, and a marker saying how long it was, all within `limit` bytes.
std::string cut_message(std::string_view text, std::size_t limit = kMaxErrorMessageBytes);

// Every occurrence of `secret` replaced by "[redacted]". Secrets shorter than four bytes are
// left alone: they are test values, and replacing them would garble every message.
std::string redact(std::string_view text, std::string_view secret);

struct ProviderError {
  RequestErrorKind kind = RequestErrorKind::kConnectionFailed;
  std::string message;
  std::uint16_t status = 0;                         // rate_limited, status_unclassified
  bool retryable = false;                           // status_unclassified
  std::optional<std::chrono::seconds> retry_after;  // rate_limited, status_unclassified

  static ProviderError of(RequestErrorKind kind, std::string message) {
    return ProviderError{kind, std::move(message), 0, false, std::nullopt};
  }
  static ProviderError rate_limited(std::uint16_t status, std::string message,
                                    std::optional<std::chrono::seconds> retry_after) {
    return ProviderError{RequestErrorKind::kRateLimited, std::move(message), status, false,
                         retry_after};
  }
  static ProviderError status_unclassified(std::uint16_t status, std::string message,
                                           bool retryable,
                                           std::optional<std::chrono::seconds> retry_after) {
    return ProviderError{RequestErrorKind::kStatusUnclassified, std::move(message), status,
                         retryable, retry_after};
  }

  // The display text, e.g. "Rate limited (status 429): slow down".
  std::string display() const;
  // Whether the task loop retries a request that failed this way.
  bool is_retried() const;
  // retry_after as a wait, saturating at kLongestRetryWait: a huge value never wraps into a
  // short or negative wait, and any clock can add the result to its present time.
  std::optional<std::chrono::milliseconds> retry_wait() const;
  // The error as a core Error of kind kProvider with the display text.
  Error to_error() const {
    return Error(ErrorKind::kProvider, display(), code()).with_reason(std::string(to_string(kind)));
  }
  // What went wrong in the terms every subsystem shares.
  ErrorCode code() const;

  bool operator==(const ProviderError&) const = default;
};

}  // namespace taskmill::providers
