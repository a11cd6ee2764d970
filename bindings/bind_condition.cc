// The Python class Condition: one runtime condition, edited in place by its builder methods
// and copied when a Mill registers it. Called with the GIL held.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <vector>

#include "agent_handle.h"
#include "bind.h"
#include "errors.h"
#include "records.h"
#include "self.h"
#include "taskmill/mill/condition.h"

namespace taskmill::py {

namespace {

// Readiness is checked first, so an agent that is not ready raises before condition_agent is
// called. The result then goes through unwrap.
ConditionAgent condition_agent_from(const PyAgent& agent) {
  agent.check_ready();
  return unwrap(agent::condition_agent(agent.agent));
}

// Every element of an iterable, converted before anything is appended, so a bad element
// leaves the condition as it was.
template <class T, class Convert>
std::vector<T> convert_all(nb::handle iterable, Convert convert) {
  std::vector<T> out;
  // When `convert` throws partway through the iterable, the partly filled vector is discarded
  // along with the exception.
  for (nb::handle item : nb::iter(iterable)) out.push_back(convert(item));
  return out;
}

}  // namespace

void bind_condition(nb::module_& m) {
  nb::class_<PyCondition>(m, "Condition",
                          "Condition(query)\n--\n\n"
                          "Release agents and tasks when an MQL query matches.")
      .def(
          "__init__",
          [](PyCondition* self, nb::handle query) {
            // query_arg yields nullopt for an argument it cannot compile, and that case becomes a
            // TypeError here.
            std::optional<query::Query> compiled = query_arg(query);
            if (!compiled) throw nb::type_error("expected a Query or MQL string");
            // The Condition is built in place in the storage nanobind passes in, from the compiled
            // query.
            new (self) PyCondition{Condition(std::move(*compiled))};
          },
          nb::arg("query").none())
      .def(
          "times",
          [](nb::handle self, std::optional<std::size_t> times) {
            // None reaches times() as an empty optional. The docstring treats None and zero alike.
            nb::cast<PyCondition&>(self).condition.times(times);
            return Self{self};
          },
          nb::arg("times").none(),
          "Set how many times this condition may activate per run.\n\n`None` or zero allows "
          "every matching event.")
      .def(
          "agent",
          [](nb::handle self, const PyAgent& agent) {
            // The agent is converted before the condition is touched, so a failing agent leaves
            // the condition unchanged.
            ConditionAgent released = condition_agent_from(agent);
            nb::cast<PyCondition&>(self).condition.agent(std::move(released));
            return Self{self};
          },
          nb::arg("agent"), "Add an agent to activate when the condition matches.")
      .def(
          "agents",
          [](nb::handle self, nb::handle agents) {
            auto all = convert_all<ConditionAgent>(agents, [](nb::handle item) {
              // Each item's type is checked before its readiness. A non-Agent item raises
              // TypeError, and the conversion of the remaining items is abandoned.
              if (!nb::isinstance<PyAgent>(item)) {
                throw nb::type_error("agents must be an iterable of Agent objects");
              }
              return condition_agent_from(nb::cast<const PyAgent&>(item));
            });
            Condition& condition = nb::cast<PyCondition&>(self).condition;
            for (auto& a : all) condition.agent(std::move(a));
            return Self{self};
          },
          nb::arg("agents"), "Add agents to activate when the condition matches.")
      .def(
          "task",
          [](nb::handle self, nb::handle task) {
            // The task is converted before the condition is touched, so a bad task leaves the
            // condition unchanged.
            Task converted = task_from_py(task);
            nb::cast<PyCondition&>(self).condition.task(std::move(converted));
            return Self{self};
          },
          nb::arg("task").none(), "Add a task to create when the condition matches.")
      .def(
          "tasks",
          [](nb::handle self, nb::handle tasks) {
            auto all = convert_all<Task>(tasks, [](nb::handle item) { return task_from_py(item); });
            Condition& condition = nb::cast<PyCondition&>(self).condition;
            for (auto& t : all) condition.task(std::move(t));
            return Self{self};
          },
          nb::arg("tasks"), "Add tasks to create when the condition matches.");
}

}  // namespace taskmill::py
