/*
 * Wraps libpq. Rows owns one PGresult and frees it, and Connection owns one PGconn, which it
 * finishes in its destructor. Connection::create builds connection settings from defaults, the
 * connection string and overrides, and keeps a redacted display name and the password so error
 * texts can name the server without showing the secret. exec, execute_script and
 * wait_notifications each call ensure_open first: it resets a broken connection and re-issues
 * LISTEN for every channel listen() recorded. Failures map SQLSTATE codes to ErrorCodes.
 */
#include "taskmill/pool/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>

#include "taskmill/base/text.h"
#include "taskmill/pool/url.h"

namespace taskmill::pool {

namespace {

// Until a URL asks otherwise, an unreachable server fails a connect after this long rather
// than libpq's default of waiting indefinitely.
constexpr std::string_view kDefaultConnectTimeoutSeconds = "10";

// Exact codes are tested before whole classes: 28P01 and 28000 are authentication failures, and
// 57014 is a cancelled statement. Classes 08 (connection), 57P (operator intervention) and 40
// (transaction rollback) count as unavailable, so "40001" gives kUnavailable. Anything unlisted is
// kInternal.
ErrorCode code_of_sqlstate(std::string_view state) {
  if (state == "28P01" || state == "28000") return ErrorCode::kUnauthenticated;
  if (state == "57014") return ErrorCode::kDeadlineExceeded;
  // Unique violation; a role, database, schema or table that exists.
  if (state == "23505" || state == "42710" || state == "42P04" || state == "42P06" ||
      state == "42P07") {
    return ErrorCode::kAlreadyExists;
  }
  if (state == "3D000") return ErrorCode::kNotFound;
  if (state == "42501") return ErrorCode::kPermissionDenied;
  if (state.starts_with("08") || state.starts_with("57P") || state.starts_with("40")) {
    return ErrorCode::kUnavailable;
  }
  if (state.starts_with("53")) return ErrorCode::kResourceExhausted;
  if (state.starts_with("22")) return ErrorCode::kInvalidArgument;
  return ErrorCode::kInternal;
}

// A null pointer from libpq becomes an empty string.
std::string trimmed(const char* text) { return std::string(text::trim(text ? text : "")); }

// Parses either a URL or key=value text. A string libpq cannot parse yields an empty password,
// which turns scrubbing off. The option array ends at the entry with a null keyword.
std::string password_of(std::string_view conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &errmsg);
  if (errmsg) PQfreemem(errmsg);
  if (!options) return {};
  std::string password;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  }
  PQconninfoFree(options);
  return password;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rows

Rows::Rows(pg_result* result) : result_(result) {}
// The source is left null, so its destructor skips PQclear and its size() reports 0.
Rows::Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // Clears the result held now before taking the other one, so no result is leaked.
    if (result_) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (result_) PQclear(result_);
}

int Rows::size() const { return result_ ? PQntuples(result_) : 0; }

// Needs a result, plus a row and column in range. The length comes from PQgetlength, not from a
// terminator.
std::string_view Rows::get(int row, int column) const {
  return std::string_view(PQgetvalue(result_, row, column),
                          static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

// PQgetvalue gives "" for SQL NULL, so this is the only way to tell NULL from an empty string.
bool Rows::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

// PQcmdTuples gives "" for commands without a count; from_chars then leaves n at 0. A text of "3"
// gives 3.
std::int64_t Rows::affected() const {
  std::string_view text = result_ ? PQcmdTuples(result_) : "";
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection(pg_conn* conn, std::string display, std::string password)
    : conn_(conn), display_(std::move(display)), password_(std::move(password)) {}

Connection::~Connection() { PQfinish(conn_); }

Result<std::unique_ptr<Connection>> Connection::create(
    std::string_view conninfo, std::vector<std::pair<std::string, std::string>> overrides,
    std::string_view shown_as) {
  // The name shown in errors is the redacted form of shown_as when given, else of the connection
  // string.
  std::string display = redact_url(shown_as.empty() ? conninfo : shown_as);
  std::string password = password_of(conninfo);
  // Defaults first: the connection string's own values (expanded in place of "dbname")
  // and the overrides after it take precedence.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"connect_timeout", std::string(kDefaultConnectTimeoutSeconds)},
      {"application_name", "taskmill"},
      {"dbname", std::string(conninfo)},
  };
  for (auto& [key, value] : overrides) {
    // A password override replaces the one parsed from the string, so scrubbing hides the password
    // actually sent.
    if (key == "password") password = value;
    settings.emplace_back(std::move(key), std::move(value));
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : settings) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  // PQconnectdbParams reads both arrays up to a null entry.
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // With expand_dbname set, the "dbname" value is itself parsed as a connection string, so its
  // settings land where that entry sits.
  pg_conn* conn = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1);
  // libpq returns null only when it cannot allocate the connection object.
  if (!conn) {
    return fail(Error::io("could not connect to PostgreSQL at " + display + ": out of memory",
                          ErrorCode::kResourceExhausted));
  }
  // libpq prints notices (and errors that arrive between statements) to standard error; a
  // library's output is its results, so they are dropped: errors reach the caller anyway.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // From here the Connection owns conn, so a failed start-up still reaches PQfinish when `out` is
  // destroyed.
  std::unique_ptr<Connection> out(new Connection(conn, std::move(display), std::move(password)));
  if (PQstatus(conn) != CONNECTION_OK) return fail(out->error_from_connection("connect to"));
  return out;
}

std::string Connection::scrub(std::string text) const {
  if (password_.empty()) return text;
  std::size_t at = 0;
  // Resuming past the inserted "***" means the mask is never rescanned. With password "ab", "xaby"
  // becomes "x***y".
  while ((at = text.find(password_, at)) != std::string::npos) {
    text.replace(at, password_.size(), "***");
    at += 3;
  }
  return text;
}

Error Connection::error_from_connection(std::string_view doing) const {
  // libpq gives no SQLSTATE for a failed start-up; what it knows about the password is
  // enough to tell a refused login from an unreachable server.
  ErrorCode code = ErrorCode::kUnavailable;
  if (PQstatus(conn_) == CONNECTION_BAD &&
      (PQconnectionNeedsPassword(conn_) || PQconnectionUsedPassword(conn_))) {
    code = ErrorCode::kUnauthenticated;
  }
  std::string detail = scrub(trimmed(PQerrorMessage(conn_)));
  return Error::io("could not " + std::string(doing) + " PostgreSQL at " + display_ + ": " + detail,
                   code);
}

// A result with no SQLSTATE, or one on a broken connection, is reported as a lost connection
// (kUnavailable); the state, if any, is still kept as the reason.
Error Connection::error_from_result(const pg_result* result) const {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (!state || PQstatus(conn_) == CONNECTION_BAD) {
    std::string detail = scrub(trimmed(result ? PQresultErrorMessage(result) : nullptr));
    // When the result has no message, the connection's own error text is used instead.
    if (detail.empty()) detail = scrub(trimmed(PQerrorMessage(conn_)));
    return std::move(Error::io("the connection to PostgreSQL at " + display_ + " failed: " + detail,
                               ErrorCode::kUnavailable))
        .with_reason(state ? state : "");
  }
  // Uses the primary message, with the detail in parentheses when the server sent one.
  std::string message = scrub(trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)));
  std::string text = "PostgreSQL: " + message;
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
    text += " (" + scrub(trimmed(detail)) + ")";
  }
  return std::move(Error::io(std::move(text), code_of_sqlstate(state))).with_reason(state);
}

Result<void> Connection::ensure_open() {
  if (PQstatus(conn_) == CONNECTION_OK) return {};
  // PQreset reconnects with the original settings. LISTEN is per session, so each recorded channel
  // is issued again on the new one.
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) return fail(error_from_connection("reconnect to"));
  for (const std::string& channel : channels_) {
    std::string sql = "LISTEN " + quote_identifier(channel);
    pg_result* r = PQexec(conn_, sql.c_str());
    // Rows takes ownership of the result, so it is cleared on every return path, the early failure
    // included.
    Rows rows(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) return fail(error_from_result(r));
  }
  return {};
}

Result<Rows> Connection::exec(std::string_view sql, std::span<const Param> params) {
  if (auto open = ensure_open(); !open) return fail(open.error());
  std::vector<const char*> values;
  values.reserve(params.size());
  // A disengaged Param is sent as SQL NULL. Parameter types are left to the server, and results
  // come back as text.
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  pg_result* r = PQexecParams(conn_, std::string(sql).c_str(), static_cast<int>(params.size()),
                              nullptr, values.data(), nullptr, nullptr, /*resultFormat=*/0);
  Rows rows(r);
  // A null result is treated as a fatal error, so error_from_result falls back to the connection's
  // message.
  ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error_from_result(r));
  return rows;
}

Result<void> Connection::execute_script(std::string_view sql) {
  if (auto open = ensure_open(); !open) return fail(open.error());
  // PQexec accepts several statements with no parameters and reports the status of the last
  // result.
  pg_result* r = PQexec(conn_, std::string(sql).c_str());
  Rows rows(r);
  ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error_from_result(r));
  return {};
}

Result<void> Connection::listen(std::string_view channel) {
  // exec runs ensure_open first, so a reconnect replays the known channels before this one is
  // added.
  auto done = exec("LISTEN " + quote_identifier(channel));
  if (!done) return fail(done.error());
  // The channel is recorded only after LISTEN succeeded, so only confirmed channels are replayed
  // on reconnect.
  channels_.emplace_back(channel);
  return {};
}

Result<std::vector<Notification>> Connection::wait_notifications(std::chrono::milliseconds timeout,
                                                                 int wake_fd) {
  if (auto open = ensure_open(); !open) return fail(open.error());
  std::vector<Notification> out;
  auto drain = [&] {
    while (PGnotify* n = PQnotifies(conn_)) {
      out.push_back({n->relname ? n->relname : "", n->extra ? n->extra : ""});
      PQfreemem(n);
    }
  };
  auto consume = [&]() -> Result<void> {
    if (!PQconsumeInput(conn_)) return fail(error_from_connection("read from"));
    drain();
    return {};
  };
  // Notifications already buffered by earlier reads are returned at once, without polling.
  drain();
  if (!out.empty()) return out;

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.empty()) {
    // The time left is recomputed on every pass, so EINTR retries do not stretch the overall
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // With wake_fd below zero only the socket is polled. A wait of 0 ms returns at once.
    int n = poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // Timing out returns an empty list, not an error.
    if (n == 0) break;
    if (fds[0].revents) {
      if (auto read = consume(); !read) return fail(read.error());
    }
    // A readable wake_fd ends the wait with whatever was collected. The fd is not read here, so it
    // stays readable.
    if (wake_fd >= 0 && fds[1].revents) break;
  }
  return out;
}

// Gives libpq's integer form of the server version, or 0 when the connection is bad.
int Connection::server_version() const { return PQserverVersion(conn_); }

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubles each embedded quote: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace taskmill::pool
