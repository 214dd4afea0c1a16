/*
 * Guards YAML reading by running the parser with an event handler that only counts, so no tree is
 * built. The size is checked first, then the parser reports each node to the counter, which throws
 * at the first alias or the first node too many; the checking function catches that, and the
 * parser's own errors, and turns them into a Status with a place. A separate helper moves a place
 * found in a slice of a text to its place in the whole.
 */
#include "platform/yaml_bounds.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <sstream>
#include <utility>

namespace kelvra::platform {
namespace {

// A bound broken at a place, thrown out of the parser's callbacks.
struct Broken {
  // Not derived from std::exception, so only its own catch clause takes it and it is not mistaken
  // for an error of the parser.
  YAML::Mark mark;
  std::string message;
};

// Counts the nodes as the parser meets them and stops at the first alias or the node past the
// bound, before anything is built.
class Counter final : public YAML::EventHandler {
 public:
  // Scalars, nulls, sequences and maps count one each, map keys included: "a: [b, c]" is five
  // nodes, namely the map, `a`, the sequence, `b` and `c`. Anchors are let through, as only an
  // alias repeats content.
  explicit Counter(std::size_t max_nodes) : max_nodes_(max_nodes) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw Broken{mark, "an alias is not allowed here"};
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    node(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnMapEnd() override {}

 private:
  void node(const YAML::Mark& mark) {
    // Counted before comparing, so exactly `max_nodes_` nodes pass; with a limit of 50 the 51st
    // throws.
    if (++nodes_ > max_nodes_) {
      throw Broken{mark, fmt::format("more than {} nodes, the limit", max_nodes_)};
    }
  }

  const std::size_t max_nodes_;
  std::size_t nodes_ = 0;
};

Status fail_at(const YAML::Mark& mark, std::string message, YamlPlace* place) {
  const std::size_t line = mark.is_null() ? 0 : static_cast<std::size_t>(mark.line) + 1;
  const std::size_t column = mark.is_null() ? 0 : static_cast<std::size_t>(mark.column) + 1;
  if (place != nullptr) *place = YamlPlace{line, column, message};
  if (line == 0) return Error(ErrorKind::kInvalidArgument, std::move(message));
  return Error(ErrorKind::kInvalidArgument,
               fmt::format("line {}, column {}: {}", line, column, message));
}

}  // namespace

Status check_yaml_bounds(std::string_view text, const YamlBounds& bounds, YamlPlace* place) {
  // Comes before the text is copied into the stream, so an oversized text costs neither a copy nor
  // a parse.
  if (text.size() > bounds.max_bytes) {
    std::string message =
        fmt::format("{} bytes, more than the limit of {} bytes", text.size(), bounds.max_bytes);
    if (place != nullptr) *place = YamlPlace{1, 1, message};
    return Error(ErrorKind::kInvalidArgument, std::move(message));
  }
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Counter counter(bounds.max_nodes);
    // Reads one document and ignores whether there was one, so an empty text passes and later
    // documents are not checked.
    parser.HandleNextDocument(counter);
  } catch (const Broken& broken) {
    return fail_at(broken.mark, broken.message, place);
  } catch (const YAML::Exception& e) {
    // The parser's own text, which says where already.
    if (place != nullptr && !e.mark.is_null()) {
      *place = YamlPlace{static_cast<std::size_t>(e.mark.line) + 1,
                         static_cast<std::size_t>(e.mark.column) + 1, e.msg};
    }
    return Error(ErrorKind::kInvalidArgument, e.what());
  } catch (const std::exception& e) {
    return Error::from_exception(e);
  }
  return ok_status();
}

TextPlace place_in(std::string_view text, std::string_view part, std::size_t line,
                   std::size_t column) {
  // Holds only when `part` points into the storage of `text`; a copy with equal content would give
  // a meaningless offset.
  const auto offset = static_cast<std::size_t>(part.data() - text.data());
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  std::size_t lines_before = 0;
  for (const char c : before) lines_before += c == '\n' ? 1 : 0;
  const std::size_t line_start = before.rfind('\n');
  // Only the first line of `part` can start in the middle of a line, so only its columns shift. If
  // `part` starts at offset 8 and the last newline before it is at 5, the indent is 2, and column
  // 1 becomes column 3.
  const std::size_t indent =
      line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return TextPlace{lines_before + line, line == 1 ? indent + column : column};
}

}  // namespace kelvra::platform
