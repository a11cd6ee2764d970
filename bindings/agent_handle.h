// The Python Agent, Provider and Model objects.
#pragma once

#include <memory>
#include <stdexcept>

#include "errors.h"
#include "taskmill/agent/agent.h"
#include "taskmill/providers/provider.h"

namespace taskmill::py {

struct PyAgent {
  Agent agent;
  bool provider_set = false;
  bool model_set = false;
  // The agent's private Mill, kept alive for as long as the Python object: once the agent is
  // bound to it the agent itself only holds it weakly, and a host that never made a Mill of
  // its own still adds tasks and awaits results through the agent.
  MillRef own_mill = agent.mill();

  // The host-facing checks that come before binding.
  void check_ready() const {
    if (!provider_set) {
      raise_usage("provider not set: use Agent.from_env(), or provider(Provider.from_env())");
    }
    if (!model_set) {
      raise_usage("model not set: use Agent.from_env(), model(name), or model(Model.from_env())");
    }
  }
};

struct PyProvider {
  std::shared_ptr<const providers::Provider> provider;
};

}  // namespace taskmill::py
