// Garbage-collector support for the binding classes whose core object holds Python callables.
//
// A handler registered on a Mill lives inside the coordinator, where the collector cannot see
// it; when the handler refers back to the Python Mill (a closure over it, say), the pair forms
// a cycle nothing ever frees, and nanobind reports the Mill as leaked at exit. The bindings
// record every callable they hand to a core object here, so the Python wrapper's tp_traverse
// can show the collector what it keeps alive.
//
// Thread contract: every function is called with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "pyref.h"

namespace taskmill::py {

// Records that `owner` (a core object shared with Python) holds `ref`. Entries go away by
// themselves once either side is gone.
void track_callable(const std::shared_ptr<const void>& owner, const std::shared_ptr<PyRef>& ref);

// Visits every callable recorded for `owner`, whatever else holds it.
int visit_all_callables(const std::shared_ptr<const void>& owner, visitproc visit, void* arg);

// Visits the callables `owner` holds, on behalf of the one Python object that owns it. A
// core object shared with anything else (another wrapper, a running run) is not visited: the
// collector may only count references that the visiting object alone keeps alive. (The
// count is taken on the caller's own pointer: a converted copy would count itself.)
template <class T>
int visit_callables(const std::shared_ptr<T>& owner, visitproc visit, void* arg) {
  if (!owner || owner.use_count() != 1) return 0;
  return visit_all_callables(owner, visit, arg);
}

}  // namespace taskmill::py
