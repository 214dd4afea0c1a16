// "web_fetch": one web page by HTTP GET, as Markdown (the default), plain text or raw HTML.
//
// Only http and https addresses are fetched, and redirects are followed only to those schemes
// and only so far, so a page cannot lead the tool to a local file or another protocol. Unless
// the context allows private addresses, no connection is made to a loopback, private,
// link-local, unique-local, carrier-grade NAT, multicast or unspecified address, however the
// host is spelled and wherever a redirect points. The time-
// out bounds the whole download and the body is read only up to its size limit, so neither a
// slow nor a huge (or hugely compressed) reply holds the call or its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tools/types.hpp"
#include "platform/address_ranges.hpp"
#include "platform/http.hpp"

namespace kelvra::core::tools::builtin {

inline constexpr size_t kWebFetchMaxBytes = 5242880;
inline constexpr uint64_t kWebFetchDefaultTimeoutSecs = 30;
inline constexpr uint64_t kWebFetchMaxTimeoutSecs = 120;
inline constexpr long kWebFetchMaxRedirects = 10;
inline constexpr size_t kWebFetchTextWidth = 120;

// What a refusal of a non-public address adds: how to allow such addresses.
inline constexpr const char* kPrivateAddressHint =
    "set allow_private_addresses = true in the web_fetch block of the configuration to allow "
    "such addresses";

class WebFetchTool : public Tool {
 public:
  // Which addresses are refused unless the context allows private ones, by kind.
  using AddressRefusal = std::function<std::optional<std::string>(std::string_view address)>;

  // `resolve`: host names answered without the resolver, as "host:port:address";
  // `refuse_address`: which addresses count as private. Tests serve a public-looking name from
  // 127.0.0.1 with the first, and tell one local server from another with the second.
  explicit WebFetchTool(std::vector<std::string> resolve = {},
                        AddressRefusal refuse_address = platform::non_public_address_range)
      : resolve_(std::move(resolve)), refuse_address_(std::move(refuse_address)) {}
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  std::vector<std::string> resolve_;
  AddressRefusal refuse_address_;
};

// `html` as plain text wrapped at 120 columns, or "[failed to parse HTML]".
std::string html_to_text(std::string_view html);

}  // namespace kelvra::core::tools::builtin
