// Awaitables: a blocking wait of the engine, run on the runtime's pool, delivered to the
// asyncio loop of the caller. Called with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "pyref.h"
#include "taskmill/mill/mill.h"
#include "taskmill/query/query.h"

namespace taskmill::py {

namespace nb = nanobind;

// The loop and context of the waiter whose drain runs on this thread (set by
// make_awaitable for the duration of the wait).
struct WaiterScope {
  std::shared_ptr<PyRef> loop;
  std::shared_ptr<PyRef> context;
};
const WaiterScope* current_waiter();

// `wait` runs without the GIL on a pool thread and returns a function that, with the GIL
// held, builds the result (it may raise). Takes the running loop at the call (RuntimeError
// without one, with a note on how to await `call`, as "mill.finish()"), and returns a future
// on it; cancelling the future stops the wait.
using WaitBody = std::function<std::function<nb::object()>(std::stop_token)>;
nb::object make_awaitable(std::string_view call, WaitBody wait);

// A predicate query from a Python callable, called with a Task (or an Event).
query::Query predicate_query(nb::handle callable);
// A query argument: a Query, a str (MQL), or a callable predicate.
query::Query query_or_predicate(nb::handle object);

// The wait of finish (first = false: a list) and finish_task (first = true: a value or None).
// With an `output_type` (a class), each result is built as that type once the engine's schema
// has checked it (taskmill._schema.typed_result); a result that does not fit raises there.
#define TASKMILL_OUTPUT_TYPE_DOC                                                              \
  "`output_type` (a Pydantic model, a dataclass or a TypedDict) builds each result as that\n" \
  "type, after checking it against the type's schema; a result that does not fit raises\n"    \
  "SchemaError naming its task."
nb::object mill_finish(std::string_view call, const MillRef& core, Selection selection, bool first,
                       nb::handle output_type = nb::none());

}  // namespace taskmill::py
