// EventStream and its one-shot receive for asyncio, BlockingRecv; Session.stream.
//
// A stream and every BlockingRecv made from it share the receiving end of the run's event
// channel (behind a mutex, so each event goes to exactly one reader) and a done flag. The run is
// detached: when every reader is gone the receiving end closes and the engine drops what it can
// no longer deliver while the run goes on to its end.
#include "python/src/stream.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/events.hpp"

namespace kelvra::py {
namespace {

using Event = core::agent::AgentEvent;

// The receiving end, and the events already taken from it but not yet handed out (those from
// `next` on). Taking every queued event at once costs the run one wake-up per burst rather than
// one per event; what is taken stays bounded by the channel's size, and its storage is reused.
struct EventChannel {
  std::mutex mu;
  platform::Receiver<Event> events;
  std::vector<Event> taken;
  std::size_t next = 0;

  bool has_taken() const { return next < taken.size(); }

  std::optional<Event> pop() {
    std::optional<Event> out(std::move(taken[next]));
    if (++next == taken.size()) {
      taken.clear();
      next = 0;
    }
    return out;
  }
};

struct StreamHandles {
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<std::atomic<bool>> done;
  // Cancels the run; called when Ctrl-C interrupts a wait for its next event.
  std::function<void()> interrupt;
};

struct PyEventStream : Borrowable {
  StreamHandles handles;
};

struct PyBlockingRecv : Borrowable {
  StreamHandles handles;
};

// The next event of the channel, or none once it is closed. An event already queued is taken
// without letting go of the interpreter lock (the channel's lock is only ever held briefly, and
// never by a thread that waits for the interpreter); otherwise the wait runs with it released.
std::optional<Event> receive(const StreamHandles& handles) {
  internal::refuse_blocking_on_engine_thread();
  EventChannel& channel = *handles.channel;
  {
    std::unique_lock lock(channel.mu, std::try_to_lock);
    if (lock.owns_lock()) {
      if (channel.has_taken()) return channel.pop();
      platform::RecvStatus status = channel.events.try_recv_all(channel.taken);
      if (status == platform::RecvStatus::kValue) return channel.pop();
      if (status == platform::RecvStatus::kClosed) return std::nullopt;
    }
  }
  get_runtime();
  // Only the main thread runs Python's signal handlers; any other waits in one step.
  const bool answers_signals = internal::on_main_thread();
  std::optional<Event> event;
  bool interrupted = false;
  {
    py::gil_scoped_release released;
    internal::DrivingMark driving;
    // The wait goes in short steps, with Python's signal handlers run between them (and the
    // channel's lock let go first, since they need the interpreter lock).
    while (true) {
      {
        std::lock_guard lock(channel.mu);
        if (channel.has_taken()) {
          event = channel.pop();
          break;
        }
        platform::RecvResult<Event> got = channel.events.recv(
            platform::CancellationToken::none(),
            answers_signals ? platform::deadline_after(internal::kSignalCheckInterval)
                            : platform::kNoDeadline);
        if (got.ok()) {
          channel.events.try_recv_all(channel.taken);
          event = std::move(got.value);
          break;
        }
        if (got.status != platform::RecvStatus::kTimeout) break;
      }
      if (internal::signal_handler_raised()) {
        interrupted = true;
        if (handles.interrupt) handles.interrupt();
        break;
      }
    }
  }
  if (interrupted) throw py::error_already_set();
  return event;
}

// The event as a Python AgentEvent, marking the stream done after its last event; none when the
// channel has closed (which marks it done as well).
std::optional<py::object> next_event(const StreamHandles& handles) {
  std::optional<Event> event = receive(handles);
  if (!event) {
    handles.done->store(true);
    return std::nullopt;
  }
  bool ends = false;
  py::object out = event_object(std::move(*event), ends);
  if (ends) handles.done->store(true);
  return out;
}

constexpr const char* kExhausted = "stream exhausted";

[[noreturn]] void stop_async_iteration() {
  PyErr_SetString(PyExc_StopAsyncIteration, kExhausted);
  throw py::error_already_set();
}

// The next event for `for` and `next()`, or none at the end.
std::optional<py::object> next_of(const PyEventStream& self) {
  // Exclusive for the whole wait: one reader at a time per stream object.
  ExclusiveBorrow borrow(self);
  if (self.handles.done->load()) return std::nullopt;
  return next_event(self.handles);
}

// The type's iteration slot itself, so that a `for` loop reaches the stream without a method
// call's argument handling on every event. Null with StopIteration set at the end, or with the
// error that a C++ exception stands for.
PyObject* stream_iternext(PyObject* self) {
  try {
    std::optional<py::object> event = next_of(py::handle(self).cast<const PyEventStream&>());
    if (!event) {
      PyErr_SetString(PyExc_StopIteration, kExhausted);
      return nullptr;
    }
    return event->release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

}  // namespace

py::object stream_object(core::agent_api::AgentSession::Stream started,
                         const std::shared_ptr<core::agent_api::AgentSession>& session) {
  PyEventStream out;
  out.handles.channel = std::make_shared<EventChannel>();
  out.handles.channel->events = std::move(started.events);
  out.handles.done = std::make_shared<std::atomic<bool>>(false);
  out.handles.interrupt = [run = started.done.token(),
                           weak = std::weak_ptr<core::agent_api::AgentSession>(session)] {
    run.cancel();
    if (auto live = weak.lock()) live->cancel();
  };
  started.done.detach();
  return py::cast(std::move(out));
}

void define_stream_methods(py::class_<PySession>& cls) {
  cls.def(
      "stream",
      [](const PySession& self, py::handle prompt, py::handle history) {
        std::string text = arg_str(prompt, "prompt");
        auto messages = history_argument(history);
        auto session = session_of(self);
        return stream_object(block_on([&] { return session->stream(text, messages); }), session);
      },
      py::arg("prompt"), py::arg("history") = py::none(),
      method_doc("stream", "(self, prompt, history=None)",
                 "Send a prompt and get a streaming iterator of events.\n\n"
                 "Args:\n"
                 "    prompt: The prompt text.\n"
                 "    history: Optional conversation to run on instead of the session's own,\n"
                 "        in the format of `send`.\n\n"
                 "Returns:\n"
                 "    EventStream, read with `for` or `async for`; it ends after the \"end\" or\n"
                 "    \"error\" event. The run goes on when the stream is left unread; only\n"
                 "    `cancel` stops it. A streamed run does not change the session's history."));
}

KELVRA_PY_CLASS(EventStream) {
  auto recv = make_class<PyBlockingRecv>(
      m, "BlockingRecv", nullptr,
      "One-shot callable used by `run_in_executor` for async iteration.");
  recv.def("__call__", [](const PyBlockingRecv& self) -> py::object {
    StreamHandles handles;
    {
      SharedBorrow borrow(self);
      handles = self.handles;
    }
    std::optional<py::object> event = next_event(handles);
    if (!event) stop_async_iteration();
    return std::move(*event);
  });
  finish_class(recv, false);
  // A type of its own, not a name of the module. Without the module's reference the type must be
  // kept alive by one of its own, as long as the process (as the module's types are).
  recv.inc_ref();
  py::delattr(m, "BlockingRecv");

  auto cls = make_class<PyEventStream>(
      m, "EventStream", nullptr,
      "Iterator / async-iterator that yields AgentEvents from a streaming execution.");
  cls.def("__iter__", [](py::handle self) {
    SharedBorrow borrow(self.cast<const PyEventStream&>());
    return py::reinterpret_borrow<py::object>(self);
  });
  cls.def("__aiter__", [](py::handle self) {
    SharedBorrow borrow(self.cast<const PyEventStream&>());
    return py::reinterpret_borrow<py::object>(self);
  });
  cls.def("__next__", [](const PyEventStream& self) -> py::object {
    std::optional<py::object> event = next_of(self);
    if (!event) throw py::stop_iteration(kExhausted);
    return std::move(*event);
  });
  cls.def("__anext__", [](const PyEventStream& self) -> py::object {
    SharedBorrow borrow(self);
    if (self.handles.done->load()) stop_async_iteration();
    PyBlockingRecv recv;
    recv.handles = self.handles;
    py::object callable = py::cast(std::move(recv));
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    return loop.attr("run_in_executor")(py::none(), callable);
  });
  finish_class(cls, false);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_iternext = &stream_iternext;
  PyType_Modified(type);
}

}  // namespace kelvra::py
