// How a transport proves itself to the harness.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace kelvra::tovrin {

struct AuthMethod {
  struct None {};
  struct ApiKey {
    std::string key;
  };
  struct BearerToken {
    std::string token;
  };
  // Two further kinds exist in the settings' shape but nothing creates or reads them: they act
  // like no authentication.
  struct Basic {
    std::optional<std::string> password;
    std::string username;
    std::string realm;
  };
  struct Signed {
    std::string key_id;
    std::string algorithm;
    std::string secret;
  };

  std::variant<None, ApiKey, BearerToken, Basic, Signed> value;
};

struct AuthConfig {
  AuthMethod method;
};

}  // namespace kelvra::tovrin
