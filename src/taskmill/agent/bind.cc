// Binding an agent to a Mill: the agent's side of joining, and the worker the Mill's run
// starts for it.
#include "taskmill/agent/agent.h"
#include "taskmill/agent/task_loop.h"
#include "taskmill/mill/mill.h"
#include "taskmill/tools/task_tools.h"

namespace taskmill::agent {

namespace {

Result<void> check_bindable(const Agent& agent) {
  if (!agent.provider()) {
    return fail(
        Error::message("provider required: call Agent::provider(..), or Agent::from_env()"));
  }
  if (!agent.model()) {
    return fail(Error::message("model required: call Agent::model(..), or Agent::from_env()"));
  }
  return {};
}

}  // namespace

Result<void> bind_agent(const MillRef& mill, const Agent& given) {
  if (auto ready = check_bindable(given); !ready) return ready;
  auto bound = std::make_shared<Agent>(given);
  const std::string& id = bound->id();  // fixed before the copies part ways
  // Tasks and templates the agent gathered on its private Mill come across first.
  MillRef own = bound->mill();
  if (own && own != mill && !bound->mill_slot()->is_bound()) {
    mill->prompt().inherit_templates(own->prompt());
    for (const Task& t : own->get_tasks()) {
      if (auto added = mill->insert(t, id); !added) return fail(added.error());
    }
  }
  bound->mill_slot()->bind(mill);
  // The built-in finish tool has its description and handler, the only things registering
  // checks, so it cannot be refused.
  if (!bound->interactive()) ignore_error(bound->register_tool(tools::finish_tool(nullptr)));
  std::shared_ptr<const Agent> agent = std::move(bound);
  mill->bind_agent(
      BoundAgent{id, agent->interactive(),
                 agent->model() ? std::optional<std::string>(agent->model()->name) : std::nullopt,
                 [agent](const MillRef& m, std::stop_token stop) { run_agent(m, agent, stop); },
                 agent->label()});
  return {};
}

Result<ConditionAgent> condition_agent(const Agent& given) {
  if (auto ready = check_bindable(given); !ready) return fail(ready.error());
  auto copy = std::make_shared<const Agent>(given);
  std::string id = copy->id();
  return ConditionAgent{std::move(id), [copy](const MillRef& mill) {
                          // Checked above, so binding cannot be refused.
                          ignore_error(bind_agent(mill, *copy));
                        }};
}

}  // namespace taskmill::agent
