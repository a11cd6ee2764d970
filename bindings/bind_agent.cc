// Agent, Provider (with Anthropic, OpenAi, Mistral, LiteLlm) and Model.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>

#include "agent_handle.h"
#include "awaitable.h"
#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "mill_handle.h"
#include "records.h"
#include "self.h"
#include "tool_handles.h"

namespace taskmill::py {

namespace {

using Release = nb::gil_scoped_release;

std::chrono::milliseconds timeout_arg(double seconds) {
  // NaN, both infinities and negatives are refused. The upper bound keeps the product at most 1e15
  // ms, well inside the int64 range that llround and the cast need.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e12) {
    throw nb::value_error("`timeout` must be a finite, non-negative number of seconds");
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

// Builds a provider of `kind` from that kind's default base URL. It then applies the optional
// overrides, so an unset `base_url` or `timeout` leaves the default in place.
PyProvider make_provider(providers::ProviderKind kind, std::string api_key,
                         std::optional<std::string> base_url, std::optional<double> timeout) {
  // The default base URL is always passed at creation. A caller's `base_url` replaces it
  // afterwards rather than being passed here.
  auto created = providers::Provider::create(kind, std::move(api_key),
                                             std::string(providers::defaults_of(kind).base_url));
  providers::Provider p = unwrap(std::move(created));
  if (base_url) p.set_base_url(*base_url);
  // The timeout passes through timeout_arg first, so a bad number raises a value_error before
  // set_timeout is reached. The result of set_timeout then goes through unwrap.
  if (timeout) unwrap(p.set_timeout(timeout_arg(*timeout)));
  // The provider is frozen as a shared pointer to const. Agents and fallbacks that receive this
  // PyProvider hold the same instance instead of separate copies.
  return PyProvider{std::make_shared<const providers::Provider>(std::move(p))};
}

// The agent's Mill as a Python object, binding the agent first.
MillRef bound_mill(PyAgent& self) {
  // The readiness check runs first, with the GIL still held, so an agent that fails it raises
  // before register_agent is ever called.
  self.check_ready();
  // register_agent runs with the GIL released, and the release lasts only for the lambda. The
  // Result is unwrapped below once the GIL is held again.
  Result<MillRef> mill = [&] {
    Release release;
    return self.agent.register_agent();
  }();
  return unwrap(std::move(mill));
}

}  // namespace

// Builder methods take the raw handle and return Self{self}, so calls chain on the same Python
// object. The methods that dispatch, start or wait take PyAgent& and return a value instead.
void bind_agent(nb::module_& m) {
  nb::class_<PyAgent>(m, "Agent",
                      "Use an LLM and registered tools to complete tasks claimed from a `Mill`.")
      .def(nb::init<>())
      .def_static(
          "from_env",
          [] {
            // The provider is read before the model. A provider error raises before the model is
            // read at all, and nothing is built until both succeed.
            auto provider = providers::Provider::from_env();
            if (!provider) raise(provider.error());
            auto model = providers::Model::from_env();
            if (!model) raise(model.error());
            PyAgent a;
            a.agent.set_provider(std::make_shared<const providers::Provider>(std::move(*provider)));
            a.agent.set_model(std::move(*model));
            // Both flags are set together, matching what the separate `provider` and `model`
            // methods record one at a time.
            a.provider_set = a.model_set = true;
            return a;
          },
          "Create an agent with the provider and model from the environment.")
      .def(
          "role",
          [](nb::handle self, std::string role) {
            nb::cast<PyAgent&>(self).agent.set_role(role);
            return Self{self};
          },
          nb::arg("role"), "Define who the agent is and how it should work.")
      .def(
          "label",
          [](nb::handle self, std::string label) {
            nb::cast<PyAgent&>(self).agent.set_label(std::move(label));
            return Self{self};
          },
          nb::arg("label"),
          "Restrict the agent to tasks carrying this label, and name it after\nthe label. Calling "
          "it twice replaces the label.")
      .def(
          "dir",
          [](nb::handle self, std::string dir) {
            nb::cast<PyAgent&>(self).agent.set_dir(dir);
            return Self{self};
          },
          nb::arg("dir"), "Set the directory the agent has access to.")
      .def(
          "model",
          [](nb::handle self, nb::handle model) {
            PyAgent& a = nb::cast<PyAgent&>(self);
            // A Model instance is copied in, and a str becomes Model::named(name). Anything else,
            // None included, raises TypeError before the agent or model_set is touched.
            if (nb::isinstance<providers::Model>(model)) {
              a.agent.set_model(nb::cast<const providers::Model&>(model));
            } else if (nb::isinstance<nb::str>(model)) {
              a.agent.set_model(providers::Model::named(nb::cast<std::string>(model)));
            } else {
              throw nb::type_error("model must be a str or a Model");
            }
            // The flag is set only after set_model has run, so a rejected argument leaves it as it
            // was.
            a.model_set = true;
            return Self{self};
          },
          nb::arg("model"),
          "Set the model, by name or as a `Model` carrying a context window size\nand a reasoning "
          "level.")
      .def(
          "provider",
          [](nb::handle self, const PyProvider& provider) {
            PyAgent& a = nb::cast<PyAgent&>(self);
            // Only the shared pointer is handed over, so several agents given the same Provider
            // object use one provider instance.
            a.agent.set_provider(provider.provider);
            a.provider_set = true;
            return Self{self};
          },
          nb::arg("provider"), "Define the LLM provider.")
      .def(
          "tool",
          [](nb::handle self, nb::handle tool) {
            // An object that tool_source_of recognises is added whole as a source and not
            // converted. Anything else goes through extract_tool, which the argument's `.none()`
            // lets receive None as well.
            if (auto source = tool_source_of(tool)) {
              nb::cast<PyAgent&>(self).agent.add_tool_source(std::move(source));
              return Self{self};
            }
            tools::Tool t = extract_tool(tool);
            // A registration error is reported through internal_failure with the error's display
            // text.
            if (auto r = nb::cast<PyAgent&>(self).agent.register_tool(std::move(t)); !r) {
              internal_failure(r.error().display());
            }
            return Self{self};
          },
          nb::arg("tool").none(),
          "Register a tool the agent may call, either a built-in such as\n`ReadFileTool()` or a "
          "`@tool`-decorated function, or an `McpServer`, whose tools\nthe agent then takes.")
      .def(
          "tools",
          [](nb::handle self, nb::handle items) {
            // Every item is converted before any is registered: a bad item registers none.
            std::vector<tools::Tool> converted;
            std::vector<std::shared_ptr<const tools::ToolSource>> sources;
            // The whole argument is tried as a source first. A single server passed to `tools` is
            // therefore never iterated item by item.
            if (auto source = tool_source_of(items)) {
              sources.push_back(std::move(source));  // one server stands for its tools
            } else {
              for (nb::handle item : nb::iter(items)) {
                if (auto s = tool_source_of(item)) {
                  sources.push_back(std::move(s));
                } else {
                  converted.push_back(extract_tool(item));
                }
              }
            }
            PyAgent& a = nb::cast<PyAgent&>(self);
            // All sources are added before the first tool is registered, and the tools are then
            // registered in the order they were given.
            for (auto& s : sources) a.agent.add_tool_source(std::move(s));
            for (tools::Tool& t : converted) {
              if (auto r = a.agent.register_tool(std::move(t)); !r)
                internal_failure(r.error().display());
            }
            return Self{self};
          },
          nb::arg("tools"),
          "Register several tools the agent may call, or the tools of one\n`McpServer`.")
      .def(
          "requires_approval",
          [](nb::handle self, std::string name, nb::handle when) {
            tools::ApprovalRule rule = approval_rule(when);  // raises before any change
            nb::cast<PyAgent&>(self).agent.require_approval(std::move(name), std::move(rule));
            return Self{self};
          },
          nb::arg("name"), nb::arg("when").none() = nb::none(),
          "Make the calls of the tool named `name` wait for a person's approval:\nall of them, "
          "or those for which `when(arguments)` is true. Works for any\ntool the agent has, "
          "built-in, Python or a tool server's. See\n`Mill.pending_approvals`.")
      .def(
          "knowledge",
          [](nb::handle self, const PyKnowledge& store) {
            // The store is shared by pointer, not copied. The result of set_knowledge goes through
            // unwrap.
            unwrap(nb::cast<PyAgent&>(self).agent.set_knowledge(store.store));
            return Self{self};
          },
          nb::arg("store"), "Share a knowledge store and register its knowledge tool.")
      .def(
          "template",
          [](nb::handle self, std::string key, std::string value) {
            unwrap(nb::cast<PyAgent&>(self).agent.set_template(std::move(key), std::move(value)));
            return Self{self};
          },
          nb::arg("key"), nb::arg("value"),
          "Insert or replace a shared template through this agent's Mill.\n\nNew tasks use the "
          "value before their first request. Corrective templates,\nincluding custom event "
          "responses, use the same shared values.")
      .def(
          "templates",
          [](nb::handle self, nb::dict variables) {
            PyAgent& a = nb::cast<PyAgent&>(self);
            // The whole dict is converted by py_to_templates before the first set_template. Each
            // key is then set and unwrapped in turn, so keys set before a failing one stay set.
            for (auto& [k, v] : py_to_templates(variables)) unwrap(a.agent.set_template(k, v));
            return Self{self};
          },
          nb::arg("variables"),
          "Insert or replace shared templates together through the agent's Mill.")
      .def(
          "confine_files",
          [](nb::handle self, bool confined) {
            // true maps to kWorkingDirectory and false to kAnywhere. Because the argument defaults
            // to true, a bare `confine_files()` confines.
            nb::cast<PyAgent&>(self).agent.set_file_access(
                confined ? tools::FileAccess::kWorkingDirectory : tools::FileAccess::kAnywhere);
            return Self{self};
          },
          nb::arg("confined") = true,
          "Keep the file tools inside the agent's directory.\n\nPaths are resolved, symbolic links "
          "included, before each read, write,\nedit, listing, glob or grep; one that leads outside "
          "fails the call.\nOff by default: the tools reach wherever the process may.")
      .def(
          "fallback",
          [](nb::handle self, const PyProvider& provider, nb::handle model) {
            // The optional stays empty when `model` is None. A fallback without a model therefore
            // uses the agent's own, as the docstring states.
            std::optional<providers::Model> m;
            if (nb::isinstance<providers::Model>(model)) {
              m = nb::cast<const providers::Model&>(model);
            } else if (nb::isinstance<nb::str>(model)) {
              m = providers::Model::named(nb::cast<std::string>(model));
            } else if (!model.is_none()) {
              throw nb::type_error("model must be a str, a Model or None");
            }
            // Each call appends one provider and model pair. The pairs are tried in the order they
            // were added.
            nb::cast<PyAgent&>(self).agent.add_fallback({provider.provider, std::move(m)});
            return Self{self};
          },
          nb::arg("provider"), nb::arg("model").none() = nb::none(),
          "Add a provider and model to send a request to when the ones before\nit gave up on "
          "it, after their retries, for a rate limit, an overload,\na server error or a lost "
          "connection. Fallbacks are tried in the order\nadded; `model` None means the agent's "
          "own. Errors no other provider\nwould answer differently (a bad key, a conversation "
          "too long for the\nmodel, a refusal) fail the request as before.")
      .def(
          "prompt_cache",
          [](nb::handle self, bool enabled) {
            // A plain bool picks between the two PromptCache values. The argument defaults to
            // true, so a bare `prompt_cache()` turns caching on.
            nb::cast<PyAgent&>(self).agent.set_prompt_cache(enabled ? providers::PromptCache::kOn
                                                                    : providers::PromptCache::kOff);
            return Self{self};
          },
          nb::arg("enabled") = true,
          "Shape requests for the provider's prompt cache (on by default).\n\nAnthropic: cache "
          "breakpoints after the tools, the role and the\nconversation so far, which the next "
          "request reads at a tenth of the\ninput price (writing them costs a quarter more). "
          "OpenAI: a prompt\ncache key per task. `prompt_cache(False)` sends requests without "
          "either.")
      .def(
          "interactive",
          [](nb::handle self) {
            nb::cast<PyAgent&>(self).agent.set_interactive();
            return Self{self};
          },
          "Let the agent wait for new instructions to keep a task in-progress.\n\nIt gets no "
          "`FinishTool()`; the host closes the task with\n`set_task_finished(id, result)`.")
      .def(
          "add_task",
          [](PyAgent& self, nb::handle task) {
            // The task is converted while the GIL is held, because task_from_py reads the Python
            // object. Only dispatch itself runs with the GIL released.
            Task t = task_from_py(task);
            Result<std::string> id = [&] {
              Release release;
              return self.agent.dispatch(t);
            }();
            // The returned value is the new task's id string, unwrapped after the GIL has been
            // reacquired.
            return unwrap(std::move(id));
          },
          nb::arg("task").none(),
          "Submit a task and return its task ID.\n\nA `str` is the task itself. A `Task` carries a "
          "custom label or schema\nwith it. Call it as often as you like: one agent can work on "
          "many tasks.")
      .def(
          "get_id", [](PyAgent& self) { return self.agent.id(); },
          "The id the agent works under, taken the first time it is read.")
      .def(
          "start",
          [](PyAgent& self) {
            // bound_mill checks readiness and registers the agent, which makes `start` raise for
            // an agent with no provider or model. start then runs with the GIL released.
            MillRef mill = bound_mill(self);
            {
              Release release;
              mill->start();
            }
            // The handle wraps the same MillRef that was just started. Results, waiting and
            // cancellation through it reach that Mill.
            return MillHandle{mill};
          },
          "Begin processing tasks, and hand back the Mill so results,\nwaiting, and cancellation "
          "stay one call away.\n\nAn agent without a provider or a model raises here.")
      .def(
          "finish",
          [](PyAgent& self) {
            // The query matches every task. The bool is false, which asks for all results rather
            // than only the first, and no output type is passed.
            return mill_finish("agent.finish()", bound_mill(self),
                               Selection{query::Query::all(), {}}, false);
          },
          "Wait for every task to be done, then give back every result in\ncreation order. "
          "Awaitable.")
      .def(
          "finish_task",
          [](PyAgent& self, nb::handle query, nb::handle output_type) {
            // The query is converted before bound_mill runs, so a bad query raises before the
            // agent is registered with its Mill.
            query::Query q = query_or_predicate(query);
            return mill_finish("agent.finish_task(...)", bound_mill(self),
                               Selection{std::move(q), {}}, true, output_type);
          },
          nb::arg("query").none(), nb::kw_only(), nb::arg("output_type").none() = nb::none(),
          "Wait for the matching tasks to be done, then give back the first result\nin query "
          "order. `None` means no matching task finished with a "
          "result.\nAwaitable.\n\n" TASKMILL_OUTPUT_TYPE_DOC)
      .def(
          "finish_tasks",
          [](PyAgent& self, nb::handle query, nb::handle output_type) {
            // This mirrors finish_task, but the bool is false, so every matching result comes back
            // rather than only the first.
            query::Query q = query_or_predicate(query);
            return mill_finish("agent.finish_tasks(...)", bound_mill(self),
                               Selection{std::move(q), {}}, false, output_type);
          },
          nb::arg("query").none(), nb::kw_only(), nb::arg("output_type").none() = nb::none(),
          "Wait for matching tasks in the bound Mill, starting automatically. "
          "Awaitable.\n\n" TASKMILL_OUTPUT_TYPE_DOC);
}

void bind_providers(nb::module_& m) {
  nb::class_<PyProvider>(m, "Provider")
      .def_static(
          "from_env",
          [] {
            // A detection error raises. On success the provider is wrapped the same way
            // make_provider wraps it.
            auto p = providers::Provider::from_env();
            if (!p) raise(p.error());
            return PyProvider{std::make_shared<const providers::Provider>(std::move(*p))};
          },
          "Detect the LLM provider from environment variables.")
      .def(
          "verify",
          [](const PyProvider& self, std::string model) {
            // The shared pointer and the model name are captured by value. The provider therefore
            // outlives the Python Provider object for as long as verification is pending.
            auto provider = self.provider;
            return make_awaitable(
                "provider.verify(model)",
                [provider, model](std::stop_token stop) -> std::function<nb::object()> {
                  auto verified = provider->verify(model, stop);
                  // Cancellation is checked after verify returns. A cancelled call yields no
                  // callback even when verify itself succeeded.
                  if (stop.stop_requested()) return nullptr;
                  if (!verified) {
                    providers::ProviderError error = verified.error();
                    return [error]() -> nb::object { raise(error); };
                  }
                  // A successful verification resolves to None.
                  return []() -> nb::object { return nb::none(); };
                });
          },
          nb::arg("model"), "Verify that the provider can answer with `model`. Awaitable.");

  nb::class_<providers::Model>(m, "Model",
                               "A model name, with an optional context window size and reasoning "
                               "level,\npassed to `.model(...)`.")
      .def(
          "__init__",
          [](providers::Model* self, std::string name) {
            // The Model is built in place in the storage nanobind passes in, using Model::named on
            // the given name.
            new (self) providers::Model(providers::Model::named(std::move(name)));
          },
          nb::arg("name"))
      .def_static(
          "from_env",
          [] {
            auto model = providers::Model::from_env();
            if (!model) raise(model.error());
            return std::move(*model);
          },
          "Read the model name from the environment, plus the context window "
          "when\n`MODEL_CONTEXT_WINDOW` is set.")
      .def(
          "context_window",
          [](nb::handle self, std::uint64_t size) {
            // The Model is edited in place, and the same Python object is returned so that calls
            // can chain.
            nb::cast<providers::Model&>(self).context_window = size;
            return Self{self};
          },
          nb::arg("size"), "Set the context window size for a model, in tokens.")
      .def(
          "reasoning_effort",
          [](nb::handle self, std::string effort) {
            // Only ASCII letters are lowered, so "HIGH" becomes "high" and non-ASCII bytes stay as
            // they are. The error message quotes the lowered text.
            for (char& c : effort) {
              if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            auto parsed = providers::parse_reasoning_effort(effort);
            if (!parsed) {
              throw nb::value_error(
                  ("unknown reasoning effort \"" + effort + "\": use off, low, medium, or high")
                      .c_str());
            }
            nb::cast<providers::Model&>(self).reasoning_effort = *parsed;
            return Self{self};
          },
          nb::arg("effort"),
          "Set the reasoning level: `\"off\"`, `\"low\"`, `\"medium\"`, or `\"high\"`.")
      .def(
          "get_name", [](const providers::Model& self) { return self.name; },
          "The resolved model name.")
      .def(
          "get_context_window", [](const providers::Model& self) { return self.context_window; },
          "Get the configured window size, in tokens.")
      .def("get_reasoning_effort", [](const providers::Model& self) {
        // The stored effort goes back through to_string. A level set by `reasoning_effort` reads
        // back under the same lowercase name it was parsed from.
        return std::string(providers::to_string(self.reasoning_effort));
      });

  // `m` is captured by reference, which is safe because the lambda runs only inside this function.
  // `kind` is captured by value into each registered function.
  auto constructor = [&](const char* name, providers::ProviderKind kind) {
    m.def(
        name,
        [kind](std::string api_key, std::optional<std::string> base_url,
               std::optional<double> timeout) {
          return make_provider(kind, std::move(api_key), std::move(base_url), timeout);
        },
        nb::arg("api_key"), nb::arg("base_url").none() = nb::none(),
        nb::arg("timeout").none() = nb::none());
  };
  // Each line registers a module-level function of that name, not a class. It takes `api_key` with
  // an optional `base_url` and `timeout`, and returns a Provider.
  constructor("Anthropic", providers::ProviderKind::kAnthropic);
  constructor("OpenAi", providers::ProviderKind::kOpenAi);
  constructor("Mistral", providers::ProviderKind::kMistral);
  constructor("LiteLlm", providers::ProviderKind::kLiteLlm);
}

}  // namespace taskmill::py
