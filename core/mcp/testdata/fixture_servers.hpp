// Where the MCP tests find their fixture servers (the Python files beside this header) and the
// Python that runs them. Included by tests only.
#pragma once

#include <cstdlib>
#include <string>

namespace kelvra::core::mcp::testdata {

// The project's Python ($PYTHON, as the Makefile exports it), else python3 from PATH.
inline std::string python() {
  const char* p = std::getenv("PYTHON");  // NOLINT(concurrency-mt-unsafe): tests read it once
  return p != nullptr && *p != '\0' ? p : "python3";
}

// The path of the fixture server file `name`.
inline std::string fixture_server(const char* name) {
  return std::string(KELVRA_SOURCE_DIR) + "/core/mcp/testdata/" + name;
}

}  // namespace kelvra::core::mcp::testdata
