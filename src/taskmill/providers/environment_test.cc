/*
 * Tests provider, model and context-window selection from the environment, and the model
 * catalogue, using fixed variable tables built with Env::from_map so that no process state is
 * read. The main table runs every row through both provider_config_from_env and model_from_env,
 * because the two resolve separately: a row can fail provider selection yet still produce a model.
 * describe flattens each configuration into one string, so a single expected string covers both
 * the success and the error text. The remaining tests cover single-kind configuration,
 * MODEL_CONTEXT_WINDOW parsing, catalogue lookup by name, and Model::from_env, which combines
 * them.
 */
#include "taskmill/providers/environment.h"

#include <gtest/gtest.h>

#include "taskmill/providers/model.h"

namespace taskmill::providers {
namespace {

using Vars = std::map<std::string, std::string>;

// The detection failure text. The tables expect it as the provider result and, when MODEL is
// unset, as the model result too, because model_from_env falls back on detection.
const std::string kNoProvider =
    "No LLM provider found. Set one of: LITELLM_PROVIDER, LITELLM_API_KEY, MISTRAL_API_KEY, "
    "ANTHROPIC_API_KEY, OPENAI_API_KEY";

// What the environment yields: the provider configuration (or the error text) and the model
// name (or the error text).
struct EnvCase {
  // Label streamed with each failed expectation, so a failure names its row.
  std::string what;
  Vars vars;
  std::string provider;  // "kind key base_url" or the error text
  std::string model;     // name or the error text
};

// Joins kind, key and base URL with single spaces. An empty key shows as two adjacent spaces, as
// in the keyless rows, and a key such as " ka " keeps its own spaces.
std::string describe(const std::expected<ProviderConfig, ProviderError>& config) {
  if (!config) return config.error().display();
  return std::string(to_string(config->kind)) + " " + config->api_key + " " + config->base_url;
}

TEST(Environment, ProviderAndModelTable) {
  const EnvCase cases[] = {
      {"nothing set", {}, kNoProvider, kNoProvider},
      {"MODEL alone yields a model only", {{"MODEL", "m1"}}, kNoProvider, "m1"},
      {"Anthropic key",
       {{"ANTHROPIC_API_KEY", "ka"}},
       "anthropic ka https://api.anthropic.com",
       "claude-sonnet-4-20250514"},
      {"OpenAI key and model",
       {{"OPENAI_API_KEY", "ko"}, {"OPENAI_MODEL", "gpt-5"}},
       "openai ko https://api.openai.com",
       "gpt-5"},
      {"Mistral wins over OpenAI",
       {{"MISTRAL_API_KEY", "km"}, {"OPENAI_API_KEY", "ko"}},
       "mistral km https://api.mistral.ai",
       "mistral-medium-2508"},
      {"LiteLLM key wins over all others",
       {{"LITELLM_API_KEY", "kl"},
        {"MISTRAL_API_KEY", "km"},
        {"ANTHROPIC_API_KEY", "ka"},
        {"OPENAI_MODEL", "gpt-5"}},
       "litellm kl http://localhost:4000",
       "claude-sonnet-4-20250514"},
      {"LiteLLM model variable",
       {{"LITELLM_API_KEY", "kl"}, {"LITELLM_MODEL", "x"}},
       "litellm kl http://localhost:4000",
       "x"},
      {"empty key counts as absent",
       {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "ko"}},
       "openai ko https://api.openai.com",
       "gpt-4o"},
      {"key that is not UTF-8 counts as absent",
       {{"ANTHROPIC_API_KEY", "\xff\xfe"}, {"OPENAI_API_KEY", "ko"}},
       "openai ko https://api.openai.com",
       "gpt-4o"},
      {"a base URL alone selects nothing",
       {{"LITELLM_BASE_URL", "http://proxy"}},
       kNoProvider,
       kNoProvider},
      {"base URL used verbatim",
       {{"ANTHROPIC_API_KEY", " ka "}, {"ANTHROPIC_BASE_URL", "http://h/p/"}},
       "anthropic  ka  http://h/p/",
       "claude-sonnet-4-20250514"},
      {"explicit choice",
       {{"LITELLM_PROVIDER", "openai"}, {"OPENAI_API_KEY", "ko"}, {"MISTRAL_API_KEY", "km"}},
       "openai ko https://api.openai.com",
       "gpt-4o"},
      {"explicit choice without its key: the model still resolves",
       {{"LITELLM_PROVIDER", "anthropic"}},
       "ANTHROPIC_API_KEY environment variable not set",
       "claude-sonnet-4-20250514"},
      {"explicit choice is case-sensitive",
       {{"LITELLM_PROVIDER", "Anthropic"}, {"ANTHROPIC_API_KEY", "k"}},
       "Unknown LITELLM_PROVIDER \"Anthropic\". Supported: anthropic, mistral, openai, litellm",
       "Unknown LITELLM_PROVIDER \"Anthropic\". Supported: anthropic, mistral, openai, litellm"},
      {"explicit LiteLLM needs no key",
       {{"LITELLM_PROVIDER", "litellm"}},
       "litellm  http://localhost:4000",
       "claude-sonnet-4-20250514"},
      {"MODEL beats every model variable",
       {{"MODEL", "mine"}, {"MISTRAL_API_KEY", "k"}, {"MISTRAL_MODEL", "theirs"}},
       "mistral k https://api.mistral.ai",
       "mine"},
      {"empty MODEL is absent",
       {{"MODEL", ""}, {"MISTRAL_API_KEY", "k"}},
       "mistral k https://api.mistral.ai",
       "mistral-medium-2508"},
  };
  // Both calls read the same Env, since provider and model are resolved independently.
  for (const auto& c : cases) {
    Env env = Env::from_map(c.vars);
    EXPECT_EQ(describe(provider_config_from_env(env)), c.provider) << c.what;
    auto model = model_from_env(env);
    EXPECT_EQ(model ? *model : model.error().display(), c.model) << c.what;
    // A failed model must be provider_unrecognized, like every other failure this module reports.
    if (!model) {
      EXPECT_EQ(model.error().kind, RequestErrorKind::kProviderUnrecognized) << c.what;
    }
  }
}

// Passing a kind skips detection. Another kind's key does not stand in, and a base URL variable
// does not make up for a missing required key. The litellm kind yields its default URL with an
// empty key because its key is not required.
TEST(Environment, EachKindReadsOnlyItsOwnVariables) {
  Env env = Env::from_map({{"OPENAI_API_KEY", "ko"}, {"MISTRAL_BASE_URL", "http://m"}});
  EXPECT_EQ(describe(provider_config_from_env(env, ProviderKind::kMistral)),
            "MISTRAL_API_KEY environment variable not set");
  EXPECT_EQ(describe(provider_config_from_env(env, ProviderKind::kOpenAi)),
            "openai ko https://api.openai.com");
  EXPECT_EQ(describe(provider_config_from_env(env, ProviderKind::kLiteLlm)),
            "litellm  http://localhost:4000");
  // For an unset name, env_or returns the fallback verbatim and env_required's error text names
  // the variable.
  EXPECT_EQ(env_or(env, "NOPE", "fallback"), "fallback");
  EXPECT_EQ(env_required(env, "NOPE").error().display(), "NOPE environment variable not set");
}

// Accepted values are an optional leading plus followed only by digits, and they must fit in u64:
// 18446744073709551615 passes, one more overflows to none. Zero, surrounding spaces, suffixes, a
// minus sign, the empty string and an unset variable all give none.
TEST(Environment, ContextWindowVariable) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"64000", 64000},
      {"+64000", 64000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"+", std::nullopt},
      {" 64000", std::nullopt},
      {"64000 ", std::nullopt},
      {"64k", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(context_window_from_env(Env::from_map({{"MODEL_CONTEXT_WINDOW", value}})), want)
        << value;
  }
  EXPECT_EQ(context_window_from_env(Env::from_map({})), std::nullopt);
}

// Catalogue lookup by name. Mixed-case names such as Qwen3-Coder-480B are expected to match,
// "x-o3" must not match an o3 entry, and unknown families and the empty name give none.
TEST(ModelCatalogue, Table) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"Claude-Sonnet-4-5[1M]", 1'000'000},
      {"claude-opus-4-1-20250805", 200'000},
      {"claude-sonnet-5", 1'000'000},
      {"claude-3-5-haiku-latest", 200'000},
      {"gpt-4.1-mini", 1'000'000},
      {"gpt-5-mini", 400'000},
      {"o3-mini", 200'000},
      {"o1", 200'000},
      {"x-o3", std::nullopt},
      {"o4-mini", std::nullopt},
      {"gpt-4o-mini", 128'000},
      {"gpt-4-turbo", 128'000},
      {"gpt-4-32k", 32'768},
      {"gpt-4-0613", 8'192},
      {"gpt-3.5-turbo", 16'385},
      {"qwen3-235b-a22b-instruct-2507", 262'144},
      {"Qwen3-Coder-480B", 262'144},
      {"qwen3-32b", 131'072},
      {"qwen2.5-7b-instruct-1m", 1'000'000},
      {"qwen2.5-72b", 32'768},
      {"codestral-latest", 256'000},
      {"mistral-large-latest", 131'072},
      {"mistral-small-2506", 131'072},
      {"mistral-medium-2508", 131'072},
      {"llama-3.1-70b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(context_window_for(name), want) << name;
}

// Model::named takes its window from the catalogue, or none for an unknown name. With
// Model::from_env, a name missing from the catalogue takes MODEL_CONTEXT_WINDOW, and an unparsable
// value leaves a catalogued name's window in place.
TEST(ModelCatalogue, ModelFromNameAndEnvironment) {
  EXPECT_EQ(Model::named("my-model"), (Model{"my-model", std::nullopt, ReasoningEffort::kOff}));
  EXPECT_EQ(Model::named("gpt-4o"), (Model{"gpt-4o", 128'000, ReasoningEffort::kOff}));

  auto from_catalogue = Model::from_env(Env::from_map({{"OPENAI_API_KEY", "k"}}));
  ASSERT_TRUE(from_catalogue);
  EXPECT_EQ(*from_catalogue, (Model{"gpt-4o", 128'000, ReasoningEffort::kOff}));

  auto explicit_window =
      Model::from_env(Env::from_map({{"MODEL", "llama"}, {"MODEL_CONTEXT_WINDOW", "+8000"}}));
  ASSERT_TRUE(explicit_window);
  EXPECT_EQ(*explicit_window, (Model{"llama", 8000, ReasoningEffort::kOff}));

  auto ignored_window =
      Model::from_env(Env::from_map({{"MODEL", "gpt-4o"}, {"MODEL_CONTEXT_WINDOW", "64k"}}));
  ASSERT_TRUE(ignored_window);
  EXPECT_EQ(ignored_window->context_window, 128'000u);

  // With nothing set, the detection error comes back unchanged.
  auto none = Model::from_env(Env::from_map({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), kNoProvider);
}

}  // namespace
}  // namespace taskmill::providers
