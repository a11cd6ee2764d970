#include "taskmill/providers/model.h"

#include <array>

namespace taskmill::providers {

namespace {

struct CatalogueRow {
  std::string_view contains;
  std::string_view also_contains;  // empty: no second condition
  std::uint64_t window;
};

// First matching row wins, so the more specific names come first.
constexpr std::array<CatalogueRow, 33> kCatalogue = {{
    {"[1m]", "", 1'000'000},
    {"claude-fable-5", "", 1'000'000},
    {"claude-mythos-5", "", 1'000'000},
    {"claude-opus-5", "", 1'000'000},
    {"claude-sonnet-5", "", 1'000'000},
    {"claude-opus-4", "", 200'000},
    {"claude-sonnet-4", "", 200'000},
    {"claude-haiku-4", "", 200'000},
    {"claude-3-7-sonnet", "", 200'000},
    {"claude-3-5-sonnet", "", 200'000},
    {"claude-3-5-haiku", "", 200'000},
    {"claude-3-opus", "", 200'000},
    {"claude-3-sonnet", "", 200'000},
    {"claude-3-haiku", "", 200'000},
    {"gpt-4.1", "", 1'000'000},
    {"gpt-5", "", 400'000},
    // Row 17, names starting with "o3" or "o1", is tested in between (see below).
    {"gpt-4o", "", 128'000},
    {"gpt-4-turbo", "", 128'000},
    {"gpt-4-32k", "", 32'768},
    {"gpt-4", "", 8'192},
    {"gpt-3.5-turbo", "", 16'385},
    {"qwen3.6", "", 262'144},
    {"qwen3.5", "", 262'144},
    {"qwen3-coder", "", 262'144},
    {"qwen3-next", "", 262'144},
    {"qwen3", "-2507", 262'144},
    {"qwen3", "", 131'072},
    {"qwen2.5", "-1m", 1'000'000},
    {"qwen2.5", "", 32'768},
    {"codestral", "", 256'000},
    {"mistral-large", "", 131'072},
    {"mistral-medium", "", 131'072},
    {"mistral-small", "", 131'072},
}};
constexpr std::size_t kPrefixRowAt = 16;  // the o1/o3 row comes before "gpt-4o"

}  // namespace

std::optional<std::uint64_t> context_window_for(std::string_view model_name) {
  std::string name(model_name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (i == kPrefixRowAt && (name.starts_with("o3") || name.starts_with("o1"))) return 200'000;
    const auto& row = kCatalogue[i];
    if (has(row.contains) && (row.also_contains.empty() || has(row.also_contains))) {
      return row.window;
    }
  }
  return std::nullopt;
}

Model Model::named(std::string name) {
  auto window = context_window_for(name);
  return Model{std::move(name), window, ReasoningEffort::kOff};
}

std::expected<Model, ProviderError> Model::from_env(const Env& env) {
  auto name = model_from_env(env);
  if (!name) return std::unexpected(name.error());
  auto window = context_window_from_env(env);
  if (!window) window = context_window_for(*name);
  return Model{std::move(*name), window, ReasoningEffort::kOff};
}

}  // namespace taskmill::providers
