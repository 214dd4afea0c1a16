#include "core/config/llm_settings.hpp"

#include <cctype>
#include <chrono>
#include <limits>

#include "core/llm/http/http.hpp"
#include "platform/quote.hpp"

namespace kelvra::core::config {

using llm::factory::LlmConfig;

std::optional<LlmConfig> llm_config_for(const ProviderConfig& provider, const ModelConfig& model,
                                        std::optional<uint64_t> thinking_budget) {
  // A present but empty key still counts: the provider will answer for it.
  const std::optional<std::string>& key = model.api_key ? model.api_key : provider.api_key;
  if (!key) return std::nullopt;
  LlmConfig settings;
  settings.provider = provider.name;
  settings.model = model.id;
  settings.api_key = *key;
  if (model.base_url) {
    settings.base_url = model.base_url;
  } else if (provider.base_url) {
    settings.base_url = provider.base_url;
  }
  if (model.reasoning && thinking_budget) {
    // The budget is a machine word in the document and 32 bits in the client settings.
    settings.thinking_budget = static_cast<uint32_t>(
        std::min<uint64_t>(*thinking_budget, std::numeric_limits<uint32_t>::max()));
  }
  if (model.limit.output != 0) settings.max_tokens = model.limit.output;
  if (!model.temperature) settings.disable_temperature = true;
  return settings;
}

namespace {

// A catalogue entry's settings under the document's request limits.
std::optional<LlmConfig> settings_of(
    const CodeConfig& config,
    std::optional<std::pair<const ProviderConfig*, const ModelConfig*>> entry) {
  if (!entry) return std::nullopt;
  auto settings = llm_config_for(*entry->first, *entry->second, config.thinking_budget);
  if (settings) settings->timeouts = provider_timeouts(config);
  return settings;
}

// A count of milliseconds as a duration, at most the longest the clock can wait.
std::chrono::milliseconds millis(uint64_t ms) {
  using Rep = std::chrono::milliseconds::rep;
  // A year is far past any sound limit and far inside what every deadline can represent.
  constexpr uint64_t kMost = uint64_t{366} * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<Rep>(std::min(ms, kMost)));
}

}  // namespace

llm::http::ProviderTimeouts provider_timeouts(const CodeConfig& config) {
  const LlmTimeoutsConfig limits = config.llm_timeouts.value_or(LlmTimeoutsConfig{});
  return {.connect = millis(limits.connect_ms),
          .idle = millis(limits.idle_ms),
          .total = millis(limits.total_ms)};
}

std::optional<LlmConfig> llm_config(const CodeConfig& config, std::string_view provider,
                                    std::string_view model_id) {
  return settings_of(config, config.find_model(provider, model_id));
}

std::optional<LlmConfig> default_llm_config(const CodeConfig& config) {
  return settings_of(config, config.default_model_config());
}

namespace {

// Joins its parts: messages are built by appending, never by adding to a literal.
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// "`a`, `b`" or "none".
template <typename Items, typename Name>
std::string listing(const Items& items, Name name) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.append(", ");
    out.append(join("`", std::string_view(name(item)), "`"));
  }
  return out.empty() ? std::string("none") : out;
}

// ANTHROPIC_API_KEY for "anthropic": the variable a provider's key usually comes from.
std::string key_variable(std::string_view provider) {
  std::string out;
  for (const char c : provider) {
    out += std::isalnum(static_cast<unsigned char>(c)) != 0
               ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
               : '_';
  }
  out.append("_API_KEY");
  return out;
}

// A name that names no configured model may be anything pasted there, a key among them: the
// messages show it masked when it looks like one, and as written otherwise (a user's own model
// name, mistyped, is what they need to see).
std::string explain_entry(const CodeConfig& config, std::string_view model) {
  auto show = [](std::string_view text) { return platform::shown_value(text); };
  const size_t slash = model.find('/');
  if (slash == std::string_view::npos) {
    return join(
        "`", show(model),
        "` is not of the form 'provider/model' (for example \"anthropic/claude-sonnet-4\")");
  }
  const std::string_view provider = model.substr(0, slash);
  const std::string_view model_id = model.substr(slash + 1);
  const ProviderConfig* found = nullptr;
  for (const ProviderConfig& p : config.providers) {
    if (p.name == provider) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) {
    return join("no `providers` block has name = \"", show(provider), "\" (configured providers: ",
                listing(config.providers, [](const ProviderConfig& p) { return p.name; }), ")");
  }
  const auto entry = config.find_model(provider, model_id);
  if (!entry) {
    return join(
        "provider `", provider, "` has no `models` block with id = \"", show(model_id),
        "\" (its models: ", listing(found->models, [](const ModelConfig& m) { return m.id; }), ")");
  }
  if (!entry->second->api_key && !found->api_key) {
    const std::string missing =
        join("provider `", provider, "` has no `api_key`, nor has its model `", model_id, "`");
    // Where an env() was written, the variable it named is the one to set: the model's first.
    const auto provider_at = static_cast<size_t>(found - config.providers.data());
    const auto model_at = static_cast<size_t>(entry->second - found->models.data());
    std::string unset;
    for (const std::optional<size_t> model :
         {std::optional<size_t>(model_at), std::optional<size_t>()}) {
      for (const CodeConfig::UnsetKeyVariable& v : config.unset_key_variables) {
        if (v.provider != provider_at || v.model != model) continue;
        unset.append(
            join("; api_key = env(\"", v.name, "\"): the variable ", v.name, " is not set"));
      }
    }
    if (!unset.empty()) return missing + unset;
    return join(missing, "; set one, for example api_key = env(\"", key_variable(provider),
                "\") (an env() variable that is not set counts as none)");
  }
  return {};
}

}  // namespace

std::string explain_missing_model(const CodeConfig& config, std::optional<std::string_view> model) {
  std::string reason;
  if (model) {
    reason = explain_entry(config, *model);
  } else if (!config.default_model) {
    reason = "`default_model` is not set";
  } else {
    reason = explain_entry(config, *config.default_model);
  }
  if (reason.empty() || config.ignored_keys.empty()) return reason;
  reason.append("; the configuration's unknown keys were ignored: ");
  reason.append(listing(config.ignored_keys, [](const std::string& k) { return k; }));
  return reason;
}

}  // namespace kelvra::core::config
