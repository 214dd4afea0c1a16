/*
 * Helpers shared by engines: one makes query text fit for a URL, the others wrap the HTML toolkit
 * so that its failures become kParse errors an engine can return as they are.
 */
#include "search/html_engine.hpp"

namespace kelvra::search {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xE6 would be negative, and shifting it would index
    // before the start of kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // High four bits first, then the low four: "+" is 0x2B and becomes "%2B".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

platform::Result<std::vector<platform::html::Selector>, SearchError> compile_selectors(
    std::initializer_list<std::string_view> selectors) {
  std::vector<platform::html::Selector> compiled;
  compiled.reserve(selectors.size());
  for (std::string_view text : selectors) {
    auto selector = platform::html::Selector::compile(text);
    // The first bad selector ends the call and drops those already compiled, so on success
    // positions match the input list.
    if (!selector.ok()) {
      return SearchError::parse("Invalid CSS selector '" + std::string(text) +
                                "': " + selector.error().display());
    }
    compiled.push_back(std::move(selector).value());
  }
  return compiled;
}

platform::Result<platform::html::Document, SearchError> parse_page(std::string_view html) {
  auto document = platform::html::Document::parse(html);
  if (!document.ok()) return SearchError::parse(document.error().display());
  return std::move(document).value();
}

std::string attribute_or_empty(const platform::html::Element& element, std::string_view name) {
  // Callers cannot tell a missing attribute from an empty one.
  return element.attribute(name).value_or(std::string());
}

}  // namespace kelvra::search
