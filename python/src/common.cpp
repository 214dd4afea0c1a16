#include "python/src/common.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra::py {

namespace {

PyObject* g_panic_type = nullptr;
PyObject* g_cancelled_type = nullptr;

// The class names of the module, in the order the module adds them. Classes not built yet are
// simply absent from the registrations.
constexpr const char* kClassOrder[] = {
    "Agent",
    "Session",
    "AgentResult",
    "AgentEvent",
    "ToolResult",
    "BtwResult",
    "EventStream",
    "SkillInfo",
    "FileMemoryStore",
    "FileSessionStore",
    "MemorySessionStore",
    "DefaultSecurityProvider",
    "DefaultParserOcrConfig",
    "DefaultParserConfig",
    "DocumentParserRegistry",
    "SkillPlugin",
    "StdioTransport",
    "HttpTransport",
    "WebSocketTransport",
    "UnixSocketTransport",
    "SessionOptions",
    "SessionQueueConfig",
    "SearchConfig",
    "SearchEngineConfig",
    "SearchHealthConfig",
    "EventType",
    "TeamConfig",
    "TeamTask",
    "TeamRunResult",
    "TeamTaskBoard",
    "Team",
    "TeamRunner",
    "Orchestrator",
    "SubAgentConfig",
    "AgentSlot",
    "SubAgentHandle",
    "SubAgentEventStream",
    "SubAgentInfo",
    "SubAgentActivity",
    "CancelledError",
};

std::map<std::string, ClassRegistration>& registrations() {
  static auto* map = new std::map<std::string, ClassRegistration>();
  return *map;
}

std::string type_name(py::handle value) {
  return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

// Without an argument name (a value inside a dict argument), the conversion's own message.
std::string argument_message(const char* arg, const std::string& message) {
  return arg ? std::string("argument '") + arg + "': " + message : message;
}

[[noreturn]] void raise_type_error(const char* arg, const std::string& message) {
  throw py::type_error(argument_message(arg, message));
}

[[noreturn]] void raise_overflow(const char* arg, const std::string& message) {
  throw std::overflow_error(argument_message(arg, message));
}

bool is_numpy_bool(py::handle value) {
  std::string_view name = Py_TYPE(value.ptr())->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

// The value of an int, or of an object with __index__; TypeError for anything else.
py::object index_of(py::handle value, const char* arg) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    PyErr_Clear();
    raise_type_error(arg, "'" + type_name(value) + "' object cannot be interpreted as an integer");
  }
  return py::reinterpret_steal<py::object>(index);
}

// The binding layer's allocator of instances, which leaves the C++ value unmade until __init__.
newfunc g_binding_new = nullptr;

// Instances are made only by calling the class: the call runs __init__ straight after. A direct
// `X.__new__(X)` (or copy.copy, which goes through it) would hand out an object whose value was
// never constructed; with a tp_new of its own the class makes the interpreter refuse it as
// unsafe.
PyObject* constructing_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return g_binding_new(type, args, kwargs);
}

thread_local bool t_driving = false;
thread_local bool t_blocking_allowed = false;

}  // namespace

py::handle panic_exception_type() { return g_panic_type; }

void raise_engine_error(std::string_view prefix, const platform::Error& error) {
  std::string message = std::string(prefix) + error.display();
  if (is_cancel(error)) throw Cancelled(message);
  throw std::runtime_error(message);
}

// Conversions.

void raise_wrong_type(py::handle value, const char* arg, const char* expected) {
  raise_type_error(arg,
                   "'" + type_name(value) + "' object cannot be converted to '" + expected + "'");
}

std::string arg_str(py::handle value, const char* arg) {
  if (!PyUnicode_Check(value.ptr())) raise_wrong_type(value, arg, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

bool arg_flag(py::handle value, const char* arg) {
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  if (is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  raise_wrong_type(value, arg, "bool");
}

std::uint64_t arg_u64(py::handle value, const char* arg) {
  py::object index = index_of(value, arg);
  unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    int negative = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT);
    raise_overflow(
        arg, negative == 1 ? "can't convert negative int to unsigned" : "int too big to convert");
  }
  return n;
}

std::int32_t arg_i32(py::handle value, const char* arg) {
  py::object index = index_of(value, arg);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) {
    raise_overflow(arg, "out of range integral type conversion attempted");
  }
  return static_cast<std::int32_t>(n);
}

std::uint32_t arg_u32(py::handle value, const char* arg) {
  std::uint64_t n = arg_u64(value, arg);
  if (n > UINT32_MAX) raise_overflow(arg, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(n);
}

double arg_number(py::handle value, const char* arg) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_type_error(arg, "must be real number, not " + type_name(value));
  }
  return d;
}

namespace {
template <typename F>
void for_each_item(py::handle value, const char* arg, const char* what, F&& fn) {
  if (PyUnicode_Check(value.ptr())) {
    raise_type_error(arg, std::string("'str' object cannot be converted to '") + what + "'");
  }
  if (!PySequence_Check(value.ptr())) raise_wrong_type(value, arg, what);
  py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  Py_ssize_t n = PySequence_Size(seq.ptr());
  if (n < 0) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq.ptr(), i);
    if (!item) throw py::error_already_set();
    fn(py::reinterpret_steal<py::object>(item));
  }
}
}  // namespace

std::vector<std::string> arg_str_list(py::handle value, const char* arg) {
  std::vector<std::string> out;
  for_each_item(value, arg, "list[str]",
                [&](const py::object& item) { out.push_back(arg_str(item, arg)); });
  return out;
}

std::vector<py::object> arg_object_list(py::handle value, const char* arg) {
  std::vector<py::object> out;
  for_each_item(value, arg, "list", [&](const py::object& item) { out.push_back(item); });
  return out;
}

std::optional<std::string> arg_opt_str(py::handle value, const char* arg) {
  return arg_optional(value, [arg](py::handle v) { return arg_str(v, arg); });
}
std::optional<bool> arg_opt_flag(py::handle value, const char* arg) {
  return arg_optional(value, [arg](py::handle v) { return arg_flag(v, arg); });
}
std::optional<std::uint64_t> arg_opt_u64(py::handle value, const char* arg) {
  return arg_optional(value, [arg](py::handle v) { return arg_u64(v, arg); });
}
std::optional<std::uint32_t> arg_opt_u32(py::handle value, const char* arg) {
  return arg_optional(value, [arg](py::handle v) { return arg_u32(v, arg); });
}

py::object to_py(const std::optional<std::string>& value) {
  return value ? py::object(py::str(*value)) : py::object(py::none());
}
py::object to_py(const std::optional<std::uint64_t>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}
py::object to_py(const std::optional<std::uint32_t>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}
py::object to_py(const std::optional<bool>& value) {
  return value ? py::object(py::bool_(*value)) : py::object(py::none());
}
py::str lossy_str(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}
py::list to_py_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
  return out;
}

// Classes.

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyType_GetName(type);
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

void finish_class(py::handle cls, bool has_constructor) {
  present_methods(cls);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_weaklistoffset = 0;
  PyType_Modified(type);
  // A class with a signature but no docstring of its own has none, rather than "".
  py::object doc = cls.attr("__doc__");
  if (py::isinstance<py::str>(doc) && doc.cast<std::string>().empty()) {
    cls.attr("__doc__") = py::none();
  }
  if (has_constructor) {
    if (!g_binding_new) g_binding_new = type->tp_new;
    if (type->tp_new != g_binding_new) throw Panic("a class was made outside make_class");
    type->tp_new = constructing_new;
    PyType_Modified(type);
  } else {
    // The call is refused by __new__, before any __init__.
    type->tp_new = refuse_new;
    PyType_Modified(type);
    hide_constructor(cls);
  }
}

const char* method_doc(const char* name, const char* text_signature, const char* doc) {
  auto* kept = new std::string(std::string(name) + text_signature + "\n--\n\n" + (doc ? doc : ""));
  return kept->c_str();
}

void internal::install_property(py::handle cls, const char* name, py::object getter,
                                py::object setter, const char* doc) {
  py::object deleter = py::none();
  if (!setter.is_none()) {
    deleter =
        py::cpp_function([](py::handle) { throw py::attribute_error("can't delete attribute"); },
                         py::is_method(cls));
  }
  py::object property = py::module_::import("builtins").attr("property");
  cls.attr(name) = property(getter, setter, deleter, doc ? py::object(py::str(doc)) : py::none());
}

bool add_class_registration(const char* name, ClassRegistration registration) {
  registrations()[name] = registration;
  return true;
}

std::vector<std::pair<const char*, ClassRegistration>> ordered_class_registrations() {
  std::vector<std::pair<const char*, ClassRegistration>> out;
  std::size_t found = 0;
  for (const char* name : kClassOrder) {
    auto it = registrations().find(name);
    if (it == registrations().end()) continue;
    out.emplace_back(name, it->second);
    ++found;
  }
  if (found != registrations().size()) {
    throw Panic("a class is registered that is not in the module's class order");
  }
  return out;
}

// The shared runtime.

namespace {
// The interpreter's main thread, the only one that runs Python's signal handlers.
unsigned long g_main_thread = 0;
// The process that started the shared runtime; 0 before it is started.
std::atomic<pid_t> g_runtime_owner{0};
}  // namespace

void refuse_forked_child() {
  const pid_t owner = g_runtime_owner.load(std::memory_order_relaxed);
  if (owner != 0 && owner != ::getpid()) {
    // The engine's threads are not copied by fork(), and locks they held stay held for ever:
    // waiting on it here would wait for good.
    throw std::runtime_error(
        "kelvra_code cannot be used in a process forked from one where the engine had started: "
        "its threads do not exist in the child. Start child processes with the 'spawn' or "
        "'forkserver' method of multiprocessing, or fork before the engine is first used.");
  }
}

platform::Runtime& get_runtime() {
  refuse_forked_child();
  try {
    platform::Runtime& runtime = platform::Runtime::get();
    pid_t none = 0;
    g_runtime_owner.compare_exchange_strong(none, ::getpid(), std::memory_order_relaxed);
    return runtime;
  } catch (const std::exception& e) {
    throw Panic(std::string("Failed to create the shared runtime: ") + e.what());
  }
}

// The way into the interpreter (GilReleased, enter_gate). `g_entering` counts the threads
// between enter_gate() and leave_gate(); sequentially consistent with `g_closed`, so that the
// exit handler sees every thread that did not see the gate closed.
namespace {
std::atomic<int> g_entering{0};
std::atomic<bool> g_closed{false};
std::atomic<unsigned long> g_closer{0};  // the thread that closed the gate: the exit's own

// The module's exit handler: runs with the lock held, after the interpreter's threads were
// joined and before it starts to finalise.
void close_gate() {
  g_closer.store(PyThread_get_thread_ident());
  g_closed.store(true);
  if (g_entering.load() == 0) return;
  // Threads already on their way in take the lock in turn while it is free, then go on.
  Py_BEGIN_ALLOW_THREADS;
  for (int n = g_entering.load(); n != 0; n = g_entering.load()) g_entering.wait(n);
  Py_END_ALLOW_THREADS;
}
}  // namespace

bool internal::enter_gate() {
  g_entering.fetch_add(1);
  const bool closed = g_closed.load() || _Py_IsFinalizing() != 0;
  if (closed && PyThread_get_thread_ident() != g_closer.load()) {
    leave_gate();
    return false;
  }
  return true;
}

void internal::leave_gate() {
  if (g_entering.fetch_sub(1) == 1) g_entering.notify_all();
}

void internal::stay_for_good() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

GilReleased::GilReleased() : state_(PyEval_SaveThread()) {}

GilReleased::~GilReleased() {
  if (!internal::enter_gate()) internal::stay_for_good();
  PyEval_RestoreThread(state_);
  internal::leave_gate();
}

bool internal::on_main_thread() { return PyThread_get_thread_ident() == g_main_thread; }

bool internal::signal_handler_raised() {
  // The main thread's: the one that runs the interpreter's exit, which it never waits here for.
  py::gil_scoped_acquire held;
  return PyErr_CheckSignals() != 0;
}

// Ctrl-C on the main thread while it runs an operation itself.

namespace {

using SignalHandler = void (*)(int);

// Python's own C handler of signals, as the interpreter installed it for SIGINT: while SIGINT's
// Python handler is the one that raises KeyboardInterrupt and SIGINT has another C handler,
// something has put its own in front of Python's. Learnt on the first such watch; null until
// then.
std::atomic<SignalHandler> g_python_handler{nullptr};
// `_signal.getsignal` and `_signal.default_int_handler`, kept for the life of the process.
PyObject* g_getsignal = nullptr;
PyObject* g_default_int_handler = nullptr;
// The numbers of the signals Python can give a handler, SIGINT left out (`_signal.
// valid_signals()` less SIGINT), as Python ints kept for the life of the process.
std::vector<PyObject*> g_other_signals;

// What SIGINT did before a watch put its own handler in front: called first by it.
std::atomic<SignalHandler> g_chained{nullptr};
// SIGINTs seen by the watch's handler, and the semaphore it posts for each.
std::atomic<std::uint64_t> g_interrupts{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<SignalHandler>::is_always_lock_free);
sem_t g_interrupt_posted;

// Only what a signal handler may do: Python's handler (itself one), an atomic count, a post.
void watched_interrupt(int sig) {
  const int saved = errno;
  if (SignalHandler chained = g_chained.load()) chained(sig);
  g_interrupts.fetch_add(1);
  sem_post(&g_interrupt_posted);
  errno = saved;
}

// Whether a signal's disposition calls a function (neither the default nor ignored).
bool is_function(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool same_handler(const struct sigaction& action, SignalHandler handler) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == handler;
}

}  // namespace

namespace internal {

// The thread that waits for the watched SIGINTs, made on the first watch and kept for the life
// of the process (it blocks every signal and sleeps until one is posted).
struct InterruptWatcher {
  std::mutex mu;
  InterruptWatch* current = nullptr;  // the watch now running, under `mu`

  static InterruptWatcher& get() {
    static InterruptWatcher* watcher = [] {
      auto* w = new InterruptWatcher();  // never freed: the thread uses it to the end
      if (sem_init(&g_interrupt_posted, 0, 0) != 0) throw std::runtime_error("sem_init failed");
      std::thread([w] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        pthread_setname_np(pthread_self(), "kelvra-code-int");
        w->run();
      }).detach();
      return w;
    }();
    return *watcher;
  }

  void run() {
    for (;;) {
      if (sem_wait(&g_interrupt_posted) != 0) continue;  // EINTR
      std::lock_guard<std::mutex> lock(mu);
      // A SIGINT of a watch that has ended (posted as it ended) is no later watch's.
      if (current == nullptr || current->interrupted_ || g_interrupts.load() == current->seen_) {
        continue;
      }
      current->interrupted_ = true;
      current->cancel_->cancel();
      if (*current->on_interrupt_) (*current->on_interrupt_)();
    }
  }
};

InterruptWatch::InterruptWatch(const platform::CancellationToken& cancel,
                               const std::function<void()>& on_interrupt)
    : cancel_(&cancel), on_interrupt_(&on_interrupt) {
  if (g_getsignal == nullptr) return;
  py::object python =
      py::reinterpret_steal<py::object>(PyObject_CallOneArg(g_getsignal, py::int_(SIGINT).ptr()));
  if (!python) {
    PyErr_Clear();
    return;
  }
  struct sigaction now {};
  if (sigaction(SIGINT, nullptr, &now) != 0) return;
  const bool raises = python.ptr() == g_default_int_handler;
  if (raises) {
    // Python's own C handler: what SIGINT has while its Python handler is this one.
    if (!is_function(now) || (now.sa_flags & SA_SIGINFO) != 0) return;
    SignalHandler unknown = nullptr;
    g_python_handler.compare_exchange_strong(unknown, now.sa_handler);
    if (now.sa_handler != g_python_handler.load()) return;  // a C handler in front of it
  } else if (PyCallable_Check(python.ptr())) {
    return;  // the host's own handler, which may not raise
  }
  // A Python handler of another signal would wait for the operation's end: not here. Python
  // runs a handler for a signal only when its own table holds a callable for it, so its table
  // is asked (a C call each) rather than the kernel (a system call for each of 60-odd signals
  // on every operation). A callable whose signal something else has taken over since counts
  // too: the worker is never wrong, only dearer.
  for (PyObject* sig : g_other_signals) {
    PyObject* held = PyObject_CallOneArg(g_getsignal, sig);
    if (held == nullptr) {
      PyErr_Clear();
      return;  // not known: the worker it is
    }
    const bool callable = PyCallable_Check(held) != 0;
    Py_DECREF(held);
    if (callable) return;
  }
  if (!raises) {
    watching_ = true;  // no Ctrl-C reaches a Python handler: nothing to watch for
    ended_ = true;
    return;
  }
  InterruptWatcher* made = nullptr;
  try {
    made = &InterruptWatcher::get();
  } catch (const std::exception&) {
    return;  // no thread to watch with (the system refused one): the hand-off it is
  }
  InterruptWatcher& watcher = *made;
  {
    std::lock_guard<std::mutex> lock(watcher.mu);
    if (watcher.current != nullptr) return;  // one watch at a time
    watcher.current = this;
    seen_ = g_interrupts.load();
  }
  g_chained.store(now.sa_handler);
  struct sigaction watched = now;
  watched.sa_handler = watched_interrupt;
  if (sigaction(SIGINT, &watched, nullptr) != 0) {
    std::lock_guard<std::mutex> lock(watcher.mu);
    watcher.current = nullptr;
    return;
  }
  watching_ = true;
  // A SIGINT that came before the watch began is answered before the operation starts.
  if (PyErr_CheckSignals() != 0) {
    end();
    throw py::error_already_set();
  }
}

bool InterruptWatch::end() {
  if (ended_) return interrupted_;
  ended_ = true;
  // Python's handler back, unless something put another in place meanwhile (Python code the
  // operation called back into may set its own).
  struct sigaction now {};
  if (sigaction(SIGINT, nullptr, &now) == 0 && same_handler(now, watched_interrupt)) {
    now.sa_handler = g_chained.load();
    sigaction(SIGINT, &now, nullptr);
  }
  InterruptWatcher& watcher = InterruptWatcher::get();
  std::lock_guard<std::mutex> lock(watcher.mu);
  watcher.current = nullptr;
  return interrupted_;
}

InterruptWatch::~InterruptWatch() {
  if (watching_) end();
}

void InterruptWatch::raise_interrupt() {
  if (PyErr_CheckSignals() != 0) return;
  // The handler ran already, in Python code the operation called: its exception was that call's.
  PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace internal

bool on_engine_thread() {
  return (t_driving || platform::Runtime::on_worker_thread()) && !t_blocking_allowed;
}

BlockingAllowed::BlockingAllowed() : previous_(t_blocking_allowed) { t_blocking_allowed = true; }
BlockingAllowed::~BlockingAllowed() { t_blocking_allowed = previous_; }

void internal::refuse_blocking_on_engine_thread() {
  if (on_engine_thread()) {
    throw Panic(
        "Cannot wait for the engine on a thread that is running engine work (a hook or "
        "slash-command handler must not call a method that waits)");
  }
}

internal::DrivingMark::DrivingMark() : previous_(t_driving), previous_allowed_(t_blocking_allowed) {
  t_driving = true;
  t_blocking_allowed = false;
}
internal::DrivingMark::~DrivingMark() {
  t_driving = previous_;
  t_blocking_allowed = previous_allowed_;
}

void init_conventions(py::module_& m) {
  g_main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  if (g_getsignal == nullptr) {
    py::module_ signals = py::module_::import("_signal");
    g_getsignal = py::object(signals.attr("getsignal")).release().ptr();
    g_default_int_handler = py::object(signals.attr("default_int_handler")).release().ptr();
    for (py::handle sig : py::object(signals.attr("valid_signals")())) {
      if (sig.cast<int>() != SIGINT)
        g_other_signals.push_back(py::reinterpret_borrow<py::object>(sig).release().ptr());
    }
  }
  if (!g_panic_type) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "kelvra_code_runtime.PanicException",
        "An internal invariant of kelvra_code broke. Derives from BaseException.",
        PyExc_BaseException, nullptr);
    if (!g_panic_type) throw py::error_already_set();
  }
  if (!g_cancelled_type) {
    g_cancelled_type = PyErr_NewExceptionWithDoc(
        "kelvra_code.CancelledError",
        "The operation ended because it was cancelled (Session.cancel, or the session going "
        "away), not because it failed. A subclass of RuntimeError.",
        PyExc_RuntimeError, nullptr);
    if (!g_cancelled_type) throw py::error_already_set();
    // Final, as every class of the module is.
    reinterpret_cast<PyTypeObject*>(g_cancelled_type)->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(g_cancelled_type));
  }
  // Registered once, when the module is first imported: the handler is the module's for the
  // life of the process.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { close_gate(); }, py::name("_close_interpreter_gate")));
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Panic& e) {
      PyErr_SetString(g_panic_type, e.what());
    } catch (const Cancelled& e) {
      PyErr_SetString(g_cancelled_type, e.what());
    }
  });
  (void)m;
}

// The exception type is made with the conventions (the translator needs it); it takes its place
// in the module's order here.
KELVRA_PY_CLASS(CancelledError) { m.attr("CancelledError") = py::handle(g_cancelled_type); }

}  // namespace kelvra::py
