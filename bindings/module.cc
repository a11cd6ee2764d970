// The module `_taskmill`. nanobind's NB_MODULE uses multi-phase initialisation: PyInit
// returns the module definition and this body runs in its exec slot. Classes and functions
// are registered in the fixed order below; the first failure fails the import.
#include <nanobind/nanobind.h>

#include "bind.h"
#include "errors.h"
#include "tool_handles.h"

namespace nb = nanobind;
using namespace taskmill::py;

NB_MODULE(_taskmill, m) {
  m.doc() = "taskmill: language-model agents working through a shared pool of tasks.";

  // Registration order (a step not built yet is simply absent):
  //  1 Agent  2 Condition  3 Mill  4 Policy  5 Task  6 Query  7 Reply  8 ReplyContent
  //  9 Schema  10 Event  11 Knowledge  12 Pages  13 Page
  //  14 provider hook: Provider, Model, Anthropic, OpenAi, Mistral, LiteLlm
  //  15 tool hook: Tool, CommandTool, FetchTool, ReadFileTool, WriteFileTool, EditFileTool,
  //     GrepTool, GlobTool, ListDirectoryTool, KnowledgeTool, EventTool, FinishTool, TaskTool

  bind_agent(m);          // 1
  bind_mill(m);           // 3
  bind_policy(m);         // 4
  bind_task(m);           // 5
  bind_query(m);          // 6
  bind_reply(m);          // 7
  bind_reply_content(m);  // 8
  bind_schema(m);         // 9
  bind_event(m);          // 10
  bind_knowledge(m);      // 11 to 13
  bind_providers(m);      // 14
  bind_tools(m);          // 15

  bind_errors(m);
  bind_testing(m);
}
