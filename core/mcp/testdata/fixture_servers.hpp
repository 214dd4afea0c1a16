// Where the MCP tests find their fixture servers (the Python files beside this header) and the
// Python that runs them. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/config.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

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

// A server entry `name` that runs sdk_server.py (or the fixture `args` name) as a child process.
inline McpServerConfig stdio_server_config(std::string name, std::vector<std::string> args = {}) {
  McpServerConfig config;
  config.name = std::move(name);
  if (args.empty()) args = {fixture_server("sdk_server.py")};
  config.transport.value = McpTransportConfig::Stdio{python(), std::move(args)};
  config.tool_timeout_secs = 30;
  return config;
}

// sdk_http_server.py run with `args` for the length of a test; killed with its group when dropped.
class SdkHttpServer {
 public:
  explicit SdkHttpServer(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = python();
    spec.args = {fixture_server("sdk_http_server.py")};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto child = platform::ChildProcess::spawn(spec);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().display();
      return;
    }
    child_ = std::move(child).value();
    auto line = child_->read_line(platform::CancellationToken::none(),
                                  platform::deadline_after(std::chrono::seconds(60)));
    if (!line.ok() || !*line) {
      ADD_FAILURE() << "the SDK server printed no port";
      return;
    }
    port_ = **line;
  }

  bool ok() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  // Kills the server (its group) and waits for its end; the port is free again then.
  void stop() { child_.reset(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // What the server has seen: {"streams": event streams open now, "deletes": DELETEs received};
  // null when it cannot be asked.
  nlohmann::json stats() const {
    auto client = platform::HttpClient::create({});
    if (!client.ok()) return nullptr;
    platform::HttpRequest request;
    request.url = url("/stats");
    auto reply = client->fetch(request, platform::CancellationToken::none());
    if (!reply.ok() || reply->status != 200) return nullptr;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::string port_;
};

}  // namespace kelvra::core::mcp::testdata
