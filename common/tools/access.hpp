// How a call uses a path it names: the one answer shared by the resolver that confines the path,
// the policy that judges it and the tool that declares it.
#pragma once

namespace kelvra::common::tools {

enum class PathAccess {
  kRead,   // reads or lists what the path names (an existing file or folder)
  kWrite,  // makes or changes the file the path names (in an existing folder)
};

}  // namespace kelvra::common::tools
