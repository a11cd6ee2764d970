/*
 * Decides which provider to talk to and with what settings, from environment variables read
 * through Env, a lookup function over either the process environment or a fixed map. Env::get
 * filters every read, so an empty or non-UTF-8 value counts as absent everywhere below.
 * detect_provider picks the kind by an explicit choice or by the first API key found in a fixed
 * order; provider_config_from_env and model_from_env then read that kind's variables and fall back
 * to its row of defaults. context_window_from_env parses an optional positive count.
 */
#include "taskmill/providers/environment.h"

#include <cstdlib>

#include "taskmill/base/credentials.h"
#include "taskmill/base/text.h"

namespace taskmill::providers {

namespace {

// One row per provider kind: the key variable, whether that key is required, the base-URL variable
// and its default, and the model variable and its default.
constexpr ProviderDefaults kAnthropic{credentials::kAnthropicApiKey,
                                      true,
                                      "ANTHROPIC_BASE_URL",
                                      "https://api.anthropic.com",
                                      "ANTHROPIC_MODEL",
                                      "claude-sonnet-4-20250514"};
constexpr ProviderDefaults kOpenAi{credentials::kOpenAiApiKey, true,           "OPENAI_BASE_URL",
                                   "https://api.openai.com",   "OPENAI_MODEL", "gpt-4o"};
constexpr ProviderDefaults kMistral{credentials::kMistralApiKey,
                                    true,
                                    "MISTRAL_BASE_URL",
                                    "https://api.mistral.ai",
                                    "MISTRAL_MODEL",
                                    "mistral-medium-2508"};
// The one row whose key is not required, so a missing key here becomes an empty key rather than an
// error.
constexpr ProviderDefaults kLiteLlm{
    credentials::kLiteLlmApiKey, false,           "LITELLM_BASE_URL",
    "http://localhost:4000",     "LITELLM_MODEL", "claude-sonnet-4-20250514"};

// Child processes lose exactly the credential variables; a key read here but missing from
// that list would reach every program the model runs.
static_assert(credentials::is_credential_variable(kAnthropic.api_key_variable) &&
              credentials::is_credential_variable(kOpenAi.api_key_variable) &&
              credentials::is_credential_variable(kMistral.api_key_variable) &&
              credentials::is_credential_variable(kLiteLlm.api_key_variable));

}  // namespace

Env Env::process() {
  // The lookup reads the environment on every call, so values set after process() are still seen.
  return Env([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

Env Env::from_map(std::map<std::string, std::string> variables) {
  return Env(
      [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
      });
}

std::optional<std::string> Env::get(std::string_view name) const {
  auto value = lookup_(std::string(name));
  if (!value || value->empty() || !text::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string_view to_string(ProviderKind kind) {
  // A value outside the enum falls out of the switch and is named as the first kind.
  switch (kind) {
    case ProviderKind::kAnthropic:
      return "anthropic";
    case ProviderKind::kOpenAi:
      return "openai";
    case ProviderKind::kMistral:
      return "mistral";
    case ProviderKind::kLiteLlm:
      return "litellm";
  }
  return "anthropic";
}

const ProviderDefaults& defaults_of(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kAnthropic:
      return kAnthropic;
    case ProviderKind::kOpenAi:
      return kOpenAi;
    case ProviderKind::kMistral:
      return kMistral;
    case ProviderKind::kLiteLlm:
      return kLiteLlm;
  }
  // An out-of-range kind gets the first row of defaults, as in to_string.
  return kAnthropic;
}

std::expected<std::string, ProviderError> env_required(const Env& env, std::string_view name) {
  if (auto value = env.get(name)) return *value;
  return std::unexpected(ProviderError::of(RequestErrorKind::kProviderUnrecognized,
                                           std::string(name) + " environment variable not set"));
}

std::string env_or(const Env& env, std::string_view name, std::string_view fallback) {
  if (auto value = env.get(name)) return *value;
  return std::string(fallback);
}

std::expected<ProviderKind, ProviderError> detect_provider(const Env& env) {
  if (auto chosen = env.get("LITELLM_PROVIDER")) {
    // The choice must match a name exactly, case included; any other value is an error listing the
    // supported names.
    for (auto kind : {ProviderKind::kAnthropic, ProviderKind::kMistral, ProviderKind::kOpenAi,
                      ProviderKind::kLiteLlm}) {
      if (*chosen == to_string(kind)) return kind;
    }
    return std::unexpected(
        ProviderError::of(RequestErrorKind::kProviderUnrecognized,
                          "Unknown LITELLM_PROVIDER \"" + *chosen +
                              "\". Supported: anthropic, mistral, openai, litellm"));
  }
  // Without an explicit choice the first key found wins in this order: with both MISTRAL_API_KEY
  // and OPENAI_API_KEY set, the kind is mistral.
  if (env.get("LITELLM_API_KEY")) return ProviderKind::kLiteLlm;
  if (env.get("MISTRAL_API_KEY")) return ProviderKind::kMistral;
  if (env.get("ANTHROPIC_API_KEY")) return ProviderKind::kAnthropic;
  if (env.get("OPENAI_API_KEY")) return ProviderKind::kOpenAi;
  return std::unexpected(ProviderError::of(
      RequestErrorKind::kProviderUnrecognized,
      "No LLM provider found. Set one of: LITELLM_PROVIDER, LITELLM_API_KEY, MISTRAL_API_KEY, "
      "ANTHROPIC_API_KEY, OPENAI_API_KEY"));
}

std::expected<ProviderConfig, ProviderError> provider_config_from_env(const Env& env,
                                                                      ProviderKind kind) {
  const ProviderDefaults& d = defaults_of(kind);
  // The kind is set here; key and base URL start empty and are filled below.
  ProviderConfig config{kind, "", ""};
  if (d.key_required) {
    auto key = env_required(env, d.api_key_variable);
    // A required key that is absent, empty or not UTF-8 fails as provider_unrecognized naming the
    // variable.
    if (!key) return std::unexpected(key.error());
    config.api_key = std::move(*key);
  } else {
    config.api_key = env_or(env, d.api_key_variable, "");
  }
  config.base_url = env_or(env, d.base_url_variable, d.base_url);
  return config;
}

std::expected<ProviderConfig, ProviderError> provider_config_from_env(const Env& env) {
  auto kind = detect_provider(env);
  if (!kind) return std::unexpected(kind.error());
  return provider_config_from_env(env, *kind);
}

std::expected<std::string, ProviderError> model_from_env(const Env& env) {
  // MODEL overrides every provider's default and needs no detection; otherwise a detection failure
  // is passed on unchanged.
  if (auto model = env.get("MODEL")) return *model;
  auto kind = detect_provider(env);
  if (!kind) return std::unexpected(kind.error());
  const ProviderDefaults& d = defaults_of(*kind);
  return env_or(env, d.model_variable, d.model);
}

std::optional<std::uint64_t> context_window_from_env(const Env& env) {
  auto value = env.get("MODEL_CONTEXT_WINDOW");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // An optional plus, then digits only: "+128000" gives 128000, while "", "+", "-5" and "12k" give
  // none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying so the value never wraps: anything beyond the 64-bit range, such
    // as twenty nines, is rejected rather than truncated.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // A window of zero is unusable, so it counts as unset.
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace taskmill::providers
