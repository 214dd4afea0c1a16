#include "platform/address_ranges.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace kelvra::platform {
namespace {

// What an entry of the table says about the addresses it holds. The most specific entry that
// holds an address decides.
enum class Verdict {
  kRefused,   // not globally reachable
  kPublic,    // globally reachable, inside a larger range that is not
  kEmbedded,  // carries IPv4 addresses, each judged as IPv4
};

// Where an IPv6 form carries an IPv4 address: its first byte, and whether the bits are inverted
// (a Teredo client's).
struct Carried {
  int at = -1;
  bool inverted = false;
};

struct Range {
  int family;  // 4 or 6
  uint8_t prefix[16];
  int bits;
  Verdict verdict;
  const char* name;  // for kRefused
  Carried first;     // for kEmbedded
  Carried second;
};

constexpr Verdict kNo = Verdict::kRefused;
constexpr Verdict kYes = Verdict::kPublic;
constexpr Verdict kIn = Verdict::kEmbedded;

// The registries' entries that are not globally reachable, the reachable ones nested in them,
// and the forms that carry IPv4 addresses.
constexpr Range kRanges[] = {
    // IPv4 special-purpose address registry.
    {4, {0, 0, 0, 0}, 8, kNo, "unspecified", {}, {}},  // "this network" and "this host"
    {4, {10}, 8, kNo, "private", {}, {}},
    {4, {100, 64}, 10, kNo, "carrier-grade NAT", {}, {}},
    {4, {127}, 8, kNo, "loopback", {}, {}},
    {4, {169, 254}, 16, kNo, "link-local", {}, {}},
    {4, {172, 16}, 12, kNo, "private", {}, {}},
    {4, {192, 0, 0}, 24, kNo, "protocol-assignment", {}, {}},  // with its /29, .8, .170, .171
    {4, {192, 0, 0, 9}, 32, kYes, nullptr, {}, {}},            // PCP anycast
    {4, {192, 0, 0, 10}, 32, kYes, nullptr, {}, {}},           // TURN anycast
    {4, {192, 0, 2}, 24, kNo, "documentation", {}, {}},
    {4, {192, 88, 99}, 24, kNo, "6to4 relay anycast", {}, {}},  // deprecated
    {4, {192, 168}, 16, kNo, "private", {}, {}},
    {4, {198, 18}, 15, kNo, "benchmarking", {}, {}},
    {4, {198, 51, 100}, 24, kNo, "documentation", {}, {}},
    {4, {203, 0, 113}, 24, kNo, "documentation", {}, {}},
    {4, {224}, 4, kNo, "multicast", {}, {}},
    {4, {240}, 4, kNo, "reserved", {}, {}},
    {4, {255, 255, 255, 255}, 32, kNo, "broadcast", {}, {}},
    // IPv6 special-purpose address registry.
    {6, {}, 128, kNo, "unspecified", {}, {}},
    {6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, kNo, "loopback", {}, {}},
    {6, {}, 96, kIn, nullptr, {12}, {}},  // IPv4-compatible (deprecated)
    {6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96, kIn, nullptr, {12}, {}},  // IPv4-mapped
    {6, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96, kIn, nullptr, {12}, {}},  // SIIT
    {6, {0, 0x64, 0xFF, 0x9B}, 96, kIn, nullptr, {12}, {}},                       // NAT64
    {6, {0, 0x64, 0xFF, 0x9B, 0, 1}, 48, kNo, "local-use translation", {}, {}},   // local-use NAT64
    {6, {0x01, 0x00}, 64, kNo, "discard-only", {}, {}},
    {6, {0x01, 0x00, 0, 0, 0, 0, 0, 1}, 64, kNo, "reserved", {}, {}},  // dummy prefix
    {6, {0x20, 0x01}, 23, kNo, "protocol-assignment", {}, {}},
    {6, {0x20, 0x01}, 32, kIn, nullptr, {4}, {12, true}},  // Teredo: server, then client
    {6, {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, kYes, nullptr, {}, {}},
    {6, {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128, kYes, nullptr, {}, {}},
    {6, {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 128, kYes, nullptr, {}, {}},
    {6, {0x20, 0x01, 0, 2, 0, 0}, 48, kNo, "benchmarking", {}, {}},
    {6, {0x20, 0x01, 0, 3}, 32, kYes, nullptr, {}, {}},              // AMT
    {6, {0x20, 0x01, 0, 4, 0x01, 0x12}, 48, kYes, nullptr, {}, {}},  // AS112-v6
    {6, {0x20, 0x01, 0, 0x10}, 28, kNo, "ORCHID", {}, {}},           // deprecated
    {6, {0x20, 0x01, 0, 0x20}, 28, kYes, nullptr, {}, {}},           // ORCHIDv2
    {6, {0x20, 0x01, 0, 0x30}, 28, kYes, nullptr, {}, {}},           // drone remote ID tags
    {6, {0x20, 0x01, 0x0D, 0xB8}, 32, kNo, "documentation", {}, {}},
    {6, {0x20, 0x02}, 16, kIn, nullptr, {2}, {}},  // 6to4
    {6, {0x3F, 0xFF}, 20, kNo, "documentation", {}, {}},
    {6, {0x5F, 0x00}, 16, kNo, "segment routing", {}, {}},
    {6, {0xFC}, 7, kNo, "unique-local", {}, {}},
    {6, {0xFE, 0x80}, 10, kNo, "link-local", {}, {}},
    {6, {0xFE, 0xC0}, 10, kNo, "private", {}, {}},  // the old site-local range
    {6, {0xFF}, 8, kNo, "multicast", {}, {}},
};

bool holds(const Range& r, const uint8_t* a) {
  const int whole = r.bits / 8;
  if (std::memcmp(r.prefix, a, static_cast<size_t>(whole)) != 0) return false;
  const int rest = r.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (r.prefix[whole] & mask) == (a[whole] & mask);
}

const Range* most_specific(int family, const uint8_t* a) {
  const Range* best = nullptr;
  for (const Range& r : kRanges) {
    if (r.family == family && holds(r, a) && (best == nullptr || r.bits > best->bits)) best = &r;
  }
  return best;
}

std::optional<std::string> judge_ipv4(const uint8_t* a) {
  const Range* r = most_specific(4, a);
  if (r == nullptr || r->verdict != Verdict::kRefused) return std::nullopt;
  return std::string(r->name);
}

std::optional<std::string> judge_carried(const uint8_t* a, const Carried& c) {
  if (c.at < 0) return std::nullopt;
  uint8_t v4[4];
  for (int i = 0; i < 4; ++i) {
    v4[i] = c.inverted ? static_cast<uint8_t>(~a[c.at + i]) : a[c.at + i];
  }
  return judge_ipv4(v4);
}

std::optional<std::string> judge_ipv6(const uint8_t* a) {
  const Range* r = most_specific(6, a);
  if (r == nullptr || r->verdict == Verdict::kPublic) return std::nullopt;
  if (r->verdict == Verdict::kRefused) return std::string(r->name);
  if (auto first = judge_carried(a, r->first)) return first;
  return judge_carried(a, r->second);
}

}  // namespace

std::optional<std::string> non_public_address_range(std::string_view address) {
  const std::string text(address);
  uint8_t bytes[16] = {};
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return judge_ipv4(bytes);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return judge_ipv6(bytes);
  return std::nullopt;
}

}  // namespace kelvra::platform
