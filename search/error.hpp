// The one error type of the search library. Engines report transport failures as kHttp and pages
// they cannot read as kParse; the search front reports kNoEngines and kInvalidQuery.
#pragma once

#include <string>

namespace kelvra::search {

class SearchError {
 public:
  enum class Kind {
    kHttp,             // "HTTP request failed: {detail}"
    kParse,            // "Failed to parse response: {detail}"
    kEngineSuspended,  // "Engine '{detail}' is suspended until {until}"
    kTimeout,          // "Search timeout exceeded"
    kNoEngines,        // "No search engines configured"
    kInvalidQuery,     // "Invalid query: {detail}"
    kUrl,              // "URL parsing error: {detail}"
    kBrowser,          // "Browser error: {detail}"
    kOther,            // "{detail}"
  };

  static SearchError http(std::string detail) { return {Kind::kHttp, std::move(detail)}; }
  static SearchError parse(std::string detail) { return {Kind::kParse, std::move(detail)}; }
  static SearchError engine_suspended(std::string engine, std::string until) {
    return {Kind::kEngineSuspended, std::move(engine), std::move(until)};
  }
  static SearchError timeout() { return {Kind::kTimeout, {}}; }
  static SearchError no_engines() { return {Kind::kNoEngines, {}}; }
  static SearchError invalid_query(std::string detail) {
    return {Kind::kInvalidQuery, std::move(detail)};
  }
  static SearchError url(std::string detail) { return {Kind::kUrl, std::move(detail)}; }
  static SearchError browser(std::string detail) { return {Kind::kBrowser, std::move(detail)}; }
  static SearchError other(std::string detail) { return {Kind::kOther, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // What the variant carries (the engine name for kEngineSuspended).
  const std::string& detail() const { return detail_; }
  // The error as people read it (the texts above).
  std::string display() const;

  friend bool operator==(const SearchError&, const SearchError&) = default;

 private:
  SearchError(Kind kind, std::string detail, std::string until = {})
      : kind_(kind), detail_(std::move(detail)), until_(std::move(until)) {}
  Kind kind_;
  std::string detail_;
  std::string until_;
};

}  // namespace kelvra::search
