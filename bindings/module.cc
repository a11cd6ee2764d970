// The module `_taskmill`. nanobind's NB_MODULE uses multi-phase initialisation: PyInit
// returns the module definition and this body runs in its exec slot. Classes and functions
// are registered in the fixed order below; the first failure fails the import.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "accessors.h"
#include "bind.h"
#include "errors.h"
#include "pyref.h"
#include "signatures.h"
#include "taskmill/base/fs.h"
#include "tool_handles.h"

namespace nb = nanobind;
using namespace taskmill::py;

NB_MODULE(_taskmill, m) {
  m.doc() = "taskmill: language-model agents working through a shared pool of tasks.";

  // Classes are registered in this order; a group added later (conditions, tools) takes its
  // place in the sequence rather than going at the end.
  bind_agent(m);          // Agent
  bind_condition(m);      // Condition
  bind_mill(m);           // Mill
  bind_policy(m);         // Policy
  bind_task(m);           // Task
  bind_query(m);          // Query
  bind_reply(m);          // Reply
  bind_reply_content(m);  // ReplyContent
  bind_schema(m);         // Schema
  bind_event(m);          // Event
  bind_knowledge(m);      // Knowledge, Pages, Page
  bind_providers(m);      // Provider, Model, Anthropic, OpenAi, Mistral, LiteLlm
  bind_tools(m);          // Tool, CommandTool, FetchTool, the built-in tool functions

  m.def(
      "set_durability",
      [](const std::string& level) {
        if (level == "power_loss") {
          taskmill::fs::set_durability(taskmill::fs::Durability::kPowerLoss);
        } else if (level == "process_crash") {
          taskmill::fs::set_durability(taskmill::fs::Durability::kProcessCrash);
        } else {
          throw nb::value_error(
              ("durability must be \"power_loss\" or \"process_crash\", not \"" + level + "\"")
                  .c_str());
        }
      },
      nb::arg("level"),
      "How far task, reply-file and result writes are made to last before a call returns, for\n"
      "every Mill of this process. \"power_loss\" (the default) syncs each replaced file to\n"
      "stable storage. \"process_crash\" skips the sync: a killed process still loses nothing,\n"
      "but a power loss or OS crash may lose recent changes or leave a file empty.");

  bind_price(m);  // set_price_source, get_price_source
  bind_copy(m);   // copy_mill

  // The exception classes: Error and its subclasses, InternalFailure.
  bind_errors(m);
  bind_testing(m);
  add_read_properties(m);
  attach_signatures(m);

  // Threads must stop entering Python once the interpreter begins to exit (see pyref.h).
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([] { InterpreterExit::get().mark(); }));
}
