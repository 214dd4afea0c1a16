// A harness run as a child process: each message is one line of JSON on the child's standard
// input, and each line of its standard output that reads as a reply goes to the request with the
// same id. What the child writes to its standard error is passed on to ours.
//
// Dropping the transport closes the child's input, which tells it to finish; the child is not
// killed but waited for in the background, so it leaves no zombie behind.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tovrin/transport/internal/pending.hpp"
#include "tovrin/transport/transport.hpp"

namespace kelvra::tovrin {

class StdioTransport final : public TransportLayer {
 public:
  // Starts the child and its reader; does not wait for the child to say anything.
  static TovrinResult<std::unique_ptr<StdioTransport>> spawn(std::string program,
                                                             std::vector<std::string> args,
                                                             TransportTimeouts timeouts = {});
  ~StdioTransport() override;

  TovrinResult<TovrinResponse> send_request(const TovrinRequest& request) override;
  TovrinResult<void> send_notification(const TovrinNotification& notification) override;
  // Changes nothing: the child keeps running and its replies keep coming.
  TovrinResult<void> close() override { return {}; }

  // The child's process id, for tests and diagnostics.
  pid_t pid() const { return child_->pid(); }

  struct Reader;

 private:
  StdioTransport() = default;
  TovrinResult<void> write_line(const std::string& text);

  std::shared_ptr<Reader> reader_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::mutex write_mu_;
  TransportTimeouts timeouts_;
};

}  // namespace kelvra::tovrin
