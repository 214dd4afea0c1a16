#include "core/security/default_provider.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::security {
namespace {

std::string redacted_in_turn(const DefaultSecurityProvider& provider, std::string_view text);

DefaultSecurityConfig sanitizing() {
  DefaultSecurityConfig c;
  c.enable_output_sanitization = true;
  return c;
}

DefaultSecurityConfig tainting() {
  DefaultSecurityConfig c;
  c.enable_taint_tracking = true;
  return c;
}

TEST(DefaultSecurityProvider, BuiltInsAreTheEightInOrder) {
  DefaultSecurityProvider provider(DefaultSecurityConfig::enabled());
  std::vector<std::string> names;
  for (const auto& p : provider.patterns()) names.push_back(p.name());
  EXPECT_EQ(names, (std::vector<std::string>{"ssn", "email", "phone", "api_key", "credit_card",
                                             "aws_key", "github_token", "jwt"}));
}

TEST(DefaultSecurityProvider, SanitizesSamplesAndLeavesNearMisses) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
      "XgL0n3I9PlFUP0THsR8U";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"SSN 123-45-6789 ok", "SSN [REDACTED:SSN] ok"},
      {"call 555-123-4567", "call [REDACTED:PHONE]"},
      {"(555) 123-4567", "[REDACTED:PHONE]"},
      {"+1 555.123.4567", "[REDACTED:PHONE]"},
      {"4111 1111 1111 1111", "[REDACTED:CC]"},
      {"4111-1111-1111-1111", "[REDACTED:CC]"},
      {"4111111111111111", "411111[REDACTED:PHONE]"},
      {"12345678901", "1[REDACTED:PHONE]"},
      {"123-45-6789-0000", "[REDACTED:SSN]-0000"},
      {"2024-01-15", "2024-01-15"},
      {"192.168.100.200", "192.168.100.200"},
      {"write to jane.doe+ci@example.co.uk today", "write to [REDACTED:EMAIL] today"},
      {"user@localhost is no address", "user@localhost is no address"},
      {"key=sk-abcdefghijklmnopqrstuvwx1234", "key=[REDACTED:API_KEY]"},
      {"pk_0123456789abcdefghijKLMN", "[REDACTED:API_KEY]"},
      {"sk-short123", "sk-short123"},  // fewer than 20 characters
      {"task-abcdefghijklmnopqrstuvwx", "task-abcdefghijklmnopqrstuvwx"},  // no word boundary
      {"AKIAIOSFODNN7EXAMPLE", "[REDACTED:AWS_KEY]"},
      {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},  // 15 characters after the prefix
      {"akiaIOSFODNN7EXAMPLE", "akiaIOSFODNN7EXAMPLE"},
      {"ghp_" + std::string(36, 'a'), "[REDACTED:GITHUB_TOKEN]"},
      {"token ghs_0123456789abcdefghijABCDEFGHIJklmnopqr!", "token [REDACTED:GITHUB_TOKEN]!"},
      {"ghx_" + std::string(36, 'a'), "ghx_" + std::string(36, 'a')},  // not a token kind
      {"ghp_" + std::string(35, 'a'), "ghp_" + std::string(35, 'a')},
      {"Authorization: Bearer " + jwt, "Authorization: Bearer [REDACTED:JWT]"},
      {"eyJhbGciOiJIUzI1NiJ9.notjson.sig", "eyJhbGciOiJIUzI1NiJ9.notjson.sig"},
      {"phone\xC2\xA0"
       "555\xC2\xA0"
       "123\xC2\xA0"
       "4567",
       "phone\xC2\xA0[REDACTED:PHONE]"},
      {"int main() { return 0; }", "int main() { return 0; }"},
      {"", ""},
  };
  DefaultSecurityProvider provider(sanitizing());
  for (const auto& c : cases) {
    EXPECT_EQ(provider.sanitize_output(c.input), c.expected) << c.input;
  }
}

// Numbers are found in the digits of every script, and a letter or digit of any script next to
// one is no word boundary.
TEST(DefaultSecurityProvider, NumbersInTheDigitsOfEveryScript) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"SSN ٠١٢-٣٤-٥٦٧٨ ok", "SSN [REDACTED:SSN] ok"},     // Arabic-Indic
      {"کد ۰۱۲-۳۴-۵۶۷۸.", "کد [REDACTED:SSN]."},           // Extended Arabic-Indic
      {"०१२-३४-५६७८", "[REDACTED:SSN]"},                   // Devanagari
      {"ID：０１２-３４-５６７８", "ID：[REDACTED:SSN]"},  // full-width
      {"๐๑๒-๓๔-๕๖๗๘", "[REDACTED:SSN]"},                   // Thai
      {"𝟎𝟏𝟐-𝟑𝟒-𝟓𝟔𝟕𝟖", "[REDACTED:SSN]"},                   // mathematical bold, four bytes each
      {"٠١2-34-٥٦٧٨", "[REDACTED:SSN]"},                   // scripts mixed
      {"٠١٢-٣٤-٥٦٧٨، تم", "[REDACTED:SSN]، تم"},
      {"123-45-6789²", "[REDACTED:SSN]²"},  // a superscript is no decimal digit
      // A letter or a digit of any script next to the number: no boundary.
      {"رقم٠١٢-٣٤-٥٦٧٨", "رقم٠١٢-٣٤-٥٦٧٨"},
      {"٩٠١٢-٣٤-٥٦٧٨", "٩٠١٢-٣٤-٥٦٧٨"},
      {"١123-45-6789", "١123-45-6789"},
      {"é123-45-6789", "é123-45-6789"},
      {"123-45-6789ß", "123-45-6789ß"},
      // Bytes that are not UTF-8 stand between words, as they do in ASCII text.
      {"\xFF"
       "123-45-6789\xC3",
       "\xFF[REDACTED:SSN]\xC3"},
      {"\xD9"
       "٠١٢-٣٤-٥٦٧٨\xA0",
       "\xD9[REDACTED:SSN]\xA0"},
      {"اتصل ٥٥٥-١٢٣-٤٥٦٧", "اتصل [REDACTED:PHONE]"},
      {"+١ (٥٥٥) ١٢٣-٤٥٦٧", "[REDACTED:PHONE]"},
      {"５５５\xC2\xA0１２３\xC2\xA0４５６７", "[REDACTED:PHONE]"},
      {"٥٥٥١٢٣٤٥٦٧٨", "٥[REDACTED:PHONE]"},
      {"5551234567٨", "5[REDACTED:PHONE]"},
      {"٤١١١ ١١١١ ١١١١ ١١١١", "[REDACTED:CC]"},
      {"４１１１-１１１１-１１１１-１１１１", "[REDACTED:CC]"},
      {"٤١١١١١١١١١١١١١١١", "٤١١١١١[REDACTED:PHONE]"},
      {"٢٠٢٤-٠١-١٥", "٢٠٢٤-٠١-١٥"},
      {"١٩٢.١٦٨.١٠٠.٢٠٠", "١٩٢.١٦٨.١٠٠.٢٠٠"},
      {"سنة ١٤٤٥ هـ", "سنة ١٤٤٥ هـ"},
      // Found wherever they stand among other things that could begin a secret.
      {"123-45-678٩\n@ and then sk-", "[REDACTED:SSN]\n@ and then sk-"},
  };
  DefaultSecurityProvider provider(sanitizing());
  for (const auto& c : cases) {
    EXPECT_EQ(provider.sanitize_output(c.input), c.expected) << c.input;
    EXPECT_EQ(redacted_in_turn(provider, c.input), c.expected) << c.input;
  }
}

// The examples with their digits written in another script come out as they do in 0-9.
TEST(DefaultSecurityProvider, OtherDigitsGiveWhatZeroToNineGive) {
  const std::string texts[] = {"SSN 123-45-6789 ok", "call 555-123-4567",   "(555) 123-4567",
                               "+1 555.123.4567",    "4111 1111 1111 1111", "4111-1111-1111-1111",
                               "4111111111111111",   "12345678901",         "123-45-6789-0000",
                               "2024-01-15",         "192.168.100.200",     "x4111 1111 1111 1111",
                               "+12345678901",       "1 (555)\n123-4567",   "555-123-\n4567"};
  // The zeros of Arabic-Indic, Extended Arabic-Indic, Devanagari, full-width and Osmanya.
  const char32_t zeros[] = {0x660, 0x6F0, 0x966, 0xFF10, 0x104A0};
  DefaultSecurityProvider provider(sanitizing());
  for (const char32_t zero : zeros) {
    auto in_script = [&](std::string_view text) {
      std::string out;
      for (char c : text) {
        if (c >= '0' && c <= '9') {
          platform::append_utf8(out, zero + static_cast<char32_t>(c - '0'));
        } else {
          out += c;
        }
      }
      return out;
    };
    for (const auto& text : texts) {
      EXPECT_EQ(provider.sanitize_output(in_script(text)),
                in_script(provider.sanitize_output(text)))
          << in_script(text);
    }
  }
}

// Every decimal digit RE2 knows, and nothing next to them that is not one, makes up a number.
TEST(DefaultSecurityProvider, EveryDecimalDigitMakesANumber) {
  DefaultSecurityProvider provider(sanitizing());
  const RE2 decimal_digit(R"(\p{Nd})");
  auto utf8 = [](char32_t c) {
    std::string s;
    platform::append_utf8(s, c);
    return s;
  };
  size_t digits = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (!RE2::FullMatch(utf8(c), decimal_digit)) continue;
    ++digits;
    for (const char32_t near : {static_cast<char32_t>(c - 1), c, static_cast<char32_t>(c + 1)}) {
      const std::string d = utf8(near);
      const std::string ssn = d + d + d + "-" + d + d + "-" + d + d + d + d;
      const bool is_digit =
          near < 0x80 ? (near >= '0' && near <= '9') : RE2::FullMatch(d, decimal_digit);
      EXPECT_EQ(provider.sanitize_output(ssn), is_digit ? "[REDACTED:SSN]" : ssn)
          << std::hex << static_cast<uint32_t>(near);
    }
  }
  EXPECT_GE(digits, 670u);
}

TEST(DefaultSecurityProvider, SanitizingOffReturnsTheBytesUnchanged) {
  DefaultSecurityProvider provider(DefaultSecurityConfig{});
  std::string text = "SSN 123-45-6789 a@b.com \xFF\xFE invalid utf-8";
  EXPECT_EQ(provider.sanitize_output(text), text);
}

// The detectors one after another over the whole text: what sanitising must give, however it
// finds its way there.
std::string redacted_in_turn(const DefaultSecurityProvider& provider, std::string_view text) {
  std::string result(text);
  for (const auto& p : provider.patterns()) result = p.redact(result);
  return result;
}

TEST(DefaultSecurityProvider, SanitizingEqualsTheDetectorsInTurn) {
  DefaultSecurityProvider provider(sanitizing());
  const std::string texts[] = {
      // Overlapping and adjacent secrets of different kinds.
      "123-45-6789-0000 4111 1111 1111 1111 (555) 123-4567",
      "123-45-6789123-45-6789",
      "a@b.co123-45-6789 x@123-45-6789.com sk-abcdefghijklmnopqrstuvwx@example.com",
      "4111111111111111AKIAIOSFODNN7EXAMPLE",
      "ghp_abcdefghijklmnopqrstuvwxyz0123456789 eyJa.eyJb.c eyJa.eyJb.c.d",
      // Matches across line ends, or cut short by one.
      "call\n555\n123\n4567\nnow",
      "card 4111\n1111\n1111\n1111\n",
      "+1\n(555)\n123\n4567",
      "555-123-\n4567 and 555-123\nx4567",
      "123-45-\n6789\n\n\n555.123.4567\n",
      "\n\n4111 1111\r\n1111 1111",
      "\xC2\xA0"
      "555\xC2\xA0"
      "123\xE2\x80\x89"
      "4567\n\xFF(555)\x0B"
      "123-4567",
      "اتصل\n٥٥٥\n١٢٣\n٤٥٦٧\nالآن",
      "\n٤١١١\n١١١١\r\n١١١١ ١١١١\n(٥٥٥)\n١٢٣-٤٥٦٧",
      "٠١٢-٣٤-٥٦٧٨٠١٢-٣٤-٥٦٧٨ ٠١٢-٣٤-٥٦٧٨-٠٠٠٠",
      "",
      "\n",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(provider.sanitize_output(text), redacted_in_turn(provider, text)) << text;
  }
  // Random text from the pieces secrets are made of, line ends and separators among them.
  const std::string_view atoms[] = {
      "1", "5", "0", "9",   "-",    ".",  " ",    "\n",  "\r\n", "(",        ")",    "+",    "@",
      "a", "Z", "_", "sk-", "AKIA", "gh", "ghp_", "eyJ", "\t",   "\xC2\xA0", "\xFF", "x.com"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = rng() % 80;
    for (size_t i = 0; i < n; ++i) {
      const auto& atom = atoms[rng() % std::size(atoms)];
      // Runs of digits, so that numbers of the detected lengths turn up often.
      const size_t repeat = std::isdigit(static_cast<unsigned char>(atom[0])) ? 1 + rng() % 5 : 1;
      for (size_t r = 0; r < repeat; ++r) text += atom;
    }
    ASSERT_EQ(provider.sanitize_output(text), redacted_in_turn(provider, text)) << text;
  }
  // The same with digits, letters and bytes of other scripts, and bytes that are not UTF-8.
  const std::string_view other_atoms[] = {"1",
                                          "\xD9\xA5",
                                          "\xDB\xB7",
                                          "\xEF\xBC\x99",
                                          "\xE0\xA5\xA8",
                                          "\xF0\x9D\x9F\x8E",
                                          "-",
                                          " ",
                                          "\n",
                                          "(",
                                          ")",
                                          "+",
                                          "\xD9\x84",
                                          "\xC3\xA9",
                                          "\xC2\xA0",
                                          "\xD9",
                                          "\xA5",
                                          "\xFF",
                                          "x",
                                          "_",
                                          "\xE2\x80\x8D",
                                          "\xC2\xB2"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t n = rng() % 60;
    for (size_t i = 0; i < n; ++i) {
      const auto& atom = other_atoms[rng() % std::size(other_atoms)];
      const size_t repeat = i % 3 == 0 ? 1 : 1 + rng() % 4;
      for (size_t r = 0; r < repeat; ++r) text += atom;
    }
    ASSERT_EQ(provider.sanitize_output(text), redacted_in_turn(provider, text)) << text;
  }
}

TEST(DefaultSecurityProvider, InvalidUtf8IsScannedWithoutHarm) {
  DefaultSecurityProvider provider(sanitizing());
  EXPECT_EQ(provider.sanitize_output("\xFF 123-45-6789 \xC3"), "\xFF [REDACTED:SSN] \xC3");
}

TEST(DefaultSecurityProvider, CustomPatternsRunAfterBuiltInsAndExpandTemplates) {
  DefaultSecurityConfig config = sanitizing();
  config.custom_patterns = {
      {"ticket", R"(TICKET-(\d+))", "TICKET:$1"},
      {"named", R"(user=(?P<who>\w+))", "USER:${who}/$who/$$/$9/$missing/$"},
      {"broken", R"(([a-z)", "X"},
      {"after_builtins", R"(\[REDACTED:SSN\])", "DOUBLE"},
  };
  platform::LogCapture capture;
  DefaultSecurityProvider provider(config);
  EXPECT_EQ(provider.patterns().size(), 11u);
  EXPECT_EQ(provider.sanitize_output("TICKET-42 user=bob 123-45-6789"),
            "[TICKET:42] [USER:bob/bob/$///$] [DOUBLE]");
  bool warned = false;
  for (const auto& r : capture.records()) {
    if (r.level == platform::Level::kWarn && r.target == "kelvra_code_core::security::default" &&
        r.message.rfind("Skipping invalid custom security pattern 'broken': ", 0) == 0) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST(DefaultSecurityProvider, EmptyMatchesOfACustomPatternAdvance) {
  DefaultSecurityConfig config = sanitizing();
  config.custom_patterns = {{"as", "a*", "x"}};
  DefaultSecurityProvider provider(config);
  EXPECT_EQ(provider.sanitize_output("baaac"), "[x]b[x]c[x]");
  EXPECT_EQ(provider.sanitize_output("é"), "[x]é[x]");
}

TEST(DefaultSecurityProvider, TaintKeepsFingerprintsOnly) {
  DefaultSecurityProvider provider(tainting());
  provider.taint_input("call 555-123-4567 or 555-123-4567");
  auto entries = provider.taint_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], "phone:" + platform::sha256_hex("555-123-4567"));
  EXPECT_TRUE(RE2::FullMatch(entries[0], "phone:[0-9a-f]{64}"));
  EXPECT_EQ(entries[0].find("555"), std::string::npos);

  provider.taint_input("nothing sensitive here");
  EXPECT_EQ(provider.taint_entries().size(), 1u);

  provider.wipe();
  EXPECT_TRUE(provider.taint_entries().empty());
  provider.wipe();
  EXPECT_TRUE(provider.taint_entries().empty());
}

TEST(DefaultSecurityProvider, OneValueCanTaintUnderTwoNames) {
  DefaultSecurityProvider provider(tainting());
  provider.taint_input("4111111111111111");
  EXPECT_EQ(provider.taint_entries(),
            (std::vector<std::string>{"credit_card:" + platform::sha256_hex("4111111111111111"),
                                      "phone:" + platform::sha256_hex("1111111111")}));
}

TEST(DefaultSecurityProvider, TaintTrackingOffLeavesTheRegistry) {
  DefaultSecurityProvider provider(sanitizing());
  provider.taint_input("123-45-6789 a@b.com");
  EXPECT_TRUE(provider.taint_entries().empty());
}

TEST(DefaultSecurityProvider, AdversarialInputsStayLinear) {
  DefaultSecurityConfig config = DefaultSecurityConfig::enabled();
  config.custom_patterns = {{"nested", "(a+)+$", "N"}};  // catastrophic for a backtracking engine
  DefaultSecurityProvider provider(config);
  const std::string inputs[] = {
      std::string(1'000'000, '1'),
      [] {
        std::string s;
        while (s.size() < 1'000'000) s += "a@b.";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < 1'000'000) s += "eyJeyJ.";
        return s;
      }(),
      std::string(1'000'000, 'a') + "!",
      [] {
        std::string s;  // Arabic-Indic digits
        while (s.size() < 1'000'000) s += "\xD9\xA5";
        return s;
      }(),
      [] {
        std::string s;  // Arabic letters whose first byte begins digits too
        while (s.size() < 1'000'000) s += "\xD9\x84\xD9\x85 ";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < 1'000'000) s += "\xD9\xA5-\xEF\xBC\x99 ";
        return s;
      }(),
  };
  for (const auto& input : inputs) {
    auto start = std::chrono::steady_clock::now();
    static_cast<void>(provider.sanitize_output(input));
    provider.taint_input(input);
    auto took = std::chrono::steady_clock::now() - start;
    std::printf("1 MB adversarial input: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(DefaultSecurityProvider, SharedAcrossThreads) {
  auto provider = std::make_shared<DefaultSecurityProvider>(DefaultSecurityConfig::enabled());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([provider, t] {
      for (int i = 0; i < 100; ++i) {
        std::string ssn = "10" + std::to_string(t) + "-45-" + std::to_string(1000 + i);
        provider->taint_input("id " + ssn);
        EXPECT_EQ(provider->sanitize_output("id " + ssn), "id [REDACTED:SSN]");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(provider->taint_entries().size(), 800u);
}

}  // namespace
}  // namespace kelvra::core::security
