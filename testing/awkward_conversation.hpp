// A conversation and tool list that exercise every way a request body can go wrong: non-ASCII
// and control characters, invalid UTF-8 (repaired when written), every block kind, tool results
// with text and list content, several calls in one turn, empty and odd-role messages.
//
// Header-only, so that the provider clients' tests can compare the bodies they write directly
// with the bodies built as JSON values, over the same table.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/llm/types.hpp"

namespace kelvra::testing {

inline std::vector<core::llm::Message> awkward_conversation() {
  using core::llm::ContentBlock;
  using core::llm::Message;
  using core::llm::ToolResultContent;
  using core::llm::ToolResultContentField;
  using nlohmann::json;
  const ContentBlock png = ContentBlock::image({"base64", "image/png", "iVBORw0"});
  return {
      Message::user("Grüße, 世界 🌍 \"quoted\" back\\slash \x01\x1f\t\n\r tab"),
      Message::user("caf\xC3 \xFF\xFE end \xE2\x82"),
      Message::user_with_attachments("look", {{"abc", "image/jpeg"}, {"\x00\xFF", "image/png"}}),
      Message{"assistant",
              {ContentBlock::text("Reading \xF0\x9F"), ContentBlock::text(" more"),
               ContentBlock::tool_use(
                   "toolu_1", "read",
                   json{{"path", "a\"b"},
                        {"limit", 3},
                        {"ratio", 0.1},
                        {"neg", -7},
                        {"nested", {{"z", json::array({1.5, nullptr, true})}, {"a", "é"}}}}),
               ContentBlock::tool_use("toolu_2", "ls", json::object())},
              "because \xC0"},
      Message{
          "user",
          {ContentBlock::tool_result("toolu_1", ToolResultContentField::text("line\n\xFF"), true),
           ContentBlock::tool_result(
               "toolu_2",
               ToolResultContentField::list({ToolResultContent::text("a"),
                                             ToolResultContent::image({"base64", "p", "x"}),
                                             ToolResultContent::text("b")}),
               std::nullopt),
           ContentBlock::text("and a remark")},
          std::nullopt},
      Message::tool_result_with_images("toolu_3", "data", {{"\x01\x02", "image/png"}}, false),
      Message{"assistant", {ContentBlock::text("Only text")}, std::nullopt},
      Message{"assistant", {png}, "thought"},
      Message{"assistant", {}, std::nullopt},
      Message{"system", {ContentBlock::text("odd role"), png}, std::nullopt},
      Message{"user", {}, std::nullopt},
  };
}

inline std::vector<core::llm::ToolDefinition> awkward_tools() {
  using nlohmann::json;
  return {
      {"read", "Reads \"a\" file \xFF", json{{"type", "object"}, {"required", {"path"}}}},
      {"ls", "Lists", json{{"type", "object"}, {"properties", json::object()}}},
  };
}

}  // namespace kelvra::testing
