// Where a path given to a tool points, worked out from its text alone (no file system access),
// for matching path rules: "." and empty components dropped, ".." taking back the component before
// it, backslashes read as "/" (or, in the form a name has on this system, kept as ordinary bytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::core::permissions::internal {

// What parts a path's components: "/" and "\" (the form rules have always been matched in), or
// "/" alone (the name as it stands here, where a backslash is a byte of a name like any other).
enum class Separators { kBoth, kSlash };

// The lexical form of a path: absolute ones start with "/", a relative one that is empty after
// normalising is ".", the empty text stays empty.
std::string lexical_path(std::string_view path, Separators separators = Separators::kBoth);

struct PlacedPath {
  std::string given;                    // lexical_path of the text
  std::optional<std::string> inside;    // relative to the workspace ("." for itself), if inside
  std::optional<std::string> absolute;  // when the text or the workspace is absolute
  bool outside = false;                 // known to lie outside the workspace
  // When not known to lie inside: its components as a relative path, without the ".." that
  // climb above its start; a restricting rule is tried at every trailing run of them ("a/b/c",
  // "b/c", "c"). Empty otherwise.
  std::string tails;
};

// Places `path` in `workspace` (an absolute path, or empty when unknown). A relative path that
// does not climb above its start lies inside; an absolute one only under a known workspace. The
// empty path names the workspace itself.
PlacedPath place_path(std::string_view path, std::string_view workspace,
                      Separators separators = Separators::kBoth);

// Whether `path` is relative and already in its lexical form with no "..", and `workspace` is
// absolute and in its lexical form: then place_path gives the path itself as `given` and
// `inside`, the workspace joined with it as `absolute`, and no tails (the form most paths have,
// worked out without building them).
bool plainly_inside(std::string_view path, std::string_view workspace,
                    Separators separators = Separators::kBoth);

}  // namespace kelvra::core::permissions::internal
