/*
 * Exercises the logging layer from the macros to the sinks: a test installs a LogCapture, logs or
 * closes spans, then checks the copies that the capture returns. The sink registry, the level
 * floor and standard error belong to the whole process, so a test that changes one of them puts it
 * back before it ends. Span tests use nested blocks to decide when guards and handles go away,
 * because a span reaches the capture only after the last of them is gone.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/files.hpp"

namespace kelvra::platform {
namespace {

constexpr const char* kTarget = "kelvra_code_core::store";

// The compiler may record a source file with whatever directory it was given, so only the last
// path component is compared.
std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

TEST(Log, FieldsFormRecordsEveryPart) {
  LogCapture capture;
  const std::string id = "3f2b8c1e";
  // Has to stay directly above the macro call: a line put between them would make the expected
  // number wrong.
  const int line = __LINE__ + 1;
  KLOG(Level::kInfo, "kelvra_code_core::agent", "kelvra.agent.execute started",
       {{"kelvra.session.id", id},
        {"kelvra.agent.max_turns", 25u},
        {"ratio", 0.5},
        {"streaming", true},
        {"exit_code", -1}});
  // The capture returns its records by value, so the reference and the field pointers taken below
  // point into this local vector.
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const LogRecord& r = records[0];
  EXPECT_EQ(r.level, Level::kInfo);
  EXPECT_EQ(r.target, "kelvra_code_core::agent");
  EXPECT_EQ(r.message, "kelvra.agent.execute started");
  EXPECT_EQ(file_name(r.file), "log_test.cpp");
  EXPECT_EQ(r.line, line);
  // A record whose time was never set would hold the clock's epoch and miss this bound by decades.
  EXPECT_LT(std::chrono::system_clock::now() - r.time, std::chrono::seconds(5));
  // Equality also compares which alternative the variant holds: 25u is stored unsigned and -1
  // signed, so a signed 25 here would not match.
  const std::vector<LogField> want = {{"kelvra.session.id", "3f2b8c1e"},
                                      {"kelvra.agent.max_turns", std::uint64_t{25}},
                                      {"ratio", 0.5},
                                      {"streaming", true},
                                      {"exit_code", std::int64_t{-1}}};
  EXPECT_EQ(r.fields, want);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(r.field("kelvra.agent.max_turns"), nullptr);
  EXPECT_EQ(r.field("kelvra.agent.max_turns")->to_string(), "25");
  EXPECT_EQ(r.field("absent"), nullptr);
}

TEST(Log, StreamFormRecordsTextAndFields) {
  LogCapture capture;
  const int line = __LINE__ + 1;
  // The temporary message is sent when it is destroyed at the end of this statement, after both
  // pieces have been streamed, so one record holds "Could not save 42".
  KLOG_WARN(kTarget).field("path", "/tmp/x.json").field("attempt", 2) << "Could not save " << 42;
  // Without a field argument __VA_OPT__ drops the comma, and log_fields takes its empty default
  // list.
  KLOG(Level::kError, kTarget, "no fields");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].message, "Could not save 42");
  EXPECT_EQ(records[0].line, line);
  EXPECT_EQ(records[0].fields,
            (std::vector<LogField>{{"path", "/tmp/x.json"}, {"attempt", std::int64_t{2}}}));
  EXPECT_EQ(records[1].message, "no fields");
  EXPECT_TRUE(records[1].fields.empty());
}

// Counts how often a logged argument is really evaluated.
int g_evaluations = 0;
int counted() { return ++g_evaluations; }

TEST(Log, DisabledLevelsDoNoWork) {
  // Starts from zero so that the counts also hold when the test is repeated in one process.
  g_evaluations = 0;
  {
    // Only the stderr sink (warnings and errors) is installed here.
    EXPECT_FALSE(log_enabled(Level::kInfo));
    EXPECT_TRUE(log_enabled(Level::kWarn));
    // KLOG checks the level before it calls log_fields, and the stream form keeps its whole
    // expression in the else branch, so counted() runs in neither statement.
    KLOG(Level::kDebug, kTarget, "skipped", {{"n", counted()}});
    KLOG_INFO(kTarget) << counted();
    EXPECT_EQ(g_evaluations, 0);
  }
  {
    // Lowers the gate from 2 to 1: the info statement (1 >= 1) evaluates its argument and the
    // debug one (0 >= 1) does not, hence a count of one.
    LogCapture capture(Level::kInfo);
    EXPECT_TRUE(log_enabled(Level::kInfo));
    EXPECT_FALSE(log_enabled(Level::kDebug));
    KLOG_DEBUG(kTarget) << counted();
    KLOG_INFO(kTarget) << counted();
    EXPECT_EQ(g_evaluations, 1);
    EXPECT_EQ(capture.records().size(), 1u);
  }
  EXPECT_FALSE(log_enabled(Level::kInfo)) << "uninstalling the capture restores the gate";
}

TEST(Log, GlobalLevelIsAFloorForEverySink) {
  LogCapture capture;
  // The capture itself wants every level, but the floor is now 3, so a warning (2) is dropped.
  set_log_level(Level::kError);
  EXPECT_EQ(log_level(), Level::kError);
  KLOG_WARN(kTarget) << "dropped";
  KLOG_ERROR(kTarget) << "kept";
  // Shows that lowering the floor takes effect at once, and also restores the default for later
  // tests.
  set_log_level(Level::kDebug);
  KLOG_DEBUG(kTarget) << "kept too";
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept");
  EXPECT_EQ(records[1].message, "kept too");
}

TEST(Log, CaptureIsThreadSafeAndKeepsEachThreadsOrder) {
  LogCapture capture;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) KLOG(Level::kDebug, "t", "m", {{"t", t}, {"i", i}});
    });
  }
  // All writers must be finished before the capture is read, or fewer than 8 * 500 = 4000 records
  // could be there.
  for (auto& th : threads) th.join();
  auto records = capture.records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds the next i expected from each thread. Records of different threads may interleave
  // freely, but after i = 0 and 1 from thread 3, the next record with t = 3 must carry 2.
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& r : records) {
    auto t = std::get<std::int64_t>(r.fields[0].value.get());
    EXPECT_EQ(std::get<std::int64_t>(r.fields[1].value.get()), next[t]++);
  }
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

class ThrowingSink : public LogSink {
 public:
  void write(const LogRecord&) override { throw std::runtime_error("sink broke"); }
  void span_closed(const SpanRecord&) override { throw std::runtime_error("sink broke"); }
};

TEST(Log, AFailingSinkDoesNotReachTheCaller) {
  auto bad = std::make_shared<ThrowingSink>();
  // Registered before the capture, so the counts at the end show that a sink added later still
  // gets its record and its span.
  add_log_sink(bad);
  LogCapture capture;
  // Both deliveries happen in destructors, of the temporary message and of the span, where an
  // escaping exception would end the program through std::terminate.
  EXPECT_NO_THROW({
    KLOG_ERROR(kTarget) << "still delivered";
    Span span("s", {});
  });
  remove_log_sink(bad);
  EXPECT_EQ(capture.records_with_message("still delivered").size(), 1u);
  EXPECT_EQ(capture.spans().size(), 1u);
}

TEST(FormatLogLine, OneLinePerRecordWithQuotedAndEscapedParts) {
  LogRecord r;
  r.level = Level::kWarn;
  r.target = kTarget;
  // A fixed time keeps the expected text constant; its fraction .25 is printed with six digits, as
  // .250000.
  r.time = *parse_rfc3339("2024-05-01T10:30:00.25Z");
  // The tail is what follows the fixed time, level and target. Messages are expected without
  // quotes, while a field value is quoted when it is empty or holds a space, an equals sign or a
  // newline: abc stays bare, x=y does not.
  struct Case {
    std::string message;
    std::vector<LogField> fields;
    std::string tail;
  } cases[] = {
      {"saved", {}, "saved"},
      {"saved",
       {{"id", "abc"}, {"n", 3}, {"ok", false}, {"x", 1.5}},
       "saved id=abc n=3 ok=false x=1.5"},
      {"two\nlines\r\t", {}, "two\\nlines\\r\\t"},
      {"bell\x07", {{"k", "a b"}}, "bell\\x07 k=\"a b\""},
      {"m", {{"k", ""}, {"q", "say \"hi\"\\"}}, "m k=\"\" q=\"say \\\"hi\\\"\\\\\""},
      {"m", {{"k", "x=y"}, {"nl", "a\nb"}}, "m k=\"x=y\" nl=\"a\\nb\""},
      {"bad \xff utf8", {}, "bad \xEF\xBF\xBD utf8"},
  };
  for (const auto& c : cases) {
    r.message = c.message;
    r.fields = c.fields;
    EXPECT_EQ(format_log_line(r),
              "2024-05-01T10:30:00.250000Z WARN kelvra_code_core::store: " + c.tail);
  }
}

// Runs `body` with standard error sent to a file and returns what was written there.
template <typename F>
std::string capture_stderr(F body) {
  std::string path = (std::filesystem::temp_directory_path() / "kelvra-log-XXXXXX").string();
  // mkstemp replaces the X characters in place, so afterwards path names the file it created.
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  // Keeps the real standard error open under another number, so that it can be put back after the
  // body.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  // The body has to return normally, since the redirection is undone only by the lines after it.
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::string text = read_file(path).value_or(std::string("<unreadable>"));
  std::filesystem::remove(path);
  return text;
}

TEST(StderrSink, WritesWarningsAndErrorsOnly) {
  std::string text = capture_stderr([] {
    KLOG_DEBUG(kTarget) << "debug text";
    KLOG_INFO(kTarget) << "info text";
    KLOG_WARN(kTarget) << "warn text";
    KLOG(Level::kError, "kelvra_code_core::retry", "error text", {{"attempt", 3}});
  });
  std::vector<std::string> lines;
  // Only text that ends in a newline counts as a line, so a record written without one would be
  // missing from the count.
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ " is 28 characters.
  ASSERT_GT(lines[0].size(), 28u);
  // The time differs on every run, so its 27 characters, Z included, are only parsed; the
  // comparison starts with the space after them.
  EXPECT_TRUE(parse_rfc3339(lines[0].substr(0, 27)).ok()) << lines[0];
  EXPECT_EQ(lines[0].substr(27), " WARN kelvra_code_core::store: warn text");
  EXPECT_EQ(lines[1].substr(27), " ERROR kelvra_code_core::retry: error text attempt=3");
}

TEST(StderrSink, CanBeRemovedAndAddedAtAnotherLevel) {
  std::string text = capture_stderr([] {
    remove_log_sink(stderr_log_sink());
    // With no sink left the gate lies above kError, so even an error is skipped.
    KLOG_ERROR(kTarget) << "not shown";
    add_log_sink(stderr_log_sink(), Level::kInfo);
    KLOG_INFO(kTarget) << "shown";
    // Puts the sink back at its start-up level, which other tests rely on.
    remove_log_sink(stderr_log_sink());
    add_log_sink(stderr_log_sink(), Level::kWarn);
  });
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  EXPECT_NE(text.find("INFO kelvra_code_core::store: shown\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Spans

TEST(Span, RecordsOnlyDeclaredAttributesInDeclarationOrder) {
  // The attributes are set below in the opposite order, so the final comparison proves that
  // declaration order decides.
  Span span("kelvra.agent.execute", {"kelvra.llm.total_tokens", "kelvra.tool.success"});
  EXPECT_TRUE(span.declares("kelvra.tool.success"));
  EXPECT_FALSE(span.declares("kelvra.tool.exit_code"));
  EXPECT_TRUE(span.set("kelvra.tool.success", true));
  EXPECT_FALSE(span.set("kelvra.tool.exit_code", 1));
  EXPECT_TRUE(span.set("kelvra.llm.total_tokens", 10u));
  EXPECT_TRUE(span.set("kelvra.llm.total_tokens", 12u));  // replaces
  EXPECT_EQ(span.attributes(),
            (std::vector<LogField>{{"kelvra.llm.total_tokens", std::uint64_t{12}},
                                   {"kelvra.tool.success", true}}));
  EXPECT_EQ(span.attribute("kelvra.tool.exit_code"), std::nullopt);
  EXPECT_EQ(span.attribute("kelvra.tool.success"), LogValue(true));
}

TEST(Span, CurrentSpanFollowsGuardsAndNamesAppearInRecords) {
  LogCapture capture;
  EXPECT_FALSE(current_span().has_value());
  set_span_attribute("kelvra.llm.total_tokens", 1u);  // no span: nothing happens
  {
    Span outer("outer", {"a"});
    SpanGuard in_outer = outer.enter();
    {
      Span inner("inner", {"b"});
      // Declared after its span, so it is destroyed first: outer becomes current again, and then
      // the last handle to inner goes and closes it.
      SpanGuard in_inner = inner.enter();
      ASSERT_TRUE(current_span().has_value());
      EXPECT_EQ(current_span()->name(), "inner");
      set_span_attribute("b", "on inner");
      set_span_attribute("a", "inner does not declare a");
      KLOG_WARN(kTarget) << "nested";
    }
    EXPECT_EQ(current_span()->name(), "outer");
    set_span_attribute("a", 7);
    KLOG_WARN(kTarget) << "outer only";
  }
  EXPECT_FALSE(current_span().has_value());

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // The names were stored when the record was made, so inner is listed although it has closed
  // since.
  EXPECT_EQ(records[0].spans, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(records[1].spans, (std::vector<std::string>{"outer"}));
  auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans arrive in the order they close, so the nested one comes first.
  EXPECT_EQ(spans[0].name, "inner");
  EXPECT_EQ(spans[0].attributes, (std::vector<LogField>{{"b", "on inner"}}));
  EXPECT_EQ(spans[1].name, "outer");
  EXPECT_EQ(spans[1].attributes, (std::vector<LogField>{{"a", std::int64_t{7}}}));
  EXPECT_LE(spans[1].start, spans[1].end);
}

TEST(Span, GuardsEndingOutOfOrderRemoveOnlyTheirOwnSpan) {
  Span a("a", {}), b("b", {});
  // A guard can be neither copied nor moved. Building it with new directly from the returned value
  // needs no copy, and the pointer lets it end early.
  std::unique_ptr<SpanGuard> ga(new SpanGuard(a.enter()));
  {
    SpanGuard gb = b.enter();
    ga.reset();  // "a" leaves while "b" is still entered
    EXPECT_EQ(current_span()->name(), "b");
  }
  // The end of gb must not bring back "a", which was current when gb was made but has left since.
  EXPECT_FALSE(current_span().has_value());
}

TEST(Span, IsSharedAcrossThreadsAndEachThreadHasItsOwnCurrentSpan) {
  LogCapture capture;
  {
    Span span("kelvra.agent.execute", {"kelvra.tool.exit_code", "kelvra.tool.duration_ms"});
    SpanGuard here = span.enter();
    // Capturing by value gives the worker its own handle to the same span, so what it sets can be
    // read here after the join.
    std::thread worker([span] {
      EXPECT_FALSE(current_span().has_value()) << "a new thread starts with no span";
      SpanGuard there = span.enter();
      set_span_attribute("kelvra.tool.exit_code", -1);
    });
    worker.join();
    set_span_attribute("kelvra.tool.duration_ms", 2000u);
    EXPECT_EQ(span.attribute("kelvra.tool.exit_code"), LogValue(-1));
    EXPECT_TRUE(capture.spans().empty()) << "still open while a handle remains";
  }
  auto spans = capture.spans();
  // Two threads entered the span, yet it closes once, when the last handle and guard are gone.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].attributes,
            (std::vector<LogField>{{"kelvra.tool.exit_code", std::int64_t{-1}},
                                   {"kelvra.tool.duration_ms", std::uint64_t{2000}}}));
}

}  // namespace
}  // namespace kelvra::platform
