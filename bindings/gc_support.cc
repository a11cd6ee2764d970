#include "gc_support.h"

#include <vector>

namespace taskmill::py {

namespace {

struct Entry {
  std::weak_ptr<const void> owner;
  std::weak_ptr<PyRef> ref;
};

// Guarded by the GIL. Pruned of dead entries as it is walked, so it stays as long as the
// set of live handlers.
std::vector<Entry>& entries() {
  static auto* all = new std::vector<Entry>();  // never destroyed: used until the process ends
  return *all;
}

bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

void prune() {
  auto& all = entries();
  std::erase_if(all, [](const Entry& e) { return e.owner.expired() || e.ref.expired(); });
}

}  // namespace

void track_callable(const std::shared_ptr<const void>& owner, const std::shared_ptr<PyRef>& ref) {
  prune();
  entries().push_back(Entry{owner, ref});
}

int visit_all_callables(const std::shared_ptr<const void>& owner, visitproc visit, void* arg) {
  for (const Entry& e : entries()) {
    if (!same_owner(e.owner, owner)) continue;
    std::shared_ptr<PyRef> ref = e.ref.lock();
    // A handler registered twice is held once per registration, by separate PyRefs.
    if (ref && ref->get().is_valid()) Py_VISIT(ref->get().ptr());
  }
  return 0;
}

}  // namespace taskmill::py
