// A local stand-in for an LLM provider: listens on 127.0.0.1 and plays a script of replies in the
// providers' wire formats, byte for byte, with faults on request (delays, split writes, dropped
// connections). It records every request for the test to inspect.
//
//   ScriptedProviderServer server;
//   ASSERT_TRUE(server.start().ok());
//   server.add_reply({{"anthropic", {{"content", {{{"type", "text"}, {"text", "Hi"}}}}}},
//                     {"stream", true}});
//   ... post to server.url() + "/v1/messages" ...
//   auto requests = server.requests();
//
// Replies are used in order, whatever the path; once they run out every request gets a 500. Like
// the real Messages API, a request with thinking enabled whose running assistant tool turn lacks
// the thinking blocks served with its calls (or alters them) gets a 400 invalid_request_error and
// uses no reply; the check applies only once a reply with thinking blocks and tool calls was
// served. Control endpoints, not recorded: GET /__requests (the recorded requests as JSON), POST
// /__script (replaces the remaining replies with the script in the body), POST /__reset (forgets
// requests and replies), POST /__release (lets the replies marked "hold" go, those waiting and
// those to come).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cancellation.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "testing/provider_script.hpp"

namespace kelvra::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  platform::HttpHeaders headers;
  std::string body;
  // From the moment the request's head was read (its body is read after it) to the moment the
  // reply was written in full: the server's own share of the request's wall time (0 until the
  // reply has been written).
  std::chrono::nanoseconds handling_time{0};

  // {"method", "path", "headers": [[name, value], ...], "body", "json": the parsed body or null}
  nlohmann::json to_json() const;
};

class ScriptedProviderServer {
 public:
  ScriptedProviderServer();
  ~ScriptedProviderServer();
  ScriptedProviderServer(const ScriptedProviderServer&) = delete;
  ScriptedProviderServer& operator=(const ScriptedProviderServer&) = delete;

  // Binds a free port on 127.0.0.1 and starts serving.
  platform::Status start();
  // Closes every connection and joins every thread. Called by the destructor.
  void stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

  // Appends replies to the script; the script is checked first and nothing is added on error.
  platform::Status add_script(const nlohmann::json& script);
  platform::Status add_reply(const nlohmann::json& reply);
  // Replaces the replies not used yet.
  platform::Status set_script(const nlohmann::json& script);

  // Whether requests are recorded with their bodies (the default). Long benchmark runs turn it
  // off, so that the bodies kept do not stand for the memory the client needs.
  void keep_bodies(bool keep);
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // The handling time of every recorded request, summed. Waits (up to 2 s) for replies still
  // being written, so that a client which has just read a reply finds it counted.
  std::chrono::nanoseconds total_handling_time() const;
  // Waits until `n` requests have been recorded; false when the deadline passes first.
  bool wait_for_requests(size_t n, platform::Deadline deadline) const;
  // Replies not used yet.
  size_t replies_left() const;
  // The most requests that were being answered at one time.
  size_t most_in_flight() const;
  // While held, replies wait to be written (their own delays start when they are let go): a
  // model that answers when the test lets it. Stopping the server lets held replies go.
  void hold_replies(bool held);
  // Lets the replies marked "hold" go, those waiting and those to come.
  void release_replies();

 private:
  struct Connection {
    std::atomic<int> fd{-1};
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(Connection* conn);
  bool handle_control(int fd, const RecordedRequest& req);
  bool send_reply(int fd, const PreparedReply& reply);
  bool send_all(int fd, std::string_view bytes);
  // The reply for a request of `body` (see "match" in provider_script.hpp); replies_.end() when
  // none is left for it. Called under mu_.
  std::deque<PreparedReply>::iterator choose_reply(const std::string& body);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  platform::CancellationToken stopping_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<PreparedReply> replies_;
  std::vector<RecordedRequest> requests_;
  // The thinking blocks served with each tool-use id (as JSON arrays), checked in later requests.
  std::map<std::string, nlohmann::json> served_thinking_;
  bool keep_bodies_ = true;
  uint64_t resets_ = 0;  // POST /__reset requests served: a reply written after one is not noted
  size_t replies_in_flight_ = 0;
  size_t most_in_flight_ = 0;
  bool held_ = false;
  bool released_ = false;  // the replies marked "hold" go
  size_t matched_ = 0;     // replies waiting with a "match"
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace kelvra::testing
