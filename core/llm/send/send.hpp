// How a provider client sends one request: under its retry policy, with one reading of every
// reply, so that the clients differ only in what they send and how they read a reply that came.
//
//   send::Request request{"Anthropic", url, headers, body};
//   auto text = send::post(*http, request, retry_config, token);            // Result<std::string>
//   auto head = send::post_streaming(*http, request, retry_config, token);  // Result<...Response>
//
// Every attempt sends the same body. An attempt ends
// - with the reply, when its status is 2xx;
// - retryable, when the policy lists its status: the retry policy waits (the server's Retry-After
//   on a streamed reply, which alone carries it; its own back-off otherwise) and tries again, or,
//   with no attempts left, fails with "LLM API request failed after {} attempts. ...";
// - fatal at once, with "{provider} API error at {url} ({status}): {body}", for any other status;
//   the URL without its user information, the body quoted as platform::quote_body quotes it;
// - fatal at once when the request cannot be sent: blocking, the transport's error as it is;
//   streamed, "Failed to send streaming request: {its outermost message}" with the transport's
//   error kept below it. Either is logged at debug level as "HTTP error: {error}".
// A status outside 100..999 is taken as 500. Cancelling the token ends a transfer or a back-off
// promptly ("Request cancelled" for the latter). Header values appear in no error and no log line.
#pragma once

#include <string>
#include <string_view>

#include "core/llm/http/http.hpp"
#include "core/retry/retry.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm::send {

struct Request {
  // The provider as its refusals name it: "Anthropic", "OpenAI".
  std::string_view provider;
  const std::string& url;
  const http::Headers& headers;
  http::HttpClient::Body body;
};

// The body of the first 2xx reply.
platform::Result<std::string> post(const http::HttpClient& http, const Request& request,
                                   const retry::RetryConfig& policy,
                                   const platform::CancellationToken& token);

// The first 2xx reply, its body still to be read from its byte stream.
platform::Result<http::StreamingHttpResponse> post_streaming(
    const http::HttpClient& http, const Request& request, const retry::RetryConfig& policy,
    const platform::CancellationToken& token);

}  // namespace kelvra::core::llm::send
