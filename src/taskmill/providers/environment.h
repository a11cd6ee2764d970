// Provider and model configuration from environment variables: which provider to talk to
// (LITELLM_PROVIDER, or whichever API key is set), its key and base URL, the model name and
// the context window. Every call reads the environment afresh; nothing is cached.
//
// A variable that is unset, not valid UTF-8, or empty counts as absent. Values are used as
// they are: never trimmed, never case-folded. Every failure is provider_unrecognized.
//
// Thread contract: reading the process environment is safe from any thread as long as nothing
// modifies it at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "taskmill/providers/error.h"

namespace taskmill::providers {

// Where variables are read from: the process environment, or a fixed table (tests).
class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  static Env process();
  static Env from_map(std::map<std::string, std::string> variables);

  // The variable's value, or none when it is unset, not valid UTF-8 or empty.
  std::optional<std::string> get(std::string_view name) const;

 private:
  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}
  Lookup lookup_;
};

enum class ProviderKind { kAnthropic, kOpenAi, kMistral, kLiteLlm };
// "anthropic", "openai", "mistral", "litellm" (the LITELLM_PROVIDER values).
std::string_view to_string(ProviderKind kind);

// The variables and defaults of one provider kind.
struct ProviderDefaults {
  std::string_view api_key_variable;
  bool key_required;
  std::string_view base_url_variable;
  std::string_view base_url;
  std::string_view model_variable;
  std::string_view model;
};
const ProviderDefaults& defaults_of(ProviderKind kind);

// What building a provider from the environment needs.
struct ProviderConfig {
  ProviderKind kind = ProviderKind::kAnthropic;
  std::string api_key;
  std::string base_url;
  bool operator==(const ProviderConfig&) const = default;
};

// The value, or provider_unrecognized "{name} environment variable not set".
std::expected<std::string, ProviderError> env_required(const Env& env, std::string_view name);
std::string env_or(const Env& env, std::string_view name, std::string_view fallback);

// Which provider the environment selects (LITELLM_PROVIDER, then the LiteLLM, Mistral,
// Anthropic and OpenAI keys in that order). Reads no key of the chosen kind beyond that.
std::expected<ProviderKind, ProviderError> detect_provider(const Env& env);
// The key (required or not, per kind) and the base URL of one kind.
std::expected<ProviderConfig, ProviderError> provider_config_from_env(const Env& env,
                                                                      ProviderKind kind);
// Detection, then the chosen kind's configuration.
std::expected<ProviderConfig, ProviderError> provider_config_from_env(const Env& env);

// MODEL, else the detected kind's model variable, else its default model.
std::expected<std::string, ProviderError> model_from_env(const Env& env);
// MODEL_CONTEXT_WINDOW as a positive u64 ("+" allowed, digits only); anything else is none.
std::optional<std::uint64_t> context_window_from_env(const Env& env);

}  // namespace taskmill::providers
