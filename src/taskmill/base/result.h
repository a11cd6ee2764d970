// Errors as values. Every fallible core operation returns Result<T>; no exception crosses a
// core API. An Error carries a kind (which decides the Python exception the bindings raise)
// and its exact display text.
#pragma once

#include <expected>
#include <string>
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

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error message(std::string text) { return Error(ErrorKind::kMessage, std::move(text)); }
  // An I/O error from an errno value: the OS description and the number.
  static Error from_errno(int err);
  static Error io(std::string text) { return Error(ErrorKind::kIo, std::move(text)); }

  ErrorKind kind() const { return kind_; }
  // The exact text shown to users and models.
  const std::string& display() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace taskmill
