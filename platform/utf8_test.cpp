#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // 2- and 4-byte forms kept
      {"a\xFF" "b", std::string("a") + R + "b"},                        // never-valid byte
      {"\xC3", R},                                                       // truncated at the end
      {"\xE2\x82" "x", std::string(R) + "x"},                           // truncated 3-byte, one U+FFFD
      {"\xC0\xAF", std::string(R) + R},                                  // overlong 2-byte
      {"\xE0\x80\xAF", std::string(R) + R + R},                          // overlong 3-byte
      {"\xED\xA0\x80", std::string(R) + R + R},                          // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},                  // above U+10FFFF
      {"\x80\x80", std::string(R) + R},                                  // stray continuations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << "input bytes: " << c.in.size();
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

}  // namespace
}  // namespace kelvra::platform
