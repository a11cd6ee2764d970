#include "taskmill/providers/price.h"

#include <memory>
#include <utility>

#include "taskmill/base/mutex.h"

namespace taskmill::providers {

namespace {

struct Current {
  Mutex mutex;
  std::shared_ptr<const PriceSource> source GUARDED_BY(mutex);
};

Current& current() {
  static Current* state = new Current();  // never destroyed: agent threads may ask at exit
  return *state;
}

}  // namespace

void set_price_source(PriceSource source) {
  auto held = source ? std::make_shared<const PriceSource>(std::move(source)) : nullptr;
  Current& c = current();
  // The old source is released outside the lock: releasing a host's callable may run code.
  {
    MutexLock lock(c.mutex);
    std::swap(c.source, held);
  }
}

std::optional<Decimal> price(const PriceQuery& query) {
  std::shared_ptr<const PriceSource> source;
  {
    Current& c = current();
    MutexLock lock(c.mutex);
    source = c.source;
  }
  if (!source) return std::nullopt;
  return (*source)(query);
}

}  // namespace taskmill::providers
