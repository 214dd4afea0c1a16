// What every class of the kelvra_code module shares: how classes are registered and shaped, how
// arguments are converted, how failures become Python exceptions, how objects are borrowed, how
// representations are written, and how a call waits for the engine on the shared runtime.
//
// Every class file defines one or more classes and registers each under its name:
//
//   KELVRA_PY_CLASS(SessionQueueConfig) {
//     auto cls = make_class<PySessionQueueConfig>(m, "SessionQueueConfig", "()", doc);
//     ...
//   }
//
// The module adds the classes in its fixed order (module.cpp), whatever the order in which the
// files were linked.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/error.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "python/src/borrow.hpp"
#include "python/src/descriptors.hpp"
#include "python/src/text.hpp"

namespace kelvra::py {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Failures.

// A broken invariant of the module itself. Raised in Python as the panic exception, which
// derives from BaseException so that an `except Exception` in host code does not swallow it.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The panic exception's type ("kelvra_code_runtime.PanicException"); made when the module is
// initialised. It is not an attribute of the module.
py::handle panic_exception_type();

// An operation that ended because it was cancelled (by the host's `cancel`, or by the session
// going away), not because it failed. Raised in Python as kelvra_code.CancelledError, a subclass
// of RuntimeError: a host tells its own cancel from a fault by the class, and code that catches
// RuntimeError catches both.
class Cancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether an engine error (a platform::Error chain or an engine CodeError wrapping one) is a
// cancel. Decided by the error's kind, never by its text.
template <typename E>
bool is_cancel(const E& error) {
  if constexpr (requires { error.wrapped_error(); }) {
    const platform::Error* wrapped = error.wrapped_error();
    return wrapped != nullptr && wrapped->kind() == platform::ErrorKind::kCancelled;
  } else if constexpr (requires { error.kind() == platform::ErrorKind::kCancelled; }) {
    return error.kind() == platform::ErrorKind::kCancelled;
  } else {
    return false;  // an error type that has no cancel
  }
}

// Raised as RuntimeError (CancelledError for a cancel): the method's own prefix followed by the
// engine error's display text.
[[noreturn]] void raise_engine_error(std::string_view prefix, const platform::Error& error);

// Takes the value of an engine result, or raises RuntimeError (CancelledError for a cancel) with
// `prefix` and its error's display text (a platform::Error chain or an engine CodeError).
template <typename T, typename E>
T value_or_raise(platform::Result<T, E> result, std::string_view prefix) {
  if (!result) {
    std::string message = std::string(prefix) + result.error().display();
    if (is_cancel(result.error())) throw Cancelled(message);
    throw std::runtime_error(message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// ---------------------------------------------------------------------------------------------
// Conversions on the way in. Each takes the argument's name for its error message: TypeError for
// a value of the wrong type, OverflowError for an integer out of range of an unsigned width.
// None is refused by the plain forms; the optional forms read None as "not given". A null name
// gives the conversion's own message, for values read out of a dict argument.

std::string arg_str(py::handle value, const char* arg);
bool arg_flag(py::handle value, const char* arg);  // True or False only (and NumPy booleans)
std::uint64_t arg_u64(py::handle value, const char* arg);
std::uint32_t arg_u32(py::handle value, const char* arg);
std::int32_t arg_i32(py::handle value, const char* arg);
double arg_number(py::handle value, const char* arg);  // float, or anything float() accepts
// Any sequence (list, tuple, ...) whose items are all str; a single str is refused.
std::vector<std::string> arg_str_list(py::handle value, const char* arg);
// Any sequence of objects; a single str is refused.
std::vector<py::object> arg_object_list(py::handle value, const char* arg);

template <typename F>
auto arg_optional(py::handle value, F&& convert) -> std::optional<decltype(convert(value))> {
  if (value.is_none()) return std::nullopt;
  return convert(value);
}
std::optional<std::string> arg_opt_str(py::handle value, const char* arg);
std::optional<bool> arg_opt_flag(py::handle value, const char* arg);
std::optional<std::uint64_t> arg_opt_u64(py::handle value, const char* arg);
std::optional<std::uint32_t> arg_opt_u32(py::handle value, const char* arg);

// An instance of the module's class T (not a subclass of something else); TypeError otherwise.
template <typename T>
T& arg_instance(py::handle value, const char* arg, const char* class_name);
[[noreturn]] void raise_wrong_type(py::handle value, const char* arg, const char* expected);

template <typename T>
T& arg_instance(py::handle value, const char* arg, const char* class_name) {
  if (!py::isinstance<T>(value)) raise_wrong_type(value, arg, class_name);
  return value.cast<T&>();
}

// Conversions on the way out.
py::object to_py(const std::optional<std::string>& value);
py::object to_py(const std::optional<std::uint64_t>& value);
py::object to_py(const std::optional<std::uint32_t>& value);
py::object to_py(const std::optional<bool>& value);
py::list to_py_list(const std::vector<std::string>& items);
// Text that may hold bytes that are not UTF-8 (a path, a tool's output), with those replaced by
// U+FFFD.
py::str lossy_str(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Classes.

// The shape every class shares: the bare class name, no subclassing, no instance dictionary and
// no weak references. `text_signature` is the constructor's ("()", "(dir)"), or nullptr for a
// class without a constructor, which then refuses a call with TypeError "No constructor defined
// for <name>".
// `extra` goes to the class as made (a custom_type_setup).
template <typename T, typename... Extra>
py::class_<T> make_class(py::module_& m, const char* name, const char* text_signature,
                         const char* doc, const Extra&... extra) {
  std::string full_doc;
  if (text_signature) full_doc = std::string(name) + text_signature + "\n--\n\n";
  full_doc += doc ? doc : "";
  // pybind11 keeps the pointer: the text must outlive the type, which lives as long as the
  // process.
  auto* kept = new std::string(std::move(full_doc));
  // Plain `type`: pybind11's own metaclass only adds static-property support, which none needs.
  // The binding layer's instance base stays in the bases, where Python's lookup finds it.
  return py::class_<T>(m, name, py::is_final(),
                       py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)),
                       kept->empty() ? nullptr : kept->c_str(), extra...);
}

// The __new__ of a class without a constructor: TypeError "No constructor defined for <name>".
PyObject* refuse_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Completes a class made by make_class, after its members are defined.
void finish_class(py::handle cls, bool has_constructor);

// The text a method's docstring starts with so that Python sees its signature:
// method_doc("enable_dlq", "(self, max_size=None)", "Enable dead letter queue..."). The first
// parameter is written `self`, not `$self`: pybind11 binds its functions to a capsule, which
// `inspect` would take for a bound self and drop.
const char* method_doc(const char* name, const char* text_signature, const char* doc);

// A property that reads under a shared borrow, writes under an exclusive one and refuses
// deletion with AttributeError "can't delete attribute". `get` is `py::object(const T&)`;
// `set` is `void(T&, py::handle value)` and must convert the value before it takes an
// ExclusiveBorrow. Without `set` the property is read-only.
template <typename T, typename Get>
void def_readonly(py::class_<T>& cls, const char* name, Get get, const char* doc = nullptr);
template <typename T, typename Get, typename Set>
void def_property(py::class_<T>& cls, const char* name, Get get, Set set,
                  const char* doc = nullptr);

// A read/write property over one plain field of T, converted with the matching arg_* function:
// `field` is `Field&(T&)` (also called on const T&: write it as a generic lambda).
template <typename T, typename Field>
void def_field(py::class_<T>& cls, const char* name, Field field, const char* arg,
               const char* doc = nullptr);

namespace internal {
void install_property(py::handle cls, const char* name, py::object getter, py::object setter,
                      const char* doc);

template <typename V>
V convert_field(py::handle value, const char* arg) {
  if constexpr (std::is_same_v<V, bool>) {
    return arg_flag(value, arg);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return arg_u64(value, arg);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return arg_u32(value, arg);
  } else if constexpr (std::is_same_v<V, double>) {
    return arg_number(value, arg);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return arg_str(value, arg);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return arg_str_list(value, arg);
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    return arg_opt_str(value, arg);
  } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
    return arg_opt_flag(value, arg);
  } else if constexpr (std::is_same_v<V, std::optional<std::uint64_t>>) {
    return arg_opt_u64(value, arg);
  } else if constexpr (std::is_same_v<V, std::optional<std::uint32_t>>) {
    return arg_opt_u32(value, arg);
  } else {
    static_assert(sizeof(V) == 0, "no conversion for this field type");
  }
}

template <typename V>
py::object field_to_py(const V& value) {
  if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return to_py_list(value);
  } else if constexpr (requires { to_py(value); }) {
    return to_py(value);
  } else {
    return py::cast(value);
  }
}
}  // namespace internal

template <typename T, typename Get>
void def_readonly(py::class_<T>& cls, const char* name, Get get, const char* doc) {
  py::cpp_function getter(
      [get](const T& self) -> py::object {
        SharedBorrow borrow(self);
        return get(self);
      },
      py::is_method(cls));
  internal::install_property(cls, name, getter, py::none(), doc);
}

template <typename T, typename Get, typename Set>
void def_property(py::class_<T>& cls, const char* name, Get get, Set set, const char* doc) {
  py::cpp_function getter(
      [get](const T& self) -> py::object {
        SharedBorrow borrow(self);
        return get(self);
      },
      py::is_method(cls));
  py::cpp_function setter([set](T& self, py::handle value) { set(self, value); },
                          py::is_method(cls));
  internal::install_property(cls, name, getter, setter, doc);
}

template <typename T, typename Field>
void def_field(py::class_<T>& cls, const char* name, Field field, const char* arg,
               const char* doc) {
  using V = std::remove_cvref_t<decltype(field(std::declval<T&>()))>;
  def_property(
      cls, name, [field](const T& self) { return internal::field_to_py<V>(field(self)); },
      [field, arg](T& self, py::handle value) {
        V converted = internal::convert_field<V>(value, arg);
        ExclusiveBorrow borrow(self);
        field(self) = std::move(converted);
      },
      doc);
}

// The module's value classes hold their engine record in `config` and are copied wherever they
// cross: `record_of` copies the record of an instance of Inner (TypeError for anything else),
// `object_of` makes a new Inner around a copy of a record.
template <typename Inner>
auto record_of(py::handle value, const char* arg, const char* inner_name)
    -> std::remove_cvref_t<decltype(std::declval<Inner&>().config)> {
  const Inner& given = arg_instance<Inner>(value, arg, inner_name);
  SharedBorrow borrow(given);
  return given.config;
}
template <typename Inner, typename Record>
py::object object_of(const Record& record) {
  Inner out;
  out.config = record;
  return py::cast(std::move(out));
}

// A property holding an optional record of the value class Inner: reading gives a new object
// around a copy, writing stores a copy of the object's record, None clears it. `field` is
// `std::optional<Record>&(T&)`.
template <typename Inner, typename T, typename Field>
void def_copied(py::class_<T>& cls, const char* name, Field field, const char* arg,
                const char* inner_name, const char* doc = nullptr) {
  def_property(
      cls, name,
      [field](const T& self) -> py::object {
        const auto& value = field(self);
        return value ? object_of<Inner>(*value) : py::object(py::none());
      },
      [field, arg, inner_name](T& self, py::handle value) {
        std::remove_cvref_t<decltype(field(self))> stored;
        if (!value.is_none()) stored = record_of<Inner>(value, arg, inner_name);
        ExclusiveBorrow borrow(self);
        field(self) = std::move(stored);
      },
      doc);
}

// The registry of class registrations, filled by KELVRA_PY_CLASS before the module is imported.
using ClassRegistration = void (*)(py::module_& m);
bool add_class_registration(const char* name, ClassRegistration registration);
// The registrations in the module's fixed class order; a registration of a name that is not a
// class of the module is a broken invariant (Panic).
std::vector<std::pair<const char*, ClassRegistration>> ordered_class_registrations();

#define KELVRA_PY_CLASS(Name)                                                  \
  static void kelvra_py_register_##Name(::kelvra::py::py::module_& m);         \
  [[maybe_unused]] static const bool kelvra_py_registered_##Name =             \
      ::kelvra::py::add_class_registration(#Name, &kelvra_py_register_##Name); \
  static void kelvra_py_register_##Name([[maybe_unused]] ::kelvra::py::py::module_& m)

// ---------------------------------------------------------------------------------------------
// The shared runtime.

// The process-wide runtime, made on first use (its workers are named "kelvra-code-worker").
// Importing the module makes no thread. Raises the panic exception when it cannot be made.
platform::Runtime& get_runtime();

// Fails with RuntimeError in a process forked (os.fork, multiprocessing's "fork") from one where
// the engine had started, whose threads the child lacks: every call that waits on the engine
// fails at once there rather than wait for ever.
void refuse_forked_child();

// True on a thread that drives engine work: the runtime's own workers, and a Python thread while
// it waits in `block_on`. Waiting on the runtime from such a thread is refused, since a Python
// callback that the engine runs there would otherwise wait on the very work it is part of.
bool on_engine_thread();

// Marks a scope in which engine work lets a Python callable wait on the runtime again: the
// adapters of callables that the engine runs as blocking work of their own (queued commands).
class BlockingAllowed {
 public:
  BlockingAllowed();
  ~BlockingAllowed();
  BlockingAllowed(const BlockingAllowed&) = delete;
  BlockingAllowed& operator=(const BlockingAllowed&) = delete;

 private:
  bool previous_;
};

// The interpreter lock given back for the length of a scope and taken again at its end.
//
// CPython 3.11 ends a thread that wants the lock back while the interpreter finalises (any but
// the thread that runs the exit) with pthread_exit, whose forced unwind aborts the process at
// the first C++ frame it may not pass. A thread of the module that comes back once the
// interpreter exits therefore stays where it would take the lock, for good (as CPython 3.14
// leaves its own threads); the process ends around it. The module's exit handler, which runs
// before finalisation starts, closes that way in and first lets through the threads already on
// it, so that none of them is ever inside the lock's wait when finalisation begins.
class GilReleased {
 public:
  GilReleased();  // with the lock held
  ~GilReleased();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

namespace internal {
// The way into the interpreter for a thread that does not hold its lock. enter_gate() is false
// once the interpreter exits (and the caller is not the thread running the exit): the caller
// must not take the lock then. After a true, leave_gate() once the lock is held.
bool enter_gate();
void leave_gate();
// Where a thread that may not take the lock any more waits until the process ends.
[[noreturn]] void stay_for_good();

void refuse_blocking_on_engine_thread();
class DrivingMark {
 public:
  DrivingMark();
  ~DrivingMark();
  DrivingMark(const DrivingMark&) = delete;
  DrivingMark& operator=(const DrivingMark&) = delete;

 private:
  bool previous_;
  bool previous_allowed_;
};
}  // namespace internal

// Runs `fn` (an engine operation that waits) on the calling thread with the interpreter lock
// released, the shared runtime made and the thread marked as driving engine work; takes the
// lock back before returning or throwing. Must be called with the interpreter lock held. Refused
// with the panic exception on a thread that already drives engine work.
template <typename F>
decltype(auto) block_on(F&& fn) {
  internal::refuse_blocking_on_engine_thread();
  get_runtime();
  GilReleased released;
  internal::DrivingMark driving;
  return std::forward<F>(fn)();
}

namespace internal {
// How often a thread that waits on the engine runs Python's signal handlers.
inline constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);
// True on the interpreter's main thread: the only one Python runs signal handlers on, and one
// that interpreter exit never stops in the middle of a wait (it runs the exit itself).
bool on_main_thread();
// Takes the interpreter lock and runs Python's pending signal handlers; true, with the
// handler's exception set, when one raised. For the main thread.
bool signal_handler_raised();

// Ctrl-C answered while an operation runs on the main thread itself, where no thread is free to
// run Python's signal handlers until it ends. Made with the interpreter lock held; it watches
// only when nothing is lost by that: SIGINT's Python handler is the one that raises
// KeyboardInterrupt (or Python handles SIGINT not at all) and no other signal has a Python
// handler, whose call would otherwise wait for the end of the operation. While it watches, a
// SIGINT goes to Python's own handler as before and then has a thread that waits for it cancel
// `cancel` and call `on_interrupt`. Not while another watches.
class InterruptWatch {
 public:
  InterruptWatch(const platform::CancellationToken& cancel,
                 const std::function<void()>& on_interrupt);
  ~InterruptWatch();  // ends the watch (with or without the interpreter lock)
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Whether it watches; when not, the operation is to run on a worker.
  bool watching() const { return watching_; }
  // Ends the watch; true when a Ctrl-C cancelled the operation meanwhile.
  bool end();
  // After end() said so, with the interpreter lock held: runs the pending signal handlers and
  // leaves their exception set, or KeyboardInterrupt when the handler already ran (in Python
  // code the operation called back into).
  static void raise_interrupt();

 private:
  bool watching_ = false;
  bool ended_ = false;
  bool interrupted_ = false;
  std::uint64_t seen_ = 0;  // the count of SIGINTs when the watch began
  const platform::CancellationToken* cancel_;
  const std::function<void()>* on_interrupt_;
  friend struct InterruptWatcher;
};
}  // namespace internal

// As block_on, but answering Ctrl-C: every call that may wait for longer than a moment uses it.
// `fn` (an engine operation that waits, given a token that ends it within moments) runs on the
// main thread itself while an InterruptWatch watches for Ctrl-C; when none can (another Python
// signal handler, or one of SIGINT's own that may not raise), on an engine worker while the
// calling thread waits in steps of kSignalCheckInterval, running Python's signal handlers
// between them. When Ctrl-C comes (a handler raises KeyboardInterrupt), the token is cancelled
// and `on_interrupt` called (for an operation that is stopped some other way, such as the
// session's cancel), the operation is waited for (a cancelled run ends within moments and
// leaves the history as a cancel does), and the handler's exception is raised. On any other
// thread, where Python runs no signal handler (and where the interpreter lock must not be taken
// again while the interpreter exits), it is block_on.
template <typename F>
auto block_on_interruptible(F&& fn, const std::function<void()>& on_interrupt = {})
    -> std::invoke_result_t<F&, const platform::CancellationToken&> {
  using R = std::invoke_result_t<F&, const platform::CancellationToken&>;
  if (!internal::on_main_thread()) {
    return block_on([&] { return fn(platform::CancellationToken::none()); });
  }
  internal::refuse_blocking_on_engine_thread();
  get_runtime();
  platform::CancellationToken cancel;
  // What the operation gave (a flag for one that gives nothing).
  using Kept = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Kept> out;
  std::exception_ptr thrown;
  auto run = [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn(cancel);
        out.emplace(true);
      } else {
        out.emplace(fn(cancel));
      }
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended: never kept as an outcome
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  bool interrupted = false;
  if (internal::InterruptWatch watch(cancel, on_interrupt); watch.watching()) {
    // No hand-off to a worker and back: the operation runs here, and a Ctrl-C cancels it from
    // the watching thread.
    {
      GilReleased released;
      internal::DrivingMark driving;
      run();
      interrupted = watch.end();
    }
    if (interrupted) {
      internal::InterruptWatch::raise_interrupt();
      throw py::error_already_set();
    }
  } else {
    GilReleased released;
    internal::DrivingMark driving;
    platform::Task<void> task = platform::spawn_blocking(run);
    while (true) {
      auto joined = task.join(platform::CancellationToken::none(),
                              platform::deadline_after(internal::kSignalCheckInterval));
      if (joined.ok() || !joined.error().is(platform::ErrorKind::kTimedOut)) break;
      if (!interrupted && internal::signal_handler_raised()) {
        interrupted = true;
        cancel.cancel();
        if (on_interrupt) on_interrupt();
      }
    }
  }
  if (interrupted) throw py::error_already_set();
  if (thrown) std::rethrow_exception(thrown);
  if (!out) throw std::runtime_error("The engine operation ended without a result");
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// Module initialisation steps of the shared conventions (module.cpp calls it first).
void init_conventions(py::module_& m);

}  // namespace kelvra::py
