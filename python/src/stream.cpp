// EventStream: Session.stream's events for `for` and `async for`; Session.stream.
//
// A stream holds the receiving end of the run's event channel (behind a mutex, so each event goes
// to exactly one reader) and a done flag. The run is detached: when the stream is gone the
// receiving end closes and the engine drops what it can no longer deliver while the run goes on
// to its end.
//
// `for` waits on the calling thread with the interpreter lock released. `async for` never waits
// on a thread: an event already queued is handed out at once as an awaitable that is already
// done; otherwise the awaiting task gets a future of the running loop, the loop watches an
// eventfd of the stream, and the engine's sending side writes to it when the next event (or the
// end) comes, so the loop's own thread resolves the futures, taking every event queued by then.
#include "python/src/stream.hpp"

#include <sys/eventfd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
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

enum class Take { kEvent, kEmpty, kClosed, kBusy };

// The next event if one is queued, without waiting: kBusy when another reader holds the channel
// (a `for` waiting on another thread), kEmpty when nothing is queued, kClosed at the end.
Take try_take(EventChannel& channel, std::optional<Event>& out) {
  std::unique_lock lock(channel.mu, std::try_to_lock);
  if (!lock.owns_lock()) return Take::kBusy;
  if (!channel.has_taken()) {
    platform::RecvStatus status = channel.events.try_recv_all(channel.taken);
    if (status == platform::RecvStatus::kClosed) return Take::kClosed;
    if (status != platform::RecvStatus::kValue) return Take::kEmpty;
  }
  out = channel.pop();
  return Take::kEvent;
}

// The eventfd that the engine's sending side writes to and an event loop watches.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "Failed to make an eventfd");
  }
  int fd() const { return fd_.get(); }
  // Never blocks: a full counter is readable already.
  void signal() const { ::eventfd_write(fd_.get(), 1); }
  void clear() const {
    eventfd_t count = 0;
    ::eventfd_read(fd_.get(), &count);
  }

 private:
  platform::UniqueFd fd_;
};

// The futures of the tasks awaiting the stream's next events, oldest first, and what wakes them.
// Used only with the interpreter lock held.
struct AsyncWaiters {
  std::shared_ptr<WakeFd> wake;  // made, and given to the channel, on the first wait
  py::object loop;               // the loop of `futures`; it watches `wake` while `watching`
  bool watching = false;
  bool retry_due = false;  // a later look at the channel is scheduled
  std::deque<py::object> futures;
  // Events handed out at once since the loop last ran the stream's tasks.
  std::uint32_t ready_run = 0;
};

struct StreamHandles {
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<AsyncWaiters> waiters;
  // Cancels the run; called when Ctrl-C interrupts a wait for its next event.
  std::function<void()> interrupt;
};

struct PyEventStream : Borrowable {
  StreamHandles handles;
  // The session whose run this is. A session that goes away cancels what it started, so a stream
  // still being read keeps it: `agent.session(ws).stream(prompt)` must not race the session's end.
  std::shared_ptr<core::agent_api::AgentSession> session;
};

// The next event of the channel, or none once it is closed. An event already queued is taken
// without letting go of the interpreter lock (the channel's lock is only ever held briefly, and
// never by a thread that waits for the interpreter); otherwise the wait runs with it released.
std::optional<Event> receive(const StreamHandles& handles) {
  internal::refuse_blocking_on_engine_thread();
  EventChannel& channel = *handles.channel;
  std::optional<Event> event;
  Take took = try_take(channel, event);
  if (took == Take::kEvent) return event;
  if (took == Take::kClosed) return std::nullopt;
  get_runtime();
  // Only the main thread runs Python's signal handlers; any other waits in one step.
  const bool answers_signals = internal::on_main_thread();
  bool interrupted = false;
  {
    GilReleased released;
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

// The event as a Python AgentEvent, marking the stream done after its last event.
py::object event_of(const StreamHandles& handles, Event&& event) {
  bool ends = false;
  py::object out = event_object(std::move(event), ends);
  if (ends) handles.done->store(true);
  return out;
}

// The event as a Python AgentEvent; none when the channel has closed (which marks the stream
// done).
std::optional<py::object> next_event(const StreamHandles& handles) {
  std::optional<Event> event = receive(handles);
  if (!event) {
    handles.done->store(true);
    return std::nullopt;
  }
  return event_of(handles, std::move(*event));
}

constexpr const char* kExhausted = "stream exhausted";
// A `for` waiting on one thread holds the stream: a read from another one at the same time would
// split the events between them.
constexpr const char* kOneReader =
    "a stream has one reader: this one is being read by another thread";
// An `__anext__` still pending holds the stream in the same way: a second task awaiting it
// (or a `for` on another thread) would take every other event.
constexpr const char* kOneAsyncReader =
    "a stream has one reader: this one is being read by another task";

// Whether a task awaits the stream's next event now (on a loop that is not closed).
bool awaited(const AsyncWaiters& w) {
  if (w.futures.empty() || !w.loop || w.loop.attr("is_closed")().cast<bool>()) return false;
  for (const py::object& future : w.futures) {
    if (!future.attr("done")().cast<bool>()) return true;
  }
  return false;
}

[[noreturn]] void stop_async_iteration() {
  PyErr_SetString(PyExc_StopAsyncIteration, kExhausted);
  throw py::error_already_set();
}

// The next event for `for` and `next()`, or none at the end.
std::optional<py::object> next_of(const PyEventStream& self) {
  // Exclusive for the whole wait: one reader at a time per stream object.
  ExclusiveBorrow borrow(self, kOneReader);
  if (self.handles.done->load()) return std::nullopt;
  if (awaited(*self.handles.waiters)) throw std::runtime_error(kOneAsyncReader);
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
  } catch (abi::__forced_unwind&) {
    throw;  // a thread CPython ends: it must unwind past the module
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// `async for`.

// An awaitable that is done already: awaiting it gives its value without suspending the task.
// A type of the module that is not one of its names.
struct ReadyObject {
  PyObject_HEAD PyObject* value;
};

PyTypeObject* ready_type = nullptr;

void ready_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<ReadyObject*>(self)->value);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyObject* ready_await(PyObject* self) { return Py_NewRef(self); }

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  *result = Py_NewRef(reinterpret_cast<ReadyObject*>(self)->value);
  return PYGEN_RETURN;
}

// For `yield from` and tracing interpreters, which step the awaitable as an iterator.
PyObject* ready_next(PyObject* self) {
  PyErr_SetObject(PyExc_StopIteration, reinterpret_cast<ReadyObject*>(self)->value);
  return nullptr;
}

// Made once, with the module; kept as long as the process, as the module's own types are.
void make_ready_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&ready_dealloc)},
      {Py_am_await, reinterpret_cast<void*>(&ready_await)},
      {Py_am_send, reinterpret_cast<void*>(&ready_send)},
      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(&ready_next)},
      {Py_tp_doc,
       const_cast<char*>("An event of an EventStream that was queued already, awaited at once.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"kelvra_code.ReadyEvent", sizeof(ReadyObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  if (ready_type) return;
  ready_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!ready_type) throw py::error_already_set();
}

py::object ready(py::object value) {
  ReadyObject* out = PyObject_New(ReadyObject, ready_type);
  if (!out) throw py::error_already_set();
  out->value = value.release().ptr();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(out));
}

// After this many events handed out at once, the next one waits for the loop to run its other
// callbacks: a run that streams faster than its reader must not keep the loop from everything
// else.
constexpr std::uint32_t kReadyRunLimit = 256;
// How soon to look again when a `for` on another thread holds the channel.
constexpr double kBusyRetrySeconds = 0.001;

py::object stop_async_iteration_error() {
  return py::reinterpret_steal<py::object>(
      PyObject_CallOneArg(PyExc_StopAsyncIteration, py::str(kExhausted).ptr()));
}

// The exception that a failure being handled stands for (a Python one, or a C++ one translated).
py::object current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::detail::try_translate_exceptions();
    py::error_already_set translated;
    return translated.value();
  }
}

void serve(const StreamHandles& handles);

// A callable of the loop that looks at the stream again: the eventfd's reader (`clear`), or a
// call scheduled by serve. One made for `loop` does nothing there once the stream's futures
// belong to another loop (and the reader takes itself off its loop then).
py::object loop_callback(const StreamHandles& handles, py::object loop, bool reader) {
  return py::cpp_function([handles, loop = std::move(loop), reader] {
    AsyncWaiters& w = *handles.waiters;
    if (!w.loop.is(loop)) {
      if (reader) loop.attr("remove_reader")(w.wake->fd());
      return;
    }
    if (reader) {
      w.wake->clear();
    } else {
      w.retry_due = false;
    }
    serve(handles);
  });
}

void watch(const StreamHandles& handles, bool on) {
  AsyncWaiters& w = *handles.waiters;
  if (w.watching == on) return;
  if (on) {
    w.loop.attr("add_reader")(w.wake->fd(), loop_callback(handles, w.loop, true));
  } else {
    w.loop.attr("remove_reader")(w.wake->fd());
  }
  w.watching = on;
}

// Resolves the waiting futures, in order, with the events queued now, skipping those whose task
// was cancelled (their event goes to the next); at the end every one left ends with
// StopAsyncIteration. Then waits for the engine (the waker armed, the eventfd watched) while any
// remain. On the thread of the futures' loop.
void serve(const StreamHandles& handles) {
  AsyncWaiters& w = *handles.waiters;
  bool waits = false;
  while (!w.futures.empty()) {
    py::object future = w.futures.front();
    if (future.attr("done")().cast<bool>()) {
      w.futures.pop_front();
      continue;
    }
    if (handles.done->load()) {
      future.attr("set_exception")(stop_async_iteration_error());
      w.futures.pop_front();
      continue;
    }
    std::optional<Event> event;
    Take took = try_take(*handles.channel, event);
    if (took == Take::kEvent) {
      w.futures.pop_front();
      try {
        py::object out = event_of(handles, std::move(*event));
        future.attr("set_result")(out);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        future.attr("set_exception")(current_exception());
      }
      continue;
    }
    if (took == Take::kClosed) {
      handles.done->store(true);
      continue;
    }
    if (took == Take::kBusy) {
      if (!w.retry_due) {
        w.loop.attr("call_later")(kBusyRetrySeconds, loop_callback(handles, w.loop, false));
        w.retry_due = true;
      }
      waits = true;
      break;
    }
    // Nothing queued: wait for the next send, unless one came in the meantime.
    if (handles.channel->events.arm_waker()) {
      waits = true;
      break;
    }
  }
  watch(handles, waits);
  if (w.futures.empty()) {
    // A scheduled look that comes after this one finds nothing to do.
    w.loop = py::object();
    w.retry_due = false;
  }
}

// A new future of `loop` for the next event, behind any already waiting. `now` looks at the
// channel at once; otherwise the loop runs its other callbacks first.
py::object wait_for_event(const StreamHandles& handles, py::object loop, bool now) {
  AsyncWaiters& w = *handles.waiters;
  if (w.loop && !w.loop.is(loop)) {
    bool closed = w.loop.attr("is_closed")().cast<bool>();
    if (!closed) {
      for (const py::object& future : w.futures) {
        if (!future.attr("done")().cast<bool>()) {
          throw std::runtime_error("EventStream is being awaited in another event loop");
        }
      }
      // A reader left on a loop that is running is taken off by its own callback.
      if (w.watching && !w.loop.attr("is_running")().cast<bool>()) {
        w.loop.attr("remove_reader")(w.wake->fd());
      }
    }
    w.futures.clear();
    w.watching = false;
    w.retry_due = false;
    w.loop = py::object();
  }
  if (!w.wake) {
    w.wake = std::make_shared<WakeFd>();
    handles.channel->events.set_waker([wake = w.wake] { wake->signal(); });
  }
  py::object future = loop.attr("create_future")();
  w.loop = loop;
  w.futures.push_back(future);
  w.ready_run = 0;
  if (now) {
    serve(handles);
  } else if (!w.retry_due) {
    loop.attr("call_soon")(loop_callback(handles, loop, false));
    w.retry_due = true;
  }
  return future;
}

py::handle get_running_loop() {
  static PyObject* fn = [] {
    return py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
  }();
  return fn;
}

// The awaitable for the next event: done already when one is queued and no task waits before
// it, otherwise a future of the running loop. StopAsyncIteration at once on a stream that is done.
py::object anext_of(const PyEventStream& self) {
  SharedBorrow borrow(self, kOneReader);
  const StreamHandles& handles = self.handles;
  if (handles.done->load()) stop_async_iteration();
  py::object loop = get_running_loop()();
  AsyncWaiters& w = *handles.waiters;
  if (!w.futures.empty()) {
    // Another loop's wait is refused by wait_for_event, with its own message.
    if (w.loop.is(loop) && awaited(w)) throw std::runtime_error(kOneAsyncReader);
    return wait_for_event(handles, std::move(loop), true);
  }
  if (w.ready_run >= kReadyRunLimit) return wait_for_event(handles, std::move(loop), false);
  std::optional<Event> event;
  Take took = try_take(*handles.channel, event);
  if (took == Take::kEvent) {
    ++w.ready_run;
    return ready(event_of(handles, std::move(*event)));
  }
  if (took == Take::kClosed) {
    handles.done->store(true);
    stop_async_iteration();
  }
  return wait_for_event(handles, std::move(loop), true);
}

// The type's `async for` slot itself, as stream_iternext is for `for`.
PyObject* stream_anext(PyObject* self) {
  try {
    return anext_of(py::handle(self).cast<const PyEventStream&>()).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (abi::__forced_unwind&) {
    throw;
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
  out.handles.waiters = std::make_shared<AsyncWaiters>();
  out.handles.interrupt = [run = started.done.token(),
                           weak = std::weak_ptr<core::agent_api::AgentSession>(session)] {
    run.cancel();
    if (auto live = weak.lock()) live->cancel();
  };
  started.done.detach();
  out.session = session;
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
                 "    \"error\" event, or, when the run is cancelled, with neither, after a\n"
                 "    failed \"tool_end\" for each call it had started. The events that can\n"
                 "    arrive, and how they pair, are told by EventType. The run goes on when the\n"
                 "    stream is left unread; only `cancel` stops it.\n\n"
                 "A streamed run does not write the session's history, so it does not save the\n"
                 "session either (``auto_save`` saves after `send`), and it runs no scheduled\n"
                 "prompt that has come due: those wait for the next `send`. A host that streams\n"
                 "keeps the conversation itself and passes it as ``history``."));
}

KELVRA_PY_CLASS(EventStream) {
  make_ready_type();

  auto cls = make_class<PyEventStream>(
      m, "EventStream", nullptr,
      "Iterator / async-iterator that yields AgentEvents from a streaming execution.");
  cls.def("__iter__", [](py::handle self) {
    SharedBorrow borrow(self.cast<const PyEventStream&>(), kOneReader);
    return py::reinterpret_borrow<py::object>(self);
  });
  cls.def("__aiter__", [](py::handle self) {
    SharedBorrow borrow(self.cast<const PyEventStream&>(), kOneReader);
    return py::reinterpret_borrow<py::object>(self);
  });
  cls.def("__next__", [](const PyEventStream& self) -> py::object {
    std::optional<py::object> event = next_of(self);
    if (!event) throw py::stop_iteration(kExhausted);
    return std::move(*event);
  });
  cls.def("__anext__", [](const PyEventStream& self) { return anext_of(self); });
  finish_class(cls, false);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_iternext = &stream_iternext;
  type->tp_as_async->am_anext = &stream_anext;
  PyType_Modified(type);
}

}  // namespace kelvra::py
