// A supervising harness for tests: testing/harness/tovrin_harness.py run as a child process,
// serving the Tovrin Protocol over stdio, HTTP, WebSocket or WebSocket over TLS on 127.0.0.1.
//
//   TovrinHarness harness(TovrinHarness::Mode::kHttp, {{"pre_action", {block, allow}}});
//   auto executor = TovrinHookExecutor::make(harness.transport());
//   ... harness.messages() ...   // what the harness received, in order
//
// For TLS it makes a certificate for 127.0.0.1 with the openssl program and points SSL_CERT_FILE
// at it, so that the client trusts it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "testing/temp_dir.hpp"
#include "tovrin/transport/transport.hpp"

namespace kelvra::testing {

class TovrinHarness {
 public:
  enum class Mode { kStdio, kHttp, kWs, kWss };

  TovrinHarness(Mode mode, const nlohmann::json& script) : mode_(mode), dir_("kelvra-harness") {
    script_ = (dir_.path() / "script.json").string();
    log_ = (dir_.path() / "log.jsonl").string();
    std::ofstream(script_) << script.dump();
    std::ofstream(log_).flush();
    if (mode == Mode::kStdio) return;
    std::vector<std::string> args{KELVRA_TOVRIN_HARNESS, mode_name(), script_, log_,
                                  (dir_.path() / "port").string()};
    if (mode == Mode::kWss) {
      std::string cert = (dir_.path() / "cert.pem").string();
      std::string key = (dir_.path() / "key.pem").string();
      platform::ProcessSpec openssl;
      openssl.program = "openssl";
      openssl.args = {"req",
                      "-x509",
                      "-newkey",
                      "rsa:2048",
                      "-nodes",
                      "-keyout",
                      key,
                      "-out",
                      cert,
                      "-days",
                      "1",
                      "-subj",
                      "/CN=127.0.0.1",
                      "-addext",
                      "subjectAltName=IP:127.0.0.1,DNS:localhost"};
      (void)platform::run_process_collect(openssl);
      // Set before the client that reads it exists, and no other thread of a test reads the
      // environment: the thread-safety finding does not apply.
      ::setenv("SSL_CERT_FILE", cert.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
      args.push_back(cert);
      args.push_back(key);
    }
    platform::ProcessSpec spec;
    spec.program = KELVRA_PYTHON;
    spec.args = args;
    auto child = platform::ChildProcess::spawn(
        spec, platform::CancellationToken::none(), nullptr,
        [](std::string line) { fprintf(stderr, "harness: %s\n", line.c_str()); });
    if (child.ok()) server_ = std::move(child).value();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(dir_.path() / "port");
      int port = 0;
      if (in >> port && port > 0) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The harness server's port (0 for stdio, or when it did not start).
  int port() const { return port_; }
  std::string url() const {
    const char* scheme = mode_ == Mode::kHttp ? "http" : mode_ == Mode::kWs ? "ws" : "wss";
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/tovrin";
  }

  kelvra::tovrin::Transport transport(
      std::optional<kelvra::tovrin::AuthConfig> auth = std::nullopt) const {
    using kelvra::tovrin::Transport;
    switch (mode_) {
      case Mode::kStdio:
        return {Transport::Stdio{KELVRA_PYTHON, {KELVRA_TOVRIN_HARNESS, "stdio", script_, log_}}};
      case Mode::kHttp:
        return {Transport::Http{url(), std::move(auth)}};
      default:
        return {Transport::WebSocket{url(), std::move(auth)}};
    }
  }

  // Every entry the harness logged: {"message": ..., "meta": ...}.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }

  // Waits until the harness has logged at least `n` entries.
  std::vector<nlohmann::json> wait_messages(size_t n,
                                            std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    auto got = messages();
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = messages();
    }
    return got;
  }

  // Ends a server harness at once (a stdio harness ends with its transport).
  void kill() { server_.reset(); }

 private:
  const char* mode_name() const {
    switch (mode_) {
      case Mode::kStdio:
        return "stdio";
      case Mode::kHttp:
        return "http";
      case Mode::kWs:
        return "ws";
      case Mode::kWss:
        return "wss";
    }
    return "";
  }

  Mode mode_;
  TempDir dir_;
  std::string script_;
  std::string log_;
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> server_;
};

}  // namespace kelvra::testing
