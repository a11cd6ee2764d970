// The model an agent requests with, and the built-in catalogue of context windows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "taskmill/providers/environment.h"
#include "taskmill/providers/error.h"
#include "taskmill/providers/types.h"

namespace taskmill::providers {

// The context window of a model name by the catalogue (ASCII case ignored), or none when the
// catalogue does not know it.
std::optional<std::uint64_t> context_window_for(std::string_view model_name);

struct Model {
  std::string name;                             // sent verbatim
  std::optional<std::uint64_t> context_window;  // none: unknown, no proactive compaction
  ReasoningEffort reasoning_effort = ReasoningEffort::kOff;

  // That name, the catalogue's window for it, effort off.
  static Model named(std::string name);
  // The name from model_from_env; the window from MODEL_CONTEXT_WINDOW, else the catalogue.
  static std::expected<Model, ProviderError> from_env(const Env& env = Env::process());

  bool operator==(const Model&) const = default;
};

}  // namespace taskmill::providers
