/*
 * Trades client credentials for a bearer token with one form POST. The config is turned into a
 * url-encoded body and sent by a client whose time and reply size are bounded. The reply is read
 * before the status decides whether it is parsed as a token or quoted in an error. Failures come
 * back as an Error whose text names the stage that failed.
 */
#include "core/mcp/oauth.hpp"

#include <utility>

#include "core/llm/http/http.hpp"
#include "platform/http.hpp"
#include "platform/http_status.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::mcp {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Without the cast a byte from 0x80 up could be negative, as char may be signed, and would
    // index outside kHex. The bytes C3 A9 of "é" give "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

// Scopes "read" and "write" become "scope=read+write". A missing secret and an empty scope list
// are still sent, as fields with an empty value.
std::string token_request_body(const OAuthConfig& config) {
  std::string scope;
  for (size_t i = 0; i < config.scopes.size(); ++i) {
    if (i > 0) scope += ' ';
    scope += config.scopes[i];
  }
  const std::pair<const char*, std::string_view> fields[] = {
      {"grant_type", "client_credentials"},
      {"client_id", config.client_id},
      {"client_secret", config.client_secret ? std::string_view(*config.client_secret) : ""},
      {"scope", scope},
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += form_urlencode(value);
  }
  return body;
}

// The reply body. The client stops a reply one byte past kMaxTokenResponseBytes, so an endpoint
// cannot make it hold or decode more; a body that long is refused here.
Result<std::string> read_body(platform::HttpResponseStream& stream,
                              const platform::CancellationToken& token) {
  KELVRA_ASSIGN_OR_RETURN(auto body, stream.read_all(token));
  // A body of exactly the limit passes; the one extra byte the client lets through is what tells a
  // full reply from a cut one.
  if (body.size() > kMaxTokenResponseBytes) {
    return Error("the reply is larger than " + std::to_string(kMaxTokenResponseBytes) + " bytes");
  }
  return body;
}

}  // namespace

Result<TokenResponse> exchange_client_credentials(const OAuthConfig& config,
                                                  const platform::CancellationToken& token) {
  auto client = llm::http::build_http_client(kTokenRequestTimeout, std::nullopt, std::nullopt,
                                             kMaxTokenResponseBytes);
  if (!client.ok()) {
    return std::move(client).error().context(
        "Failed to build HTTP client for OAuth token exchange");
  }
  // For messages only; the request itself goes to the url as configured.
  const std::string shown_url = platform::url_without_userinfo(config.token_url);

  platform::HttpRequest request;
  request.method = platform::HttpMethod::kPost;
  request.url = config.token_url;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = token_request_body(config);

  auto request_failed = [&](const Error& error) {
    return Error(error.kind(),
                 "OAuth token request to " + shown_url + " failed: " + error.display());
  };
  auto sent = client->send(request, token);
  if (!sent.ok()) return request_failed(sent.error());
  platform::HttpResponseStream& stream = *sent;
  const uint16_t status = stream.status();
  // A failed read counts as the error only for a 2xx status. For any other, the status is what
  // gets reported, with an empty text after it.
  auto body = read_body(stream, token);
  if (status >= 200 && status <= 299) {
    if (!body.ok()) return request_failed(body.error());
    auto parsed = parse_token_response(*body);
    if (!parsed.ok()) {
      return Error(ErrorKind::kParse, parsed.error().display())
          .context("Failed to parse OAuth token response");
    }
    return parsed;
  }
  const std::string text = body.ok() ? platform::quote_body(platform::utf8_lossy(*body)) : "";
  return Error("OAuth token exchange failed at " + shown_url + " (HTTP " +
               platform::status_display(status) + "): " + text);
}

}  // namespace kelvra::core::mcp
