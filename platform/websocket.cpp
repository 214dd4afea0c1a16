/*
 * Turns asynchronous Beast streams into a blocking client: each connection has one I/O thread
 * running an io_context, and callers post work to it, then sleep on a Completion until a handler
 * finishes it. connect parses the URL, builds a plain or TLS stream, starts the thread and runs
 * resolve, connect, TLS and upgrade as one chain; only after that does the read loop start and
 * feed the callbacks. Sends and closes take turns under one mutex. Once the thread runs and the
 * chain is posted, the stream is touched on that thread alone, until the destructor has joined it.
 */
#include "platform/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace kelvra::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct ParsedUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
  std::string host_header;
};

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error("invalid URL: no scheme");
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return Error("invalid URL: the scheme must be ws or wss");
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of the three marks, so a query may follow the host with no
  // slash between. The fragment is cut from the tail because it is not part of a request target.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // User information is dropped before the host is read, so it reaches neither the resolver nor
  // the Host header. Searching from the right keeps an '@' inside the password from ending it
  // early.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address holds colons of its own, so its port is looked for only after the
  // closing bracket; anything there but a colon is an error.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid URL: bad host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid URL: bad host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error("invalid URL: no host");
  for (char c : port) {
    if (c < '0' || c > '9') return Error("invalid URL: bad port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  out.host_header = std::string(authority.empty() ? host : authority);
  return out;
}

// One asynchronous step, waited for by the thread that started it.
struct Completion {
  // Held through shared_ptr by the waiter and the handler, since either may be the last to touch
  // it: the destructor can give up waiting before the handler runs, and finish still notifies
  // after a waiter may have left.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;

  void finish(error_code e) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = e;
    }
    // Notified after the lock is released, so the woken thread does not at once block on the
    // mutex. `ec` was written under that mutex together with `done`, so a waiter that saw `done`
    // may read it without locking.
    cv.notify_all();
  }
  // False when the deadline passed first.
  bool wait(Deadline deadline) {
    std::unique_lock lock(mu);
    if (!deadline) {
      cv.wait(lock, [&] { return done; });
      return true;
    }
    // The result is the predicate's value at the end, so a step that finishes right at the
    // deadline still counts as finished.
    return cv.wait_until(lock, *deadline, [&] { return done; });
  }
  void wait_forever() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Pending handlers hold a shared_ptr to this, so it can outlive the client object. `ioc` and `ssl`
// are declared before `stream`, which refers to both and so must be destroyed first.
struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending; the destructor resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  // Holds monostate until connect picks the stream type, and again once the destructor has joined
  // the thread.
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;
  TextCallback on_text;
  EndCallback on_end;
  bool ended = false;  // I/O thread only
  // Held for the whole of a write-side operation, waiting included, because Beast allows only one
  // outstanding write on a stream.
  std::mutex write_mu;
  std::thread thread;

  template <typename F>
  void with_stream(F&& f) {
    // With monostate in place `f` is not called at all, so code that waits for something `f`
    // completes needs a stream to be there.
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        stream);
  }

  void end() {
    if (ended) return;
    // Set before the callback runs, so the end is reported once. An exception is swallowed because
    // it would otherwise leave through run() and terminate the process.
    ended = true;
    if (on_end) {
      try {
        on_end();
      } catch (...) {  // NOLINT(bugprone-empty-catch)
      }
    }
  }

  void read_next() {
    with_stream([&](auto& s) {
      // Each read starts from the handler of the one before, after its callback has returned,
      // which keeps messages in order and one at a time. A slow callback therefore holds up all
      // I/O of this connection.
      s.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) {
          self->end();
          return;
        }
        bool text = false;
        // got_text describes the latest message, so it has to be asked before the next read
        // starts.
        self->with_stream([&](auto& st) { text = st.got_text(); });
        if (text && self->on_text) {
          std::string message = beast::buffers_to_string(self->buffer.data());
          try {
            self->on_text(std::move(message));
          } catch (...) {  // NOLINT(bugprone-empty-catch)
          }
        }
        // async_read appends to the buffer; without this the next message would come with the old
        // one in front. Binary messages are discarded here too.
        self->buffer.consume(self->buffer.size());
        self->read_next();
      });
    });
  }

  // Closes the socket under every pending operation, which then ends with an error.
  void break_connection() {
    // Posted rather than done directly, because the stream may not be used from two threads at
    // once.
    asio::post(ioc, [self = shared_from_this()] {
      self->with_stream([](auto& s) {
        error_code ignored;
        beast::get_lowest_layer(s).socket().close(ignored);
      });
    });
  }

  // Runs one write-side operation (a message or the close message) and waits for it.
  template <typename Start>
  Status write_op(Deadline deadline, const char* what, Start start) {
    // Call this from a thread other than the I/O thread: it blocks until that thread has run the
    // posted operation, so a call from inside a callback would wait for itself.
    std::lock_guard lock(write_mu);
    auto done = std::make_shared<Completion>();
    asio::post(ioc, [self = shared_from_this(), done, start]() mutable {
      self->with_stream(
          [&](auto& s) { start(s, [done](error_code ec, auto&&...) { done->finish(ec); }); });
    });
    if (!done->wait(deadline)) {
      // After the deadline the connection is broken and the handler still waited for, so no write
      // is pending when the mutex is released. An operation that completes just after the deadline
      // is reported as timed out as well.
      break_connection();
      done->wait_forever();
      return Error(ErrorKind::kTimedOut, std::string(what) + " timed out");
    }
    if (done->ec) return Error(ErrorKind::kIo, done->ec.message());
    return {};
  }
};

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(std::string_view url,
                                                                  WebSocketOptions options,
                                                                  TextCallback on_text,
                                                                  EndCallback on_end) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return std::move(parsed).error();
  ParsedUrl u = std::move(parsed).value();

  auto impl = std::make_shared<Impl>();
  impl->on_text = std::move(on_text);
  impl->on_end = std::move(on_end);
  if (u.tls) {
    error_code ec;
    if (impl->ssl.set_default_verify_paths(ec)) {
      return Error(ErrorKind::kIo, "cannot load the trusted certificates: " + ec.message());
    }
    // verify_peer checks the certificate chain alone; the callback set below also ties the
    // certificate to the host asked for.
    impl->ssl.set_verify_mode(asio::ssl::verify_peer);
    impl->stream.emplace<TlsStream>(impl->ioc, impl->ssl);
    auto& s = std::get<TlsStream>(impl->stream);
    // The server name goes out in the first TLS message, so it is set before the handshake; a
    // server with several names chooses its certificate by it.
    if (!SSL_set_tlsext_host_name(s.next_layer().native_handle(), u.host.c_str())) {
      return Error(ErrorKind::kIo, "cannot set the TLS server name");
    }
    s.next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
  } else {
    impl->stream.emplace<PlainStream>(impl->ioc);
  }
  // The guard comes before the thread: run() returns at once when it finds no work.
  impl->work.emplace(impl->ioc.get_executor());
  impl->thread = std::thread([ioc = &impl->ioc] {
    // Signals are blocked here so that they are delivered to the program's other threads and not
    // in the middle of I/O or a callback.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ioc->run();
  });
  // From here on the destructor of `client` cleans up, so each early return below also stops and
  // joins the thread.
  std::unique_ptr<WebSocketClient> client(new WebSocketClient(impl));

  // Resolve, connect, TLS, upgrade: one chain on the I/O thread under one expiry.
  auto done = std::make_shared<Completion>();
  auto resolver = std::make_shared<tcp::resolver>(impl->ioc);
  const auto timeout = options.connect_timeout;
  // Still set from the calling thread, which is fine only because no operation has been posted
  // yet.
  impl->with_stream([&](auto& s) {
    s.read_message_max(options.max_message_bytes);
    s.set_option(ws::stream_base::timeout{timeout, ws::stream_base::none(), false});
  });
  // Each path through the chain calls finish once, at the first error or after the upgrade. The
  // handlers capture the resolver and `impl` to keep them alive, and `s` by reference, which holds
  // because the variant is not changed before the thread is joined.
  asio::post(impl->ioc, [impl, done, resolver, u, timeout] {
    auto upgrade = [impl, done, u](auto& s) {
      s.async_handshake(u.host_header, u.target, [done](error_code ec) { done->finish(ec); });
    };
    resolver->async_resolve(
        u.host, u.port,
        [impl, done, resolver, u, timeout, upgrade](error_code ec, tcp::resolver::results_type r) {
          if (ec) return done->finish(ec);
          impl->with_stream([&](auto& s) {
            auto& layer = beast::get_lowest_layer(s);
            layer.expires_after(timeout);
            layer.async_connect(
                r, [impl, done, timeout, upgrade, &s](error_code ec2, const tcp::endpoint&) {
                  if (ec2) return done->finish(ec2);
                  using S = std::decay_t<decltype(s)>;
                  if constexpr (std::is_same_v<S, TlsStream>) {
                    s.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                   [done, upgrade, &s](error_code ec3) {
                                                     if (ec3) return done->finish(ec3);
                                                     // The socket's expiry is switched off before the
                                                     // upgrade, as the WebSocket stream has its own
                                                     // handshake timeout, set above; left on, it would
                                                     // later cut a working connection.
                                                     beast::get_lowest_layer(s).expires_never();
                                                     upgrade(s);
                                                   });
                  } else {
                    beast::get_lowest_layer(s).expires_never();
                    upgrade(s);
                  }
                });
          });
        });
  });
  // The chain's own expiry covers connecting and TLS; this bound covers resolving too.
  if (!done->wait(deadline_after(timeout + std::chrono::milliseconds(500)))) {
    // The chain may be waiting on the socket or on the resolver, so both are told to stop. With
    // the default timeout of 30000 ms this point is reached after 30500 ms.
    impl->break_connection();
    asio::post(impl->ioc, [resolver] { resolver->cancel(); });
    done->wait_forever();
    return Error(ErrorKind::kTimedOut, "connection timed out");
  }
  if (done->ec) return Error(ErrorKind::kIo, done->ec.message());
  // The read loop starts only after a good upgrade, so a failed connect never calls `on_end`. The
  // callbacks may already run before connect returns. The handshake timeout is lifted with no idle
  // timeout set, so a quiet connection stays open.
  asio::post(impl->ioc, [impl] {
    impl->with_stream([](auto& s) {
      s.set_option(
          ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    });
    impl->read_next();
  });
  return client;
}

// Must not run on the I/O thread, so not from a callback, since it joins that thread. Once it
// returns, no callback is running or will run.
WebSocketClient::~WebSocketClient() {
  auto done = std::make_shared<Completion>();
  asio::post(impl_->ioc, [impl = impl_, done] {
    // A connection that has ended, or was never upgraded, gets no close message, and the wait
    // finishes at once.
    if (impl->ended) return done->finish({});
    impl->with_stream([&](auto& s) {
      if (!s.is_open()) return done->finish({});
      beast::get_lowest_layer(s).expires_after(std::chrono::seconds(1));
      s.async_close(ws::close_code::normal, [done](error_code ec) { done->finish(ec); });
    });
  });
  // The socket expiry allows the close one second; the longer wait covers an I/O thread that is
  // busy in a callback.
  if (!done->wait(deadline_after(std::chrono::milliseconds(1500)))) impl_->break_connection();
  impl_->work.reset();
  impl_->break_connection();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Handlers left in the stopped io_context may still hold the Impl, so the stream is destroyed
  // here by hand, which closes its socket.
  impl_->stream.emplace<std::monostate>();
}

Status WebSocketClient::send_text(std::string text, Deadline deadline) {
  // asio::buffer only points at the text, so the string is shared with the start function and the
  // handler and lives until the write is over.
  auto message = std::make_shared<std::string>(std::move(text));
  return impl_->write_op(deadline, "sending", [message](auto& s, auto handler) {
    s.text(true);
    s.async_write(asio::buffer(*message),
                  [message, handler](error_code ec, std::size_t) mutable { handler(ec); });
  });
}

Status WebSocketClient::close(Deadline deadline) {
  return impl_->write_op(deadline, "closing", [](auto& s, auto handler) {
    s.async_close(ws::close_reason{}, [handler](error_code ec) mutable { handler(ec); });
  });
}

}  // namespace kelvra::platform
