#include "core/security/stream_sanitizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/security/default_provider.hpp"

namespace kelvra::core::security {
namespace {

struct Named {
  const char* name;  // names the test case
  std::string text;
};

// Secrets the built-in detectors redact.
const std::vector<Named> kSecrets = {
    {"ApiKey", "sk-abcdefghijklmnopqrstuvwx12"},
    {"CloudKeyId", "AKIAIOSFODNN7EXAMPLE"},
    {"Email", "jane.doe@example.com"},
    {"HostingToken", "ghp_abcdefghijklmnopqrstuvwxyz0123456789"},
    {"SocialSecurityNumber", "123-45-6789"},
    {"CardNumber", "4111 1111 1111 1111"},
    {"WebToken", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"},
};

std::vector<std::string> chunks(const std::string& text, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += n) out.push_back(text.substr(i, n));
  return out;
}

struct Streamed {
  std::string joined;
  size_t most_held = 0;  // the most bytes pushed and not yet let out, for a text with no secret
};

Streamed stream(SecurityProvider& provider, const std::vector<std::string>& increments) {
  StreamSanitizer redact(provider);
  Streamed s;
  size_t pushed = 0;
  for (const auto& piece : increments) {
    s.joined += redact.push(piece);
    pushed += piece.size();
    s.most_held = std::max(s.most_held, pushed - std::min(pushed, s.joined.size()));
  }
  s.joined += redact.finish();
  return s;
}

struct Surrounding {
  const char* name;
  std::string before;
  std::string after;
};

// Short surroundings (the whole text fits the window) and long ones (text is let out mid-stream,
// with the cut passing over the secret).
const std::vector<Surrounding> kSurroundings = {
    {"Short", "key: ", " ok"},
    {"Long", std::string(300, 'a') + " then ", ", and more text " + std::string(300, 'b')},
    {"Lines", "line\n" + std::string(250, 'c') + " ", "\n" + std::string(20, 'd')},
};

// Each secret in each surrounding is a case of its own: every one streams the text some
// thousand times.
class SecretsSplit : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(SecretsSplit, AtEveryByteAcrossTwoAndThreeIncrementsComeOutRedacted) {
  DefaultSecurityProvider provider(DefaultSecurityConfig::enabled());
  const std::string& secret = kSecrets[std::get<0>(GetParam())].text;
  const Surrounding& surrounding = kSurroundings[std::get<1>(GetParam())];
  // Named references rather than a structured binding: the lambda below captures them, and
  // the static analyzer reads a captured binding as uninitialised.
  const std::string& before = surrounding.before;
  const std::string& after = surrounding.after;
  const std::string text = before + secret + after;
  const std::string expected = provider.sanitize_output(text);
  ASSERT_EQ(expected.find(secret), std::string::npos) << "not a secret: " << secret;
  auto run = [&](std::vector<std::string> secret_pieces) {
    std::vector<std::string> increments = chunks(before, 5);
    for (auto& p : secret_pieces) increments.push_back(std::move(p));
    for (auto& p : chunks(after, 5)) increments.push_back(std::move(p));
    return stream(provider, increments).joined;
  };
  for (size_t i = 0; i <= secret.size(); ++i) {
    const std::string joined = run({secret.substr(0, i), secret.substr(i)});
    ASSERT_EQ(joined, expected) << secret << " cut at " << i;
    for (size_t j = i; j <= secret.size(); ++j) {
      const std::string three =
          run({secret.substr(0, i), secret.substr(i, j - i), secret.substr(j)});
      ASSERT_EQ(three, expected) << secret << " cut at " << i << " and " << j;
      ASSERT_EQ(three.find(secret), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StreamSanitizer, SecretsSplit,
                         ::testing::Combine(::testing::Range<size_t>(0, kSecrets.size()),
                                            ::testing::Range<size_t>(0, kSurroundings.size())),
                         [](const ::testing::TestParamInfo<SecretsSplit::ParamType>& info) {
                           return std::string(kSecrets[std::get<0>(info.param)].name) +
                                  kSurroundings[std::get<1>(info.param)].name;
                         });

TEST(StreamSanitizer, NearMissesAndLongSecretsComeOutAsTheWholeIsRedacted) {
  DefaultSecurityProvider provider(DefaultSecurityConfig::enabled());
  const std::string filler(280, 'x');
  const std::vector<std::string> texts = {
      // Whole, this is no key (a word character follows); cut after the letters it would be.
      filler + " sk-abcdefghijklmnopqrstuvwx_tail " + filler,
      // A key longer than the window is held until it ends, then redacted as one.
      filler + " sk-" + std::string(700, 'k') + " after " + filler,
      // Several secrets, some in one increment, some across many.
      "a@b.io " + filler + " AKIAIOSFODNN7EXAMPLE and 123-45-6789 " + filler + " z@y.org",
      "caf\xC3\xA9 \xE2\x82\xAC" + filler + "\xF0\x9F\x98\x80 jane.doe@example.com \xC3\xA9",
  };
  for (const auto& text : texts) {
    const std::string expected = provider.sanitize_output(text);
    for (size_t n : {1, 3, 7, 64}) {
      EXPECT_EQ(stream(provider, chunks(text, n)).joined, expected) << n << ": " << text;
    }
  }
}

TEST(StreamSanitizer, PlainTextLagsByTheWindowAtMost) {
  DefaultSecurityProvider provider(DefaultSecurityConfig::enabled());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "word " + std::to_string(i) + ", ";
  Streamed s = stream(provider, chunks(text, 4));
  EXPECT_EQ(s.joined, text);
  EXPECT_LE(s.most_held, StreamSanitizer::kWindow + 4);
  // Switched off, the provider changes nothing and the stream still arrives whole.
  DefaultSecurityProvider off(DefaultSecurityConfig{});
  EXPECT_EQ(stream(off, chunks(text, 4)).joined, text);
}

}  // namespace
}  // namespace kelvra::core::security
