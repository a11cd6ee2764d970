// The `knowledge` tool: lets the model write, read, remove and list the pages of one shared
// knowledge store. Every call also emits one knowledge event (knowledge_written, _read,
// _removed, _listed or _failed) through the calling Mill, carrying the call's task and agent.
//
// Thread contract: the tool may be called from any thread; the store's locks serialise
// writes from several agents.
#pragma once

#include "taskmill/knowledge/store.h"
#include "taskmill/tools/tool.h"

namespace taskmill::knowledge {

// Named "knowledge", not concurrent, no timeout; shares `store`.
tools::Tool knowledge_tool(KnowledgeRef store);

}  // namespace taskmill::knowledge
