// The replies awaited on a transport that carries many requests over one stream (stdio,
// WebSocket): one one-shot channel per request id, filled by the transport's reader.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/channel.hpp"
#include "tovrin/error.hpp"
#include "tovrin/protocol.hpp"

namespace kelvra::tovrin::internal {

class PendingReplies {
 public:
  using Receiver = platform::OneshotReceiver<TovrinResponse>;

  // Registers a request before it is written. A request already waiting under the same id loses
  // its place and ends with ConnectionClosed. Once the reader has ended, the receiver reports
  // the end at once.
  Receiver add(const std::string& id);
  // Forgets a request that will not wait (its write failed, or it gave up).
  void remove(const std::string& id);
  // Hands a reply to the request with its id; a reply nobody waits for is dropped.
  void deliver(TovrinResponse response);
  // The reader has ended: every waiting request, and every later one, ends with
  // ConnectionClosed instead of running into its time limit.
  void close();

  // Waits for the reply of a registered request, at most `timeout`.
  TovrinResult<TovrinResponse> wait(const std::string& id, Receiver& receiver,
                                    std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::map<std::string, platform::OneshotSender<TovrinResponse>> waiting_;
  bool closed_ = false;
};

}  // namespace kelvra::tovrin::internal
