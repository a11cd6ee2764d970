// One connection to PostgreSQL through libpq: parameterised statements, transactions, and
// LISTEN/NOTIFY waits on the connection's socket.
//
// Every statement that carries a value sends it as a parameter ($1, $2, ...), never spliced
// into the SQL text. Failures are Results of kind kIo with a code: kUnauthenticated (wrong
// or missing password), kUnavailable (server unreachable, connection lost, serialisation
// failure or deadlock: a retry may succeed), kDeadlineExceeded (statement timeout),
// kAlreadyExists (unique violation), kNotFound (no such database), kPermissionDenied,
// kResourceExhausted, else kInternal; the SQLSTATE is the error's reason. No message ever
// holds the password: the URL is shown redacted and the password scrubbed from libpq's text.
//
// A lost connection is reset by the next call (and its LISTENs renewed); a statement cut
// short by the loss fails with kUnavailable, and whether it committed is then unknown.
//
// Thread contract: not thread-safe; one thread at a time uses a Connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskmill/base/result.h"

struct pg_conn;
struct pg_result;

namespace taskmill::pool {

// A statement parameter in PostgreSQL's text form; none is SQL NULL.
using Param = std::optional<std::string>;

// The rows a statement returned (and how many it changed). Owns its libpq result.
class Rows {
 public:
  explicit Rows(pg_result* result);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  int size() const;
  bool empty() const { return size() == 0; }
  // The text of a column; empty for NULL (see is_null).
  std::string_view get(int row, int column) const;
  bool is_null(int row, int column) const;
  // Rows inserted, updated or deleted by the statement (0 for other statements).
  std::int64_t affected() const;

 private:
  pg_result* result_;
};

struct Notification {
  std::string channel;
  std::string payload;
  bool operator==(const Notification&) const = default;
};

class Connection {
 public:
  // Connects with a libpq connection string or URL (with no `pool` parameter: see url.h).
  // `overrides` are keyword/value pairs applied after it (a database name, an
  // application_name). Messages show `shown_as` (the URL the user gave), else `conninfo`,
  // redacted either way.
  static Result<std::unique_ptr<Connection>> create(
      std::string_view conninfo, std::vector<std::pair<std::string, std::string>> overrides = {},
      std::string_view shown_as = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One parameterised statement. A statement with no parameters may hold several
  // commands only through execute_script.
  Result<Rows> exec(std::string_view sql, std::span<const Param> params = {});
  Result<Rows> exec(std::string_view sql, std::initializer_list<Param> params) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Several commands without parameters (schema definitions), run as one.
  Result<void> execute_script(std::string_view sql);

  // Runs `body` (returning a Result) between BEGIN and COMMIT, rolling back when it fails.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    if (auto begun = exec("BEGIN"); !begun) return fail(begun.error());
    auto result = body();
    if (!result) {
      // The body's error is what the caller needs; a failed rollback leaves the connection
      // to be reset by the next call.
      ignore_error(exec("ROLLBACK"));
      return result;
    }
    if (auto committed = exec("COMMIT"); !committed) return fail(committed.error());
    return result;
  }

  // LISTEN on a channel; kept across reconnects.
  Result<void> listen(std::string_view channel);
  // Notifications received, waiting up to `timeout` for the first when none is queued.
  // Returns early, with what it has (maybe nothing), when `wake_fd` (>= 0) turns readable.
  Result<std::vector<Notification>> wait_notifications(std::chrono::milliseconds timeout,
                                                       int wake_fd = -1);

  // The connection string as it may be shown: password redacted.
  const std::string& display_url() const { return display_; }
  // The server's version number (e.g. 150004).
  int server_version() const;

 private:
  Connection(pg_conn* conn, std::string display, std::string password);
  Result<void> ensure_open();
  Error error_from_connection(std::string_view doing) const;
  Error error_from_result(const pg_result* result) const;
  std::string scrub(std::string text) const;

  pg_conn* conn_;
  std::string display_;
  std::string password_;  // only to scrub it from libpq's messages
  std::vector<std::string> channels_;
};

// A SQL identifier quoted for PostgreSQL ("name", inner quotes doubled).
std::string quote_identifier(std::string_view name);

}  // namespace taskmill::pool
