/*
 * Checks the encoders and parsers against published vectors, round trips and tables of bad input.
 * The tables pin the exact reason for a refusal, so rewording an error or reordering the checks in
 * a parser shows up here. Expected instants are built with std::chrono calendar types rather than
 * with the parser under test. One test forks, to see that parent and child draw different
 * identifiers.
 */
#include "platform/encoding.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelvra::platform {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(Uuid, IsVersion4LowercaseHyphenatedAndUnique) {
  std::set<std::string> seen;
  // A thousand identifiers take 16000 bytes, more than the 4096 of one pool fill, so the loop also
  // crosses refills.
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4();
    ASSERT_TRUE(is_uuid(id)) << id;
    // Offset 14 is the high half of byte 6, the version; offset 19 is the high half of byte 8, the
    // variant.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Fails if a child keeps the pool it inherited: both processes would then read the same 16 bytes
// at the same position.
TEST(Uuid, AForkedChildDoesNotRepeatItsParentsIds) {
  (void)uuid_v4();  // the parent has drawn random bytes for ids before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = uuid_v4();
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // Drawn after the fork, so that it comes from the very bytes the child's copy of the pool held.
  const std::string parent_id = uuid_v4();
  char buf[36];
  // The parent's write end is closed by now, so a child that exits without writing gives end of
  // file here instead of a hang.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 36);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(std::string(buf, 36), parent_id);
}

TEST(Uuid, RecognisesOnlyTheCanonicalForm) {
  EXPECT_TRUE(is_uuid("3f2b8c1e-9a4d-4e6f-b1c2-7d8e9f0a1b2c"));
  EXPECT_FALSE(is_uuid("3F2B8C1E-9A4D-4E6F-B1C2-7D8E9F0A1B2C"));
  EXPECT_FALSE(is_uuid("3f2b8c1e9a4d4e6fb1c27d8e9f0a1b2c"));
  EXPECT_FALSE(is_uuid("3f2b8c1e-9a4d-4e6f-b1c2-7d8e9f0a1b2"));
  // Right length, but an underscore stands at offset 23 where the last hyphen belongs.
  EXPECT_FALSE(is_uuid("3f2b8c1e-9a4d-4e6f-b1c2_7d8e9f0a1b2c"));
  EXPECT_FALSE(is_uuid("../../../../etc/passwd-aaaaaaaaaaaaaaa"));
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in;
    // The raw digest must agree with the hex form, which also covers hex_encode() with bytes above
    // 0x7f.
    Sha256Digest raw = sha256(c.in);
    EXPECT_EQ(hex_encode(std::string(raw.begin(), raw.end())), c.hex);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAndRestarts) {
  std::string million(1'000'000, 'a');
  Sha256 h;
  // 4093 is no multiple of SHA-256's 64-byte block, so pieces straddle block boundaries; the last
  // one holds only 1308 bytes.
  for (std::size_t i = 0; i < million.size(); i += 4093) h.update(million.substr(i, 4093));
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Gives the plain digest of "abc" only if finish_hex() left nothing of the million bytes behind.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded.ok()) << c.encoded << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 17) {
    // The tail of n % 7 bytes varies the length modulo 3, so all three padding cases occur: n = 0
    // gives 0 bytes, 17 gives 20 and 34 gives 40. At n = 255 the tail brings in byte 255, which
    // the front part lacks. When n % 7 is 0, substr(256) is a valid empty string.
    std::string part = all.substr(0, n) + all.substr(256 - n % 7);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, part);
  }
}

// The length is tested first, so "Zg=" reports its length and not its padding. In "Zg==Zm8=" only
// the final "=" counts as padding, which makes the one at offset 2 misplaced. "Zm9=" ends in value
// 61, whose low two bits are 01 and not zero.
TEST(Base64, RejectsWhatItWouldNotWrite) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zg=", "length 3 is not a multiple of 4"},
      {"Zg", "length 2 is not a multiple of 4"},
      {"Zm9v\n", "length 5 is not a multiple of 4"},
      {"Zm 9", "invalid byte 0x20 at offset 2"},
      {"Zm-v", "invalid byte 0x2d at offset 2"},
      {"Z===", "misplaced padding at offset 1"},
      {"Zg==Zm8=", "misplaced padding at offset 2"},
      {"====", "misplaced padding at offset 0"},
      {"Zh==", "non-zero trailing bits at offset 1"},
      {"Zm9=", "non-zero trailing bits at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), std::string("Invalid base64: ") + c.why) << c.text;
  }
}

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  // The calendar day is written out in full because `day` already names the variable being
  // declared.
  sys_days day = year_month_day{year(y), month(mo), std::chrono::day(d)};
  return system_clock::time_point(duration_cast<system_clock::duration>(
      day.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + frac));
}

TEST(Rfc3339, FormatsEachFractionMode) {
  struct Case {
    std::chrono::nanoseconds frac;
    FractionDigits digits;
    const char* want;
  } cases[] = {
      {0ns, FractionDigits::kAuto, "2024-02-29T23:59:07Z"},
      {0ns, FractionDigits::kMillis, "2024-02-29T23:59:07.000Z"},
      {120ms, FractionDigits::kAuto, "2024-02-29T23:59:07.120Z"},
      {120ms, FractionDigits::kNone, "2024-02-29T23:59:07Z"},
      {120ms, FractionDigits::kMicros, "2024-02-29T23:59:07.120000Z"},
      {123456us, FractionDigits::kAuto, "2024-02-29T23:59:07.123456Z"},
      {123456us, FractionDigits::kMillis, "2024-02-29T23:59:07.123Z"},  // truncated
      {999999999ns, FractionDigits::kMillis, "2024-02-29T23:59:07.999Z"},
      {1ns, FractionDigits::kAuto, "2024-02-29T23:59:07.000000001Z"},
      {1ns, FractionDigits::kNanos, "2024-02-29T23:59:07.000000001Z"},
      {7us, FractionDigits::kNanos, "2024-02-29T23:59:07.000007000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(utc(2024, 2, 29, 23, 59, 7, c.frac), c.digits), c.want);
  }
}

// Instants before 1970 have negative counts; rounding them toward zero would give the wrong day or
// a negative time.
TEST(Rfc3339, FormatsTheEpochAndBeforeIt) {
  EXPECT_EQ(format_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339(utc(1900, 3, 1, 0, 0, 0)), "1900-03-01T00:00:00Z");
}

// The offsets cross midnight too: 00:00 on 2 May at +13:30 is 10:30 UTC on 1 May, and 05:00 at
// -05:30 is the same instant. Formatting each result again shows that neither the offset nor the
// digits written survive parsing.
TEST(Rfc3339, ParsesOffsetsAndFractionsIntoTheSameInstant) {
  const auto want = utc(2024, 5, 1, 10, 30, 0, 250ms);
  const char* texts[] = {
      "2024-05-01T10:30:00.25Z",      "2024-05-01T10:30:00.250000000000Z",
      "2024-05-01T12:30:00.25+02:00", "2024-05-01T05:00:00.25-05:30",
      "2024-05-01t10:30:00.250z",     "2024-05-01 10:30:00.25Z",
      "2024-05-02T00:00:00.25+13:30", "2024-05-01T10:30:00.25-00:00",
  };
  for (const char* t : texts) {
    auto r = parse_rfc3339(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().display();
    EXPECT_EQ(*r, want) << t;
    EXPECT_EQ(format_rfc3339(*r), "2024-05-01T10:30:00.250Z") << t;
  }
}

TEST(Rfc3339, RoundTripsNanoseconds) {
  auto now = system_clock::now();
  for (auto digits : {FractionDigits::kAuto, FractionDigits::kNanos}) {
    auto back = parse_rfc3339(format_rfc3339(now, digits));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, now);
  }
  // Thirteen digits: the first nine are kept and 1234 is dropped.
  auto truncated = parse_rfc3339("2024-01-01T00:00:00.1234567891234Z");
  ASSERT_TRUE(truncated.ok());
  EXPECT_EQ(*truncated, utc(2024, 1, 1, 0, 0, 0, 123456789ns));
  auto leap = parse_rfc3339("2016-12-31T23:59:60Z");
  ASSERT_TRUE(leap.ok());
  EXPECT_EQ(*leap, utc(2017, 1, 1, 0, 0, 0));
}

// Each text is refused by the first check it fails. "2024-05-01T10:30:00" is complete up to the
// zone, so the zone is what is missed. A second of 61 is out of range, while 60 would pass. The
// last two are real dates that 64-bit nanoseconds cannot hold.
TEST(Rfc3339, RejectsInvalidText) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "expected a date YYYY-MM-DD"},
      {"2024-5-01T10:30:00Z", "expected a date YYYY-MM-DD"},
      {"2024-05-01", "expected \"T\" after the date"},
      {"2024-05-01X10:30:00Z", "expected \"T\" after the date"},
      {"2024-05-01T10:30Z", "expected a time hh:mm:ss"},
      {"2024-05-01T10:30:00", "expected \"Z\" or an offset"},
      {"2024-05-01T10:30:00.Z", "expected digits after \".\""},
      {"2024-05-01T10:30:00+0200", "expected an offset +hh:mm or -hh:mm"},
      {"2024-05-01T10:30:00+24:00", "offset out of range"},
      {"2024-05-01T10:30:00ZZ", "unexpected text after the timestamp"},
      {"2024-05-01T10:30:00Z ", "unexpected text after the timestamp"},
      {"2023-02-29T10:30:00Z", "no such date"},
      {"2024-13-01T10:30:00Z", "no such date"},
      {"2024-04-31T10:30:00Z", "no such date"},
      {"2024-05-01T24:00:00Z", "time out of range"},
      {"2024-05-01T10:60:00Z", "time out of range"},
      {"2024-05-01T10:30:61Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "outside the range of the clock"},
      {"0001-01-01T00:00:00Z", "outside the range of the clock"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().root_cause(), c.why) << c.text;
    // The outer message quotes the input in full, as these texts are all shorter than the 64
    // characters at which it is cut.
    EXPECT_EQ(r.error().message(), std::string("Invalid RFC 3339 timestamp \"") + c.text + "\"");
  }
}

}  // namespace
}  // namespace kelvra::platform
