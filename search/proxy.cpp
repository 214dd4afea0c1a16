/*
 * Builds a proxy pool whose copies share one list and one lock.
 */
#include "search/proxy.hpp"

#include <utility>

namespace kelvra::search {

ProxyPool ProxyPool::with_proxies(std::vector<ProxyConfig> list) {
  ProxyPool pool;
  // Must be read before the list is moved away below.
  pool.enabled = !list.empty();
  pool.proxies = std::make_shared<Shared>();
  pool.proxies->proxies = std::move(list);
  return pool;
}

}  // namespace kelvra::search
