// What a run opens on first use and closes when it ends: the sessions with tool servers that
// a Mill's agents share. Each resource is kept under the identity of what opened it (an
// object the resource itself keeps alive, so the key cannot be reused while it is held).
//
// Thread contract: every member may be called from any thread; close() of a resource runs
// with no lock of this set held.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "taskmill/base/mutex.h"

namespace taskmill {

class RunResource {
 public:
  virtual ~RunResource() = default;
  // Ends whatever the resource holds (processes, connections); called once, at the run's end
  // or when the Mill closes. Must not block for long.
  virtual void close() = 0;
};

class RunResources {
 public:
  // The resource under `key`, made by `make` (under the lock: it must be cheap, and open
  // nothing) when there is none.
  std::shared_ptr<RunResource> get(const void* key,
                                   const std::function<std::shared_ptr<RunResource>()>& make);
  // Closes and forgets every resource.
  void close_all();

 private:
  Mutex mutex_;
  std::map<const void*, std::shared_ptr<RunResource>> items_ GUARDED_BY(mutex_);
};

}  // namespace taskmill
