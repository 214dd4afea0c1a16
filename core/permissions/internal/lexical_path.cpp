/*
 * Resolves paths by their text alone, without touching the file system, so symbolic links are not
 * followed. Splitting breaks a path into components and cancels "." and ".." as it goes, and
 * joining writes them back with "/". Placing a path uses both to tell whether it falls inside a
 * workspace, with a shortcut when both texts are already in plain form.
 */
#include "core/permissions/internal/lexical_path.hpp"

#include <vector>

namespace kelvra::core::permissions::internal {

namespace {

// After split, an absolute path holds no ".." parts, and a relative one holds them just at the
// front.
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;
};

// The characters that part components.
std::string_view separating(Separators separators) {
  return separators == Separators::kBoth ? std::string_view("/\\") : std::string_view("/");
}

Components split(std::string_view path, Separators separators) {
  const std::string_view seps = separating(separators);
  Components c;
  c.absolute = !path.empty() && seps.find(path[0]) != std::string_view::npos;
  size_t start = 0;
  // A trailing separator yields one last empty part, which is skipped. For "a/./b/../c" the parts
  // grow to a, b, lose b at "..", and end as a, c.
  while (start <= path.size()) {
    size_t end = path.find_first_of(seps, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." kept earlier can't be cancelled by another: "../../x" must keep both.
      if (!c.parts.empty() && c.parts.back() != "..") {
        c.parts.pop_back();
      } else if (!c.absolute) {
        c.parts.emplace_back(part);  // climbs above the start; at the root ".." stays there
      }
    } else {
      c.parts.emplace_back(part);
    }
    start = end + 1;
  }
  return c;
}

std::string join(const Components& c, size_t from = 0) {
  std::string out;
  if (c.absolute) out.push_back('/');
  for (size_t i = from; i < c.parts.size(); ++i) {
    if (i > from) out += '/';
    out += c.parts[i];
  }
  // Everything cancelled, as in "a/..", gives "." and not an empty string; the root already has
  // its "/".
  if (out.empty()) out.push_back('.');
  return out;
}

// Whether `path` is already in its lexical form: names joined by single "/", none of them "." or
// "..", no backslash (unless it is an ordinary byte), no "/" at the end (and one at the start only
// when `absolute`). Most paths a tool reports are, and they are asked about file by file.
bool plain(std::string_view path, bool absolute, Separators separators) {
  const bool backslash_parts = separators == Separators::kBoth;
  if (path.empty() || (path[0] == '/') != absolute) return false;
  // The root alone would otherwise fail below for its empty part.
  if (absolute && path.size() == 1) return true;
  size_t start = absolute ? 1 : 0;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." ||
        (backslash_parts && part.find('\\') != std::string_view::npos)) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string lexical_path(std::string_view path, Separators separators) {
  if (path.empty()) return {};
  if (plain(path, path[0] == '/', separators)) return std::string(path);
  return join(split(path, separators));
}

bool plainly_inside(std::string_view path, std::string_view workspace, Separators separators) {
  return plain(path, false, separators) && plain(workspace, true, separators);
}

PlacedPath place_path(std::string_view path, std::string_view workspace, Separators separators) {
  PlacedPath placed;
  if (plainly_inside(path, workspace, separators)) {
    // A relative path without ".." in a workspace known: inside it, as written.
    placed.given = std::string(path);
    placed.inside = placed.given;
    std::string absolute(workspace);
    // The root already ends in "/", so adding another would give "//a".
    if (absolute.size() > 1) absolute.push_back('/');
    absolute.append(path);
    placed.absolute = std::move(absolute);
    return placed;
  }
  if (path.empty()) {
    placed.inside = "";
    if (!workspace.empty()) placed.absolute = lexical_path(workspace, separators);
    return placed;
  }
  const Components given = split(path, separators);
  placed.given = join(given);
  const Components ws = split(workspace, separators);
  const bool ws_known = ws.absolute;

  Components full;  // the absolute components, when known
  bool full_known = false;
  if (given.absolute) {
    full = given;
    full_known = true;
  } else if (ws_known) {
    // Resolved as one text so that ".." can climb into the workspace: "../q" in "/w/p" gives
    // "/w/q", which is outside.
    full = split(std::string(workspace) + "/" + std::string(path), separators);
    full_known = true;
  }
  if (full_known) placed.absolute = join(full);

  if (full_known && ws_known) {
    // Compared by whole components, so "/w/ab" is not under "/w/a" as a plain text prefix would
    // have it.
    bool under = full.parts.size() >= ws.parts.size();
    for (size_t i = 0; under && i < ws.parts.size(); ++i) under = full.parts[i] == ws.parts[i];
    if (under) {
      Components rest;
      rest.parts.assign(full.parts.begin() + static_cast<std::ptrdiff_t>(ws.parts.size()),
                        full.parts.end());
      placed.inside = join(rest);
    } else {
      placed.outside = true;
    }
  } else if (!given.absolute) {
    // Without an absolute workspace, a relative path counts as inside unless it begins with "..";
    // an absolute one is marked neither inside nor outside.
    if (given.parts.empty() || given.parts[0] != "..") {
      placed.inside = placed.given;
    } else {
      placed.outside = true;
    }
  }

  if (!placed.inside) {
    // The tail drops the root and any leading "..": "/etc/x" outside the workspace gives "etc/x",
    // while "../.." with no absolute workspace has no names left and sets none.
    Components base = full_known ? full : given;
    base.absolute = false;
    size_t from = 0;
    while (from < base.parts.size() && base.parts[from] == "..") ++from;
    if (from < base.parts.size()) placed.tails = join(base, from);
  }
  return placed;
}

}  // namespace kelvra::core::permissions::internal
