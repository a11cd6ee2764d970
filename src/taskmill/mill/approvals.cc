// Tool calls that wait for a person. The state lives in the task's conversation: the user
// reply answering a model reply holds, for each call that needed approval, a result block
// with an Approval (see reply.h). Whatever stores a conversation therefore stores the
// waiting, and a reopened Mill finds it as it was left.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "taskmill/base/clock.h"
#include "taskmill/base/fs.h"
#include "taskmill/mill/mill.h"
#include "taskmill/prompts/builtin.h"

namespace taskmill {

namespace {

namespace stdfs = std::filesystem;

// A decision file is a few hundred bytes; anything larger is not one.
constexpr std::uintmax_t kMaxDecisionBytes = 64 * 1024;

Error not_waiting(std::string_view task_id, std::string_view call_id, std::string_view why) {
  return Error(ErrorKind::kTask,
               "call `" + std::string(call_id) + "` of task " + std::string(task_id) + " " +
                   std::string(why),
               ErrorCode::kFailedPrecondition);
}

stdfs::path decisions_dir(const stdfs::path& dir, std::string_view task_id) {
  return store::task_dir(dir, task_id) / "decisions";
}

}  // namespace

std::vector<Mill::PendingApproval> Mill::pending_approvals() const {
  std::vector<PendingApproval> out;
  // Only unfinished tasks can wait; their conversations are read (a directory holds them in
  // memory already, a pool is asked for them).
  for (const Task& listed : get_tasks(Replies::kLeftOnDisk)) {
    if (!listed.is_pending()) continue;
    std::optional<Task> read;
    if (listed.replies_on_disk) read = get_task(listed.id);
    const Task& task = read ? *read : listed;
    if (!awaits_approval(task)) continue;
    for (auto& call : approval_calls(task)) {
      if (call.approval.state != Approval::State::kPending) continue;
      out.push_back({task.id, std::move(call.call_id), std::move(call.tool),
                     std::move(call.arguments), call.approval.requested_at});
    }
  }
  return out;
}

Result<void> Mill::decide(std::string_view task_id, std::string_view call_id,
                          const Decision& decision) {
  if (read_only_) {
    return fail(ErrorKind::kTask,
                "the Mill is read-only: decisions are made by the process that "
                "holds " +
                    location());
  }
  auto task = get_task(task_id);
  if (!task) return fail(task_not_found(task_id));
  if (task->is_finished() || task->is_failed()) {
    return fail(not_waiting(
        task_id, call_id,
        "is not waiting for approval: the task is " + std::string(to_string(task->status))));
  }
  if (task->cancelled) {
    return fail(
        not_waiting(task_id, call_id, "is not waiting for approval: the task is cancelled"));
  }
  std::string tool;
  for (const auto& call : approval_calls(*task)) {
    if (call.call_id == call_id) tool = call.tool;
  }
  // Rendered before the edit: a template may call the host's functions, which must not run
  // with the task table locked.
  std::string refusal;
  if (!decision.approve) {
    refusal = prompt().render(prompts::builtin("tool_call_denied"),
                              {{"tool", tool},
                               {"reason", decision.reason.value_or("none given")},
                               {"task_id", std::string(task_id)}});
  }
  const std::uint64_t now = now_millis();
  std::optional<Error> refused;
  auto edited = edit_replies(
      task_id, [&](std::vector<Reply> replies) -> Result<std::optional<std::vector<Reply>>> {
        if (replies.empty() || replies.back().author != Author::kUser) {
          refused = not_waiting(task_id, call_id, "is not waiting for approval");
          return fail(*refused);
        }
        for (auto& block : replies.back().content) {
          auto* result = std::get_if<content::ToolResult>(&block);
          if (!result || result->tool_use_id != call_id || !result->approval) continue;
          Approval& a = *result->approval;
          if (a.state != Approval::State::kPending) {
            refused = not_waiting(task_id, call_id,
                                  a.state == Approval::State::kDenied ? "was already denied"
                                                                      : "was already approved");
            return fail(*refused);
          }
          a.decided_at = now;
          a.by = decision.by;
          if (decision.approve) {
            a.state = Approval::State::kGranted;
          } else {
            a.state = Approval::State::kDenied;
            a.reason = decision.reason;
            result->content = refusal;
            result->succeeded = false;
          }
          return std::optional<std::vector<Reply>>(std::move(replies));
        }
        refused = not_waiting(task_id, call_id, "is not waiting for approval");
        return fail(*refused);
      });
  if (!edited) return fail(refused ? *refused : edited.error());
  Json data = {{"call_id", call_id}, {"tool_name", tool}};
  if (decision.by) data["by"] = *decision.by;
  if (!decision.approve) data["reason"] = decision.reason.value_or("");
  emit(Event(std::string(decision.approve ? event_names::kApprovalGranted
                                          : event_names::kApprovalDenied))
           .with_task(std::string(task_id))
           .with_agent(task->assignee.value_or(""))
           .with_data(std::move(data)));
  return {};
}

Result<void> Mill::post_decision(const stdfs::path& dir, std::string_view task_id,
                                 std::string_view call_id, const Decision& decision) {
  stdfs::path folder = decisions_dir(dir, task_id);
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(Error::io("could not create " + folder.string() + ": " + ec.message()));
  // One file per decision, never overwritten: two posted for one call are both read, and
  // the second is refused there as the in-process one would be.
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    auto text = fs::read_file(entry.path());
    if (!text) continue;
    Json posted = Json::parse(*text, nullptr, false);
    if (posted.is_object() && posted.value("call_id", "") == call_id) {
      return fail(not_waiting(task_id, call_id,
                              "was already decided; the process that holds the directory has "
                              "not applied that decision yet"));
    }
  }
  Json body = {{"call_id", call_id}, {"approve", decision.approve}};
  if (decision.by) body["by"] = *decision.by;
  if (decision.reason) body["reason"] = *decision.reason;
  auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  stdfs::path file = folder / ("decision-" + std::to_string(stamp) + ".json");
  return fs::write_atomic(file, body.dump());
}

void Mill::apply_posted_decisions() {
  if (!writable() || pool_) return;
  std::vector<std::string> waiting = tasks_.read([](const TaskTable::Map& tasks) {
    std::vector<std::string> ids;
    for (const auto& [id, t] : tasks) {
      if (t.is_pending() && awaits_approval(t)) ids.push_back(id);
    }
    return ids;
  });
  for (const auto& id : waiting) {
    stdfs::path folder = decisions_dir(dir_, id);
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec)) continue;
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // in the order they were posted
    for (const auto& file : files) {
      std::error_code size_ec;
      auto size = stdfs::file_size(file, size_ec);
      std::optional<Json> posted;
      if (!size_ec && size <= kMaxDecisionBytes) {
        if (auto text = fs::read_file(file)) {
          Json j = Json::parse(*text, nullptr, false);
          if (j.is_object() && j.contains("call_id") && j["call_id"].is_string()) posted = j;
        }
      }
      if (posted) {
        Decision d;
        d.approve = posted->value("approve", false);
        if (auto by = posted->find("by"); by != posted->end() && by->is_string())
          d.by = by->get<std::string>();
        if (auto r = posted->find("reason"); r != posted->end() && r->is_string())
          d.reason = r->get<std::string>();
        // A decision that no longer fits (decided here meanwhile) is dropped: the call was
        // decided once, which is what either way asked for.
        ignore_error(decide(id, (*posted)["call_id"].get<std::string>(), d));
      }
      stdfs::remove(file, ec);
    }
    stdfs::remove(folder, ec);  // only when empty
  }
}

}  // namespace taskmill
