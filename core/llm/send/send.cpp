#include "core/llm/send/send.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "platform/http.hpp"
#include "platform/http_status.hpp"
#include "platform/log.hpp"

namespace kelvra::core::llm::send {
namespace {

using platform::CancellationToken;
using platform::Error;
using platform::Result;
using retry::AttemptOutcome;

// A request that could not be sent is a matter of the HTTP layer, so it is logged under its name.
constexpr std::string_view kLogTarget = "kelvra_code_core::llm::http";

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// Whatever the transport reports outside the range of HTTP statuses is treated as a server error.
uint16_t effective_status(uint16_t status) {
  return status < 100 || status > 999 ? uint16_t{500} : status;
}

// The failed send as the debug log shows it. The transport's errors carry no header value, and
// the URL in them has lost its user information, so nothing secret is written.
Error not_sent(Error failure) {
  KLOG_DEBUG(kLogTarget) << "HTTP error: " << failure.display();
  return failure;
}

// The outcome of an attempt whose reply came with a status other than 2xx; `body` is quoted.
template <typename T>
AttemptOutcome<T> refused(const Request& request, const retry::RetryConfig& policy, uint16_t status,
                          std::string body, std::optional<std::chrono::nanoseconds> retry_after) {
  if (policy.is_retryable_status(status)) {
    return retry::Retryable{status, std::move(body), retry_after};
  }
  return Error(std::string(request.provider) + " API error at " +
               platform::url_without_userinfo(request.url) + " (" +
               platform::status_display(status) + "): " + body);
}

}  // namespace

Result<std::string> post(const http::HttpClient& http, const Request& request,
                         const retry::RetryConfig& policy, const CancellationToken& token) {
  const std::function<AttemptOutcome<std::string>()> attempt =
      [&]() -> AttemptOutcome<std::string> {
    auto reply = http.post(request.url, request.headers, request.body, token);
    if (!reply.ok()) return not_sent(std::move(reply).error());
    const uint16_t status = effective_status(reply->status);
    if (is_success(status)) return std::move(reply->body);
    return refused<std::string>(request, policy, status, platform::quote_body(reply->body),
                                std::nullopt);
  };
  return retry::with_retry(policy, attempt, token);
}

Result<http::StreamingHttpResponse> post_streaming(const http::HttpClient& http,
                                                   const Request& request,
                                                   const retry::RetryConfig& policy,
                                                   const CancellationToken& token) {
  const std::function<AttemptOutcome<http::StreamingHttpResponse>()> attempt =
      [&]() -> AttemptOutcome<http::StreamingHttpResponse> {
    auto reply = http.post_streaming(request.url, request.headers, request.body, token);
    // The transport's error says what could not be sent, and where, once.
    if (!reply.ok()) return not_sent(std::move(reply).error());
    const uint16_t status = effective_status(reply->status);
    if (is_success(status)) return std::move(reply).value();
    // The error body comes quoted already; the byte stream of a refusal ends at once.
    return refused<http::StreamingHttpResponse>(
        request, policy, status, std::move(reply->error_body),
        retry::RetryConfig::parse_retry_after(reply->retry_after));
  };
  return retry::with_retry(policy, attempt, token);
}

}  // namespace kelvra::core::llm::send
