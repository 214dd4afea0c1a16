/*
 * Fetches one URL for a tool call and returns its body as Markdown, plain text or unchanged.
 * Control runs straight down execute: the arguments are checked, a client is built with the limits
 * and address check, the request is sent, and status, type and size are examined before render
 * converts the text. A failure on that path becomes a ToolOutput::error with a message, not a
 * failed Result. The tool's members are only read, to fill the options of the client made for each
 * call.
 */
#include "core/tools/builtin/web_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/tools/args.hpp"
#include "platform/html.hpp"
#include "platform/http.hpp"
#include "platform/http_status.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::builtin {

namespace in = internal;

namespace {

constexpr const char* kUserAgent = "kelvra-code/0.7";

// The first Content-Type value when it is made of visible ASCII and tabs only; else empty.
std::string content_type_of(const platform::HttpHeaders& headers) {
  const std::string* value = headers.get("content-type");
  if (value == nullptr) return {};
  // Bytes past ASCII fail whether char is signed or not: 0xE9 is either -23, below 0x20, or 233,
  // above 0x7E.
  const bool visible = std::all_of(value->begin(), value->end(),
                                   [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  return visible ? *value : std::string();
}

// The type is searched for as a lower-case substring, so "text/html; charset=utf-8" is converted,
// while "TEXT/HTML" or an empty type leaves the text as it came. A format other than "html" and
// "text" gets Markdown, with plain text as the fallback when that conversion fails.
std::string render(const std::string& text, const std::string& format,
                   const std::string& content_type) {
  if (format == "html") return text;
  if (content_type.find("text/html") == std::string::npos) return text;
  if (format == "text") return html_to_text(text);
  auto markdown = platform::html::html_to_markdown(text);
  if (markdown.ok()) return std::move(markdown).value();
  return html_to_text(text);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  auto text = platform::html::html_to_text(html, kWebFetchTextWidth);
  if (!text.ok()) return "[failed to parse HTML]";
  return std::move(text).value();
}

std::string WebFetchTool::name() const { return "web_fetch"; }

std::string WebFetchTool::description() const {
  return "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown "
         "conversion. 5MB response size limit. Configurable timeout (max 120 seconds).";
}

platform::json::Value WebFetchTool::parameters() const {
  return in::make_schema(
      {{"url", "string",
        "Required. The URL to fetch content from. Must start with http:// or https://. Always "
        "provide this exact field name: 'url'."},
       {"format", "string", "Optional. Output format. Default: markdown.",
        nlohmann::json::object({{"enum", nlohmann::json::array({"markdown", "text", "html"})}})},
       {"timeout", "integer", "Optional. Timeout in seconds. Default: 30. Maximum: 120."}},
      {"url"},
      {R"({"url": "https://example.com"})",
       R"({"url": "https://example.com", "format": "text", "timeout": 15})"});
}

platform::Result<ToolOutput> WebFetchTool::execute(const platform::json::Value& args,
                                                   const ToolContext& ctx,
                                                   const platform::CancellationToken& cancel) {
  const std::optional<std::string> url = in::string_arg(args, "url");
  if (!url) return ToolOutput::error(in::required_message("url"));
  if (!url->starts_with("http://") && !url->starts_with("https://")) {
    return ToolOutput::error("URL must start with http:// or https://");
  }
  // A URL is shown without its user-info, which may be a password.
  const std::string shown = platform::url_without_userinfo(*url);
  const std::string format = in::string_arg(args, "format").value_or("markdown");
  // A larger request is lowered to the cap without an error: 500 becomes 120, and a missing value
  // becomes 30.
  const uint64_t timeout = std::min(in::integer_arg(args, "timeout", kWebFetchDefaultTimeoutSecs),
                                    kWebFetchMaxTimeoutSecs);

  platform::HttpClientOptions options;
  options.timeout = std::chrono::seconds(timeout);
  options.default_headers.add("User-Agent", kUserAgent);
  options.max_redirects = kWebFetchMaxRedirects;
  options.max_body_bytes = kWebFetchMaxBytes;
  // Checked at every connection, redirects included: a page must not lead to a local service.
  if (!ctx.allow_private_addresses) {
    options.refuse_address = refuse_address_;
    options.refused_address_hint = kPrivateAddressHint;
  }
  options.resolve = resolve_;
  // No client without the time-out: a fetch that could hang forever is worse than none.
  auto client = platform::HttpClient::create(std::move(options));
  if (!client.ok()) {
    return ToolOutput::error(
        fmt::format("Failed to fetch URL {}: {}", shown, client.error().display()));
  }

  platform::HttpRequest request;
  // The request carries the URL as given, user-info included; messages use the shortened form.
  request.url = *url;
  auto stream = client->send(request, cancel);
  if (!stream.ok()) {
    return ToolOutput::error(
        fmt::format("Failed to fetch URL {}: {}", shown, stream.error().display()));
  }
  const uint16_t status = stream->status();
  // Anything outside 200 to 299 ends the call before the body is read.
  if (status < 200 || status > 299) {
    return ToolOutput::error(
        fmt::format("HTTP {} for URL: {}", platform::status_display(status), shown));
  }
  const std::string content_type = content_type_of(stream->headers());

  auto body = stream->read_all(cancel);
  if (!body.ok()) {
    return ToolOutput::error("Failed to read response body: " + body.error().display());
  }
  // Reading can end one byte past the limit, which is how an oversized body is told from one that
  // fits exactly: 5242880 bytes pass, 5242881 do not.
  if (body->size() > kWebFetchMaxBytes) {
    return ToolOutput::error(fmt::format("Response too large: {} bytes (max: {} bytes)",
                                         body->size(), kWebFetchMaxBytes));
  }
  // Invalid UTF-8 is replaced before the conversion, so the HTML parser and the result both get
  // valid text.
  return ToolOutput::ok(render(platform::utf8_lossy(*body), format, content_type));
}

}  // namespace kelvra::core::tools::builtin
