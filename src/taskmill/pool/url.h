// Pool URLs: a libpq connection string with the pool's name beside it.
//
//   postgresql://app:secret@db.internal:5432/agents?pool=review&sslmode=require
//   postgres:///agents?host=/var/run/postgresql&pool=review
//   host=/var/run/postgresql dbname=agents pool=review      (libpq's key=value form)
//
// The `pool` parameter names the pool inside the database and is taken out before libpq
// sees the rest, which it would refuse as an unknown option. Everything else is handed to
// libpq unchanged, so every form it accepts (a Unix-socket directory as `host=` or as a
// percent-encoded host, several hosts, service files) works here too.
#pragma once

#include <string>
#include <string_view>

#include "taskmill/base/result.h"

namespace taskmill::pool {

// The pool used when a URL names none.
inline constexpr std::string_view kDefaultPoolName = "default";
// Pool names are bounded where they enter: they are stored in every pool's row and shown
// in messages.
inline constexpr std::size_t kMaxPoolNameBytes = 200;

struct PoolUrl {
  std::string conninfo;  // what libpq is given: the input without its pool parameter
  std::string pool;      // the pool's name, percent-decoded
  bool operator==(const PoolUrl&) const = default;
};

// Whether `text` is meant for this store rather than a directory path: it starts with
// "postgresql://" or "postgres://" (any case).
bool is_pool_url(std::string_view text);

// Splits a URL (or a key=value connection string) into libpq's part and the pool name.
// Errors are kInvalidArgument with a message that shows the URL redacted: a malformed
// percent escape, an empty or overlong pool name, a name with control characters, a pool
// given twice.
Result<PoolUrl> parse_pool_url(std::string_view text);

// The URL or connection string with its password replaced by "***": the password of the
// user-info part, and any `password` parameter or keyword. Used wherever a URL is shown
// (messages, events, logs). Text that parses as neither form is returned unchanged.
std::string redact_url(std::string_view text);

}  // namespace taskmill::pool
