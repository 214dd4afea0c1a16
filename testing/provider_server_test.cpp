/*
 * Runs the scripted server over real loopback HTTP: a test queues replies, sends requests through
 * the platform client, then checks both the bytes that came back and the requests the server
 * recorded. Each test gets a server of its own from the fixture, so scripts and recorded requests
 * do not carry over. Replies are used up as requests arrive, so a test queues a reply before it
 * sends the request meant for it. The last two tests call the script helpers directly, without a
 * server.
 */
#include "testing/provider_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/sse.hpp"

namespace kelvra::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::CancellationToken;
using platform::Clock;
using platform::HttpMethod;

// Members are destroyed in reverse order, so the client goes away before the server's destructor
// stops the serving threads.
struct ProviderServer : ::testing::Test {
  ScriptedProviderServer server;
  platform::HttpClient client = platform::HttpClient::create().value();

  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // without a port.
  void SetUp() override { ASSERT_TRUE(server.start().ok()); }

  // The URL is built at call time because the port is known only after start() has bound one.
  platform::HttpRequest post(const std::string& path, std::string body = "{}") {
    return {HttpMethod::kPost,
            server.url() + path,
            {{"Content-Type", "application/json"}, {"x-api-key", "sk-test"}},
            std::move(body)};
  }

  // The body's chunks as the client received them, and the error that ended it, if any.
  struct Received {
    uint16_t status = 0;
    platform::HttpHeaders headers;
    std::vector<std::string> chunks;
    std::optional<std::string> error;
    std::string body() const {
      std::string all;
      for (const auto& c : chunks) all += c;
      return all;
    }
  };
  // Reads the body to its end. An error after the head goes into `error` instead of failing the
  // test, so the tests that drop connections can still compare the bytes that arrived before the
  // cut.
  Received receive(const platform::HttpRequest& req) {
    Received r;
    auto stream = client.send(req, CancellationToken::none(), platform::deadline_after(20s));
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(stream.ok()) << stream.error().display();
    if (!stream.ok()) return r;
    r.status = stream->status();
    r.headers = stream->headers();
    while (true) {
      auto chunk = stream->next_chunk(CancellationToken::none(), platform::deadline_after(20s));
      if (!chunk.ok()) {
        r.error = chunk.error().display();
        break;
      }
      // Two layers: the Result carries a failure, while an empty optional inside a good Result
      // marks the clean end of the body.
      if (!*chunk) break;
      // Chunks stay separate instead of being joined here, because BodySplitAtChosenBytes derives
      // the write boundaries from their sizes.
      r.chunks.push_back(std::move(**chunk));
    }
    return r;
  }
};

// Feeds the whole body to a new decoder at once, so chunk boundaries play no part;
// BodySplitAtChosenBytes covers feeding it piece by piece.
std::vector<platform::SseEvent> decode(const std::string& body) {
  platform::SseDecoder d;
  return d.feed(body);
}

TEST_F(ProviderServer, AnthropicStreamFollowsTheDocumentedEventSequence) {
  ASSERT_TRUE(server
                  .add_reply({{"stream", true},
                              {"anthropic",
                               {{"model", "claude-test"},
                                {"chunk", 3},
                                {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}},
                                {"stop_reason", "tool_use"},
                                {"content",
                                 {{{"type", "thinking"}, {"thinking", "hmm, let me see"}},
                                  {{"type", "text"}, {"text", "Héllo wörld €"}},
                                  {{"type", "tool_use"},
                                   {"id", "toolu_1"},
                                   {"name", "read"},
                                   {"input", {{"path", "a.txt"}}}}}}}}})
                  .ok());
  auto r = receive(post("/v1/messages", R"({"stream":true})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.headers.get("content-type"), "text/event-stream");
  EXPECT_FALSE(r.error.has_value());

  std::vector<std::string> names;
  std::string text, thinking, partial_json;
  for (const auto& ev : decode(r.body())) {
    json data = json::parse(ev.data);
    EXPECT_EQ(data.at("type"), ev.event) << "the event name matches the payload type";
    // Runs of the same event name collapse into one entry, so the expected list holds however many
    // deltas a block is cut into. Two blocks never merge, because their stop and start events
    // stand between the deltas.
    if (names.empty() || names.back() != ev.event) names.push_back(ev.event);
    if (ev.event != "content_block_delta") continue;
    const json& d = data.at("delta");
    if (d.at("type") == "text_delta") text += d.at("text").get<std::string>();
    if (d.at("type") == "thinking_delta") thinking += d.at("thinking").get<std::string>();
    // The tool input arrives as fragments of JSON text that need not parse alone, so they are
    // joined here and parsed only after the loop.
    if (d.at("type") == "input_json_delta") partial_json += d.at("partial_json").get<std::string>();
  }
  const std::vector<std::string> expected = {"message_start",       "ping",
                                             "content_block_start", "content_block_delta",
                                             "content_block_stop",  "content_block_start",
                                             "content_block_delta", "content_block_stop",
                                             "content_block_start", "content_block_delta",
                                             "content_block_stop",  "message_delta",
                                             "message_stop"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(text, "Héllo wörld €");
  EXPECT_EQ(thinking, "hmm, let me see");
  EXPECT_EQ(json::parse(partial_json), (json{{"path", "a.txt"}}));

  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  // The client sent this header in lower case; finding it in upper case shows that the lookup
  // ignores case.
  EXPECT_EQ(*req.headers.get("X-API-KEY"), "sk-test");
  EXPECT_EQ(req.to_json().at("json"), (json{{"stream", true}}));
}

// The two formats are queued in one script and answered in that order. The request paths only
// mirror real use: the reply's own key, not the path, decides the format.
TEST_F(ProviderServer, AnthropicAndOpenAiJsonReplies) {
  ASSERT_TRUE(server
                  .add_script(json::array(
                      {{{"anthropic", {{"content", {{{"type", "text"}, {"text", "Hi"}}}}}}},
                       {{"openai", {{"content", "Hi"}, {"usage", {{"prompt_tokens", 3}}}}}}}))
                  .ok());
  auto a = client.fetch(post("/v1/messages"), CancellationToken::none());
  ASSERT_TRUE(a.ok());
  json ab = json::parse(a->body);
  EXPECT_EQ(ab.at("type"), "message");
  EXPECT_EQ(ab.at("content"), (json{{{"type", "text"}, {"text", "Hi"}}}));
  // The script sets no usage for this reply, so the 10 is a default filled in when the reply is
  // prepared.
  EXPECT_EQ(ab.at("usage").at("input_tokens"), 10);

  auto o = client.fetch(post("/api/paas/v4/chat/completions"), CancellationToken::none());
  ASSERT_TRUE(o.ok());
  json ob = json::parse(o->body);
  EXPECT_EQ(ob.at("object"), "chat.completion");
  EXPECT_EQ(ob.at("choices")[0].at("message").at("content"), "Hi");
  // Also a default: the scripted reply names no finish reason.
  EXPECT_EQ(ob.at("choices")[0].at("finish_reason"), "stop");
}

TEST_F(ProviderServer, OpenAiStreamEndsWithDone) {
  ASSERT_TRUE(
      server
          .add_reply({{"stream", true},
                      {"openai",
                       {{"content", "Hello there"},
                        {"reasoning", "think"},
                        {"finish_reason", "tool_calls"},
                        {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}},
                        {"tool_calls",
                         {{{"id", "call_1"}, {"name", "ls"}, {"arguments", {{"p", "."}}}}}}}}})
          .ok());
  auto r = receive(post("/v1/chat/completions"));
  auto events = decode(r.body());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data, "[DONE]");
  std::string content, reasoning, args;
  std::optional<std::string> finish;
  bool saw_usage = false;
  // Stops one short of the end because the last event is the literal [DONE], which is not JSON and
  // would make parse throw.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    json c = json::parse(events[i].data);
    EXPECT_EQ(c.at("object"), "chat.completion.chunk");
    // Usage is looked for before the check on choices, since a chunk that reports usage may have
    // an empty choices array and would otherwise be skipped unseen.
    if (c.contains("usage")) saw_usage = true;
    if (c.at("choices").empty()) continue;
    const json& choice = c.at("choices")[0];
    const json& d = choice.at("delta");
    if (d.contains("content")) content += d.at("content").get<std::string>();
    if (d.contains("reasoning_content")) reasoning += d.at("reasoning_content").get<std::string>();
    if (d.contains("tool_calls")) {
      // Reading index 0 is enough because the script holds a single tool call; a second call would
      // need its fragments kept apart.
      args += d.at("tool_calls")[0].at("function").at("arguments").get<std::string>();
    }
    // The finish reason is null on chunks that do not finish the choice, so only a non-null value
    // is kept.
    if (!choice.at("finish_reason").is_null()) finish = choice.at("finish_reason");
  }
  EXPECT_EQ(content, "Hello there");
  EXPECT_EQ(reasoning, "think");
  EXPECT_EQ(json::parse(args), (json{{"p", "."}}));
  EXPECT_EQ(finish, "tool_calls");
  EXPECT_TRUE(saw_usage);
}

TEST_F(ProviderServer, StatusHeadersAndExhaustion) {
  ASSERT_TRUE(
      server
          .add_reply({{"status", 429},
                      {"headers", {{"Retry-After", "2"}, {"retry-after", "9"}, {"X-E", ""}}},
                      {"json", {{"type", "error"}}}})
          .ok());
  auto limited = client.fetch(post("/v1/messages"), CancellationToken::none());
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->status, 429);
  // The two names differ only in case, yet both values survive, in the order scripted, instead of
  // being merged or overwritten.
  EXPECT_EQ(limited->headers.get_all("retry-after"), (std::vector<std::string>{"2", "9"}));
  // A header with an empty value must still be present: get() gives a null pointer for a missing
  // header and a pointer to "" for this one.
  ASSERT_NE(limited->headers.get("x-e"), nullptr);
  EXPECT_EQ(*limited->headers.get("x-e"), "");

  // The 429 used up the only reply, so this request finds the script empty and gets the 500.
  auto none_left = client.fetch(post("/v1/messages"), CancellationToken::none());
  ASSERT_TRUE(none_left.ok());
  EXPECT_EQ(none_left->status, 500);
  EXPECT_NE(none_left->body.find("script_exhausted"), std::string::npos);

  // Both scripts have the wrong shape, a status that is text and a "replies" that is a number. The
  // count of 0 afterwards shows that a rejected script leaves nothing behind.
  EXPECT_FALSE(server.add_reply({{"status", "soon"}}).ok());
  EXPECT_FALSE(server.add_script(json{{"replies", 3}}).ok());
  EXPECT_EQ(server.replies_left(), 0u);
}

TEST_F(ProviderServer, EmptyRequestHeaderValueIsSentEmpty) {
  ASSERT_TRUE(server.add_reply({{"status", 204}}).ok());
  auto req = post("/v1/messages");
  req.headers.add("X-Empty", "");
  auto r = client.fetch(req, CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  auto seen = server.requests().at(0).headers;
  // Checked apart from the value, because dereferencing a missing header would crash the test
  // instead of failing it.
  ASSERT_NE(seen.get("x-empty"), nullptr);
  EXPECT_EQ(*seen.get("x-empty"), "");
  // The request set no user agent, so this shows that the client does not add one of its own.
  EXPECT_EQ(seen.get("user-agent"), nullptr);
}

TEST_F(ProviderServer, DelaysBeforeTheHeadAndBetweenEvents) {
  ASSERT_TRUE(server
                  .add_reply({{"delay_ms", 300},
                              {"event_delay_ms", 200},
                              {"sse", {{{"data", "1"}}, {{"data", "2"}}}}})
                  .ok());
  auto started = Clock::now();
  auto stream = client.send(post("/v1/messages"), CancellationToken::none());
  ASSERT_TRUE(stream.ok());
  // send() returns once the response head is in, so this time covers the 300 ms delay before the
  // head but not the wait between events.
  auto head_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  auto first = stream->next_chunk(CancellationToken::none());
  // Taken after the first chunk has been read, so the gap covers only the wait for the second
  // event.
  auto first_at = Clock::now();
  auto second = stream->next_chunk(CancellationToken::none());
  auto gap_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_at).count();
  ASSERT_TRUE(first.ok() && *first);
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ(**first, "data: 1\n\n");
  EXPECT_EQ(**second, "data: 2\n\n");
  std::cout << "head after " << head_ms << " ms, second event " << gap_ms << " ms later\n";
  // The bounds sit 50 ms below the scripted 300 and 200 ms to allow for timer slack. There is no
  // upper bound, so a slow machine cannot fail the test.
  EXPECT_GE(head_ms, 250);
  EXPECT_GE(gap_ms, 150);
}

TEST_F(ProviderServer, RecordsEachRequestsHandlingTime) {
  ASSERT_TRUE(server.add_reply({{"delay_ms", 300}, {"json", {{"n", 1}}}}).ok());
  ASSERT_TRUE(server.add_reply({{"json", {{"n", 2}}}}).ok());
  EXPECT_EQ(receive(post("/v1/messages")).status, 200);
  EXPECT_EQ(receive(post("/v1/messages")).status, 200);
  // Must come before requests(): it waits for replies still being written, while a copy taken too
  // early could hold a handling time of 0 for the second request.
  const auto total = server.total_handling_time();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::cout << "handling: " << requests[0].handling_time.count() << " ns, "
            << requests[1].handling_time.count() << " ns\n";
  // The scripted delay counts as handling time, so the 250 ms line separates the delayed reply
  // from the one sent at once.
  EXPECT_GE(requests[0].handling_time, 250ms);
  EXPECT_LT(requests[1].handling_time, 250ms);
  EXPECT_GT(requests[1].handling_time.count(), 0);
  EXPECT_EQ(total, requests[0].handling_time + requests[1].handling_time);
}

// Bodies nobody keeps are read and dropped; the requests after them on the same connection are
// still read from their first byte, and control requests are read whole.
TEST_F(ProviderServer, BodiesNotKeptAreReadPastIntact) {
  server.keep_bodies(false);
  // A small body goes between two large ones, so bytes left over from a dropped body would be
  // taken for the start of the next request and break it.
  const std::string large(300 * 1024, 'b');
  for (const auto& body : {large, std::string("{}"), large}) {
    // The size is written into the reply by the test, not measured by the server; it shows that
    // each request got the reply queued for it.
    ASSERT_TRUE(server.add_reply({{"json", {{"size", body.size()}}}}).ok());
    const Received r = receive(post("/v1/messages", body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body()).at("size"), body.size());
  }
  // A control request's body is still read: the script it carries takes effect.
  const json script = json::array({{{"json", {{"scripted", true}}}}});
  EXPECT_EQ(receive(post("/__script", script.dump())).status, 200);
  EXPECT_EQ(json::parse(receive(post("/v1/messages", large)).body()).at("scripted"), true);
  const auto requests = server.requests();
  // Three requests from the loop and one after the script change; the POST to /__script is a
  // control request and is not recorded.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_TRUE(req.body.empty());
  }
}

// A body past 64 MiB with its length is read like any other, kept or dropped.
TEST_F(ProviderServer, LargeBodiesWithALengthAreAccepted) {
  // One byte more than 64 MiB: 67,108,864 + 1.
  const std::string large((64 << 20) + 1, 'b');
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    server.keep_bodies(keep);
    ASSERT_TRUE(server.add_reply({{"json", {{"ok", true}}}}).ok());
    const Received r = receive(post("/v1/messages", large));
    EXPECT_EQ(r.status, 200) << r.body();
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Records pile up over both rounds, so only the last one belongs to this round; the body kept
    // in the first round is still in the list.
    EXPECT_EQ(requests.back().body.size(), keep ? large.size() : 0u);
  }
}

TEST_F(ProviderServer, DroppedConnectionMidStream) {
  ASSERT_TRUE(server
                  .add_script(json::array(
                      {{{"sse", {{{"data", "first"}}, {{"data", "second"}}}}, {"drop_after", 16}},
                       {{"json", {{"whole", "body that is cut"}}}, {"drop_after", 5}}}))
                  .ok());
  auto streamed = receive(post("/v1/messages"));
  // The cut counts body bytes across events: "data: first" and its two newlines take 13 of the 16,
  // which leaves 3 for "dat".
  EXPECT_EQ(streamed.body(), "data: first\n\ndat");
  ASSERT_TRUE(streamed.error.has_value());
  auto whole = receive(post("/v1/messages"));
  EXPECT_EQ(whole.body(), "{\"who");
  // Five bytes of the JSON body arrive, and the client must report the missing rest as an error,
  // not as a short but complete body.
  ASSERT_TRUE(whole.error.has_value());
  std::cout << "drop errors: " << *streamed.error << " / " << *whole.error << "\n";
}

TEST_F(ProviderServer, BodySplitAtChosenBytes) {
  // The 60 ms pauses keep neighbouring writes from reaching the client in one read; without them
  // the chunk sizes would not show where the server split.
  json reply = {{"line_ending", "\r\n"},
                {"split_delay_ms", 60},
                {"event_delay_ms", 60},
                {"sse", {{{"event", "delta"}, {"data", {{"text", "€uro"}}}}, {{"data", "x"}}}}};
  // The reply is first prepared without splits, only to learn the body's bytes and so the offsets
  // to cut at.
  auto prepared = prepare_reply(reply);
  ASSERT_TRUE(prepared.ok());
  std::string body;
  for (const auto& s : prepared->segments) body += s.bytes;
  size_t euro = body.find("\xE2\x82\xAC");
  size_t crlf = body.find("\r\n");
  ASSERT_NE(euro, std::string::npos);
  // The first cut falls between \r and \n, the other two inside the three bytes of the euro sign,
  // after its first and its second byte.
  std::vector<int64_t> splits = {static_cast<int64_t>(crlf + 1), static_cast<int64_t>(euro + 1),
                                 static_cast<int64_t>(euro + 2)};
  reply["split_at"] = splits;
  ASSERT_TRUE(server.add_reply(reply).ok());

  auto r = receive(post("/v1/messages"));
  EXPECT_EQ(r.body(), body);
  std::vector<int64_t> boundaries;
  int64_t at = 0;
  // The last chunk is left out because it ends the body and is no split. Chunks of 5, 3 and 4
  // bytes would give the boundaries 5 and 8.
  for (size_t i = 0; i + 1 < r.chunks.size(); ++i)
    boundaries.push_back(at += static_cast<int64_t>(r.chunks[i].size()));
  std::vector<int64_t> expected = splits;
  expected.push_back(static_cast<int64_t>(body.find("data: x")));  // the second event's write
  // Boundaries come out in ascending order, so the expected offsets are sorted to match, wherever
  // the second event falls among them.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(boundaries, expected);

  // The decoder sees the split chunks and still gets the character and the line ends right.
  platform::SseDecoder d;
  std::vector<platform::SseEvent> events;
  for (const auto& c : r.chunks) d.feed(c, events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::parse(events[0].data).at("text"), "€uro");
}

TEST_F(ProviderServer, ControlEndpoints) {
  auto set = client.fetch(
      {HttpMethod::kPost, server.url() + "/__script", {}, R"([{"body": "one"}, {"body": "two"}])"},
      CancellationToken::none());
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->status, 200);
  // Still two: the control request that installed the script did not use a reply itself.
  EXPECT_EQ(server.replies_left(), 2u);
  auto one = client.fetch(post("/v1/messages", R"({"n":1})"), CancellationToken::none());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->body, "one");

  auto listed = client.fetch({HttpMethod::kGet, server.url() + "/__requests", {}, ""},
                             CancellationToken::none());
  ASSERT_TRUE(listed.ok());
  json list = json::parse(listed->body);
  // Only the POST to /v1/messages is listed, neither the script upload nor this GET.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("path"), "/v1/messages");
  EXPECT_EQ(list[0].at("json"), (json{{"n", 1}}));

  auto bad = client.fetch({HttpMethod::kPost, server.url() + "/__script", {}, "{nope"},
                          CancellationToken::none());
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  // By now the test has recorded one request and asked for one of its two replies, so the reset
  // has both kinds of state to clear.
  auto reset = client.fetch({HttpMethod::kPost, server.url() + "/__reset", {}, ""},
                            CancellationToken::none());
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(server.replies_left(), 0u);
}

TEST_F(ProviderServer, RepliesGoToTheRequestsTheyMatch) {
  // Matched replies go to the request whose last message holds their text, whatever their place;
  // the rest go in order to the requests no waiting reply matches.
  ASSERT_TRUE(server
                  .set_script(json::array({{{"body", "any 1"}},
                                           {{"body", "for b"}, {"match", "\"b\""}},
                                           {{"body", "for a"}, {"match", "\"a\""}},
                                           {{"body", "any 2"}}}))
                  .ok());
  // The match texts include the quotes because the last message is searched as JSON text, where
  // the string b reads "b".
  auto ask = [&](const json& messages) {
    auto got = client.fetch(post("/v1/messages", json{{"messages", messages}}.dump()),
                            CancellationToken::none());
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->body : std::string();
  };
  // An earlier message that holds "b" does not count: only the last one does.
  EXPECT_EQ(ask(json::array({"b", "a"})), "for a");
  // Neither waiting match fits "c", so the first reply without a match is used.
  EXPECT_EQ(ask(json::array({"c"})), "any 1");
  EXPECT_EQ(ask(json::array({"b"})), "for b");
  // "for b" was used by the request before, so the same message now falls through to the next
  // reply without a match.
  EXPECT_EQ(ask(json::array({"b"})), "any 2");
  EXPECT_EQ(ask(json::array({"a"})).find("script_exhausted") != std::string::npos, true);
  EXPECT_EQ(server.replies_left(), 0u);

  // A body without messages is matched whole.
  ASSERT_TRUE(server.set_script(json::array({{{"body", "raw"}, {"match", "needle"}}})).ok());
  // This body is not even JSON, so there is no last message to search.
  auto raw = client.fetch(post("/v1/messages", "a needle here"), CancellationToken::none());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->body, "raw");
}

TEST_F(ProviderServer, HeldRepliesWaitUntilReleased) {
  ASSERT_TRUE(server.set_script(json::array({{{"body", "held"}, {"hold", true}}})).ok());
  // The fetch blocks until the reply is released, so it runs in a task of its own while the test
  // goes on.
  auto pending = platform::spawn([&] {
    return client.fetch(post("/v1/messages"), CancellationToken::none(),
                        platform::deadline_after(20s));
  });
  // Once the request is recorded the server has it, so an unfinished task means the reply is being
  // held and not that the request is still on its way.
  ASSERT_TRUE(server.wait_for_requests(1, platform::deadline_after(10s)));
  EXPECT_FALSE(pending.is_finished());
  auto release = client.fetch({HttpMethod::kPost, server.url() + "/__release", {}, ""},
                              CancellationToken::none());
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->status, 200);
  auto got = pending.join(CancellationToken::none(), platform::deadline_after(10s));
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->body, "held");
  // Released for good: a held reply added later goes at once.
  ASSERT_TRUE(server.add_reply({{"body", "later"}, {"hold", true}}).ok());
  auto later =
      client.fetch(post("/v1/messages"), CancellationToken::none(), platform::deadline_after(10s));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->body, "later");
}

TEST_F(ProviderServer, StopEndsAStalledReplyPromptly) {
  ASSERT_TRUE(
      server.add_reply({{"event_delay_ms", 60000}, {"sse", {{{"data", "1"}}, {{"data", "2"}}}}})
          .ok());
  auto stream = client.send(post("/v1/messages"), CancellationToken::none());
  ASSERT_TRUE(stream.ok());
  // Reading the first event leaves the server in its 60 s pause before the second, which is the
  // wait that stop() has to interrupt.
  ASSERT_TRUE(stream->next_chunk(CancellationToken::none()).ok());
  auto started = Clock::now();
  // The fixture's destructor stops the server again afterwards, so stop() has to tolerate a second
  // call.
  server.stop();
  EXPECT_LT(Clock::now() - started, 5s);
  // A body cut off by the stop must read as a failure, not as a clean end of stream.
  EXPECT_FALSE(stream->next_chunk(CancellationToken::none(), platform::deadline_after(10s)).ok());
}

TEST(ProviderScript, BatchedEventsKeepTheBodyInFewerWrites) {
  // The small chunk setting yields many short events, which gives batching something to merge.
  json reply = {
      {"stream", true},
      {"anthropic",
       {{"chunk", 1}, {"ping", false}, {"content", {{{"type", "text"}, {"text", "0123456789"}}}}}}};
  auto natural = prepare_reply(reply);
  reply["batch_bytes"] = 1000;
  auto batched = prepare_reply(reply);
  ASSERT_TRUE(natural.ok() && batched.ok());
  auto body = [](const PreparedReply& p) {
    std::string out;
    for (const auto& s : p.segments) out += s.bytes;
    return out;
  };
  EXPECT_EQ(body(*batched), body(*natural));
  // Equal bodies alone would also hold if batching did nothing, so the number of writes must fall
  // to less than half.
  EXPECT_LT(batched->segments.size(), natural->segments.size() / 2);
  for (const auto& s : batched->segments) {
    // Whole events only: each write ends where an event ends.
    EXPECT_TRUE(s.bytes.ends_with("\n\n")) << s.bytes;
    EXPECT_LE(s.bytes.size(), 1000u);
  }
}

TEST(SplitCodePoints, NeverCutsACharacter) {
  // The limit counts characters, not bytes: "a€" is 2 characters in 4 bytes and "b😀" 2 in 5, and
  // the odd one left over forms a shorter last piece.
  EXPECT_EQ(split_code_points("a€b😀c", 2), (std::vector<std::string>{"a€", "b😀", "c"}));
  EXPECT_TRUE(split_code_points("", 3).empty());
}

}  // namespace
}  // namespace kelvra::testing
