// The environment variables that hold provider credentials. The provider configuration reads
// its keys from these names (and fails to compile if a provider's key is missing here), and
// child processes the system starts get the host's environment without them, so a program
// the model runs cannot print a key.
#pragma once

#include <array>
#include <string_view>

namespace taskmill::credentials {

inline constexpr std::string_view kAnthropicApiKey = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kOpenAiApiKey = "OPENAI_API_KEY";
inline constexpr std::string_view kMistralApiKey = "MISTRAL_API_KEY";
inline constexpr std::string_view kLiteLlmApiKey = "LITELLM_API_KEY";

inline constexpr std::array<std::string_view, 4> kVariables = {kAnthropicApiKey, kOpenAiApiKey,
                                                               kMistralApiKey, kLiteLlmApiKey};

constexpr bool is_credential_variable(std::string_view name) {
  for (std::string_view v : kVariables) {
    if (v == name) return true;
  }
  return false;
}

}  // namespace taskmill::credentials
