// Errors as values. Every fallible core operation returns Result<T>; no exception crosses a
// core API. An Error carries a kind (which subsystem's error it is, and so which Python
// exception the bindings raise), a code (what went wrong, for callers that branch on it),
// the errno the OS gave where there was one, and its exact display text. Code never
// matches on display texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace taskmill {

enum class ErrorKind {
  kTask,              // "Task t-N not found" or a free message
  kSchemaParse,       // a schema document that does not compile
  kSchemaViolations,  // a value that does not satisfy its schema
  kQuery,             // an MQL text that does not parse or check
  kJson,              // malformed JSON, with line and column
  kKnowledge,         // knowledge store failures
  kProvider,          // provider failures (display text of the provider error)
  kIo,                // OS errors ("<description> (os error N)") or wrapped messages
  kMessage,           // a plain message
};

// What went wrong, independent of the subsystem (abseil's status codes, trimmed to the
// ones this library produces).
enum class ErrorCode {
  kUnknown,             // nothing finer is known
  kInvalidArgument,     // input that does not parse, check or fit
  kNotFound,            // a named thing (file, task, page, model) does not exist
  kAlreadyExists,       // a thing that must be new exists
  kPermissionDenied,    // the OS or a server refused access
  kUnauthenticated,     // a server refused the credentials
  kResourceExhausted,   // a quota, a rate limit, a size bound or the disk ran out
  kFailedPrecondition,  // the call does not fit the current state (e.g. no Mill bound)
  kUnavailable,         // a server or the network failed; a retry may succeed
  kDeadlineExceeded,    // a timeout passed
  kCancelled,           // the operation was stopped on request
  kAborted,             // lost a race to another writer (a lease taken over); nothing was written
  kDataLoss,            // a stored file that does not read back
  kInternal,            // a broken invariant
};

// "invalid_argument", "not_found", ...
std::string_view to_string(ErrorCode code);

class [[nodiscard]] Error {
 public:
  // The code defaults to what the kind implies (kInvalidArgument for parse and check
  // errors, else kUnknown); `os_errno` is 0 when the OS gave no errno.
  Error(ErrorKind kind, std::string message)
      : Error(kind, std::move(message), default_code(kind)) {}
  Error(ErrorKind kind, std::string message, ErrorCode code, int os_errno = 0)
      : kind_(kind), code_(code), os_errno_(os_errno), message_(std::move(message)) {}

  static Error message(std::string text) { return Error(ErrorKind::kMessage, std::move(text)); }
  // An I/O error from an errno value: the OS description and the number, with the code the
  // errno maps to (ENOENT is kNotFound, EACCES kPermissionDenied, ...).
  static Error from_errno(int err);
  static Error io(std::string text, ErrorCode code = ErrorCode::kUnknown) {
    return Error(ErrorKind::kIo, std::move(text), code);
  }

  ErrorKind kind() const { return kind_; }
  ErrorCode code() const { return code_; }
  // The errno behind an I/O error, or 0.
  int os_errno() const { return os_errno_; }
  // The exact text shown to users and models.
  const std::string& display() const { return message_; }

  // The subsystem's own snake-case name for the failure where it has a closed set of them
  // (a provider error's "rate_limited", a knowledge error's "page_not_found"), else empty.
  const std::string& reason() const { return reason_; }
  Error&& with_reason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }

  // The file or directory an I/O error concerns, where one was named; empty otherwise.
  const std::string& path() const { return path_; }
  Error&& with_path(std::string path) && {
    path_ = std::move(path);
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  static constexpr ErrorCode default_code(ErrorKind kind) {
    switch (kind) {
      case ErrorKind::kSchemaParse:
      case ErrorKind::kSchemaViolations:
      case ErrorKind::kQuery:
      case ErrorKind::kJson:
        return ErrorCode::kInvalidArgument;
      default:
        return ErrorCode::kUnknown;
    }
  }

  ErrorKind kind_;
  ErrorCode code_;
  int os_errno_;
  std::string message_;
  std::string reason_;
  std::string path_;
};

// Results may not be ignored: a result dropped on purpose goes through ignore_error() with a
// comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Drops a result whose failure the caller has decided to live with. Say why at the call.
template <class T, class E>
void ignore_error(const std::expected<T, E>&) {}

}  // namespace taskmill
