/*
 * Pins down the wire format and the reading rules with literal JSON, without opening a transport.
 * Envelopes and events are compared as exact text, so a changed member order or escape shows up as
 * a failure. Replies, decisions and handshake results go through the public readers, mostly from
 * tables that pair an input with its outcome and a fragment of the expected error. The last tests
 * cover timestamps and error texts.
 */
#include "tovrin/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tovrin/client.hpp"

namespace kelvra::tovrin {
namespace {

using nlohmann::json;

TEST(TovrinEnvelope, WritesMembersInOrderWithSortedParams) {
  // The keys are given out of order to show that they get sorted. The string mixes a newline, a
  // control character and a non-ASCII letter: the first two must be escaped, while the letter
  // stays as plain UTF-8.
  auto a = TovrinRequest::make(kMethodEvent, json{{"b", 1}, {"a", "x\n\x01é"}});
  auto b = TovrinRequest::make(kMethodEvent, json(nullptr));
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(a.id.size(), 36u);
  // These are the dash positions of a UUID's 8-4-4-4-12 grouping, which makes 36 characters with
  // the four dashes.
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.id[i], '-');
  EXPECT_EQ(*write_request(a),
            "{\"jsonrpc\":\"2.0\",\"id\":\"" + a.id +
                "\",\"method\":\"tovrin/event\",\"params\":{\"a\":\"x\\n\\u0001é\","
                "\"b\":1}}");
  // Null params are written out as null; the member is not dropped.
  EXPECT_EQ(*write_notification(TovrinNotification::make(kMethodHandshake, json(nullptr))),
            "{\"jsonrpc\":\"2.0\",\"method\":\"tovrin/handshake\",\"params\":null}");
}

TEST(TovrinEnvelope, ReadsRepliesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  // The second row packs in what is tolerated: outer whitespace, another member order, any jsonrpc
  // text, nulls and an unknown member. The two large codes sit at the edges of a signed 32-bit
  // integer: 2147483648 is one too high, -2147483648 is the lowest that fits.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"a"})", true, ""},
      {R"( {"id":"a","jsonrpc":"x","result":null,"error":null,"extra":[1]} )", true, ""},
      {R"({"jsonrpc":"2.0","id":1})", false, "invalid type"},
      {R"({"jsonrpc":"2.0"})", false, "missing field `id`"},
      {R"({"id":"a"})", false, "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":"a","id":"b"})", false, "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","id":"a","error":{"message":"m"}})", false, "missing field `code`"},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":2147483648,"message":"m"}})", false, ""},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-2147483648,"message":"m"}})", true, ""},
      {R"({"jsonrpc":"2.0","id":"a"} {})", false, "trailing"},
      {R"("text")", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      // An empty fragment is found in any message, so rows with "" check only that reading fails.
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
  auto r = read_response(R"({"jsonrpc":"2.0","id":"a","result":null,"error":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->result.has_value());
  EXPECT_FALSE(r->error.has_value());
}

TEST(TovrinDecision, ReadsEachCaseAndRefusesBadOnes) {
  // `index` is the position in Decision's variant, so reordering its alternatives breaks these
  // rows even if the wire format is unchanged.
  struct Case {
    json value;
    int index;  // -1: fails
    const char* error_part;
  };
  const Case cases[] = {
      {{{"decision", "allow"}}, 0, ""},
      {{{"decision", "allow"}, {"reason", "ignored"}, {"modified_payload", nullptr}}, 0, ""},
      {{{"decision", "block"}, {"reason", "r"}}, 1, ""},
      {{{"decision", "block"}}, -1, "missing field `reason`"},
      {{{"decision", "block"}, {"reason", 1}}, -1, "invalid type"},
      {{{"decision", "modify"}}, -1, "missing field `modified_payload`"},
      {{{"decision", "modify"}, {"modified_payload", nullptr}}, 2, ""},
      {{{"decision", "defer"}, {"retry_after_ms", 0}}, 3, ""},
      {{{"decision", "defer"}, {"retry_after_ms", -1}}, -1, ""},
      {{{"decision", "defer"}, {"retry_after_ms", 1.5}}, -1, ""},
      {{{"decision", "escalate"}, {"reason", "r"}}, 4, ""},
      {{{"decision", "Allow"}}, -1, "unknown variant `Allow`, expected"},
      {{{"decision", "BLOCK"}}, -1, "unknown variant `BLOCK`"},
      {{{"reason", "r"}}, -1, "missing field `decision`"},
      {"allow", -1, ""},
      {nullptr, -1, ""},
  };
  for (const auto& c : cases) {
    auto d = read_decision(c.value);
    if (c.index < 0) {
      ASSERT_FALSE(d.ok()) << c.value.dump();
      EXPECT_NE(d.error().message().find(c.error_part), std::string::npos) << d.error().message();
    } else {
      // The streamed message is evaluated only when the assertion fails, so `error()` is not
      // called on a successful result.
      ASSERT_TRUE(d.ok()) << c.value.dump() << ": " << d.error().message();
      EXPECT_EQ(static_cast<int>(d->value.index()), c.index) << c.value.dump();
    }
  }
  // The same null means different things: for modify it is the new payload itself, for allow it
  // means that no payload was given.
  auto modify = read_decision(json{{"decision", "modify"}, {"modified_payload", nullptr}});
  EXPECT_TRUE(std::get<Decision::Modify>(modify->value).modified_payload.is_null());
  EXPECT_FALSE(std::get<Decision::Allow>(
                   read_decision(json{{"decision", "allow"}, {"modified_payload", nullptr}})->value)
                   .modified_payload.has_value());
}

TEST(TovrinHandshake, ReadsResponsesWithOptionalParts) {
  // The version "1.0" differs from the "2.0" that the client announces and is still accepted, as
  // the reader does not compare versions.
  json base = {
      {"protocol_version", "1.0"},
      {"harness_info", {{"name", "h"}, {"version", "1"}, {"capabilities", json::array()}}}};
  auto ok = read_handshake_response(base);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE(ok->config.has_value());
  json with_config = base;
  // An empty config is valid because its three members are all optional, and a null token reads as
  // absent.
  with_config["config"] = json::object();
  with_config["session_token"] = nullptr;
  EXPECT_TRUE(read_handshake_response(with_config).ok());
  // 4294967296 is 2 to the power 32, one more than the 32-bit field can hold.
  with_config["config"] = {{"max_depth", 4294967296}};
  EXPECT_FALSE(read_handshake_response(with_config).ok());
  auto missing = read_handshake_response(json{{"protocol_version", "2.0"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("missing field `harness_info`"), std::string::npos);
  auto no_version =
      read_handshake_response(json{{"protocol_version", "2.0"}, {"harness_info", {{"name", "h"}}}});
  ASSERT_FALSE(no_version.ok());
  EXPECT_NE(no_version.error().message().find("missing field `version`"), std::string::npos);
}

TEST(TovrinEvent, WritesSortedMembersAndLeavesOutAbsentMetadata) {
  TovrinEvent e{EventType::SessionStart, "s", "a", "t", 0, json{{"z", 1}, {"a", 2}}, std::nullopt};
  EXPECT_EQ(to_value(e).get().dump(),
            R"({"agent_id":"a","depth":0,"event_type":"session_start","payload":{"a":2,"z":1},)"
            R"("session_id":"s","timestamp":"t"})");
  // This creates an empty map, which counts as present and so adds a seventh member to the six
  // above.
  e.metadata.emplace();
  EXPECT_EQ(to_value(e).get().size(), 7u);
  EXPECT_EQ(event_type_name(EventType::Heartbeat), "heartbeat");
  EXPECT_TRUE(expects_decision(EventType::Query));
  EXPECT_FALSE(expects_decision(EventType::PostResponse));
}

TEST(TovrinEvent, TimestampsAreUtcWithTheFewestFractionDigits) {
  using namespace std::chrono;
  system_clock::time_point whole{seconds(1700000000)};
  EXPECT_EQ(event_timestamp(whole), "2023-11-14T22:13:20+00:00");
  // Half a second is written as ".500", not ".5", because fractions come in groups of three
  // digits.
  EXPECT_EQ(event_timestamp(whole + milliseconds(500)), "2023-11-14T22:13:20.500+00:00");
}

TEST(TovrinErrorText, DisplaysEachCase) {
  EXPECT_EQ(TovrinError::timeout(10000).display(), "Timeout after 10000ms");
  EXPECT_EQ(TovrinError::connection_closed().display(), "Connection closed");
  EXPECT_EQ(TovrinError::other("plain").display(), "plain");
  EXPECT_EQ(TovrinError::protocol("Missing result").display(), "Protocol error: Missing result");
}

}  // namespace
}  // namespace kelvra::tovrin
