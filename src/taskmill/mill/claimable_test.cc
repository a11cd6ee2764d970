#include <gtest/gtest.h>

#include "taskmill/mill/mill.h"
#include "tests/cpp/temp_dir.h"

namespace taskmill {
namespace {

using testing::TempDir;

// Idle agents sleep on this signal: a change that can give a claim new work must raise it,
// and the changes every turn makes must not, or a thousand idle agents wake on each.
TEST(Claimable, RaisedOnlyByChangesThatCanGiveWork) {
  TempDir dir;
  auto mill = Mill::create(dir.path());
  mill->on_event([](const MillRef&, const Event&) {});  // quiet
  auto raised_by = [&](auto&& change) {
    std::uint64_t before = mill->claimable().generation();
    change();
    return mill->claimable().generation() != before;
  };
  std::string id;
  EXPECT_TRUE(raised_by([&] { id = *mill->insert(Task::create("a"), "host"); }));
  EXPECT_TRUE(raised_by(
      [&] { ASSERT_TRUE(mill->edit(id, std::nullopt, std::optional<std::string>("docs"))); }));
  EXPECT_FALSE(raised_by([&] { ASSERT_TRUE(mill->edit(id, Json("b"), std::nullopt)); }));
  EXPECT_FALSE(raised_by([&] { mill->claim("ann", std::string("docs"), false); }));
  EXPECT_FALSE(raised_by([&] { mill->append_reply(id, Reply::user_text("the prompt")); }));
  EXPECT_FALSE(raised_by(
      [&] { mill->append_reply(id, Reply::assistant({providers::TextBlock{"a question?"}})); }));
  // The user answering the assistant lets an interactive agent resume.
  EXPECT_TRUE(raised_by([&] { mill->append_reply(id, Reply::user_text("an answer")); }));
  EXPECT_FALSE(raised_by(
      [&] { mill->emit(Event(std::string(event_names::kTextChunkReceived)).with_task(id)); }));
  EXPECT_TRUE(raised_by([&] { mill->clear_cancellations(); }));
}

}  // namespace
}  // namespace taskmill
