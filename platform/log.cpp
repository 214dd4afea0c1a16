/*
 * Builds log records and span records and passes them to the registered sinks, the first of which
 * writes lines to stderr. log_fields and LogMessage each fill a LogRecord, and dispatch hands it
 * to the sinks whose level admits it. Spans are shared states kept on a per-thread stack: records
 * take their span names from it, and a span's own record goes out when its last owner lets go. The
 * sink list and the floor level sit behind one mutex, and sinks are called on a snapshot after
 * that mutex is released.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace kelvra::platform {

namespace internal {

// Starts at the level of the stderr sink, the only sink before anyone adds another.
std::atomic<int> g_log_gate{static_cast<int>(Level::kWarn)};

// The state shared by the handles, guards and stack entries of one span. The name and the declared
// names do not change after construction, so they are read without the lock; mu guards the values.
struct SpanState {
  std::string name;
  std::vector<std::string> declared;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  mutable std::mutex mu;
  std::vector<std::optional<LogValue>> values;  // one slot per declared name

  SpanState(std::string n, std::vector<std::string> names) : name(std::move(n)) {
    // A name declared twice keeps its first place: "a", "b", "a" gives two slots, 0 for "a" and 1
    // for "b".
    for (auto& d : names) {
      if (std::find(declared.begin(), declared.end(), d) == declared.end()) {
        declared.push_back(std::move(d));
      }
    }
    values.resize(declared.size());
  }
  ~SpanState();

  int index_of(std::string_view attribute) const {
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (declared[i] == attribute) return static_cast<int>(i);
    }
    return -1;
  }

  // Copies out the attributes that have a value, in the order they were declared; a declared name
  // that was not set is left out.
  std::vector<LogField> set_attributes() const {
    std::lock_guard lock(mu);
    std::vector<LogField> out;
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (values[i]) out.push_back(LogField{declared[i], *values[i]});
    }
    return out;
  }
};

}  // namespace internal

namespace {

using internal::SpanState;

std::string_view upper_level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "?";
}

class StderrSink final : public LogSink {
 public:
  void write(const LogRecord& record) override {
    std::string line = format_log_line(record);
    line += '\n';
    // One write per line, under a lock, so lines from several threads never interleave.
    std::lock_guard lock(mu_);
    // write may take part of the line: 10 bytes of 25 leave 15 for the next round. The lock is
    // held across the rounds, so another thread's line cannot land between the parts.
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failure to report
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

struct SinkEntry {
  std::shared_ptr<LogSink> sink;
  Level min_level;
};

struct Registry {
  std::mutex mu;
  // The list is not changed in place: adding or removing a sink installs a new vector, so a thread
  // still walking an older snapshot is undisturbed.
  std::shared_ptr<const std::vector<SinkEntry>> sinks;
  Level floor = Level::kDebug;
  std::shared_ptr<LogSink> stderr_sink = std::make_shared<StderrSink>();

  // Called with mu held after any change.
  void update_gate() {
    // The gate is the lowest level some sink accepts, raised to the floor. Sinks at kWarn and
    // kDebug with a floor of kInfo give kInfo; with no sinks it stays one past kError.
    int gate = static_cast<int>(Level::kError) + 1;
    for (const auto& e : *sinks) gate = std::min(gate, static_cast<int>(e.min_level));
    gate = std::max(gate, static_cast<int>(floor));
    internal::g_log_gate.store(gate, std::memory_order_relaxed);
  }
};

// Never destroyed: threads and static destructors may still log while the process exits.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->sinks = std::make_shared<const std::vector<SinkEntry>>(
        std::vector<SinkEntry>{{reg->stderr_sink, Level::kWarn}});
    // No lock is needed here: other threads wait for this static's initialization and cannot reach
    // the registry before it ends.
    reg->update_gate();
    return reg;
  }();
  return *r;
}

// Takes the list and the floor under one lock so that they belong together. Sinks then run without
// the registry's lock, so a sink may itself log or change the sinks; one just removed may still
// get a record from an earlier snapshot.
std::shared_ptr<const std::vector<SinkEntry>> snapshot_sinks(Level* floor) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  *floor = reg.floor;
  return reg.sinks;
}

// The spans entered on this thread, innermost last. Each entry shares ownership, so a span stays
// open while it is on the stack.
thread_local std::vector<std::shared_ptr<SpanState>> t_spans;

std::vector<std::string> current_span_names() {
  std::vector<std::string> names;
  names.reserve(t_spans.size());
  for (const auto& s : t_spans) names.push_back(s->name);
  return names;
}

void dispatch(const LogRecord& record) {
  Level floor;
  auto sinks = snapshot_sinks(&floor);
  if (record.level < floor) return;
  // The gate reflects the least strict sink, so each sink's own level is tested here: with sinks
  // at kWarn and kDebug, a kInfo record reaches the second one alone.
  for (const auto& e : *sinks) {
    if (record.level < e.min_level) continue;
    try {
      e.sink->write(record);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // A failing sink must not take the logging thread down with it.
    }
  }
}

// Escapes control characters (and, inside quotes, quotes and backslashes) so that any text
// stays on one line and can be read back unambiguously.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  platform::append_escaped(out, utf8_lossy(text), ControlEscape::kHexByte, quoted);
}

// An empty value is quoted so that it shows as "" after the equals sign. The cast to unsigned char
// matters where char is signed: without it the bytes of non-ASCII text would be negative and count
// as control characters.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == '=' || c == '"' || c == '\\' || c == 0x7F;
  });
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "?";
}

std::string LogValue::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

// Gives the first field of that key if it was added several times. The pointer leads into this
// record's fields, so it lasts no longer than they do.
const LogValue* LogRecord::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

std::string format_log_line(const LogRecord& record) {
  std::string out = format_rfc3339(record.time, FractionDigits::kMicros);
  out += ' ';
  out += upper_level_name(record.level);
  out += ' ';
  append_escaped(out, record.target, false);
  out += ": ";
  append_escaped(out, record.message, false);
  for (const auto& f : record.fields) {
    out += ' ';
    append_escaped(out, f.key, false);
    out += '=';
    // Asked before the value becomes a string, since quotes are for text alone: the text "a b"
    // comes out as key="a b", the number 3 as key=3.
    const bool is_text = std::holds_alternative<std::string>(f.value.get());
    std::string value = f.value.to_string();
    if (is_text && needs_quotes(value)) {
      out += '"';
      append_escaped(out, value, true);
      out += '"';
    } else {
      append_escaped(out, value, false);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sinks and levels

void add_log_sink(std::shared_ptr<LogSink> sink, Level min_level) {
  // A null sink is ignored, because dispatch calls through the pointer unchecked. A sink added
  // twice gets two entries and receives a record once for each entry that admits it.
  if (!sink) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto next = std::make_shared<std::vector<SinkEntry>>(*reg.sinks);
  next->push_back(SinkEntry{std::move(sink), min_level});
  reg.sinks = std::move(next);
  reg.update_gate();
}

void remove_log_sink(const std::shared_ptr<LogSink>& sink) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto next = std::make_shared<std::vector<SinkEntry>>(*reg.sinks);
  // Drops every entry of this sink, however often it was added; a sink that is not listed changes
  // nothing.
  std::erase_if(*next, [&](const SinkEntry& e) { return e.sink == sink; });
  reg.sinks = std::move(next);
  reg.update_gate();
}

std::shared_ptr<LogSink> stderr_log_sink() { return registry().stderr_sink; }

// Sets the floor beneath all sinks and leaves their own levels alone: lowering it to kDebug while
// the one sink stands at kWarn still lets nothing below kWarn through.
void set_log_level(Level level) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.floor = level;
  reg.update_gate();
}

Level log_level() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.floor;
}

// ---------------------------------------------------------------------------------------------
// Records

namespace internal {

void log_fields(Level level, std::string_view target, const char* file, int line,
                std::string_view message, std::initializer_list<LogField> fields) {
  try {
    LogRecord record;
    record.level = level;
    record.target = std::string(target);
    record.message = std::string(message);
    record.fields.assign(fields.begin(), fields.end());
    record.file = file ? file : "";
    record.line = line;
    record.time = std::chrono::system_clock::now();
    record.spans = current_span_names();
    dispatch(record);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // Out of memory while logging: the record is lost, the caller carries on.
  }
}

// The time and the span names are those of this moment, not of the destructor that sends the
// record, so spans entered or left in between do not alter it.
LogMessage::LogMessage(Level level, std::string_view target, const char* file, int line) {
  record_.level = level;
  record_.target = std::string(target);
  record_.file = file ? file : "";
  record_.line = line;
  record_.time = std::chrono::system_clock::now();
  record_.spans = current_span_names();
  text_ = std::make_unique<std::ostringstream>();
}

LogMessage::~LogMessage() {
  try {
    record_.message = text_->str();
    dispatch(record_);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // As in log_fields: a record that cannot be built is dropped.
  }
}

LogMessage& LogMessage::field(std::string key, LogValue value) {
  record_.fields.push_back(LogField{std::move(key), std::move(value)});
  return *this;
}

std::ostream& LogMessage::stream() { return *text_; }

// Runs when the last owner releases the span, which sets its end time. The record goes to each
// sink whatever its level, as spans have none. Nothing may escape, since an exception leaving a
// destructor ends the process.
SpanState::~SpanState() {
  try {
    SpanRecord record{name, set_attributes(), start, std::chrono::system_clock::now()};
    Level floor;
    auto sinks = snapshot_sinks(&floor);
    for (const auto& e : *sinks) {
      try {
        e.sink->span_closed(record);
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A failing sink must not take the logging thread down with it.
      }
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // Out of memory while closing the span: the record is lost, the caller carries on.
  }
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Spans

Span::Span(std::string name, std::vector<std::string> declared_attributes)
    : state_(std::make_shared<SpanState>(std::move(name), std::move(declared_attributes))) {}

Span::Span(std::string name, std::initializer_list<std::string_view> declared_attributes)
    : Span(std::move(name),
           std::vector<std::string>(declared_attributes.begin(), declared_attributes.end())) {}

const std::string& Span::name() const { return state_->name; }

bool Span::declares(std::string_view attribute) const { return state_->index_of(attribute) >= 0; }

// Returns false for a name that was not declared and stores nothing; setting a name again replaces
// its value. It can be const because the value lies in the shared state.
bool Span::set(std::string_view attribute, LogValue value) const {
  int i = state_->index_of(attribute);
  if (i < 0) return false;
  std::lock_guard lock(state_->mu);
  state_->values[static_cast<std::size_t>(i)] = std::move(value);
  return true;
}

// An undeclared name and a declared one without a value both give nullopt; declares() tells them
// apart.
std::optional<LogValue> Span::attribute(std::string_view attribute) const {
  int i = state_->index_of(attribute);
  if (i < 0) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->values[static_cast<std::size_t>(i)];
}

std::vector<LogField> Span::attributes() const { return state_->set_attributes(); }

SpanGuard Span::enter() const { return SpanGuard(state_); }

SpanGuard::SpanGuard(std::shared_ptr<SpanState> state) : state_(std::move(state)) {
  t_spans.push_back(state_);
}

SpanGuard::~SpanGuard() {
  if (!t_spans.empty() && t_spans.back() == state_) {
    // state_ still owns the span here, so popping does not close it. It can close only after this
    // body, when the stack is already settled and a sink that logs can read it.
    t_spans.pop_back();
    return;
  }
  auto it = std::find(t_spans.rbegin(), t_spans.rend(), state_);
  // Guards released out of order: the innermost entry of this span is taken from the middle. A
  // reverse iterator's base() lies one past its element, hence the step: for A in [A, B],
  // it.base() is B and next(it).base() is A.
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

std::optional<Span> current_span() {
  if (t_spans.empty()) return std::nullopt;
  return Span(t_spans.back());
}

// Tries the innermost span of this thread and no other: a name that just an outer span declares is
// dropped without notice, as is any call outside a span.
void set_span_attribute(std::string_view attribute, LogValue value) {
  if (t_spans.empty()) return;
  SpanState& span = *t_spans.back();
  int i = span.index_of(attribute);
  if (i < 0) return;
  std::lock_guard lock(span.mu);
  span.values[static_cast<std::size_t>(i)] = std::move(value);
}

// ---------------------------------------------------------------------------------------------
// Capture

class LogCapture::Sink final : public LogSink {
 public:
  void write(const LogRecord& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  void span_closed(const SpanRecord& span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(span);
  }

  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  std::vector<SpanRecord> spans_;
};

LogCapture::LogCapture(Level min_level) : sink_(std::make_shared<Sink>()) {
  add_log_sink(sink_, min_level);
}

LogCapture::~LogCapture() { uninstall(); }

// The capture keeps its own hold on the sink, so what was recorded stays readable afterwards.
// Calling it again, as the destructor does, finds nothing to remove.
void LogCapture::uninstall() { remove_log_sink(sink_); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->mu_);
  return sink_->records_;
}

std::vector<LogRecord> LogCapture::records_with_message(std::string_view message) const {
  std::lock_guard lock(sink_->mu_);
  std::vector<LogRecord> out;
  for (const auto& r : sink_->records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

std::vector<SpanRecord> LogCapture::spans() const {
  std::lock_guard lock(sink_->mu_);
  return sink_->spans_;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mu_);
  sink_->records_.clear();
  sink_->spans_.clear();
}

}  // namespace kelvra::platform
