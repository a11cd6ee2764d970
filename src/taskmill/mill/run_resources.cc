#include "taskmill/mill/run_resources.h"

#include <vector>

namespace taskmill {

std::shared_ptr<RunResource> RunResources::get(
    const void* key, const std::function<std::shared_ptr<RunResource>()>& make) {
  MutexLock lock(mutex_);
  auto it = items_.find(key);
  if (it != items_.end()) return it->second;
  auto made = make();
  items_.emplace(key, made);
  return made;
}

void RunResources::close_all() {
  std::map<const void*, std::shared_ptr<RunResource>> taken;
  {
    MutexLock lock(mutex_);
    taken.swap(items_);
  }
  // Asked all at once, then each finished: a server that takes its time to exit does not
  // hold up the next one's shutdown.
  for (auto& [key, resource] : taken) resource->close();
}

}  // namespace taskmill
