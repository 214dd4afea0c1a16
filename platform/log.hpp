// Structured logging with targets, fields and spans.
//
// A record has a level, a target (the module path that logs it, e.g.
// "kelvra_code_core::store"), a message, key-value fields, and the source file and line of the
// call. Two forms write one:
//
//   KLOG(Level::kInfo, "kelvra_code_core::agent", "kelvra.agent.execute started",
//        {{"kelvra.session.id", id}, {"kelvra.agent.max_turns", max_turns}});
//
//   KLOG_WARN("kelvra_code_core::store").field("path", path) << "Could not save " << id;
//
// Nothing after the level check is evaluated (no field values, no formatting) when no sink
// wants the level.
//
// Spans name a piece of work and carry attributes. A span declares its attribute names when it
// is made; setting any other name does nothing, so code that records numbers on "the current
// span" can run under any caller's span without adding attributes the caller did not ask for.
//
//   Span span("kelvra.agent.execute", {"kelvra.llm.total_tokens"});
//   SpanGuard entered = span.enter();  // current on this thread until `entered` goes away
//   set_span_attribute("kelvra.llm.total_tokens", 42);
//
// Sinks receive records and closed spans. The stderr sink, present from the start, writes
// warnings and errors one line each. LogCapture collects everything for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvra::platform {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info", "warn", "error".
std::string_view level_name(Level level);

// A field or attribute value: a boolean, a signed or unsigned integer, a double or a text.
class LogValue {
 public:
  using Variant = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

  // Only a real bool becomes a boolean (a pointer does not).
  template <std::same_as<bool> B>
  LogValue(B value) : v_(value) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && std::is_signed_v<T>)
  LogValue(T value) : v_(static_cast<std::int64_t>(value)) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && std::is_unsigned_v<T>)
  LogValue(T value) : v_(static_cast<std::uint64_t>(value)) {}  // NOLINT
  template <std::floating_point T>
  LogValue(T value) : v_(static_cast<double>(value)) {}                 // NOLINT
  LogValue(char value) : v_(std::string(1, value)) {}                   // NOLINT
  LogValue(std::string value) : v_(std::move(value)) {}                 // NOLINT
  LogValue(std::string_view value) : v_(std::string(value)) {}          // NOLINT
  LogValue(const char* value) : v_(std::string(value ? value : "")) {}  // NOLINT

  const Variant& get() const { return v_; }
  // The value as the stderr sink shows it: texts as they are, numbers in decimal, true/false.
  std::string to_string() const;

  friend bool operator==(const LogValue&, const LogValue&) = default;

 private:
  Variant v_;
};

struct LogField {
  std::string key;
  LogValue value;

  friend bool operator==(const LogField&, const LogField&) = default;
};

struct LogRecord {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
  std::string file;  // as the compiler names the source file
  int line = 0;
  std::chrono::system_clock::time_point time;
  std::vector<std::string> spans;  // the names of the thread's current spans, outermost first

  // The value of the first field named `key`, if any.
  const LogValue* field(std::string_view key) const;
};

// A span once its last handle (and guard) is gone.
struct SpanRecord {
  std::string name;
  std::vector<LogField> attributes;  // the attributes that were set, in declaration order
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
};

namespace internal {
struct SpanState;
}

class SpanGuard;

// A handle to a span; copies share the same span, from any thread. The span closes (and sinks
// see its SpanRecord) when the last handle and guard are gone.
class Span {
 public:
  Span(std::string name, std::vector<std::string> declared_attributes);
  Span(std::string name, std::initializer_list<std::string_view> declared_attributes);

  const std::string& name() const;
  bool declares(std::string_view attribute) const;
  // Sets a declared attribute, replacing an earlier value; returns false (and does nothing) for
  // a name the span did not declare. Thread-safe.
  bool set(std::string_view attribute, LogValue value) const;
  std::optional<LogValue> attribute(std::string_view attribute) const;
  // The attributes set so far, in declaration order.
  std::vector<LogField> attributes() const;

  // Makes this span the current one of the calling thread until the guard is destroyed.
  [[nodiscard]] SpanGuard enter() const;

 private:
  friend class SpanGuard;
  friend std::optional<Span> current_span();
  explicit Span(std::shared_ptr<internal::SpanState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::SpanState> state_;
};

// Keeps a span entered on the thread that made the guard; leaving restores the span that was
// current before. Guards should end in the reverse order of their making; one that ends out of
// order removes just its own span.
class SpanGuard {
 public:
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard();

 private:
  friend class Span;
  explicit SpanGuard(std::shared_ptr<internal::SpanState> state);
  std::shared_ptr<internal::SpanState> state_;
};

// The innermost span entered on this thread, if any.
std::optional<Span> current_span();

// Sets `attribute` on the current span when there is one and it declares the name; otherwise
// does nothing.
void set_span_attribute(std::string_view attribute, LogValue value);

// Receives records and closed spans. Called from any thread, possibly from several at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
  virtual void span_closed(const SpanRecord& /*span*/) {}
};

// Adds a sink that receives the records of `min_level` and above.
void add_log_sink(std::shared_ptr<LogSink> sink, Level min_level = Level::kDebug);
void remove_log_sink(const std::shared_ptr<LogSink>& sink);

// The sink installed at start-up, at Level::kWarn, writing one line per record to standard
// error. Remove it and add it again to change its level.
std::shared_ptr<LogSink> stderr_log_sink();

// A floor for every sink: records below it are dropped before any work. Default: kDebug, so
// each sink's own level decides.
void set_log_level(Level level);
Level log_level();

// The line the stderr sink writes for a record, without the newline:
// "2024-05-01T10:30:00.250000Z WARN kelvra_code_core::store: text key=value other=\"a b\"".
// Control characters are escaped and invalid UTF-8 replaced, so a record is always one line.
std::string format_log_line(const LogRecord& record);

// Collects records and closed spans while it lives (or until uninstall()), for tests.
class LogCapture {
 public:
  explicit LogCapture(Level min_level = Level::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void uninstall();
  std::vector<LogRecord> records() const;
  // The records whose message is exactly `message`.
  std::vector<LogRecord> records_with_message(std::string_view message) const;
  std::vector<SpanRecord> spans() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

namespace internal {

// The lowest level any sink wants (above kError: none), kept current by the sink registry.
extern std::atomic<int> g_log_gate;

void log_fields(Level level, std::string_view target, const char* file, int line,
                std::string_view message, std::initializer_list<LogField> fields = {});

// One record written with the stream form; sent to the sinks when destroyed.
class LogMessage {
 public:
  LogMessage(Level level, std::string_view target, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  LogMessage& field(std::string key, LogValue value);
  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream() << value;
    return *this;
  }

 private:
  std::ostream& stream();
  LogRecord record_;
  std::unique_ptr<std::ostringstream> text_;
};

}  // namespace internal

inline bool log_enabled(Level level) {
  return static_cast<int>(level) >= internal::g_log_gate.load(std::memory_order_relaxed);
}

}  // namespace kelvra::platform

// KLOG(level, target, message[, {{key, value}, ...}]): one record with structured fields.
#define KLOG(level, target, message, ...)                                                       \
  do {                                                                                          \
    const ::kelvra::platform::Level kelvra_log_level_ = (level);                                \
    if (::kelvra::platform::log_enabled(kelvra_log_level_)) {                                   \
      ::kelvra::platform::internal::log_fields(kelvra_log_level_, (target), __FILE__, __LINE__, \
                                               (message)__VA_OPT__(, ) __VA_ARGS__);            \
    }                                                                                           \
  } while (0)

// KLOG_AT(level, target).field(key, value) << text...: one record whose message is streamed.
#define KLOG_AT(level, target)                   \
  if (!::kelvra::platform::log_enabled(level)) { \
  } else                                         \
    ::kelvra::platform::internal::LogMessage((level), (target), __FILE__, __LINE__)

#define KLOG_DEBUG(target) KLOG_AT(::kelvra::platform::Level::kDebug, target)
#define KLOG_INFO(target) KLOG_AT(::kelvra::platform::Level::kInfo, target)
#define KLOG_WARN(target) KLOG_AT(::kelvra::platform::Level::kWarn, target)
#define KLOG_ERROR(target) KLOG_AT(::kelvra::platform::Level::kError, target)
