// Bounds on a YAML text read from a file a peer may have written (the front matter of agent
// definitions, skills and commands): its size, its count of nodes, and no aliases at all. An alias
// lets a few hundred bytes stand for billions of nodes (nine levels of nine aliases), which any
// reader that walks the tree pays for; definitions need none, so none is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kelvra::platform {

struct YamlBounds {
  std::size_t max_bytes = std::size_t{256} << 10;
  std::size_t max_nodes = 20'000;
};

// Where a YAML text breaks a bound or fails to parse: the 1-based line and column in the text,
// and what is wrong there without them ("an alias is not allowed").
struct YamlPlace {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
};

// Checks the first document of `text` against `bounds` without building it: fails (kind
// kInvalidArgument) at the first alias, at the node past `bounds.max_nodes`, for a text past
// `bounds.max_bytes`, or where the text does not parse, with `place` (when given) set to where.
// The message names the bound it breaks, with its line and column.
Status check_yaml_bounds(std::string_view text, const YamlBounds& bounds, YamlPlace* place);

// A 1-based line and column.
struct TextPlace {
  std::size_t line = 0;
  std::size_t column = 0;
};
// Where line `line`, column `column` of `part` (a view into `text`, such as the front matter of a
// file) stands in `text` itself.
TextPlace place_in(std::string_view text, std::string_view part, std::size_t line,
                   std::size_t column);

}  // namespace kelvra::platform
