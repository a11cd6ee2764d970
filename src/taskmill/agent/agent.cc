/*
 * Implements Agent's builder setters, tool registration, id allocation and knowledge lookup, and
 * MillSlot's switch from an owned Mill to a weak reference. The Mill slot holds the agent's
 * private Mill until bind swaps it for a weak reference to the joined Mill; get returns whichever
 * is current. set_template, dispatch, register_agent and start all go through get and fail when it
 * is null. register_agent hands over to bind_agent only when the Mill has no agent with this id,
 * so repeated calls bind once.
 */
#include "taskmill/agent/agent.h"

#include <unistd.h>

#include <map>

#include "taskmill/base/text.h"
#include "taskmill/knowledge/tool.h"
#include "taskmill/tools/task_tools.h"

namespace taskmill {

namespace {

// A current directory that cannot be read gives ".", so constructing an Agent does not fail.
std::filesystem::path current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

// One counter per base for the whole process, under its lock: "agent" gives "agent-1", then
// "agent-2", while a first "scout" gives "scout-1".
std::string next_agent_id(std::string_view base) {
  struct Counts {
    Mutex mutex;
    std::map<std::string, std::uint64_t, std::less<>> by_base GUARDED_BY(mutex);
  };
  static Counts counts;
  MutexLock lock(counts.mutex);
  auto it = counts.by_base.find(base);
  if (it == counts.by_base.end()) it = counts.by_base.emplace(std::string(base), 0).first;
  return std::string(base) + "-" + std::to_string(++it->second);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// MillSlot

MillRef MillSlot::get() const {
  MutexLock lock(mutex_);
  return owned_ ? owned_ : bound_.lock();
}

void MillSlot::bind(const MillRef& mill) {
  // Declared before the lock, so its destructor runs after the lock's.
  MillRef dropped;  // the private Mill is released outside the lock
  MutexLock lock(mutex_);
  dropped = std::move(owned_);
  owned_.reset();
  bound_ = mill;
}

// True once bound, even when the bound Mill has since gone and get returns null.
bool MillSlot::is_bound() const {
  MutexLock lock(mutex_);
  return !owned_;
}

// ---------------------------------------------------------------------------------------
// Agent

Agent::Agent()
    : dir_(current_dir()),
      mill_(std::make_shared<MillSlot>(Mill::create())),
      default_knowledge_(std::make_shared<DefaultKnowledge>()) {
  default_knowledge_->directory = dir_ / ".taskmill" / "knowledge";
}

Result<void> Agent::set_knowledge(knowledge::KnowledgeRef store) {
  // The tool is registered first, so a refused tool leaves the earlier store in place.
  if (auto r = register_tool(knowledge::knowledge_tool(store)); !r) return r;
  knowledge_ = std::move(store);
  return {};
}

knowledge::KnowledgeRef Agent::knowledge() const {
  if (knowledge_) return knowledge_;
  DefaultKnowledge& cell = *default_knowledge_;
  MutexLock lock(cell.mutex);
  if (cell.store) return cell.store;
  // Opening creates the directory; an agent that never saw one has no pages to show, and
  // should not leave an empty store behind in whatever directory it was created in. A store
  // that cannot be opened likewise shows no index rather than failing the task.
  std::error_code ec;
  // Nothing is cached here, so a directory created later is found on a later call; a failed open
  // likewise leaves store null and is tried again.
  if (!std::filesystem::is_directory(cell.directory, ec)) return nullptr;
  auto opened = knowledge::Knowledge::open(cell.directory);
  if (opened) cell.store = std::move(*opened);
  return cell.store;
}

std::string Agent::knowledge_index() const {
  auto store = knowledge();
  return store ? store->get_index() : std::string();
}

Agent& Agent::set_role(std::string_view text) {
  role_ = std::string(text::trim(text));
  return *this;
}

Agent& Agent::set_label(std::string label) {
  label_ = std::move(label);
  return *this;
}

Agent& Agent::set_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Agent& Agent::set_model(providers::Model model) {
  model_ = std::move(model);
  return *this;
}

Agent& Agent::set_provider(std::shared_ptr<const providers::ProviderLike> provider) {
  provider_ = std::move(provider);
  return *this;
}

Agent& Agent::set_interactive() {
  interactive_ = true;
  return *this;
}

Result<void> Agent::register_tool(tools::Tool tool) {
  if (!tool.description) {
    return fail(Error::message("description required for tool `" + tool.name +
                               "`: call Tool::description(..)"));
  }
  if (!tool.handler) {
    return fail(
        Error::message("handler required for tool `" + tool.name + "`: call Tool::handler(..)"));
  }
  // Dropping same-named tools before appending keeps one per name, the newest last.
  std::erase_if(tools_, [&](const tools::Tool& t) { return t.name == tool.name; });
  tools_.push_back(std::move(tool));
  return {};
}

Result<void> Agent::set_template(std::string key, std::string text) {
  MillRef mill = mill_->get();
  if (!mill) return fail(Error::message("agent has a Mill"));
  mill->set_template(std::move(key), std::move(text));
  return {};
}

Result<std::string> Agent::dispatch(const Task& task) {
  MillRef mill = mill_->get();
  if (!mill) return fail(Error::message("Agent::add_task requires a bound Mill"));
  return mill->insert(task, id());
}

const std::string& Agent::id() const {
  // The label is read only on the first call; set_label after that no longer changes the id.
  std::call_once(id_->once, [&] { id_->id = next_agent_id(label_ ? *label_ : "agent"); });
  return id_->id;
}

std::vector<tools::Tool> Agent::tools_for(const Task& task) const {
  std::vector<tools::Tool> out;
  bool has_finish = false, has_event = false;
  for (const auto& t : tools_) {
    // Only a registered finish or event is offered, and it is rebuilt from task.schema rather than
    // copied.
    if (t.name == "finish") {
      has_finish = true;
    } else if (t.name == "event") {
      has_event = true;
    } else {
      out.push_back(t);
    }
  }
  if (has_finish) out.push_back(tools::finish_tool(task.schema));
  if (has_event) out.push_back(tools::event_tool(task.schema));
  return out;
}

Result<MillRef> Agent::register_agent() {
  MillRef mill = mill_->get();
  if (!mill) return fail(Error::message("Agent execution requires a bound Mill"));
  // The has_agent check is by id, so an agent already bound to this Mill is not bound a second
  // time.
  if (!mill->has_agent(id())) {
    auto bound = taskmill::agent::bind_agent(mill, *this);
    if (!bound) return fail(bound.error());
  }
  return mill;
}

Result<MillRef> Agent::start() {
  auto mill = register_agent();
  if (!mill) return mill;
  (*mill)->start();
  return mill;
}

}  // namespace taskmill
