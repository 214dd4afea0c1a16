#include "platform/address_ranges.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvra::platform {
namespace {

struct Case {
  const char* address;
  std::optional<std::string> range;  // nullopt: public
};

// Every range of the IPv4 special-purpose registry that is not globally reachable (its first and
// last address where a neighbour is public), and the reachable ones nested inside them.
TEST(NonPublicAddressRange, RefusesEveryRangeOfTheIpv4Registry) {
  const Case cases[] = {
      {"0.0.0.0", "unspecified"},  // this host on this network
      {"0.1.2.3", "unspecified"},  // this network
      {"0.255.255.255", "unspecified"},
      {"10.0.0.0", "private"},
      {"10.255.255.255", "private"},
      {"100.64.0.0", "carrier-grade NAT"},
      {"100.127.255.255", "carrier-grade NAT"},
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"169.254.0.0", "link-local"},
      {"169.254.169.254", "link-local"},
      {"172.16.0.0", "private"},
      {"172.31.255.255", "private"},
      {"192.0.0.0", "protocol-assignment"},  // service continuity prefix
      {"192.0.0.7", "protocol-assignment"},
      {"192.0.0.8", "protocol-assignment"},    // dummy address
      {"192.0.0.170", "protocol-assignment"},  // NAT64/DNS64 discovery
      {"192.0.0.171", "protocol-assignment"},
      {"192.0.0.255", "protocol-assignment"},
      {"192.0.2.0", "documentation"},
      {"192.0.2.2", "documentation"},
      {"192.0.2.255", "documentation"},
      {"192.88.99.1", "6to4 relay anycast"},
      {"192.168.0.0", "private"},
      {"192.168.255.255", "private"},
      {"198.18.0.0", "benchmarking"},
      {"198.19.255.255", "benchmarking"},
      {"198.51.100.7", "documentation"},
      {"203.0.113.9", "documentation"},
      {"224.0.0.1", "multicast"},
      {"239.255.255.250", "multicast"},
      {"240.0.0.0", "reserved"},
      {"254.255.255.255", "reserved"},
      {"255.255.255.254", "reserved"},
      {"255.255.255.255", "broadcast"},
      // Globally reachable, some inside a larger range that is not.
      {"192.0.0.9", std::nullopt},   // PCP anycast
      {"192.0.0.10", std::nullopt},  // TURN anycast
      {"192.31.196.1", std::nullopt},
      {"192.52.193.1", std::nullopt},
      {"192.175.48.1", std::nullopt},
      // Public neighbours of the ranges.
      {"1.0.0.0", std::nullopt},
      {"8.8.8.8", std::nullopt},
      {"9.255.255.255", std::nullopt},
      {"11.0.0.0", std::nullopt},
      {"100.63.255.255", std::nullopt},
      {"100.128.0.1", std::nullopt},
      {"126.255.255.255", std::nullopt},
      {"128.0.0.0", std::nullopt},
      {"169.253.255.255", std::nullopt},
      {"169.255.0.1", std::nullopt},
      {"172.15.255.255", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"192.0.1.0", std::nullopt},
      {"192.0.3.0", std::nullopt},
      {"192.88.98.255", std::nullopt},
      {"192.167.255.255", std::nullopt},
      {"192.169.0.0", std::nullopt},
      {"198.17.255.255", std::nullopt},
      {"198.20.0.0", std::nullopt},
      {"198.51.99.255", std::nullopt},
      {"198.51.101.0", std::nullopt},
      {"203.0.112.255", std::nullopt},
      {"203.0.114.0", std::nullopt},
      {"223.255.255.255", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(non_public_address_range(c.address), c.range) << c.address;
  }
}

// Every range of the IPv6 special-purpose registry that is not globally reachable, the reachable
// ones nested inside them, and each form that carries an IPv4 address, judged by that address.
TEST(NonPublicAddressRange, RefusesEveryRangeOfTheIpv6RegistryAndTheIpv4Inside) {
  const Case cases[] = {
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"100::", "discard-only"},
      {"100::ffff:ffff:ffff:ffff", "discard-only"},
      {"100:0:0:1::5", "reserved"},  // dummy prefix
      {"2001:100::1", "protocol-assignment"},
      {"2001:1::4", "protocol-assignment"},
      {"2001:1ff:ffff::1", "protocol-assignment"},
      {"2001:2::1", "benchmarking"},
      {"2001:2:0:ffff::1", "benchmarking"},
      {"2001:10::1", "ORCHID"},
      {"2001:1f::1", "ORCHID"},
      {"2001:db8::1", "documentation"},
      {"2001:db8:ffff::1", "documentation"},
      {"3fff::1", "documentation"},
      {"3fff:fff::1", "documentation"},
      {"5f00::1", "segment routing"},
      {"64:ff9b:1::1", "local-use translation"},  // local-use NAT64
      {"64:ff9b:1:ffff::8.8.8.8", "local-use translation"},
      {"fc00::1", "unique-local"},
      {"fdff::1", "unique-local"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"fec0::1", "private"},
      {"ff02::1", "multicast"},
      // Globally reachable, inside 2001::/23.
      {"2001:1::1", std::nullopt},  // PCP anycast
      {"2001:1::2", std::nullopt},  // TURN anycast
      {"2001:1::3", std::nullopt},  // DNS-SD SRP anycast
      {"2001:3::1", std::nullopt},  // AMT
      {"2001:4:112::1", std::nullopt},
      {"2001:20::1", std::nullopt},  // ORCHIDv2
      {"2001:30::1", std::nullopt},  // drone remote ID
      // Public neighbours.
      {"2606:4700::1111", std::nullopt},
      {"2001:200::1", std::nullopt},
      {"2001:db7::1", std::nullopt},
      {"2001:db9::1", std::nullopt},
      {"3ffe:ffff::1", std::nullopt},
      {"4000::1", std::nullopt},
      {"5f01::1", std::nullopt},
      {"fbff::1", std::nullopt},
      {"fe00::1", std::nullopt},
      {"101::1", std::nullopt},
      {"64:ff9b:2::1", std::nullopt},
      // IPv4-mapped (::ffff:0:0/96).
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:169.254.169.254", "link-local"},
      {"::ffff:192.0.2.2", "documentation"},
      {"::ffff:8.8.8.8", std::nullopt},
      // IPv4-compatible (::/96, deprecated).
      {"::127.0.0.1", "loopback"},
      {"::10.0.0.1", "private"},
      {"::8.8.8.8", std::nullopt},
      // SIIT, IPv4-translated (::ffff:0:0:0/96).
      {"::ffff:0:127.0.0.1", "loopback"},
      {"::ffff:0:198.18.0.1", "benchmarking"},
      {"::ffff:0:8.8.8.8", std::nullopt},
      // NAT64 (64:ff9b::/96).
      {"64:ff9b::127.0.0.1", "loopback"},
      {"64:ff9b::192.0.2.2", "documentation"},
      {"64:ff9b::240.0.0.1", "reserved"},
      {"64:ff9b::8.8.8.8", std::nullopt},
      // 6to4 (2002::/16): the IPv4 address in bits 16 to 47.
      {"2002:7f00:1::", "loopback"},
      {"2002:c000:0202::1", "documentation"},
      {"2002:cb00:7101::", "documentation"},
      {"2002:0808:0808::1", std::nullopt},
      // Teredo (2001::/32): the server in bits 32 to 63, the client inverted in the last 32.
      {"2001:0:7f00:1::808:808", "loopback"},          // server 127.0.0.1
      {"2001:0:808:808::80ff:fffe", "loopback"},       // client 127.0.0.1
      {"2001:0:808:808::3fff:fdfd", "documentation"},  // client 192.0.2.2
      {"2001:0:808:808::f7f7:f7f7", std::nullopt},     // both 8.8.8.8
      // Not an address: nothing to judge.
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1.", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(non_public_address_range(c.address), c.range) << c.address;
  }
}

}  // namespace
}  // namespace kelvra::platform
