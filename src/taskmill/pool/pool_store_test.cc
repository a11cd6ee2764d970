// Against a real PostgreSQL: the one TASKMILL_TEST_POSTGRES names (`make test` starts a
// throwaway cluster and sets it; scripts/pg-test-server.sh). Each test works in a pool of
// its own, so test processes run in parallel on one database.
#include "taskmill/pool/pool_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "taskmill/pool/schema.h"
#include "taskmill/pool/url.h"

namespace taskmill::pool {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLongLease{60'000};
// A lease that has run out by the next statement: expiry is checked with `<=` against the
// server's clock, which never goes back.
constexpr milliseconds kSpentLease{0};

std::optional<std::string> server_url() {
  const char* url = std::getenv("TASKMILL_TEST_POSTGRES");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

#define REQUIRE_SERVER()                                                                    \
  if (!server_url()) {                                                                      \
    GTEST_SKIP() << "TASKMILL_TEST_POSTGRES is not set, so there is no PostgreSQL to test " \
                    "against (`make test` starts one)";                                     \
  }

std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device random;
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter) +
         "_" + std::to_string(random() % 100000);
}

// The server's URL with extra query parameters (or keywords, for a key=value string).
std::string with_params(const std::string& base, const std::vector<std::string>& params) {
  std::string out = base;
  bool url = is_pool_url(base);
  for (const std::string& p : params) {
    if (url) {
      out += (out.find('?') == std::string::npos ? "?" : "&") + p;
    } else {
      out += " " + p;
    }
  }
  return out;
}

std::string pool_url(const std::string& pool) {
  return with_params(*server_url(), {"pool=" + pool});
}

std::unique_ptr<PoolStore> open_pool(const std::string& pool) {
  auto store = PoolStore::open(pool_url(pool));
  EXPECT_TRUE(store) << store.error().display();
  return store ? std::move(*store) : nullptr;
}

std::unique_ptr<Connection> admin() {
  auto conn = Connection::create(parse_pool_url(*server_url())->conninfo);
  EXPECT_TRUE(conn) << conn.error().display();
  return conn ? std::move(*conn) : nullptr;
}

// A database of its own, for tests of the layout, dropped at the end.
class ScratchDatabase {
 public:
  ScratchDatabase() : name_(unique_name("taskmill_scratch")) {
    auto made = admin()->exec("CREATE DATABASE " + quote_identifier(name_));
    EXPECT_TRUE(made) << made.error().display();
  }
  ~ScratchDatabase() {
    ignore_error(admin()->exec("DROP DATABASE IF EXISTS " + quote_identifier(name_) +
                               " WITH (FORCE)"));  // a leftover only costs disk
  }
  std::unique_ptr<Connection> connect() const {
    auto conn = Connection::create(parse_pool_url(*server_url())->conninfo, {{"dbname", name_}});
    EXPECT_TRUE(conn) << conn.error().display();
    return conn ? std::move(*conn) : nullptr;
  }

 private:
  std::string name_;
};

Task text_task(std::string text, std::optional<std::string> label = std::nullopt) {
  Task t = Task::create(Json(std::move(text)));
  t.label = std::move(label);
  t.reporter = "user";
  t.created_at = 1000;
  return t;
}

Claimant worker(std::string name, milliseconds lease = kLongLease) {
  return Claimant{"agent-" + name, "worker-" + name, lease};
}

std::vector<std::string> ids_of(const std::vector<Task>& tasks) {
  std::vector<std::string> ids;
  for (const Task& t : tasks) ids.push_back(t.id);
  return ids;
}

// ---------------------------------------------------------------------------------------
// Schema

TEST(PoolSchema, ConcurrentFirstOpensCreateTheTablesOnce) {
  REQUIRE_SERVER();
  ScratchDatabase db;
  // Without the advisory lock, concurrent CREATEs collide in the catalogue.
  std::vector<std::thread> threads;
  std::vector<std::string> errors(6);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto conn = db.connect();
      if (auto done = ensure_schema(*conn); !done) errors[i] = done.error().display();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(*schema_version(*db.connect()), kSchemaVersion);
}

TEST(PoolSchema, AnOlderLayoutIsMigratedKeepingItsRowsAndANewerOneRefused) {
  REQUIRE_SERVER();
  ScratchDatabase db;
  auto conn = db.connect();
  ASSERT_TRUE(ensure_schema(*conn, 1));
  ASSERT_EQ(*schema_version(*conn), 1);
  ASSERT_TRUE(conn->exec("INSERT INTO taskmill.pools (name, created_at) VALUES ('old', 1)"));
  EXPECT_TRUE(conn->exec("SELECT to_regclass('taskmill.tasks_status')")->is_null(0, 0));

  ASSERT_TRUE(ensure_schema(*conn));
  EXPECT_EQ(*schema_version(*conn), kSchemaVersion);
  EXPECT_FALSE(conn->exec("SELECT to_regclass('taskmill.tasks_status')")->is_null(0, 0));
  EXPECT_EQ(conn->exec("SELECT name FROM taskmill.pools")->get(0, 0), "old");

  ASSERT_TRUE(conn->exec("UPDATE taskmill.meta SET value = '99' WHERE key = 'schema_version'"));
  auto refused = ensure_schema(*conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kFailedPrecondition);
  EXPECT_EQ(refused.error().display(),
            "the database holds taskmill's tables at schema version 99, newer than the " +
                std::to_string(kSchemaVersion) +
                " this taskmill knows: open it with a newer taskmill");
  EXPECT_EQ(*schema_version(*conn), 99);
}

// ---------------------------------------------------------------------------------------
// Connections

TEST(PoolConnection, FailuresToConnectSayWhyAndNeverShowThePassword) {
  // Neither needs a server: nothing listens on either address.
  const std::string cases[] = {
      "postgresql://app:hunter2@/agents?host=/nonexistent/taskmill-socket&pool=x",
      "postgresql://app:hunter2@127.0.0.1:1/agents?connect_timeout=5",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    auto store = PoolStore::open(url);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().code(), ErrorCode::kUnavailable);
    EXPECT_EQ(store.error().kind(), ErrorKind::kIo);
    EXPECT_TRUE(store.error().display().starts_with("could not connect to PostgreSQL at " +
                                                    redact_url(url) + ": "))
        << store.error().display();
    EXPECT_EQ(store.error().display().find("hunter2"), std::string::npos);
  }
}

TEST(PoolConnection, AWrongPasswordIsUnauthenticatedAndNotShown) {
  REQUIRE_SERVER();
  // A role that must give a password (the test cluster asks every role but the superuser).
  auto made = admin()->exec("CREATE ROLE taskmill_password_test LOGIN PASSWORD 'right-one'");
  if (!made && made.error().code() != ErrorCode::kAlreadyExists) {
    GTEST_SKIP() << "cannot create a role here: " << made.error().display();
  }
  std::string url =
      with_params(*server_url(), {"user=taskmill_password_test", "password=hunter2-wrong"});
  auto store = PoolStore::open(url);
  if (store) GTEST_SKIP() << "this server lets the role in without its password";
  EXPECT_EQ(store.error().code(), ErrorCode::kUnauthenticated) << store.error().display();
  EXPECT_EQ(store.error().display().find("hunter2"), std::string::npos) << store.error().display();
  EXPECT_NE(store.error().display().find("password=***"), std::string::npos)
      << store.error().display();
}

TEST(PoolConnection, ALostConnectionFailsOneCallAndIsResetByTheNext) {
  REQUIRE_SERVER();
  std::string name = unique_name("reset");
  // Sessions named so this test ends its own only (others run beside it).
  std::string session = unique_name("session");
  std::string url = with_params(pool_url(name), {"application_name=" + session});
  auto store = PoolStore::open(url);
  ASSERT_TRUE(store) << store.error().display();
  auto listener = PoolListener::open(url);
  ASSERT_TRUE(listener) << listener.error().display();
  // The server ends both sessions, as a restart or a network cut would.
  auto ended = admin()->exec(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = $1",
      {session});
  ASSERT_TRUE(ended) << ended.error().display();
  ASSERT_EQ(ended->get(0, 0), "2");

  auto lost = (*store)->insert_task(text_task("1"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), ErrorCode::kUnavailable) << lost.error().display();
  auto again = (*store)->insert_task(text_task("1"));
  ASSERT_TRUE(again) << again.error().display();

  // The listener learns of the loss on a wait, then listens again on a new session.
  bool failed = false;
  for (int round = 0; round < 30 && !failed; ++round) {
    failed = !(*listener)->wait(milliseconds(1000));
  }
  ASSERT_TRUE(failed);
  ASSERT_TRUE((*listener)->wait(milliseconds(0)));
  auto added = (*store)->insert_task(text_task("2"));
  ASSERT_TRUE(added);
  std::vector<PoolNotification> got;
  for (int round = 0; round < 30 && got.empty(); ++round) {
    auto some = (*listener)->wait(milliseconds(1000));
    ASSERT_TRUE(some) << some.error().display();
    got = *some;
  }
  EXPECT_EQ(got, (std::vector<PoolNotification>{{Notice::kTaskAdded, added->id}}));
}

TEST(PoolConnection, ServerErrorsCarryTheirCode) {
  REQUIRE_SERVER();
  auto conn = Connection::create(parse_pool_url(*server_url())->conninfo,
                                 {{"options", "-c statement_timeout=50"}});
  ASSERT_TRUE(conn) << conn.error().display();
  struct Case {
    std::string sql;
    ErrorCode code;
    std::string reason;
  };
  const Case cases[] = {
      {"SELECT pg_sleep(5)", ErrorCode::kDeadlineExceeded, "57014"},
      {"SELECT 1/0", ErrorCode::kInvalidArgument, "22012"},
      {"SELECT * FROM taskmill.no_such_table", ErrorCode::kInternal, "42P01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto failed = (*conn)->exec(c.sql);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), c.code) << failed.error().display();
    EXPECT_EQ(failed.error().reason(), c.reason);
    EXPECT_TRUE(failed.error().display().starts_with("PostgreSQL: ")) << failed.error().display();
  }
  // The connection is still usable after each.
  EXPECT_EQ((*conn)->exec("SELECT 2")->get(0, 0), "2");
}

// ---------------------------------------------------------------------------------------
// Tasks

TEST(PoolStoreTasks, RecordsRoundTripAndIdsAreNumberedPerPool) {
  REQUIRE_SERVER();
  std::string name = unique_name("tasks");
  auto store = open_pool(name);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->pool_name(), name);

  Task t = Task::create(Json::parse(
      R"({"nul": "a\u0000b", "big": 18446744073709551615, "half": 1.5, "text": "héllo ✓"})"));
  t.label = "reviewer";
  t.schema = *schema::Schema::compile(Json::parse(R"({"type": "object"})"));
  t.reporter = "agent-7";
  t.created_at = 1700000000123;
  t.replies = {
      Reply::user_text("first"),
      Reply::make(Author::kAssistant,
                  {content::Thinking{"hmm", "sig"},
                   content::ToolUse{"call-1", "grep", Json::parse(R"({"pattern": "x"})")}}),
      Reply::make(Author::kUser, {content::ToolResult{"call-1", "out", false, "tasks/t-1/o.txt"}}),
  };
  t.result = Json::parse(R"({"ok": true})");

  auto first = store->insert_task(t);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->id, "t-1");
  auto loaded = store->get_task("t-1");
  ASSERT_TRUE(loaded) << loaded.error().display();
  Task expected = t.record();
  expected.id = "t-1";
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(loaded->to_pretty_json(), expected.to_pretty_json());
  EXPECT_EQ(*store->get_replies("t-1"), t.replies);
  EXPECT_EQ(*store->get_result("t-1"), t.result);

  EXPECT_EQ(store->insert_task(text_task("second"))->id, "t-2");
  EXPECT_EQ(*store->get_result("t-2"), std::nullopt);
  EXPECT_TRUE(store->get_replies("t-2")->empty());
  auto other = open_pool(unique_name("other"));
  EXPECT_EQ(other->insert_task(text_task("elsewhere"))->id, "t-1");
  // Ids stay per pool: the other pool's t-1 is not this one's.
  EXPECT_EQ(other->get_task("t-1")->task, Json("elsewhere"));

  for (std::string_view missing : {"t-3", "t-0", "x-1", "t-"}) {
    auto none = store->get_task(missing);
    ASSERT_FALSE(none) << missing;
    EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
    EXPECT_EQ(none.error().display(), "Task " + std::string(missing) + " not found");
  }
}

TEST(PoolStoreTasks, OnlyATodoTaskCanBeUpdated) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("update"));
  ASSERT_TRUE(store->insert_task(text_task("draft", "a")));
  ASSERT_TRUE(store->update_task("t-1", Json("final"), "b"));
  Task t = *store->get_task("t-1");
  EXPECT_EQ(t.task, Json("final"));
  EXPECT_EQ(t.label, "b");

  ASSERT_TRUE(*store->claim("b", worker("w"), 2000));
  auto late = store->update_task("t-1", Json("too late"), "b");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::kFailedPrecondition);
  EXPECT_EQ(late.error().display(), "Task t-1 can no longer be updated: it is in_progress");
  EXPECT_EQ(store->get_task("t-1")->task, Json("final"));
  EXPECT_EQ(store->update_task("t-9", Json("x"), std::nullopt).error().code(),
            ErrorCode::kNotFound);
}

TEST(PoolStoreTasks, FiltersArePushedIntoTheQueryAndPagesStream) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("filters"));
  ASSERT_TRUE(store->insert_task(text_task("1", "a")));
  ASSERT_TRUE(store->insert_task(text_task("2", "b")));
  ASSERT_TRUE(store->insert_task(text_task("3", "a")));
  ASSERT_TRUE(store->insert_task(text_task("4")));
  ASSERT_TRUE(store->insert_task(text_task("5", "a")));
  // t-1 in progress for agent-x; t-3 finished by agent-y with a result; t-5 failed unclaimed.
  ASSERT_TRUE(store->claim("a", Claimant{"agent-x", "w", kLongLease}, 1));
  ASSERT_TRUE(store->claim("a", Claimant{"agent-y", "w", kLongLease}, 1));
  ASSERT_TRUE(store->store_result("t-3", kAnyEpoch, Json(3)));
  ASSERT_TRUE(store->set_final_status("t-3", kAnyEpoch, Status::kFinished, 5));
  ASSERT_TRUE(store->set_final_status("t-5", kAnyEpoch, Status::kFailed, 5));

  struct Case {
    std::string what;
    TaskFilter filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"everything", {}, {"t-1", "t-2", "t-3", "t-4", "t-5"}},
      {"todo", {.statuses = {Status::kTodo}}, {"t-2", "t-4"}},
      {"two statuses", {.statuses = {Status::kFinished, Status::kFailed}}, {"t-3", "t-5"}},
      {"label a", {.label = std::optional<std::string>("a")}, {"t-1", "t-3", "t-5"}},
      {"no label", {.label = std::optional<std::string>()}, {"t-4"}},
      {"assignee", {.assignee = std::optional<std::string>("agent-x")}, {"t-1"}},
      {"no assignee", {.assignee = std::optional<std::string>()}, {"t-2", "t-4", "t-5"}},
      {"ids, a bad one ignored",
       {.ids = std::vector<std::string>{"t-5", "t-1", "bogus", "t-99"}},
       {"t-1", "t-5"}},
      {"no ids", {.ids = std::vector<std::string>{}}, {}},
      {"combined",
       {.statuses = {Status::kInProgress, Status::kFinished},
        .label = std::optional<std::string>("a"),
        .assignee = std::optional<std::string>("agent-y")},
       {"t-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Task> seen;
    // Pages of two: the read goes on from the last id of each page.
    auto done = store->for_each_task(
        c.filter,
        [&](Task&& t) {
          seen.push_back(std::move(t));
          return true;
        },
        PoolStore::WithResult::kNo, 2);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(ids_of(seen), c.ids);
  }

  std::vector<Task> first_two;
  ASSERT_TRUE(store->for_each_task(
      {},
      [&](Task&& t) {
        first_two.push_back(std::move(t));
        return first_two.size() < 2;
      },
      PoolStore::WithResult::kYes, 2));
  EXPECT_EQ(ids_of(first_two), (std::vector<std::string>{"t-1", "t-2"}));
  std::vector<Task> finished;
  ASSERT_TRUE(store->for_each_task(
      {.statuses = {Status::kFinished}},
      [&](Task&& t) {
        finished.push_back(std::move(t));
        return true;
      },
      PoolStore::WithResult::kYes));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].result, Json(3));
  EXPECT_EQ(finished[0].finished_at, 5u);
  EXPECT_EQ(finished[0].assignee, "agent-y");
}

// ---------------------------------------------------------------------------------------
// Claims, leases, fencing

TEST(PoolStoreClaims, TheOldestTaskOfTheLabelIsClaimedAndRaisesTheEpoch) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("claims"));
  for (auto [text, label] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"1", "a"}, {"2", "b"}, {"3", "a"}, {"4", std::nullopt}, {"5", "a"}}) {
    ASSERT_TRUE(store->insert_task(text_task(text, label)));
  }
  ASSERT_TRUE(store->set_final_status("t-3", kAnyEpoch, Status::kFailed, 7));

  auto claim = store->claim("a", worker("w"), 4242);
  ASSERT_TRUE(claim && *claim) << (claim ? "nothing claimed" : claim.error().display());
  EXPECT_EQ((*claim)->task.id, "t-1");
  EXPECT_EQ((*claim)->epoch, 1);
  EXPECT_EQ((*claim)->task.status, Status::kInProgress);
  EXPECT_EQ((*claim)->task.assignee, "agent-w");
  EXPECT_EQ((*claim)->task.started_at, 4242u);
  EXPECT_EQ(*store->get_task("t-1"), (*claim)->task);

  std::vector<std::string> order;
  for (std::optional<std::string> label :
       {std::optional<std::string>("a"), std::optional<std::string>(),
        std::optional<std::string>("b"), std::optional<std::string>("a"),
        std::optional<std::string>("c")}) {
    auto next = store->claim(label, worker("w"), 1);
    ASSERT_TRUE(next);
    order.push_back(*next ? (*next)->task.id : "none");
  }
  // A failed task (t-3) and a held one (t-1) are not claimable.
  EXPECT_EQ(order, (std::vector<std::string>{"t-5", "t-4", "t-2", "none", "none"}));
}

TEST(PoolStoreClaims, ConcurrentClaimersTakeEachTaskExactlyOnce) {
  REQUIRE_SERVER();
  std::string name = unique_name("race");
  auto store = open_pool(name);
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(store->insert_task(text_task("work", "w")));

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto mine = PoolStore::open(pool_url(name));
      if (!mine) {
        errors[i] = mine.error().display();
        return;
      }
      while (true) {
        auto claim = (*mine)->claim("w", worker(std::to_string(i)), 1);
        if (!claim) {
          errors[i] = claim.error().display();
          return;
        }
        if (!*claim) return;
        if ((*claim)->epoch != 1) errors[i] = "claimed twice: " + (*claim)->task.id;
        taken[i].push_back((*claim)->task.id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<std::string> all;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    all.insert(taken[i].begin(), taken[i].end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(kTasks));
}

TEST(PoolStoreClaims, AnExpiredLeaseIsTakenOverWithTheConversation) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("lease"));
  ASSERT_TRUE(store->insert_task(text_task("1", "a")));
  ASSERT_TRUE(store->insert_task(text_task("2", "a")));

  // Worker a claims t-1 and stalls past its lease; b takes it over with its conversation.
  auto lost = **store->claim("a", worker("a", kSpentLease), 100);
  ASSERT_TRUE(store->append_reply("t-1", lost.epoch, Reply::user_text("said before stalling")));
  auto taken = **store->claim("a", worker("b"), 999);
  EXPECT_EQ(taken.task.id, "t-1");
  EXPECT_EQ(taken.epoch, lost.epoch + 1);
  EXPECT_EQ(taken.task.assignee, "agent-b");
  EXPECT_EQ(taken.task.started_at, 100u);
  ASSERT_EQ(store->get_replies("t-1")->size(), 1u);

  // A lease that runs is respected: c finds nothing once a holds t-2.
  auto held = **store->claim("a", worker("a"), 100);
  EXPECT_EQ(held.task.id, "t-2");
  EXPECT_FALSE(*store->claim("a", worker("c"), 1));

  // Renewal covers every task of one worker, and only its own.
  EXPECT_EQ(*store->renew_leases("worker-a", kLongLease), 1);
  EXPECT_EQ(*store->renew_leases("worker-b", kSpentLease), 1);
  EXPECT_EQ(*store->renew_leases("worker-nobody", kLongLease), 0);
  // b's lease is now spent too: c takes t-1 over; a finished task holds no lease.
  EXPECT_EQ((**store->claim("a", worker("c"), 1)).epoch, taken.epoch + 1);
  ASSERT_TRUE(store->set_final_status("t-2", held.epoch, Status::kFinished, 5));
  EXPECT_EQ(*store->renew_leases("worker-a", kLongLease), 0);
}

TEST(PoolStoreClaims, AWriteNamingAStaleEpochChangesNothing) {
  REQUIRE_SERVER();
  struct Write {
    std::string what;
    std::function<Result<void>(PoolStore&, std::int64_t epoch)> write;
  };
  const Write writes[] = {
      {"append a reply",
       [](PoolStore& s, std::int64_t e) {
         return s.append_reply("t-1", e, Reply::user_text("x"));
       }},
      {"replace the replies",
       [](PoolStore& s, std::int64_t e) { return s.replace_replies("t-1", e, {}); }},
      {"store a result",
       [](PoolStore& s, std::int64_t e) { return s.store_result("t-1", e, Json(1)); }},
      {"check with no result",
       [](PoolStore& s, std::int64_t e) { return s.store_result("t-1", e, std::nullopt); }},
      {"finish", [](PoolStore& s, std::int64_t e) {
         return s.set_final_status("t-1", e, Status::kFinished, 9);
       }}};
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    auto store = open_pool(unique_name("fence"));
    ASSERT_TRUE(store->insert_task(text_task("1", "a")));
    auto stalled = **store->claim("a", worker("a", kSpentLease), 1);
    ASSERT_TRUE(store->append_reply("t-1", stalled.epoch, Reply::user_text("kept")));
    auto current = **store->claim("a", worker("b"), 1);
    Task before = *store->get_task("t-1");
    std::vector<Reply> replies_before = *store->get_replies("t-1");

    auto refused = w.write(*store, stalled.epoch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kTask);
    EXPECT_EQ(refused.error().code(), ErrorCode::kAborted);
    EXPECT_EQ(refused.error().display(),
              "Task t-1 was claimed again (epoch 2); a write of epoch 1 is refused: its lease was "
              "lost");
    EXPECT_EQ(*store->get_task("t-1"), before);
    EXPECT_EQ(*store->get_replies("t-1"), replies_before);
    EXPECT_EQ(*store->get_result("t-1"), std::nullopt);

    // The holder of the current epoch writes.
    EXPECT_TRUE(w.write(*store, current.epoch));
  }

  auto store = open_pool(unique_name("fence"));
  auto missing = store->append_reply("t-7", 1, Reply::user_text("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

TEST(PoolStoreClaims, FinishingReleasesTheLeaseAndStampsTheStatus) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("final"));
  ASSERT_TRUE(store->insert_task(text_task("1", "a")));
  ASSERT_TRUE(store->insert_task(text_task("2", "a")));
  auto one = **store->claim("a", worker("a"), 1);
  auto two = **store->claim("a", worker("a"), 1);
  ASSERT_TRUE(store->set_final_status("t-1", one.epoch, Status::kFinished, 50));
  ASSERT_TRUE(store->set_final_status("t-2", two.epoch, Status::kFailed, 60));
  Task finished = *store->get_task("t-1");
  Task failed = *store->get_task("t-2");
  EXPECT_EQ(finished.status, Status::kFinished);
  EXPECT_EQ(finished.finished_at, 50u);
  EXPECT_EQ(failed.status, Status::kFailed);
  EXPECT_EQ(failed.failed_at, 60u);
  EXPECT_EQ(failed.finished_at, std::nullopt);
  EXPECT_EQ(*store->renew_leases("worker-a", kLongLease), 0);
  EXPECT_FALSE(*store->claim("a", worker("b"), 1));
  auto not_final = store->set_final_status("t-1", one.epoch, Status::kTodo, 1);
  ASSERT_FALSE(not_final);
  EXPECT_EQ(not_final.error().code(), ErrorCode::kInvalidArgument);
}

// A Mill's worker gives a claim back, asks whether its label has work, and checks a retried
// append against the count.
TEST(PoolStoreClaims, ReleasedClaimsAreTakenAtOnceAndAFinalStatusStays) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("release"));
  EXPECT_FALSE(*store->claimable("a"));
  ASSERT_TRUE(store->insert_task(text_task("1", "a")));
  EXPECT_TRUE(*store->claimable("a"));
  EXPECT_FALSE(*store->claimable(std::nullopt));
  auto held = **store->claim("a", worker("a"), 1);
  EXPECT_EQ(held.reply_count, 0);
  EXPECT_EQ(held.task.result, std::nullopt);
  EXPECT_FALSE(*store->claimable("a"));  // held under a live lease
  ASSERT_TRUE(store->append_reply("t-1", held.epoch, Reply::user_text("one")));
  ASSERT_TRUE(store->store_result("t-1", held.epoch, Json{{"draft", 1}}));
  EXPECT_EQ(*store->reply_count("t-1"), 1);

  ASSERT_TRUE(store->release("t-1", held.epoch));
  EXPECT_TRUE(*store->claimable("a"));
  // The next claim says what there is to go on from.
  auto again = **store->claim("a", worker("b"), 2);
  EXPECT_EQ(again.epoch, held.epoch + 1);
  EXPECT_EQ(again.task.assignee, "agent-b");
  EXPECT_EQ(again.reply_count, 1);
  EXPECT_EQ(again.task.result, (Json{{"draft", 1}}));
  auto stale = store->release("t-1", held.epoch);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), ErrorCode::kAborted);

  // Finishing twice, by the holder or a host, leaves the first status and stamp alone.
  ASSERT_TRUE(store->set_final_status("t-1", again.epoch, Status::kFinished, 10));
  for (std::int64_t epoch : {again.epoch, kAnyEpoch}) {
    auto twice = store->set_final_status("t-1", epoch, Status::kFailed, 20);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code(), ErrorCode::kFailedPrecondition);
    EXPECT_EQ(twice.error().reason(), "already_final");
  }
  Task kept = *store->get_task("t-1");
  EXPECT_EQ(kept.status, Status::kFinished);
  EXPECT_EQ(kept.finished_at, 10u);
  EXPECT_EQ(store->reply_count("t-9").error().code(), ErrorCode::kNotFound);
}

// ---------------------------------------------------------------------------------------
// Events and notifications

// Reads the log from the start until `count` events came (the log stops short of events of
// transactions still running anywhere on the server, as other tests' may be).
std::vector<StoredEvent> read_until(PoolStore& store, std::size_t count, int batch) {
  std::vector<StoredEvent> seen;
  std::int64_t after = 0;
  for (int round = 0; round < 3000 && seen.size() < count; ++round) {
    auto last = store.for_each_event(
        after,
        [&](StoredEvent&& e) {
          seen.push_back(std::move(e));
          return true;
        },
        batch);
    EXPECT_TRUE(last) << last.error().display();
    if (!last) break;
    after = *last;
    if (seen.size() < count) std::this_thread::sleep_for(milliseconds(10));
  }
  return seen;
}

// A change and the event announcing it commit together; a refused change logs nothing.
TEST(PoolStoreEvents, AnnouncementsAreLoggedWithTheirChangeAndReadsFilter) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("announce"));
  auto announce = [](std::string_view name) {
    Event e{std::string(name)};
    e.agent_id = "agent-a";
    e.created_at = 5;
    return e;
  };
  Event created = announce("task_created");
  ASSERT_TRUE(store->insert_task(text_task("1", "a"), &created));
  ASSERT_TRUE(store->insert_task(text_task("2", std::nullopt)));
  Event started = announce("task_started");
  auto held = **store->claim("a", worker("a"), 1, &started);
  Event none_claimed = announce("task_started");
  ASSERT_TRUE(*store->claim("b", worker("a"), 1, &none_claimed) == std::nullopt);
  Event finished = announce("task_finished");
  finished.data = "Done.";
  ASSERT_TRUE(
      store->set_final_status("t-1", held.epoch, Status::kFinished, 9, &finished, Json("Done.")));
  EXPECT_EQ(*store->get_result("t-1"), Json("Done."));
  Event twice = announce("task_failed");
  ASSERT_FALSE(store->set_final_status("t-1", held.epoch, Status::kFailed, 9, &twice, Json(2)));
  EXPECT_EQ(*store->get_result("t-1"), Json("Done."));
  ASSERT_TRUE(store->append_events({announce("other")}));

  std::vector<StoredEvent> all = read_until(*store, 4, 10);
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>, Json>> seen;
  for (const auto& e : all)
    seen.emplace_back(e.event.name, e.event.task_id, e.event.label, e.event.data);
  using Row = decltype(seen)::value_type;
  EXPECT_EQ(seen, (std::vector<Row>{{"task_created", "t-1", std::nullopt, Json::object()},
                                    {"task_started", "t-1", "a", Json::object()},
                                    {"task_finished", "t-1", std::nullopt, "Done."},
                                    {"other", "", std::nullopt, Json::object()}}));

  auto names_of = [&](const EventFilter& filter) {
    std::vector<std::string> names;
    EXPECT_TRUE(store->for_each_event(
        0,
        [&](StoredEvent&& e) {
          names.push_back(e.event.name);
          return true;
        },
        1, filter));
    return names;
  };
  EXPECT_EQ(names_of({.names = std::vector<std::string>{"task_finished", "other", "x'\"y"}}),
            (std::vector<std::string>{"task_finished", "other"}));
  EXPECT_EQ(names_of({.task_ids = std::vector<std::string>{"t-1"}}),
            (std::vector<std::string>{"task_created", "task_started", "task_finished"}));
  EXPECT_EQ(names_of({.names = std::vector<std::string>{"other"},
                      .task_ids = std::vector<std::string>{"t-1"}}),
            std::vector<std::string>{});
}

// A batch sent again after a lost connection hid whether it committed is logged once.
TEST(PoolStoreEvents, ANumberedBatchIsLoggedOnce) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("batches"));
  auto named = [](std::string name) { return std::vector<Event>{Event{std::move(name)}}; };
  EXPECT_GT(*store->append_events(named("first"), EventBatch{"w1", 1}), 0);
  EXPECT_EQ(*store->append_events(named("first again"), EventBatch{"w1", 1}), 0);
  EXPECT_GT(*store->append_events(named("of another writer"), EventBatch{"w2", 1}), 0);
  EXPECT_GT(*store->append_events(named("second"), EventBatch{"w1", 2}), 0);
  EXPECT_EQ(*store->append_events(named("older"), EventBatch{"w1", 1}), 0);
  std::vector<std::string> names;
  for (const auto& e : read_until(*store, 3, 10)) names.push_back(e.event.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "of another writer", "second"}));
}

TEST(PoolStoreEvents, TheLogStreamsInOrderAndCountsByName) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("events"));
  std::vector<Event> written;
  for (int i = 0; i < 250; ++i) {
    Event e(i % 3 == 0 ? "task_started" : "text_chunk_received");
    e.created_at = 1000 + i;
    e.data = Json{{"i", i}, {"text", "chunk\u0000" + std::to_string(i)}};
    if (i % 2) e.task_id = "t-" + std::to_string(i);
    if (i % 5) e.agent_id = "agent";
    if (i % 7 == 0) e.label = "reviewer";
    written.push_back(std::move(e));
  }
  // Appended in three transactions of different sizes.
  ASSERT_TRUE(store->append_events({written.begin(), written.begin() + 1}));
  ASSERT_TRUE(store->append_events({written.begin() + 1, written.begin() + 120}));
  auto last = store->append_events({written.begin() + 120, written.end()});
  ASSERT_TRUE(last) << last.error().display();

  std::vector<StoredEvent> read = read_until(*store, written.size(), 100);
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].event, written[i]) << i;
    if (i) {
      EXPECT_GT(read[i].seq, read[i - 1].seq);
    }
  }
  EXPECT_EQ(read.back().seq, *last);

  // Going on from an event gives what follows it.
  auto rest = store->read_events(read[199].seq, 1000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 50u);
  EXPECT_EQ(rest->front().event, written[200]);

  auto counts = store->event_counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"task_started", 84},
                                                          {"text_chunk_received", 166}}));

  auto bogus = store->read_events(read.back().seq + 1'000'000, 10);
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().code(), ErrorCode::kInvalidArgument);
}

TEST(PoolStoreEvents, AReaderNeverPassesAnEventThatCommitsLate) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("late"));
  // A transaction takes the lower sequence number and stays open while another commits.
  auto slow = admin();
  ASSERT_TRUE(slow->exec("BEGIN"));
  ASSERT_TRUE(slow->exec(
      "INSERT INTO taskmill.events (pool_id, name, data, created_at) VALUES ($1, 'first', "
      "'{}', 1)",
      {std::to_string(store->pool_id())}));
  Event second("second");
  second.created_at = 2;
  ASSERT_TRUE(store->append_events({second}));

  auto early = store->read_events(0, 10);
  ASSERT_TRUE(early) << early.error().display();
  EXPECT_TRUE(early->empty()) << "read " << early->front().event.name << " past an open write";

  ASSERT_TRUE(slow->exec("COMMIT"));
  std::vector<StoredEvent> read = read_until(*store, 2, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].event.name, "first");
  EXPECT_EQ(read[1].event.name, "second");
}

TEST(PoolStoreEvents, ListenWakesAWaiterForAddsRepliesAndFinishes) {
  REQUIRE_SERVER();
  std::string name = unique_name("listen");
  auto listener = PoolListener::open(pool_url(name));
  ASSERT_TRUE(listener) << listener.error().display();
  auto store = open_pool(name);
  auto elsewhere = open_pool(unique_name("elsewhere"));

  std::vector<PoolNotification> got;
  std::string error;
  std::thread waiter([&] {
    for (int round = 0; round < 60 && got.size() < 3; ++round) {
      auto some = (*listener)->wait(milliseconds(1000));
      if (!some) {
        error = some.error().display();
        return;
      }
      got.insert(got.end(), some->begin(), some->end());
    }
  });
  ASSERT_TRUE(elsewhere->insert_task(text_task("not for this pool")));
  ASSERT_TRUE(store->insert_task(text_task("1", "a")));
  auto claim = **store->claim("a", worker("w"), 1);
  // The worker's own reply wakes nobody; the host's (a user answering) does.
  ASSERT_TRUE(store->append_reply("t-1", claim.epoch, Reply::user_text("from the worker")));
  ASSERT_TRUE(store->append_reply("t-1", kAnyEpoch, Reply::user_text("from the user")));
  ASSERT_TRUE(store->set_final_status("t-1", claim.epoch, Status::kFinished, 2));
  waiter.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(got,
            (std::vector<PoolNotification>{{Notice::kTaskAdded, "t-1"},
                                           {Notice::kReply, "t-1"},
                                           {Notice::kTaskFinished, "t-1", Status::kFinished}}));

  // wake() ends a long wait at once, with nothing.
  std::thread sleeper([&] {
    auto none = (*listener)->wait(std::chrono::hours(1));
    EXPECT_TRUE(none && none->empty());
  });
  (*listener)->wake();
  sleeper.join();
}

// Any string of a record may hold a NUL (a tool's output, a model's text): stored as JSON's
// \u0000 escape, which PostgreSQL refuses to turn into text, so no statement may take such a
// document apart on the server.
TEST(PoolStoreTasks, StringsHoldingNulAreStoredEverywhere) {
  REQUIRE_SERVER();
  auto store = open_pool(unique_name("nul"));
  const std::string nul("a\0b", 3);
  Task t = text_task(nul);
  t.replies = {Reply::user_text(nul),
               Reply::make(Author::kUser, {content::ToolResult{"call-1", nul, true, {}}})};
  t.result = Json(nul);
  ASSERT_TRUE(store->insert_task(t));
  EXPECT_EQ(*store->get_replies("t-1"), t.replies);
  auto claim = **store->claim(std::nullopt, worker("w"), 1);
  std::vector<Reply> edited = {Reply::make(Author::kAssistant, {content::Text{nul + "!"}})};
  auto replaced = store->replace_replies("t-1", claim.epoch, edited);
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(*store->get_replies("t-1"), edited);

  Event e("tool_call_finished");
  e.task_id = "t-1";
  e.data = {{"output", nul}};
  auto appended = store->append_events({e, Event("run_finished")});
  ASSERT_TRUE(appended) << appended.error().display();
  auto read = store->read_events(0, 10);
  ASSERT_TRUE(read && read->size() == 2);
  EXPECT_EQ((*read)[0].event, e);
  EXPECT_EQ((*read)[1].event.task_id, "");
}

// ---------------------------------------------------------------------------------------
// Copying a Mill in

TEST(PoolStoreImport, TasksKeepTheirIdsAndAnInProgressOneIsClaimable) {
  REQUIRE_SERVER();
  std::string name = unique_name("import");
  auto store = open_pool(name);
  EXPECT_EQ(*store->contents(), (PoolStore::Contents{false, false}));

  Task done = Task::create(Json::parse(R"({"nul": "a\u0000b", "text": "héllo ✓"})"));
  done.id = "t-2";
  done.schema = *schema::Schema::compile(Json::parse(R"({"type": "object"})"));
  done.status = Status::kFinished;
  done.reporter = "user";
  done.assignee = "agent-1";
  done.created_at = 1000;
  done.started_at = 1001;
  done.finished_at = 1002;
  done.replies = {Reply::user_text("first"),
                  Reply::make(Author::kAssistant, {content::Text{std::string("nul \0 ✓", 9)}})};
  done.result = Json::parse(R"({"ok": true})");
  Task running = text_task("halfway");
  running.id = "t-5";
  running.status = Status::kInProgress;
  running.assignee = "agent-old";
  running.started_at = 1500;
  running.replies = {Reply::user_text("halfway")};
  Task waiting = text_task("later", "x");
  waiting.id = "t-9";

  auto imported = store->import_tasks({done, running, waiting});
  ASSERT_TRUE(imported) << imported.error().display();
  for (const Task* t : {&done, &running, &waiting}) {
    EXPECT_EQ(*store->get_task(t->id), t->record()) << t->id;
    EXPECT_EQ(*store->get_replies(t->id), t->replies) << t->id;
    EXPECT_EQ(*store->get_result(t->id), t->result) << t->id;
  }
  EXPECT_EQ(*store->contents(), (PoolStore::Contents{true, false}));
  // New tasks are numbered past the largest id copied in.
  EXPECT_EQ(store->insert_task(text_task("new"))->id, "t-10");
  // The in-progress task holds no lease: a worker takes it up before the newer todo task.
  auto claim = store->claim(std::nullopt, worker("w"), 2000);
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ((*claim)->task.id, "t-5");
  EXPECT_EQ((*claim)->task.started_at, 1500u);

  // A taken number refuses the whole batch; an id the pool cannot write back is refused.
  Task fresh = text_task("fresh");
  fresh.id = "t-11";
  Task clash = text_task("clash");
  clash.id = "t-2";
  auto refused = store->import_tasks({fresh, clash});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(refused.error().display(), "the pool \"" + name + "\" already holds t-2");
  EXPECT_EQ(store->get_task("t-11").error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(store->get_task("t-2")->task, done.task);
  for (std::string id : {"t-011", "t-0", "task-3"}) {
    fresh.id = id;
    auto bad = store->import_tasks({fresh});
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument) << id;
  }
  EXPECT_EQ(store->insert_task(text_task("after"))->id, "t-11");
}

TEST(PoolStoreImport, OpenExistingFindsAPoolAndCreatesNone) {
  REQUIRE_SERVER();
  std::string name = unique_name("existing");
  auto missing = PoolStore::open_existing(pool_url(name));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().display(),
            "no pool named \"" + name + "\" in " + redact_url(pool_url(name)));
  // Still none: the failed open made nothing.
  EXPECT_FALSE(PoolStore::open_existing(pool_url(name)));

  auto made = open_pool(name);
  ASSERT_TRUE(made->append_events({Event("run_started")}));
  auto found = PoolStore::open_existing(pool_url(name));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ((*found)->pool_id(), made->pool_id());
  EXPECT_EQ(*(*found)->contents(), (PoolStore::Contents{false, true}));
}

}  // namespace
}  // namespace taskmill::pool
