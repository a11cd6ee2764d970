#include "taskmill/pool/url.h"

#include <gtest/gtest.h>

#include <string>

namespace taskmill::pool {
namespace {

TEST(PoolUrl, ThePoolParameterIsTakenOutAndTheRestLeftToLibpq) {
  struct Case {
    std::string input;
    std::string conninfo;
    std::string pool;
  };
  const Case cases[] = {
      {"postgresql://app@db.internal/agents?pool=review", "postgresql://app@db.internal/agents",
       "review"},
      {"postgres:///agents?host=/var/run/postgresql&pool=review",
       "postgres:///agents?host=/var/run/postgresql", "review"},
      {"postgresql:///agents?pool=review&host=/tmp", "postgresql:///agents?host=/tmp", "review"},
      {"postgresql://h/db?sslmode=require&pool=code%20review&connect_timeout=5",
       "postgresql://h/db?sslmode=require&connect_timeout=5", "code review"},
      {"POSTGRESQL://h/db?pool=x", "POSTGRESQL://h/db", "x"},
      // A percent-encoded socket directory as the host, and no pool: the default one.
      {"postgresql://%2Fvar%2Frun%2Fpostgresql/agents",
       "postgresql://%2Fvar%2Frun%2Fpostgresql/agents", "default"},
      {"postgresql://u:p%40ss@h/db?pool=x", "postgresql://u:p%40ss@h/db", "x"},
      // libpq's key=value form, quoted values included.
      {"host=/var/run/postgresql dbname=agents pool=review",
       "host=/var/run/postgresql dbname=agents", "review"},
      {"pool='my \\'pool\\'' host=/tmp", "host=/tmp", "my 'pool'"},
      {"dbname=agents", "dbname=agents", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_pool_url(c.input);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->conninfo, c.conninfo);
    EXPECT_EQ(parsed->pool, c.pool);
  }
}

TEST(PoolUrl, BadPoolNamesAreRefusedWithTheUrlRedacted) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://u:secret@h/db?pool=",
       R"(invalid PostgreSQL URL "postgresql://u:***@h/db?pool=": the pool name is empty)"},
      {"postgresql://h/db?pool=a&pool=b",
       R"(invalid PostgreSQL URL "postgresql://h/db?pool=a&pool=b": the pool is named twice)"},
      {"postgresql://h/db?pool=%zz&password=secret",
       R"(invalid PostgreSQL URL "postgresql://h/db?pool=%zz&password=***": the pool name holds )"
       R"(a malformed percent escape)"},
      {"postgresql://h/db?pool=a%0Ab",
       R"(invalid PostgreSQL URL "postgresql://h/db?pool=a%0Ab": the pool name holds a control )"
       R"(character)"},
      {"postgresql://h/db?pool=" + std::string(201, 'x'),
       R"(invalid PostgreSQL URL "postgresql://h/db?pool=)" + std::string(201, 'x') +
           R"(": the pool name is longer than 200 bytes)"},
      {"host='unterminated password=secret",
       R"(invalid PostgreSQL URL "host='unterminated password=secret": it is neither a URL nor )"
       R"(key=value pairs)"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto parsed = parse_pool_url(input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(parsed.error().display(), message);
  }
}

TEST(PoolUrl, RedactionHidesEveryFormOfPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://app:hunter2@db/agents", "postgresql://app:***@db/agents"},
      // An unencoded '@' in the password: the user-info ends at the last one.
      {"postgresql://app:hun@ter2@db/agents", "postgresql://app:***@db/agents"},
      {"postgresql://:hunter2@/agents?host=/tmp", "postgresql://:***@/agents?host=/tmp"},
      {"postgresql://db/agents?user=app&password=hunter2&pool=x",
       "postgresql://db/agents?user=app&password=***&pool=x"},
      {"postgres://app:a@db/x?password=b", "postgres://app:***@db/x?password=***"},
      {"host=db password=hunter2 user=app", "host=db password=*** user=app"},
      {"host=db password = 'hunter 2' user=app", "host=db password = *** user=app"},
      // Nothing to hide: a port after the host is not a password.
      {"postgresql://app@db:5432/agents", "postgresql://app@db:5432/agents"},
      {"postgresql://[::1]:5432/agents", "postgresql://[::1]:5432/agents"},
      {"./a-directory", "./a-directory"},
  };
  for (const auto& [input, shown] : cases) {
    EXPECT_EQ(redact_url(input), shown) << input;
  }
}

}  // namespace
}  // namespace taskmill::pool
