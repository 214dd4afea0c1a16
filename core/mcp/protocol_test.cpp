/*
 * Feeds literal JSON through the protocol's writers and readers and pins the exact text, values or
 * error wording that comes back. Outgoing records go through to_params and to_json_text and are
 * compared as whole strings, so key order counts. Incoming envelopes go through
 * read_server_message, and decoded notifications take its output on to from_json_rpc. Result
 * records start from a parsed JSON value instead, without an envelope. The cases share no state
 * and can run in any order.
 */
#include "core/mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp/manager.hpp"
#include "platform/json/json.hpp"

namespace kelvra::core::mcp {
namespace {

namespace json = platform::json;

// Turns a literal into a JSON value for use inside expressions and table rows. EXPECT does not
// stop the test, so text that does not parse marks the test failed and yields a null value instead
// of reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// The envelope keeps its field order, with "jsonrpc" ahead of "id", while everything under
// "params" is sorted. The expected strings hold both orders at once.
TEST(McpProtocol, WritesTheEnvelopeAndSortedParams) {
  EXPECT_EQ(to_json_text(JsonRpcRequest::create(2, "tools/list")),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(to_json_text(JsonRpcNotification::create("notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // The empty braces leave both client capabilities absent, yet "capabilities" is still written,
  // as {}. It comes first although protocol_version is the first field, because params keys are
  // sorted.
  InitializeParams init{kProtocolVersion, {}, {kClientName, kClientVersion}};
  EXPECT_EQ(to_json_text(JsonRpcRequest::create(1, "initialize", to_params(init))),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"kelvra-code","version":"1.5.8"},)"
            R"("protocolVersion":"2024-11-05"}})");

  // Sorting reaches nested objects too: the arguments arrive as z, a and leave as a, z.
  CallToolParams call{"echo", parse(R"({"z":1,"a":[true]})")};
  EXPECT_EQ(json::dump(to_params(call)), R"({"arguments":{"a":[true],"z":1},"name":"echo"})");
  EXPECT_EQ(json::dump(to_params(CallToolParams{"echo", std::nullopt})), R"({"name":"echo"})");
  EXPECT_EQ(json::dump(to_params(ListToolsParams{"c2"})), R"({"cursor":"c2"})");
  // Ids are exact unsigned 64-bit integers.
  EXPECT_EQ(to_json_text(JsonRpcRequest::create(18446744073709551615u, "m")),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})");
}

// Checks which kind each message gets and, for a bad one, which waiting request it can be tied to.
// A wrong id here would fail an unrelated request.
TEST(McpProtocol, RoutesServerMessages) {
  using Kind = ServerMessage::Kind;
  struct Case {
    const char* text;
    Kind kind;
    std::optional<uint64_t> id;  // of a response, or the id an invalid message names
  };
  // A missing "jsonrpc" makes a message invalid, but its text is not checked, so "x" passes. An
  // invalid message still names its id when that is a non-negative integer: 9 is found despite the
  // trailing x, and of the repeated ids 3 and 4 the first is named. Messages with a "method" name
  // none, since their 7 is the server's own id and not one of ours. The code 2147483648 is one
  // above the int32 maximum.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})", Kind::kResponse, 7},
      {R"(  {"jsonrpc":"x"}  )", Kind::kResponse, std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"result":1})", Kind::kResponse, std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", Kind::kNotification,
       std::nullopt},
      // A server request, even with an id a request of ours waits for, is never a reply.
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", Kind::kNotification, std::nullopt},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", Kind::kNotification, std::nullopt},
      {R"({"id":7,"method":"ping"})", Kind::kInvalid, std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"method":5})", Kind::kInvalid, std::nullopt},
      {R"({"id":7,"result":1})", Kind::kInvalid, 7},
      {R"({"jsonrpc":"2.0","id":"7","result":1})", Kind::kInvalid, std::nullopt},
      {R"({"jsonrpc":"2.0","id":-1,"result":1})", Kind::kInvalid, std::nullopt},
      {R"({"jsonrpc":"2.0","id":1.5,"result":1})", Kind::kInvalid, std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"id":4})", Kind::kInvalid, 3},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1.5,"message":"m"}})", Kind::kInvalid, 9},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":2147483648,"message":"m"}})", Kind::kInvalid, 9},
      {R"({"jsonrpc":"2.0","id":9} x)", Kind::kInvalid, 9},
      {"garbage", Kind::kInvalid, std::nullopt},
      {"", Kind::kInvalid, std::nullopt},
  };
  // The rows share one loop, so each check prints the message text to show which row failed.
  for (const Case& c : cases) {
    ServerMessage m = read_server_message(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    // The id is compared for responses and invalid messages; in a notification row the id column
    // is just a filler.
    if (c.kind == Kind::kResponse) {
      EXPECT_EQ(m.response.id, c.id) << c.text;
    }
    if (c.kind == Kind::kInvalid) {
      EXPECT_EQ(m.id, c.id) << c.text;
      EXPECT_TRUE(m.error) << c.text;
    }
  }

  // Null "result" and null "data" both read as absent, so this reply carries an error alone, not a
  // result beside an error.
  ServerMessage err = read_server_message(
      R"({"jsonrpc":"2.0","id":4,"result":null,"error":{"code":-32000,"message":"boom","data":null}})");
  ASSERT_EQ(err.kind, Kind::kResponse);
  EXPECT_FALSE(err.response.result);
  ASSERT_TRUE(err.response.error);
  EXPECT_EQ(err.response.error->code, -32000);
  EXPECT_EQ(err.response.error->message, "boom");
  EXPECT_FALSE(err.response.error->data);

  // A result of false must stay distinct from no result, as null alone reads as absent. The first
  // star below opens the optional and the second reaches the JSON value inside, so the assertion
  // has to come first.
  ServerMessage falsy = read_server_message(R"({"jsonrpc":"2.0","id":4,"result":false})");
  ASSERT_TRUE(falsy.response.result);
  EXPECT_EQ(**falsy.response.result, false);

  // Digits in quotes are not converted to a number. The check searches for a fragment, which
  // leaves the text around it free to change.
  ServerMessage string_id = read_server_message(R"({"jsonrpc":"2.0","id":"12","result":1})");
  ASSERT_TRUE(string_id.error);
  EXPECT_NE(string_id.error->display().find("invalid type: string \"12\", expected u64"),
            std::string::npos)
      << string_id.error->display();

  // Nesting is bounded.
  std::string deep =
      R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The 200 arrays inside the outer object make 201 levels, over the limit of 128. The id is still
  // recovered, so request 1 can fail at once.
  ServerMessage too_deep = read_server_message(deep);
  EXPECT_EQ(too_deep.kind, Kind::kInvalid);
  EXPECT_EQ(too_deep.id, 1u);
}

// Runs the same two steps for every row: read the text as a message, then decode the notification
// it holds.
TEST(McpProtocol, DecodesNotifications) {
  using N = McpNotification;
  struct Case {
    const char* text;
    N want;
  };
  // A field of the wrong type takes its default and does not spoil its neighbours: the token 5
  // becomes empty while progress stays 3, and progress "1" becomes 0 while total stays 4.5. Params
  // in array form have no keys, so all fields take defaults. Missing or null params give Other,
  // but {} gives a log message with level "info" and null data. Method names match by exact case.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"x":1}})",
       {N::ToolsListChanged{}}},
      {R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})",
       {N::ResourcesListChanged{}}},
      {R"({"jsonrpc":"1","method":"notifications/prompts/list_changed"})",
       {N::PromptsListChanged{}}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":5,"progress":3}})",
       {N::Progress{"", 3.0, std::nullopt}}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":"1","total":4.5}})",
       {N::Progress{"t", 0.0, 4.5}}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":[1,2]})",
       {N::Progress{"", 0.0, std::nullopt}}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})",
       {N::Other{"notifications/progress", std::nullopt}}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":null})",
       {N::Other{"notifications/message", std::nullopt}}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})",
       {N::LogMessage{"info", std::nullopt, json::Value()}}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":3,"logger":"l","data":{"a":1}}})",
       {N::LogMessage{"info", "l", parse(R"({"a":1})")}}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"warning","data":null}})",
       {N::LogMessage{"warning", std::nullopt, json::Value()}}},
      {R"({"jsonrpc":"2.0","method":"Notifications/Tools/List_Changed","params":[1]})",
       {N::Other{"Notifications/Tools/List_Changed", parse("[1]")}}},
      {R"({"jsonrpc":"2.0","id":"abc","method":"roots/list"})", {N::Other{"roots/list", {}}}},
  };
  for (const Case& c : cases) {
    ServerMessage m = read_server_message(c.text);
    // Stops at the first misrouted row, because the notification member is meaningful for this
    // kind alone.
    ASSERT_EQ(m.kind, ServerMessage::Kind::kNotification) << c.text;
    EXPECT_EQ(N::from_json_rpc(m.notification), c.want) << c.text;
  }
}

TEST(McpProtocol, ReadsInitializeResults) {
  // An empty "tools" object means present with list_changed false, whereas the missing "prompts"
  // means absent. The unknown keys "experimental" and "extra" must not cause an error.
  auto ok = read_initialize_result(parse(
      R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{"subscribe":true},)"
      R"("logging":{"x":1},"experimental":{}},"serverInfo":{"name":"s","version":"1"},"extra":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  ASSERT_TRUE(ok->capabilities.tools);
  EXPECT_FALSE(ok->capabilities.tools->list_changed);
  ASSERT_TRUE(ok->capabilities.resources);
  EXPECT_TRUE(ok->capabilities.resources->subscribe);
  EXPECT_FALSE(ok->capabilities.prompts);
  EXPECT_TRUE(ok->capabilities.logging);
  EXPECT_EQ(ok->server_info.name, "s");

  // A null capability reads as absent, and the array fills name with "n" and version with "v", in
  // field order.
  auto empty = read_initialize_result(
      parse(R"({"protocolVersion":"x","capabilities":{"tools":null},"serverInfo":["n","v"]})"));
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_FALSE(empty->capabilities.tools);
  EXPECT_EQ(empty->server_info.version, "v");

  // A flag may be left out, which gives false, but an explicit null is an error: null stands for
  // absence in optional fields, not in plain booleans.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"protocolVersion":"x","capabilities":{}})", "missing field `serverInfo`"},
      {R"({"protocolVersion":"x","capabilities":{"tools":{"listChanged":null}},"serverInfo":{"name":"n","version":"v"}})",
       "invalid type: null, expected a boolean"},
      {R"({"protocolVersion":"x","capabilities":{},"serverInfo":5})",
       "invalid type: integer `5`, expected struct ServerInfo"},
  };
  for (const auto& [text, want] : bad) {
    auto r = read_initialize_result(parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().display().find(want), std::string::npos) << r.error().display();
  }
}

TEST(McpProtocol, ReadsToolListsAndResults) {
  // The second tool shows that a null "inputSchema" is kept as a value, while the next case shows
  // that leaving the key out is an error.
  auto list = read_list_tools_result(parse(
      R"({"tools":[{"name":"a","inputSchema":{"type":"object"}},{"name":"b","description":null,)"
      R"("inputSchema":null}],"nextCursor":"p2"})"));
  ASSERT_TRUE(list.ok()) << list.error().display();
  ASSERT_EQ(list->tools.size(), 2u);
  EXPECT_EQ(list->tools[0].name, "a");
  EXPECT_FALSE(list->tools[1].description);
  EXPECT_TRUE(list->tools[1].input_schema.is_null());
  EXPECT_EQ(list->next_cursor, "p2");
  auto no_schema = read_list_tools_result(parse(R"({"tools":[{"name":"a"}]})"));
  ASSERT_FALSE(no_schema.ok());
  EXPECT_NE(no_schema.error().display().find("missing field `inputSchema`"), std::string::npos);

  auto result =
      read_call_tool_result(parse(R"({"content":[{"type":"text","text":"hi","annotations":{}},)"
                                  R"({"type":"image","data":"AAAA","mimeType":"image/png"},)"
                                  R"({"type":"resource","resource":{"uri":"file:///a"}}]})"));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_FALSE(result->is_error);
  ASSERT_EQ(result->content.size(), 3u);
  EXPECT_EQ(result->content[0], (ToolContent{ToolContent::Text{"hi"}}));
  EXPECT_EQ(result->content[1], (ToolContent{ToolContent::Image{"AAAA", "image/png"}}));
  // A resource needs just its uri; the other three fields stay absent, and the unknown
  // "annotations" key of the text item above is ignored.
  EXPECT_EQ(result->content[2], (ToolContent{ToolContent::Resource{
                                    {"file:///a", std::nullopt, std::nullopt, std::nullopt}}}));

  // Kinds this client does not read are kept as they came, beside the items it reads.
  auto others = read_call_tool_result(
      parse(R"({"content":[{"type":"audio","data":"AAAA","mimeType":"audio/wav"},)"
            R"({"type":"text","text":"beside"},{"type":"resource_link","uri":"file:///b"}]})"));
  ASSERT_TRUE(others.ok()) << others.error().display();
  ASSERT_EQ(others->content.size(), 3u);
  EXPECT_EQ(others->content[1], (ToolContent{ToolContent::Text{"beside"}}));
  // The get_if call gives null when the item was read as another kind, so the assertion guards the
  // dereferences after it.
  const auto* audio = std::get_if<ToolContent::Other>(&others->content[0].value);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->type, "audio");
  EXPECT_EQ(platform::json::dump(audio->item),
            R"({"data":"AAAA","mimeType":"audio/wav","type":"audio"})");
  // The four base64 characters AAAA decode to 3 bytes, the size shown. Items are joined by a
  // newline in their original order, with none at the end.
  EXPECT_EQ(tool_result_to_string(*others),
            "[audio: audio/wav, 3 bytes]\nbeside\n[resource link: file:///b]");

  // In a result that is already a JSON value the last of two equal keys wins, unlike a repeated
  // "id" in the envelope, which makes the message invalid.
  auto repeated = read_call_tool_result(parse(R"({"content":[],"isError":false,"isError":true})"));
  ASSERT_TRUE(repeated.ok()) << repeated.error().display();
  EXPECT_TRUE(repeated->is_error);
  // The outer array is content followed by is_error, and the item is its tag followed by its text.
  // The trailing structured content may be left out.
  auto array_form = read_call_tool_result(parse(R"([[["text","t"]],true])"));
  ASSERT_TRUE(array_form.ok()) << array_form.error().display();
  EXPECT_TRUE(array_form->is_error);

  // Unknown kinds are tolerated, but a known kind with a missing field fails the whole result, as
  // does a "type" that is missing or not a string.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"content":[],"isError":null})", "invalid type: null, expected a boolean"},
      {R"({"isError":true})", "missing field `content`"},
      {R"({"content":[{"type":"image","data":"x"}]})", "missing field `mimeType`"},
      {R"({"content":[{"type":7}]})", "invalid type"},
      {R"({"content":[{"text":"x"}]})", "missing field `type`"},
      {R"({"content":[{"type":"resource","resource":{"text":"x"}}]})", "missing field `uri`"},
  };
  for (const auto& [text, want] : bad) {
    auto r = read_call_tool_result(parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().display().find(want), std::string::npos) << r.error().display();
  }
}

}  // namespace
}  // namespace kelvra::core::mcp
