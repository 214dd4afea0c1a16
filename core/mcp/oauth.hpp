// OAuth 2.0 client-credentials exchange for MCP servers that want a bearer token.
//
// The client secret and the token never appear in logs or error texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/mcp/config.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace kelvra::core::mcp {

// The longest the token endpoint may take, from the request to the end of its reply.
inline constexpr std::chrono::milliseconds kTokenRequestTimeout{30'000};
// The largest reply body read from it.
inline constexpr size_t kMaxTokenResponseBytes = size_t{1} * 1024 * 1024;

// Posts grant_type=client_credentials with the client id, secret and scopes to `token_url` as a
// form and reads the token endpoint's reply. Nothing is cached.
platform::Result<TokenResponse> exchange_client_credentials(
    const OAuthConfig& config,
    const platform::CancellationToken& token = platform::CancellationToken::none());

// The application/x-www-form-urlencoded form of one value: ASCII letters, digits and "*-._"
// stay, a blank becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view value);

}  // namespace kelvra::core::mcp
