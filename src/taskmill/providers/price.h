// The price of a model request, from one source the host sets for the whole process (the
// Python package sets one backed by a price table). The task loop asks once per response and
// writes the answer into "request_finished" as `cost`.
//
// Thread contract: every function may be called from any thread. The source runs on the
// asking thread with no lock held, so it may take its own (a binding takes the GIL).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "taskmill/base/decimal.h"
#include "taskmill/providers/types.h"

namespace taskmill::providers {

struct PriceQuery {
  // "anthropic", "openai", "mistral" or "litellm"; empty for a provider of the host's own.
  std::string_view provider;
  // The model the response reports.
  std::string_view model;
  // Input tokens include the cached ones, as the providers report them.
  TokenUsage usage;
};

// US dollars, or none when the source knows no price for the query. A source reports its own
// failures; the request is then simply unpriced.
using PriceSource = std::function<std::optional<Decimal>(const PriceQuery&)>;

// Replaces the process's price source; an empty one turns pricing off (the default).
void set_price_source(PriceSource source);
// The price from the current source; none without a source or a price.
std::optional<Decimal> price(const PriceQuery& query);

}  // namespace taskmill::providers
