/*
 * Turns random bytes into identifiers, bytes into digests and text, and instants into timestamps
 * and back. Identifiers draw on OpenSSL through a pool kept per thread, while a seed asks the
 * kernel first. Digests come from OpenSSL's EVP calls and reach text through the one hex encoder.
 * The two parsers accept a strict form and return a Result whose error carries the reason under a
 * context that names the format. What outlives a call is the random pool with its fork counter,
 * and the context inside an incremental hasher.
 */
#include "platform/encoding.hpp"

#include <sys/random.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>

namespace kelvra::platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// RAND_bytes takes an int, so `n` must fit in one; the callers here ask for 4096 and 8 bytes.
void fill_random(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The OpenSSL generator only fails when it cannot seed itself; the OS generator is the
  // next best source and identifiers must still be produced.
  std::random_device device;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
}

// Random bytes for identifiers, which are made often (one per queued command): asking OpenSSL for
// 16 bytes at a time costs more than the rest of a queue submission, so each thread draws 4 KiB
// at once and hands them out in turn. A forked child drops what it inherited, so that it never
// repeats its parent's identifiers: forks are counted by a handler the child runs, which costs
// nothing per identifier (asking for the pid each time is a system call).
std::atomic<std::uint64_t> forks{0};

// `n` must not exceed the pool's 4096 bytes, since a call refills at most once. At 16 bytes an
// identifier, one fill serves 256 of them. The pool is thread-local and needs no lock.
void fill_random_for_id(unsigned char* out, std::size_t n) {
  // Registered once per process, by the first request. That is early enough: before it no pool
  // held bytes that a child could repeat.
  static const bool counting = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
  }();
  struct Pool {
    unsigned char bytes[4096];
    // Starts as used up, so a thread's first request fills the pool.
    std::size_t used = sizeof bytes;
    std::uint64_t forks = 0;
    pid_t pid = 0;
  };
  thread_local Pool pool;
  // Relaxed is enough: the one thread that lives on in a forked child is the thread that ran the
  // handler there.
  const std::uint64_t forked = forks.load(std::memory_order_relaxed);
  // Without the handler, the pid tells.
  const pid_t pid = counting ? 0 : ::getpid();
  // A fork, a changed pid or too few bytes left discards the rest of the pool. With the handler in
  // place both pids are 0 and only the other two tests matter.
  if (pool.forks != forked || pool.pid != pid || pool.used + n > sizeof pool.bytes) {
    fill_random(pool.bytes, sizeof pool.bytes);
    pool.used = 0;
    pool.forks = forked;
    pool.pid = pid;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  std::memset(pool.bytes + pool.used, 0, n);  // handed out once
  pool.used += n;
}

}  // namespace

std::uint64_t random_u64() {
  std::uint64_t n = 0;
  // Straight from the kernel: a seed needs no generator of its own, and starting OpenSSL's would
  // cost a process that uses nothing else of it a few hundred kilobytes.
  if (::getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  fill_random(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return n;
}

std::string uuid_v4() {
  unsigned char b[16];
  fill_random_for_id(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF and the digit at offset 19 is 8, 9, a or
  // b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[36];
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at offsets 8, 13, 18 and 23, where is_uuid()
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHexDigits[b[i] >> 4];
    out[at++] = kHexDigits[b[i] & 0x0F];
  }
  return std::string(out, sizeof out);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0F];
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx != nullptr) EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr can delete a State only where that type is complete.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (state_->ctx != nullptr) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (state_->ctx == nullptr) return digest;
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &len);
  // Finalising ends the running digest, so the context must be initialised again before the next
  // update().
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return digest;
}

std::string Sha256::finish_hex() {
  Sha256Digest digest = finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// ---------------------------------------------------------------------------------------------
// base64

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: a character's entry is its 6-bit value, and -1 marks bytes
// outside the alphabet, "=" included. With 256 entries, an unsigned char index needs no bounds
// check.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kBase64Values = make_base64_table();

Error base64_error(std::string message) {
  return Error(std::move(message)).context("Invalid base64");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the step through unsigned char, 0xff could widen to 0xffffffff and overwrite its
  // neighbours in the OR.
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += kBase64Alphabet[n & 63];
  }
  // Missing bytes count as zero bits, which base64_decode() insists on. For "f" (0x66) n is
  // 0x660000, whose top two 6-bit values are 25 and 32, giving "Zg==".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = byte(i) << 16;
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return base64_error(fmt::format("length {} is not a multiple of 4", text.size()));
  }
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters here, so size() - 2 is in range. At most two "="
  // count as padding; the loop reports an earlier one as misplaced.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  // `bits` counts the low bits of `acc` not yet written, at most 12; older ones shift out at the
  // top unused. In "Zg==" the values 25 and 32 give 1632 in 12 bits: the upper 8 are 102, "f", and
  // 4 zero bits remain.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    std::int8_t v = kBase64Values[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c == '=') return base64_error(fmt::format("misplaced padding at offset {}", i));
      return base64_error(fmt::format("invalid byte 0x{:02x} at offset {}", c, i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // What is left are the unused low bits of the last character; a canonical encoding leaves
  // them zero, so anything else is a different (or damaged) text that would decode to the same.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Names the last character before the padding: in "Zh==" the value 33 leaves 0001 over, so
    // offset 1.
    return base64_error(fmt::format("non-zero trailing bits at offset {}", data_end - 1));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// RFC 3339 timestamps

std::string format_rfc3339(std::chrono::system_clock::time_point time, FractionDigits digits) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // A cast would round toward zero and put instants before 1970 on the wrong day. With floor, 1 ms
  // before the epoch is day -1 plus 86399.999 s, so the time within the day is never negative.
  const sys_days day = floor<days>(sys_time<nanoseconds>(since_epoch));
  const year_month_day ymd(day);
  const nanoseconds in_day = since_epoch - duration_cast<nanoseconds>(day.time_since_epoch());
  const auto secs_in_day = duration_cast<seconds>(in_day).count();
  const auto nanos = static_cast<long long>((in_day % seconds(1)).count());

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  secs_in_day / 3600, secs_in_day / 60 % 60, secs_in_day % 60);
  int width = 0;
  switch (digits) {
    case FractionDigits::kNone:
      width = 0;
      break;
    case FractionDigits::kMillis:
      width = 3;
      break;
    case FractionDigits::kMicros:
      width = 6;
      break;
    case FractionDigits::kNanos:
      width = 9;
      break;
    case FractionDigits::kAuto:
      width = nanos == 0 ? 0 : nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
      break;
  }
  if (width > 0) {
    long long scaled = nanos;
    // Integer division truncates: 123456000 at width 3 becomes 123. The zero padding below keeps
    // leading zeros, so 7000 at width 9 prints as .000007000.
    for (int i = width; i < 9; ++i) scaled /= 10;
    out += fmt::format(".{:0{}}", scaled, width);
  }
  out += 'Z';
  return out;
}

namespace {

// A cursor over the text. A failed read leaves the position unchanged. skip() checks no bound, so
// call it only after peek() has matched a real character; at the end peek() gives a NUL, which
// matches nothing.
class TimestampReader {
 public:
  explicit TimestampReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }

  // Reads exactly n decimal digits.
  bool number(int n, int& out) {
    if (text_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Reads the whole shape from left to right before it checks the date and time, so trailing text is
// reported ahead of an impossible date.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&](std::string_view why) {
    return Error(std::string(why))
        .context(fmt::format("Invalid RFC 3339 timestamp \"{}\"", text.substr(0, 64)));
  };

  TimestampReader r(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!r.number(4, y) || !r.literal('-') || !r.number(2, mo) || !r.literal('-') ||
      !r.number(2, d)) {
    return fail("expected a date YYYY-MM-DD");
  }
  char sep = r.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return fail("expected \"T\" after the date");
  r.skip();
  if (!r.number(2, h) || !r.literal(':') || !r.number(2, mi) || !r.literal(':') ||
      !r.number(2, s)) {
    return fail("expected a time hh:mm:ss");
  }
  long long nanos = 0;
  if (r.literal('.')) {
    int count = 0;
    while (r.peek() >= '0' && r.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + (r.peek() - '0');
      ++count;
      r.skip();
    }
    if (count == 0) return fail("expected digits after \".\"");
    // Scales a short fraction to nanoseconds: ".25" is 25 with count 2, and seven multiplications
    // give 250000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  char zone = r.peek();
  if (zone == 'Z' || zone == 'z') {
    r.skip();
  } else if (zone == '+' || zone == '-') {
    r.skip();
    int oh = 0, om = 0;
    if (!r.number(2, oh) || !r.literal(':') || !r.number(2, om)) {
      return fail("expected an offset +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return fail("offset out of range");
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
  } else {
    return fail("expected \"Z\" or an offset");
  }
  if (!r.at_end()) return fail("unexpected text after the timestamp");

  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return fail("no such date");
  // 60 is accepted in any minute, and the sum below carries it into the next one. Hour 24 is
  // refused.
  if (h > 23 || mi > 59 || s > 60) return fail("time out of range");

  // The offset is how far local time is ahead of UTC, hence subtracted: 12:30 at +02:00 is 10:30
  // UTC.
  const long long secs = static_cast<long long>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                         h * 3600LL + mi * 60LL + s - offset_minutes * 60LL;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr long long kMaxSeconds = 9'223'372'035LL;
  // 64 bits hold about 9223372036.85 s in nanoseconds. The limit lies a whole second lower, so
  // adding `nanos` to the product cannot overflow.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return fail("outside the range of the clock");
  const nanoseconds since_epoch(secs * 1'000'000'000LL + nanos);
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch));
}

}  // namespace kelvra::platform
