#include "testing/provider_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/http_status.hpp"
#include "platform/os_error.hpp"

namespace kelvra::testing {
namespace {

using nlohmann::json;
using platform::Error;
using platform::Status;

constexpr size_t kMaxHead = 1 << 20;
// A body the server keeps is held whole; one it drops as it arrives may be of any length.
constexpr size_t kMaxKeptBody = size_t{1} << 30;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string status_line(uint16_t status) {
  std::string_view reason = platform::reason_phrase(status);
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(reason.empty() ? std::string_view("Unknown") : reason) + "\r\n";
}

PreparedReply json_reply(uint16_t status, const json& body) {
  PreparedReply r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.segments.push_back({body.dump(), 0});
  return r;
}

PreparedReply exhausted_reply() {
  return json_reply(
      500,
      {{"type", "error"},
       {"error",
        {{"type", "script_exhausted"}, {"message", "the scripted provider has no reply left"}}}});
}

}  // namespace

json RecordedRequest::to_json() const {
  json hs = json::array();
  for (const auto& h : headers.entries()) hs.push_back({h.name, h.value});
  json parsed = json::parse(body, nullptr, false);
  return {{"method", method},
          {"path", path},
          {"headers", hs},
          {"body", body},
          {"json", parsed.is_discarded() ? json(nullptr) : parsed}};
}

ScriptedProviderServer::ScriptedProviderServer() = default;

std::chrono::nanoseconds ScriptedProviderServer::total_handling_time() const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return replies_in_flight_ == 0; });
  std::chrono::nanoseconds total{0};
  for (const auto& r : requests_) total += r.handling_time;
  return total;
}

ScriptedProviderServer::~ScriptedProviderServer() { stop(); }

std::string ScriptedProviderServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

Status ScriptedProviderServer::start() {
  if (listen_fd_ >= 0) return Error("The scripted provider server is already running");
  // Non-blocking so that each wake accepts every connection waiting, not one.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(platform::errno_message(errno)).context("Failed to create a socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e = Error(platform::errno_message(errno)).context("Failed to listen on 127.0.0.1");
    close(fd);
    return e;
  }
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    close(fd);
    return Error(platform::errno_message(errno)).context("Failed to create a pipe");
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void ScriptedProviderServer::stop() {
  if (listen_fd_ < 0) return;
  stopping_.cancel();
  char byte = 0;
  [[maybe_unused]] auto n = write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
    for (auto& c : conns) {
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    if (c->fd >= 0) close(c->fd);
  }
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  listen_fd_ = -1;
}

void ScriptedProviderServer::accept_loop() {
  while (!stopping_.is_cancelled()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0 || stopping_.is_cancelled()) break;
    {
      // Reap the connections whose threads have ended.
      std::lock_guard lock(mu_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          if ((*it)->fd >= 0) close((*it)->fd);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Hundreds of clients may connect at once (a test's many sub-agents): a queue left full on a
    // slow machine has the kernel reset the late ones, which the engine then sees as a fault of
    // the provider's.
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Connection>();
      conn->fd = fd;
      Connection* raw = conn.get();
      std::lock_guard lock(mu_);
      connections_.push_back(std::move(conn));
      raw->thread = std::thread([this, raw] { serve(raw); });
    }
  }
}

bool ScriptedProviderServer::send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ScriptedProviderServer::serve(Connection* conn) {
  const int fd = conn->fd;
  std::string buf;
  char tmp[65536];
  auto fill = [&]() {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  bool keep_going = true;
  bool reset = false;  // the last reply ended in a reset
  while (keep_going && !stopping_.is_cancelled()) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !fill()) {
        keep_going = false;
        break;
      }
    }
    if (!keep_going) break;
    // Reading the body is the server's work too: a large request costs the sender no more than
    // handing its bytes to the socket.
    const auto received = std::chrono::steady_clock::now();
    RecordedRequest req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) break;
    req.method = std::string(request_line.substr(0, sp1));
    req.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    bool http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        req.headers.add(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
      }
      pos = e + 2;
    }
    size_t content_length = 0;
    if (const std::string* cl = req.headers.get("content-length")) {
      std::from_chars(cl->data(), cl->data() + cl->size(), content_length);
    }
    if (req.headers.contains("transfer-encoding")) {
      send_reply(fd, json_reply(501, {{"error", "request bodies need a Content-Length"}}));
      break;
    }
    buf.erase(0, head_end + 4);
    // A control request's body is the request itself (a script, say): it is read whatever is
    // kept of the others.
    const bool control = req.path.rfind("/__", 0) == 0;
    bool discard = false;
    {
      std::lock_guard lock(mu_);
      discard = !control && !keep_bodies_ && served_thinking_.empty();
    }
    if (!discard && content_length > kMaxKeptBody) {
      send_reply(fd, json_reply(413, {{"error", "request body too large to keep"}}));
      break;
    }
    if (discard) {
      // Nothing will look at this body: its bytes are dropped as they arrive, so the server holds
      // no copy of a request the client is still holding.
      // Whatever was read past the head goes first; the rest is read no further than its end,
      // so that the next request stays in the socket.
      const size_t buffered = std::min(content_length, buf.size());
      buf.erase(0, buffered);
      size_t left = content_length - buffered;
      while (left > 0) {
        ssize_t n = recv(fd, tmp, std::min(left, sizeof tmp), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          keep_going = false;
          break;
        }
        left -= static_cast<size_t>(n);
      }
      if (!keep_going) break;
    }
    // Sized once, read into place and handed over whole when it holds nothing more: a body of
    // megabytes is then neither grown step by step nor copied, and what a benchmark reports stays
    // the client's.
    if (!discard && buf.size() < content_length) {
      size_t have = buf.size();
      buf.resize(content_length);
      while (have < content_length) {
        ssize_t n = recv(fd, buf.data() + have, content_length - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          keep_going = false;
          break;
        }
        have += static_cast<size_t>(n);
      }
    }
    if (!keep_going) break;
    if (discard) {
      // Read and dropped above.
    } else if (buf.size() == content_length) {
      req.body = std::move(buf);
      buf = std::string();
    } else {
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
    }
    const std::string* connection = req.headers.get("connection");
    bool client_closes =
        http10 || (connection && platform::header_name_equal(*connection, "close"));

    if (control) {
      keep_going = handle_control(fd, req) && !client_closes;
      continue;
    }
    PreparedReply reply;
    size_t index = 0;
    uint64_t resets = 0;
    {
      std::lock_guard lock(mu_);
      index = requests_.size();
      resets = resets_;
      std::optional<json> refusal;
      if (!discard && !served_thinking_.empty()) {
        refusal = check_thinking_turns(json::parse(req.body, nullptr, false), served_thinking_);
      }
      const auto chosen = refusal ? replies_.end() : choose_reply(req.body);
      // Assigning an empty string would keep the body's buffer; swapping it out frees it.
      if (!keep_bodies_) std::string().swap(req.body);
      requests_.push_back(std::move(req));
      ++replies_in_flight_;
      most_in_flight_ = std::max(most_in_flight_, replies_in_flight_);
      if (refusal) {
        reply = json_reply(400, *refusal);
      } else if (chosen == replies_.end()) {
        reply = exhausted_reply();
      } else {
        reply = std::move(*chosen);
        replies_.erase(chosen);
        if (!reply.match.empty()) --matched_;
        if (!reply.thinking_blocks.empty()) {
          const json blocks = json::parse(reply.thinking_blocks);
          for (const auto& id : reply.tool_use_ids) served_thinking_[id] = blocks;
        }
      }
    }
    cv_.notify_all();
    {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::milliseconds(10), [&] {
        return (!held_ && (!reply.hold || released_)) || stopping_.is_cancelled();
      })) {
      }
    }
    keep_going = send_reply(fd, reply) && !reply.close && !client_closes;
    reset = reply.reset && !keep_going;
    const auto handled = std::chrono::steady_clock::now() - received;
    {
      std::lock_guard lock(mu_);
      // A reset in between forgets the request; then there is nothing to note.
      if (resets == resets_ && index < requests_.size()) {
        requests_[index].handling_time = handled;
      }
      if (replies_in_flight_ > 0) --replies_in_flight_;
    }
    cv_.notify_all();
  }
  // An orderly shutdown would send FIN ahead of the reset the reply asked for.
  if (reset) {
    // Closed here and now, so the reset goes out at once rather than when the connection is
    // reaped.
    conn->fd = -1;
    close(fd);
  } else {
    shutdown(fd, SHUT_RDWR);
  }
  conn->done = true;
}

bool ScriptedProviderServer::handle_control(int fd, const RecordedRequest& req) {
  std::string path = req.path.substr(0, req.path.find('?'));
  if (path == "/__requests" && req.method == "GET") {
    json list = json::array();
    for (const auto& r : requests()) list.push_back(r.to_json());
    return send_reply(fd, json_reply(200, list));
  }
  if (path == "/__script" && req.method == "POST") {
    json script = json::parse(req.body, nullptr, false);
    if (script.is_discarded()) {
      return send_reply(fd, json_reply(400, {{"error", "the script is not JSON"}}));
    }
    auto st = set_script(script);
    if (!st.ok()) return send_reply(fd, json_reply(400, {{"error", st.error().display()}}));
    return send_reply(fd, json_reply(200, {{"ok", true}}));
  }
  if (path == "/__release" && req.method == "POST") {
    release_replies();
    return send_reply(fd, json_reply(200, {{"ok", true}}));
  }
  if (path == "/__reset" && req.method == "POST") {
    {
      std::lock_guard lock(mu_);
      requests_.clear();
      ++resets_;
      replies_.clear();
      matched_ = 0;
      released_ = false;
      served_thinking_.clear();
    }
    return send_reply(fd, json_reply(200, {{"ok", true}}));
  }
  return send_reply(fd, json_reply(404, {{"error", "unknown control endpoint"}}));
}

bool ScriptedProviderServer::send_reply(int fd, const PreparedReply& reply) {
  if (reply.delay_ms > 0 &&
      !platform::sleep_for(std::chrono::milliseconds(reply.delay_ms), stopping_)) {
    return false;
  }
  size_t total = 0;
  for (const auto& s : reply.segments) total += s.bytes.size();
  std::string head = status_line(reply.status);
  for (const auto& h : reply.headers.entries()) head += h.name + ": " + h.value + "\r\n";
  if (reply.has_body) {
    head += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                          : "Content-Length: " + std::to_string(total) + "\r\n";
  }
  if (reply.close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!reply.has_body) return send_all(fd, head);

  // A segment is one write, sent when the next one is due: the head goes out with the first
  // segment and a chunked body's end with the last, so that a reply of n segments costs its
  // client n wake-ups and not n + 2. A wait before a segment sends what came before it first.
  std::string pending = std::move(head);
  auto flush = [&] {
    const bool sent = pending.empty() || send_all(fd, pending);
    pending.clear();
    return sent;
  };
  int64_t written = 0;
  // True when the reply is cut here: what it holds is sent first, the reset armed after it.
  auto dropped = [&] {
    if (reply.drop_after < 0 || written < reply.drop_after) return false;
    (void)flush();
    if (reply.reset) {
      linger hard{1, 0};  // closing now sends RST
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    return true;
  };
  bool first = true;
  for (const auto& seg : reply.segments) {
    if (seg.delay_ms > 0) {
      if (!flush()) return false;
      if (!platform::sleep_for(std::chrono::milliseconds(seg.delay_ms), stopping_)) return false;
    }
    std::string_view bytes = seg.bytes;
    if (reply.drop_after >= 0) {
      bytes =
          bytes.substr(0, static_cast<size_t>(std::max<int64_t>(0, reply.drop_after - written)));
    }
    if (!bytes.empty()) {
      // The one before it goes now; the head stays with the first.
      if (!first && !flush()) return false;
      first = false;
      if (reply.chunked) {
        char hex[20];
        auto [end, ec] = std::to_chars(hex, hex + sizeof hex, bytes.size(), 16);
        (void)ec;
        pending.append(hex, end).append("\r\n").append(bytes).append("\r\n");
      } else {
        pending.append(bytes);
      }
      written += static_cast<int64_t>(bytes.size());
    }
    if (dropped()) return false;
  }
  if (dropped()) return false;
  if (reply.chunked) pending += "0\r\n\r\n";
  return flush();
}

Status ScriptedProviderServer::add_script(const json& script) {
  KELVRA_ASSIGN_OR_RETURN(auto replies, prepare_script(script));
  std::lock_guard lock(mu_);
  for (auto& r : replies) {
    if (!r.match.empty()) ++matched_;
    replies_.push_back(std::move(r));
  }
  return {};
}

Status ScriptedProviderServer::add_reply(const json& reply) {
  KELVRA_ASSIGN_OR_RETURN(auto prepared, prepare_reply(reply));
  std::lock_guard lock(mu_);
  if (!prepared.match.empty()) ++matched_;
  replies_.push_back(std::move(prepared));
  return {};
}

Status ScriptedProviderServer::set_script(const json& script) {
  KELVRA_ASSIGN_OR_RETURN(auto replies, prepare_script(script));
  std::lock_guard lock(mu_);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
  matched_ = static_cast<size_t>(std::count_if(
      replies_.begin(), replies_.end(), [](const PreparedReply& r) { return !r.match.empty(); }));
  return {};
}

std::vector<RecordedRequest> ScriptedProviderServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedProviderServer::keep_bodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

size_t ScriptedProviderServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool ScriptedProviderServer::wait_for_requests(size_t n, platform::Deadline deadline) const {
  std::unique_lock lock(mu_);
  auto ready = [&] { return requests_.size() >= n; };
  if (!deadline) {
    cv_.wait(lock, ready);
    return true;
  }
  return cv_.wait_until(lock, *deadline, ready);
}

size_t ScriptedProviderServer::replies_left() const {
  std::lock_guard lock(mu_);
  return replies_.size();
}

void ScriptedProviderServer::hold_replies(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  cv_.notify_all();
}

void ScriptedProviderServer::release_replies() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::deque<PreparedReply>::iterator ScriptedProviderServer::choose_reply(const std::string& body) {
  if (matched_ > 0) {
    // Only a script that matches pays for reading the body.
    const json parsed = json::parse(body, nullptr, false);
    const json* messages = parsed.is_object() && parsed.contains("messages") &&
                                   parsed.at("messages").is_array() &&
                                   !parsed.at("messages").empty()
                               ? &parsed.at("messages").back()
                               : nullptr;
    const std::string last = messages != nullptr ? messages->dump() : body;
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (!it->match.empty() && last.find(it->match) != std::string::npos) return it;
    }
  }
  return std::find_if(replies_.begin(), replies_.end(),
                      [](const PreparedReply& r) { return r.match.empty(); });
}

size_t ScriptedProviderServer::most_in_flight() const {
  std::lock_guard lock(mu_);
  return most_in_flight_;
}

}  // namespace kelvra::testing
