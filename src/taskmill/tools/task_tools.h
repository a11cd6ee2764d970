// The tools that act on the Mill itself: `task` (read, list, create and edit tasks), `finish`
// (store the current task's result and mark it finished) and `event` (publish an event;
// "task_finished" does what `finish` does). None is concurrent.
#pragma once

#include "taskmill/schema/schema.h"
#include "taskmill/tools/tool.h"

namespace taskmill::tools {

Tool task_tool();
// Built from the task's result schema, which may be absent.
Tool finish_tool(const schema::SchemaRef& result_schema);
Tool event_tool(const schema::SchemaRef& result_schema);

// The corrective detail for arguments a schema rejected: `arguments_rejected` with the tool
// and the violations text, then `arguments_expected` with the schema when there is one.
std::string arguments_retry_detail(const ToolContext& context, std::string_view tool,
                                   std::string_view violations, const Json* schema);

}  // namespace taskmill::tools
