// Where the MCP tests find their fixture servers (the Python files beside this header) and the
// Python that runs them. Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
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

// The SDK server spawner of this test process (sdk_spawner.py): the MCP SDK takes an interpreter a
// second or more to import, and it forks each server of the test from one that has. Under CTest
// it is the one of the whole run (the fixture mcp_sdk_spawner), which every test process of the
// run shares; otherwise the test process's own, started on first use and left to end with it.
struct Spawner {
  std::string name;    // its socket's; empty when it could not be started
  std::string python;  // the interpreter it runs on
};

// The interpreter of the spawner listening on the abstract socket `name`; none when none answers.
inline std::optional<std::string> spawner_python(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);  // sun_path[0] = 0: abstract
  std::string answer;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
      ::send(fd, "0\n", 2, MSG_NOSIGNAL) == 2) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!answer.starts_with("ready ") || !answer.ends_with('\n')) return std::nullopt;
  return answer.substr(6, answer.size() - 7);
}

inline const Spawner& spawner() {
  static const Spawner* running = [] {
    auto* out = new Spawner;
    // A test process that CTest started has the run as its parent.
    const std::string shared = "kelvra-sdk-spawner-run-" + std::to_string(::getppid());
    if (auto interpreter = spawner_python(shared)) {
      out->name = shared;
      out->python = std::move(*interpreter);
      return out;
    }
    platform::ProcessSpec spec;
    spec.program = python();
    out->name = "kelvra-sdk-spawner-" + std::to_string(::getpid());
    spec.args = {fixture_server("sdk_spawner.py"), out->name};
    auto child = platform::ChildProcess::spawn(spec);
    std::optional<std::string> line;
    if (child.ok()) {
      auto read = (*child)->read_line(platform::CancellationToken::none(),
                                      platform::deadline_after(std::chrono::seconds(60)));
      if (read.ok()) line = *read;
    }
    if (!line || !line->starts_with("ready ")) {
      out->name.clear();
      return out;
    }
    out->python = line->substr(6);
    // Never destroyed: it ends with this process, its servers with it.
    (void)std::move(child).value().release();
    return out;
  }();
  return *running;
}

// The program and arguments that run the Python file `script` (a fixture server, or a file that
// runs one) with `args`: through the spawner when it runs (sdk_peer.py stands in for the server:
// its streams, its exit and its end are the server's), else in an interpreter of its own.
inline std::pair<std::string, std::vector<std::string>> sdk_command(const std::string& script,
                                                                    std::vector<std::string> args) {
  const Spawner& forks = spawner();
  std::vector<std::string> command;
  if (!forks.name.empty()) command = {"-S", "-I", fixture_server("sdk_peer.py"), forks.name};
  command.push_back(script);
  command.insert(command.end(), args.begin(), args.end());
  return {forks.name.empty() ? python() : forks.python, std::move(command)};
}

// A server entry `name` that runs sdk_server.py with `sdk_args` as a child process.
inline McpServerConfig sdk_server_config(std::string name, std::vector<std::string> sdk_args = {}) {
  McpServerConfig config;
  config.name = std::move(name);
  auto [program, args] = sdk_command(fixture_server("sdk_server.py"), std::move(sdk_args));
  config.transport.value = McpTransportConfig::Stdio{std::move(program), std::move(args)};
  config.tool_timeout_secs = 30;
  return config;
}

// A server entry `name` that runs the interpreter with `args` as a child process, or sdk_server.py
// when there are none.
inline McpServerConfig stdio_server_config(std::string name, std::vector<std::string> args = {}) {
  if (args.empty()) return sdk_server_config(std::move(name));
  McpServerConfig config;
  config.name = std::move(name);
  config.transport.value = McpTransportConfig::Stdio{python(), std::move(args)};
  config.tool_timeout_secs = 30;
  return config;
}

// sdk_http_server.py run with `args` for the length of a test; killed with its group when dropped.
class SdkHttpServer {
 public:
  explicit SdkHttpServer(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    std::tie(spec.program, spec.args) =
        sdk_command(fixture_server("sdk_http_server.py"), std::move(args));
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
