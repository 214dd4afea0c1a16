// The classes that name engine objects of a session without creating them: the session and
// memory stores, the default security provider, the skill plugin and the supervision transports.
// The option conversion reads them when a session is opened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "python/src/common.hpp"

namespace kelvra::py {

struct PyFileSessionStore : Borrowable {
  std::string dir;
};
struct PyMemorySessionStore : Borrowable {};
struct PyFileMemoryStore : Borrowable {
  std::string dir;
};
struct PyDefaultSecurityProvider : Borrowable {};
struct PySkillPlugin : Borrowable {
  std::string name;
  std::vector<std::string> skills;  // skill markdown texts
};
struct PyStdioTransport : Borrowable {
  std::string program;
  std::vector<std::string> args;
};
struct PyHttpTransport : Borrowable {
  std::string url;
  std::optional<std::string> auth_token;
};
struct PyWebSocketTransport : Borrowable {
  std::string url;
  std::optional<std::string> auth_token;
};
struct PyUnixSocketTransport : Borrowable {
  std::string path;
};

}  // namespace kelvra::py
