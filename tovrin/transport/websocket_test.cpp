/*
 * Checks url_with_credential alone, without opening a connection: one loop compares the results
 * for both query credentials, an existing query, a fragment, no credential and a method that
 * leaves the URL unchanged.
 */
#include "tovrin/transport/websocket.hpp"

#include <gtest/gtest.h>

namespace kelvra::tovrin {
namespace {

TEST(WebSocketTransport, PutsTheCredentialIntoTheQueryEncoded) {
  auto key = [](std::string k) { return AuthConfig{{AuthMethod::ApiKey{std::move(k)}}}; };
  auto bearer = [](std::string t) { return AuthConfig{{AuthMethod::BearerToken{std::move(t)}}}; };
  struct Case {
    std::string url;
    std::optional<AuthConfig> auth;
    std::string want;
  };
  // Unencoded, the token "a b&c=d#" would add a parameter c and start a fragment.
  const Case cases[] = {
      {"ws://h/p", bearer("abc"), "ws://h/p?token=abc"},
      {"ws://h/p", key("k"), "ws://h/p?api_key=k"},
      {"ws://h/p?x=1", bearer("a b&c=d#"), "ws://h/p?x=1&token=a%20b%26c%3Dd%23"},
      {"ws://h/p#frag", key("k"), "ws://h/p?api_key=k#frag"},
      {"ws://h/p", std::nullopt, "ws://h/p"},
      {"ws://h/p", AuthConfig{{AuthMethod::Basic{std::nullopt, "u", "r"}}}, "ws://h/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebSocketTransport::url_with_credential(c.url, c.auth), c.want);
  }
}

}  // namespace
}  // namespace kelvra::tovrin
