// Which numeric addresses are not public: every range the IANA IPv4 and IPv6 special-purpose
// address registries mark as not globally reachable, multicast, and the IPv4 address carried
// inside an IPv6 one (mapped, compatible, SIIT, NAT64, 6to4, Teredo), judged as IPv4.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::platform {

// The range a numeric IPv4 or IPv6 address lies in when it is not a public one: "loopback",
// "private", "link-local", "unique-local", "carrier-grade NAT", "multicast", "unspecified"
// (with the rest of 0.0.0.0/8), "broadcast", "documentation", "benchmarking", "reserved",
// "protocol-assignment", "discard-only", "local-use translation" (NAT64), "segment routing",
// "6to4 relay anycast" or "ORCHID". An IPv6 address that carries an IPv4 one is judged by every
// IPv4 address inside. nullopt for a public address and for text that is not an address.
std::optional<std::string> non_public_address_range(std::string_view address);

}  // namespace kelvra::platform
