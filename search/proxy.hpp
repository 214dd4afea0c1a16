// Proxy records. A pool can be built and held, but no engine reads one yet.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kelvra::search {

enum class ProxyProtocol : uint8_t { kHttp = 0, kHttps = 1, kSocks5 = 2 };

struct ProxyConfig {
  std::string host;
  uint16_t port = 0;
  ProxyProtocol protocol = ProxyProtocol::kHttp;

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct ProxyPool {
  struct Shared {
    std::shared_mutex mu;
    std::vector<ProxyConfig> proxies;
  };
  std::shared_ptr<Shared> proxies;
  bool enabled = false;  // the list is not empty

  static ProxyPool with_proxies(std::vector<ProxyConfig> list);
};

}  // namespace kelvra::search
