// An Agent: a configured worker. Who it is (role, label, id), what it may touch (working
// directory, tools), what it talks to (provider and model) and how it behaves (interactive or
// not). It is built step by step, may queue tasks and set templates on a private Mill before
// it joins one, and is then bound to exactly one Mill whose tasks it claims.
//
// Copies are independent values except for the shared Mill slot (binding one copy rebinds
// all), the knowledge store, the provider, the tool handlers and the id, which is taken on first
// use and shared by every copy made after that.
//
// Thread contract: an Agent is configured on one thread; once bound, the Mill's copy is only
// read. The Mill slot and the process-wide id counters have their own locks.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/knowledge/store.h"
#include "taskmill/mill/mill.h"
#include "taskmill/providers/model.h"
#include "taskmill/providers/provider.h"
#include "taskmill/tools/tool.h"

namespace taskmill {

// The Mill an agent belongs to: a private Mill it owns until it is bound, then a weak
// reference to the Mill it was bound to.
class MillSlot {
 public:
  explicit MillSlot(MillRef owned) : owned_(std::move(owned)) {}
  // The Mill, or null when a bound Mill is gone.
  MillRef get() const;
  void bind(const MillRef& mill);
  bool is_bound() const;

 private:
  mutable Mutex mutex_;
  MillRef owned_ GUARDED_BY(mutex_);  // null once bound
  std::weak_ptr<Mill> bound_ GUARDED_BY(mutex_);
};

class Agent {
 public:
  Agent();

  Agent& set_role(std::string_view text);
  Agent& set_label(std::string label);
  Agent& set_dir(std::filesystem::path dir);
  Agent& set_model(providers::Model model);
  Agent& set_provider(std::shared_ptr<const providers::ProviderLike> provider);
  Agent& set_interactive();
  // Where the file tools may reach: anywhere (the default) or only inside the working
  // directory, links resolved. For hosts that run models they do not trust.
  Agent& set_file_access(tools::FileAccess access) {
    file_access_ = access;
    return *this;
  }
  tools::FileAccess file_access() const { return file_access_; }
  // A provider and model to send a request to when the ones before it gave up on it for a
  // reason another provider may not share (rate limits, overload, server errors, connection
  // failures), each after its own retries. Tried in the order added; no model: the agent's.
  struct Fallback {
    std::shared_ptr<const providers::ProviderLike> provider;
    std::optional<providers::Model> model;
  };
  Agent& add_fallback(Fallback fallback) {
    fallbacks_.push_back(std::move(fallback));
    return *this;
  }
  const std::vector<Fallback>& fallbacks() const { return fallbacks_; }
  // Whether requests are shaped for the provider's prompt cache (on by default): cached
  // input costs a tenth at Anthropic, and OpenAI's automatic caching gets a routing key.
  Agent& set_prompt_cache(providers::PromptCache cache) {
    prompt_cache_ = cache;
    return *this;
  }
  providers::PromptCache prompt_cache() const { return prompt_cache_; }
  // The tool needs a description and a handler; every tool of the same name is replaced.
  Result<void> register_tool(tools::Tool tool);

  // Calls of the tool named `name` (a built-in, a tool server's, any) need approval: all of
  // them, or those `rule` picks. Replaces the tool's own rule; set again, replaces this one.
  Agent& require_approval(std::string name, tools::ApprovalRule rule = nullptr) {
    if (!rule) rule = [](const Json&) { return true; };
    approvals_.emplace_back(std::move(name),
                            std::make_shared<const tools::ApprovalRule>(std::move(rule)));
    return *this;
  }
  // The rule for calls of `tool`: the agent's for its name, else the tool's own; null when
  // its calls never need approval.
  std::shared_ptr<const tools::ApprovalRule> approval_rule(const tools::Tool& tool) const {
    for (auto it = approvals_.rbegin(); it != approvals_.rend(); ++it) {
      if (it->first == tool.name) return it->second;
    }
    return tool.approval;
  }

  // Adds a source of tools asked for its tools before each request (a tool server).
  Agent& add_tool_source(std::shared_ptr<const tools::ToolSource> source) {
    sources_.push_back(std::move(source));
    return *this;
  }
  const std::vector<std::shared_ptr<const tools::ToolSource>>& tool_sources() const {
    return sources_;
  }

  // Shares `store` with the agent (its index joins every system prompt) and registers the
  // knowledge tool on it.
  Result<void> set_knowledge(knowledge::KnowledgeRef store);
  // The agent's store: the one given with set_knowledge, else the default store at
  // ".taskmill/knowledge" under the directory the agent was created in. The default store is
  // opened on first use and only when that directory exists, so creating an agent neither
  // touches the disk nor fails; null when there is no such store (no pages to show).
  knowledge::KnowledgeRef knowledge() const;
  // The store's prompt index, or "" when there is no store.
  std::string knowledge_index() const;

  // Templates on the agent's current Mill.
  Result<void> set_template(std::string key, std::string text);
  // Inserts the task into the agent's current Mill with the agent's id as reporter.
  Result<std::string> dispatch(const Task& task);

  // The id, taken the first time anything reads it: label (or "agent"), "-", a process-wide
  // count per base.
  const std::string& id() const;
  const std::string& role() const { return role_; }
  const std::optional<std::string>& label() const { return label_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<providers::Model>& model() const { return model_; }
  const std::shared_ptr<const providers::ProviderLike>& provider() const { return provider_; }
  bool interactive() const { return interactive_; }
  const std::vector<tools::Tool>& tools() const { return tools_; }
  const std::shared_ptr<MillSlot>& mill_slot() const { return mill_; }
  MillRef mill() const { return mill_->get(); }

  // The tools offered for one task: the registered ones in order, with `finish` rebuilt from
  // the task's schema and then `event` moved to the end.
  std::vector<tools::Tool> tools_for(const Task& task) const;

  // Binds the agent to its current Mill (unless that Mill has an agent with this id).
  Result<MillRef> register_agent();
  // register_agent, then starts the Mill's run.
  Result<MillRef> start();

 private:
  std::optional<providers::Model> model_;
  std::string role_;
  std::vector<tools::Tool> tools_;
  std::vector<std::shared_ptr<const tools::ToolSource>> sources_;
  std::filesystem::path dir_;
  std::optional<std::string> label_;
  std::shared_ptr<MillSlot> mill_;
  // Shared by every copy: whichever reads it first fixes the id for all of them.
  struct IdCell {
    std::once_flag once;
    std::string id;
  };
  std::shared_ptr<IdCell> id_ = std::make_shared<IdCell>();
  std::shared_ptr<const providers::ProviderLike> provider_;
  bool interactive_ = false;
  tools::FileAccess file_access_ = tools::FileAccess::kAnywhere;
  providers::PromptCache prompt_cache_ = providers::PromptCache::kOn;
  std::vector<Fallback> fallbacks_;
  std::vector<std::pair<std::string, std::shared_ptr<const tools::ApprovalRule>>> approvals_;
  knowledge::KnowledgeRef knowledge_;  // given with set_knowledge; null: the default store
  // The default store, opened once by whichever copy needs it first.
  struct DefaultKnowledge {
    std::filesystem::path directory;
    Mutex mutex;
    knowledge::KnowledgeRef store GUARDED_BY(mutex);
  };
  std::shared_ptr<DefaultKnowledge> default_knowledge_;
};

namespace agent {

// Binds an agent to `mill`: checks its provider and model, moves the tasks it queued on its
// own Mill across with its templates, registers `finish` on a non-interactive agent, and
// hands the Mill its worker (the task loop). The Mill keeps its own copy of the agent. Fails
// when a queued task cannot be added (the Mill is read-only or closed, or another process
// holds its directory); the agent is then not bound.
Result<void> bind_agent(const MillRef& mill, const Agent& agent);

// A copy of the agent for a runtime condition to bring in when it fires: its id (fixed now,
// so the host's agent and the copy share it) and a binding of the copy. Fails, with the
// texts bind_agent uses, for an agent without a provider or a model.
Result<ConditionAgent> condition_agent(const Agent& agent);

}  // namespace agent

}  // namespace taskmill
