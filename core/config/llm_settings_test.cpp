/*
 * Checks how entries of the provider and model catalogue turn into client settings. Both tests
 * read the same HCL text through one helper, which puts the attributes a test needs in front of
 * it, and then look an entry up. The entries differ in the key, URL, limit and flags they carry,
 * so that the lookups take different branches.
 */
#include "core/config/llm_settings.hpp"

#include <gtest/gtest.h>

namespace kelvra::core::config {
namespace {

CodeConfig catalogue(const std::string& extra) {
  auto c = CodeConfig::from_hcl(extra + R"(
    providers {
      name = "anthropic"
      api_key = "provider-key"
      base_url = "http://127.0.0.1:1/provider"
      models {
        id = "own"
        api_key = "model-key"
        base_url = "http://127.0.0.1:1/model"
        reasoning = true
        temperature = false
        limit { output = 8192 }
      }
      models { id = "inherits" }
      models {
        id = "zero-limit"
        limit { output = 0 }
      }
    }
    providers {
      name = "keyless"
      models {
        id = "m"
        reasoning = true
      }
    }
    providers {
      name = "empty-key"
      api_key = ""
      models { id = "m" }
    }
  )");
  EXPECT_TRUE(c.ok()) << c.error().display();
  // After a failed read the tests go on with an empty configuration, in which lookups find
  // nothing, rather than take a value from an error.
  return c.ok() ? std::move(c).value() : CodeConfig{};
}

TEST(LlmSettings, KeysUrlsAndLimits) {
  const CodeConfig c = catalogue("thinking_budget = 10000\n");
  auto own = llm_config(c, "anthropic", "own");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->provider, "anthropic");
  EXPECT_EQ(own->model, "own");
  EXPECT_EQ(own->api_key, "model-key");
  EXPECT_EQ(own->base_url, "http://127.0.0.1:1/model");
  EXPECT_EQ(own->thinking_budget, 10000u);
  EXPECT_EQ(own->max_tokens, 8192u);
  EXPECT_TRUE(own->disable_temperature);
  // The catalogue's temperature is a flag: false sets disable_temperature and never becomes a
  // temperature value.
  EXPECT_FALSE(own->temperature || own->retry_config);

  auto inherits = llm_config(c, "anthropic", "inherits");
  ASSERT_TRUE(inherits);
  EXPECT_EQ(inherits->api_key, "provider-key");
  EXPECT_EQ(inherits->base_url, "http://127.0.0.1:1/provider");
  EXPECT_FALSE(inherits->thinking_budget);  // not a reasoning model
  EXPECT_FALSE(inherits->max_tokens);
  EXPECT_FALSE(inherits->disable_temperature);

  // A limit written as 0 counts as no limit, so it must not reach the client as max_tokens 0.
  EXPECT_FALSE(llm_config(c, "anthropic", "zero-limit")->max_tokens);
  EXPECT_FALSE(llm_config(c, "keyless", "m"));  // no key anywhere
  EXPECT_EQ(llm_config(c, "empty-key", "m")->api_key, "");
  // Provider names are matched with their case.
  EXPECT_FALSE(llm_config(c, "Anthropic", "own"));
  EXPECT_FALSE(llm_config(c, "anthropic", "missing"));
}

TEST(LlmSettings, DefaultModel) {
  EXPECT_FALSE(default_llm_config(catalogue("")));
  // Without a slash the text selects no entry, though a provider has that name.
  EXPECT_FALSE(default_llm_config(catalogue("default_model = \"anthropic\"\n")));
  auto d = default_llm_config(catalogue("default_model = \"anthropic/own\"\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, "own");
  EXPECT_FALSE(d->thinking_budget);  // no budget configured
}

}  // namespace
}  // namespace kelvra::core::config
