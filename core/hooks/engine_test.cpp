/*
 * Tests globs, matchers and the engine through their public calls. Small builders make events,
 * matchers, hooks and handlers; a test registers them on a fresh engine, fires an event and
 * compares the HookResult, often together with a record of which handlers ran. The compiled glob
 * is also checked against a hand-written backtracking matcher on random input. Handlers that have
 * to be slow wait for an atomic flag set by the test, with a cap of 10 seconds so that a failing
 * test still ends. Their flags are held by shared_ptr, because such a handler may run on after the
 * engine has stopped waiting for it.
 */
#include "core/hooks/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace kelvra::core::hooks {
namespace {

using namespace std::chrono_literals;

// Turns a callable into a HookHandler. It adds no locking, so a callable that shares data with the
// test or with other calls must guard that data itself.
class FnHandler : public HookHandler {
 public:
  explicit FnHandler(std::function<HookResponse(const HookEvent&)> fn) : fn_(std::move(fn)) {}
  HookResponse handle(const HookEvent& event) override { return fn_(event); }

 private:
  std::function<HookResponse(const HookEvent&)> fn_;
};

// Makes a handler that gives a fixed response and, when `log` is set, first appends `name` to it.
// `mu` must be non-null whenever `log` is. The lambda copies the pointers and not their targets,
// so both have to outlive the handler's last call.
std::shared_ptr<HookHandler> answer(HookResponse response, std::vector<std::string>* log = nullptr,
                                    std::string name = "", std::mutex* mu = nullptr) {
  return std::make_shared<FnHandler>([=](const HookEvent&) {
    if (log) {
      std::lock_guard<std::mutex> lock(*mu);
      log->push_back(name);
    }
    return response;
  });
}

// An argument of {} becomes JSON null rather than an empty object; path and command conditions
// find no member in it and fail.
HookEvent pre_tool(std::string tool, nlohmann::json args, std::string session = "s1") {
  PreToolUseEvent e;
  e.session_id = std::move(session);
  e.tool = std::move(tool);
  e.args = std::move(args);
  e.working_directory = "/w";
  return HookEvent{e};
}

HookEvent generate_start() {
  GenerateStartEvent e;
  e.session_id = "s1";
  e.prompt = "p";
  return HookEvent{e};
}

// Gives the event no session id; the matcher table relies on its session reading as empty.
HookEvent skill_load(std::string name) {
  SkillLoadEvent e;
  e.skill_name = std::move(name);
  return HookEvent{e};
}

// Builds a matcher condition by condition.
struct M {
  HookMatcher m;
  M& tool(std::string v) {
    m.tool = std::move(v);
    return *this;
  }
  M& path_pattern(std::string v) {
    m.path_pattern = std::move(v);
    return *this;
  }
  M& command_pattern(std::string v) {
    m.command_pattern = std::move(v);
    return *this;
  }
  M& session_id(std::string v) {
    m.session_id = std::move(v);
    return *this;
  }
  M& skill(std::string v) {
    m.skill = std::move(v);
    return *this;
  }
  // Implicit, so that a chain such as M().tool("Bash").session_id("s2") can stand where a
  // HookMatcher is expected. It returns a copy, so the temporary builder may go.
  operator HookMatcher() const { return m; }  // NOLINT
};

// An omitted reason or delay stays absent in the response, which lets the tests reach the engine's
// own defaults.
HookResponse act(HookAction action, std::optional<std::string> reason = std::nullopt,
                 std::optional<uint64_t> delay_ms = std::nullopt) {
  HookResponse r;
  r.action = action;
  r.reason = std::move(reason);
  r.delay_ms = delay_ms;
  return r;
}

// `modified` is set only when given, because the engine treats an absent one as a plain continue
// that leaves an earlier payload in place.
HookResponse cont(std::optional<nlohmann::json> modified = std::nullopt) {
  HookResponse r;
  if (modified) r.modified = *modified;
  return r;
}

TEST(HookGlob, TableOfCases) {
  struct Case {
    const char* pattern;
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"*.txt", "notes.txt", true},
      {"*.txt", "a/b/c/notes.txt", true},
      {"*.txt", "notes.md", false},
      {"*", "anything/at/all", true},
      {"*a*b", "xa*b", true},  // the rest after the first star is literal
      {"*a*b", "xaYb", false},
      {"src/*.txt", "src/a.txt", true},
      {"src/*.txt", "src/sub/a.txt", false},
      {"src/*.txt", "src\\a.txt", true},  // backslashes count as slashes
      {"**/*.txt", "a.txt", true},
      {"**/*.txt", "x/y/z/a.txt", true},
      {"**/*.txt", "a.md", false},
      {"src/**", "src/a/b/c", true},
      {"src/**", "lib/a", false},
      {"src/a?.rs", "src/.rs", true},  // "?" keeps its meaning: the preceding "a" is optional
      {"src/a?.rs", "src/a.rs", true},
      {"src/a?.rs", "src/ab.rs", false},
      {"src/(x", "src/(x", true},  // does not compile: compared as it is
      {"src/(x", "src/x", false},
      {"src/a.txt", "src/abtxt", false},  // the dot is literal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HookMatcher::glob_match(c.pattern, c.value), c.expected)
        << c.pattern << " vs " << c.value;
  }
}

// Characters with a meaning in regular expressions must stand for themselves in a glob. Several
// patterns are paired with a value that the unquoted expression would accept: read as a regular
// expression, "src/a+b.txt" would match "src/aab.txt".
TEST(HookGlob, RegexCharactersAreLiteral) {
  struct Case {
    const char* pattern;
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"src/a+b.txt", "src/a+b.txt", true},
      {"src/a+b.txt", "src/aab.txt", false},
      {"src/(x)", "src/(x)", true},
      {"src/(x)", "src/x", false},
      {"src/[ab]", "src/[ab]", true},
      {"src/[ab]", "src/a", false},
      {"src/a{2}", "src/a{2}", true},
      {"src/a{2}", "src/aa", false},
      {"src/a|b", "src/a|b", true},
      {"src/a|b", "src/a", false},
      {"src/a|b", "b", false},
      {"^src/a", "^src/a", true},
      {"^src/a", "src/a", false},
      {"src/a$", "src/a$", true},
      {"src/a$", "src/a", false},
      {"src/a\\d", "src/a1", false},
      {"src/a\\d", "src/a\\d", false},  // the value's backslash reads as "/"
      {"src/a\\d", "src/a/d", false},
      {"src/(*)", "src/(abc)", true},
      {"src/(*)", "src/abc", false},
      {"**/[*].rs", "x/y/[mod].rs", true},
      {"**/[*].rs", "x/y/m.rs", false},
      {"src/.*", "src/.hidden", true},
      {"src/.*", "src/xhidden", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HookGlob(c.pattern).matches(c.value), c.expected) << c.pattern << " vs " << c.value;
    // The static shortcut has to give the same answer as a glob object built by hand.
    EXPECT_EQ(HookMatcher::glob_match(c.pattern, c.value), c.expected)
        << c.pattern << " vs " << c.value;
  }
}

// The hook glob without "?", matched by backtracking rather than by a regular expression.
bool reference_glob(std::string pattern, std::string value) {
  // The same preliminaries as in HookGlob: backslashes change in the value but not in the pattern,
  // and a leading star without a slash in the pattern means a suffix test.
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  if (!pattern.empty() && pattern[0] == '*' && pattern.find('/') == std::string::npos) {
    std::string suffix = pattern.substr(1);
    return value.size() >= suffix.size() &&
           value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  // Tokens: a literal character, or 1 = "*", 2 = "**", 3 = "**/", found as a replacement of
  // "**/", then "**", then "*" would find them.
  std::vector<int> tokens;
  // Adding 256 keeps literal characters clear of the wildcard codes 1 to 3: "*" is 42, so a star
  // not yet recognised is 298. The cast stops bytes above 127 from turning negative where char is
  // signed.
  for (char c : pattern) tokens.push_back(static_cast<unsigned char>(c) + 256);
  auto pass = [&tokens](std::vector<int> seq, int kind) {
    std::vector<int> out;
    for (size_t i = 0; i < tokens.size();) {
      if (i + seq.size() <= tokens.size() &&
          std::equal(seq.begin(), seq.end(), tokens.begin() + static_cast<long>(i))) {
        out.push_back(kind);
        i += seq.size();
      } else {
        out.push_back(tokens[i++]);
      }
    }
    tokens = std::move(out);
  };
  const int star = '*' + 256;
  const int slash = '/' + 256;
  // The order is that of the splits in glob_expression, longest first. Codes already written are
  // below 256, so a later pass cannot take them for characters.
  pass({star, star, slash}, 3);
  pass({star, star}, 2);
  pass({star}, 1);
  // Tells whether the tokens from `t` on match the value from `v` on; the value has to be used up
  // when the tokens are.
  std::function<bool(size_t, size_t)> match = [&](size_t t, size_t v) -> bool {
    if (t == tokens.size()) return v == value.size();
    int token = tokens[t];
    if (token >= 256) {
      return v < value.size() && value[v] == static_cast<char>(token - 256) && match(t + 1, v + 1);
    }
    if (token == 3 && match(t + 1, v)) return true;  // "**/" may match nothing
    for (size_t end = v; end <= value.size(); ++end) {
      if (token == 1 && end > v && value[end - 1] == '/') break;
      if (token == 3 && !(end > v && value[end - 1] == '/')) continue;
      if (match(t + 1, end)) return true;
    }
    return false;
  };
  return match(0, 0);
}

// Makes 4000 random patterns of up to 8 characters and tries 6 values on each, so the two matchers
// are compared 24000 times.
TEST(HookGlob, AgreesWithABacktrackingMatcher) {
  // Leaves out "?", which reference_glob does not implement; many of the others have a meaning in
  // regular expressions and so test the quoting.
  const std::string alphabet = "ab/.*+()[]{}|^$\\";
  // A fixed seed, so that with the same standard library a failing pair comes up again on the next
  // run.
  std::mt19937 rng(107);
  auto pick = [&](const std::string& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  // Both bounds are included, so empty patterns and empty values can occur.
  auto length = [&](size_t most) { return std::uniform_int_distribution<size_t>(0, most)(rng); };
  int matched = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string pattern;
    for (size_t i = length(8); i > 0; --i) pattern += pick(alphabet);
    HookGlob glob(pattern);
    for (int k = 0; k < 6; ++k) {
      std::string value;
      if (k % 2 == 0) {
        // Built from the pattern, so that matches are common: each "*" becomes a few characters.
        for (char c : pattern) {
          if (c == '*') {
            for (size_t i = length(3); i > 0; --i) value += pick("ab/.\\");
          } else {
            value += c;
          }
        }
      } else {
        // Drawn without regard to the pattern, so that refusals are compared as well as matches.
        for (size_t i = length(8); i > 0; --i) value += pick(alphabet);
      }
      bool expected = reference_glob(pattern, value);
      matched += expected ? 1 : 0;
      ASSERT_EQ(glob.matches(value), expected) << "pattern " << pattern << " value " << value;
    }
  }
  // Agreement would show little if nearly all the pairs were mismatches, so more than 1000 of the
  // 24000 have to match.
  EXPECT_GT(matched, 1000);
}

// Calls the matcher directly, without an engine. That leaves out the comparison of event types, so
// a row may pair a tool condition with an event that has no tool and see the condition itself
// fail.
TEST(HookMatcher, TableOfCases) {
  struct Case {
    const char* what;
    HookMatcher matcher;
    HookEvent event;
    bool expected;
  };
  const Case cases[] = {
      {"empty matcher", {}, generate_start(), true},
      {"tool equal", M().tool("Bash"), pre_tool("Bash", {}), true},
      {"tool is case-sensitive", M().tool("bash"), pre_tool("Bash", {}), false},
      {"tool never matches non-tool events", M().tool("Bash"), generate_start(), false},
      {"session equal", M().session_id("s1"), pre_tool("x", {}, "s1"), true},
      {"session differs", M().session_id("s1"), pre_tool("x", {}, "s2"), false},
      {"real session never matches a skill event", M().session_id("s1"), skill_load("k"), false},
      {"empty session matches a skill event", M().session_id(""), skill_load("k"), true},
      {"path from file_path", M().path_pattern("*.rs"), pre_tool("Edit", {{"file_path", "a.rs"}}),
       true},
      {"path from path", M().path_pattern("*.rs"), pre_tool("Read", {{"path", "src\\a.rs"}}), true},
      {"non-string file_path does not fall back", M().path_pattern("*.rs"),
       pre_tool("Read", {{"file_path", 3}, {"path", "a.rs"}}), false},
      {"no path argument", M().path_pattern("*"), pre_tool("Read", {{"x", "a.rs"}}), false},
      {"path on non-tool event", M().path_pattern("*"), generate_start(), false},
      {"command regex", M().command_pattern("^rm\\s+-rf"),
       pre_tool("Bash", {{"command", "rm  -rf /"}}), true},
      {"command regex lower-case bash", M().command_pattern("git (push|pull)"),
       pre_tool("bash", {{"command", "cd x && git push"}}), true},
      {"command on other spelling", M().command_pattern("rm"),
       pre_tool("BASH", {{"command", "rm"}}), false},
      {"command not a string", M().command_pattern("rm"), pre_tool("Bash", {{"command", 1}}),
       false},
      {"bad regex falls back to containment", M().command_pattern("rm (("),
       pre_tool("Bash", {{"command", "echo rm (( x"}}), true},
      {"bad regex not contained", M().command_pattern("rm (("),
       pre_tool("Bash", {{"command", "rm"}}), false},
      {"skill glob", M().skill("git-*"), skill_load("git-helper"), true},
      {"skill glob misses", M().skill("git-*"), skill_load("svn"), false},
      {"skill on tool event", M().skill("*"), pre_tool("x", {}), false},
      {"all conditions must hold", M().tool("Bash").command_pattern("ls").session_id("s2"),
       pre_tool("Bash", {{"command", "ls"}}, "s1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.matcher.matches(c.event), c.expected) << c.what;
  }
}

TEST(HookEngine, ResponseToResult) {
  // The two responses are checked first without details, for the defaults "Blocked" and 1000, and
  // then with a reason and a delay filled in, which must replace those defaults.
  HookResponse block = act(HookAction::Block);
  HookResponse retry = act(HookAction::Retry);
  EXPECT_EQ(HookEngine::response_to_result(block), HookResult::block("Blocked"));
  EXPECT_EQ(HookEngine::response_to_result(retry), HookResult::retry(1000));
  block.reason = "no";
  retry.delay_ms = 5;
  EXPECT_EQ(HookEngine::response_to_result(block), HookResult::block("no"));
  EXPECT_EQ(HookEngine::response_to_result(retry), HookResult::retry(5));
  EXPECT_EQ(HookEngine::response_to_result(act(HookAction::Skip)), HookResult::skip());
  EXPECT_EQ(HookEngine::response_to_result(cont(nlohmann::json{{"a", 1}})),
            HookResult::continue_(nlohmann::json{{"a", 1}}));
  EXPECT_EQ(HookEngine::response_to_result(cont()), HookResult::continue_());
}

// Has no matcher and keeps the other defaults, among them synchronous execution and a limit of
// 30000 ms.
Hook hook(std::string id, int32_t priority, HookEventType type = HookEventType::PreToolUse) {
  Hook h = Hook::make(std::move(id), type);
  h.config.priority = priority;
  return h;
}

TEST(HookEngine, SelectsByKindAndMatcherAndRunsByPriority) {
  HookEngine engine;
  std::vector<std::string> order;
  std::mutex mu;
  engine.register_hook(hook("ten", 10));
  engine.register_hook(hook("five", 5));
  // This hook and the next have priority 1 and would come before "five" if the event type or the
  // matcher were ignored.
  engine.register_hook(hook("other-kind", 1, HookEventType::PostToolUse));
  engine.register_hook(hook("not-matching", 1).with_matcher(M().tool("Write")));
  for (const char* id : {"ten", "five", "other-kind", "not-matching"}) {
    engine.register_handler(id, answer(cont(), &order, id, &mu));
  }
  auto selected = engine.matching_hooks(pre_tool("Read", {}));
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].id, "five");
  EXPECT_EQ(selected[1].id, "ten");

  // Selection and firing are checked separately: the handlers' own record must show the same order
  // that matching_hooks returned.
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::continue_());
  EXPECT_EQ(order, (std::vector<std::string>{"five", "ten"}));
  // No hook is registered for this type of event, so the firing comes back as a plain continue
  // without asking a handler.
  EXPECT_EQ(engine.fire(generate_start()), HookResult::continue_());
}

TEST(HookEngine, FoldsAnswers) {
  const nlohmann::json m1 = {{"first", true}};
  const nlohmann::json m2 = {{"second", true}};
  struct Case {
    const char* what;
    std::vector<HookResponse> answers;  // by priority
    HookResult expected;
    // The number of handlers expected to run, which is lower than the number of answers when one
    // of them ends the firing early.
    size_t ran;
  };
  const Case cases[] = {
      {"modification then plain continue keeps it",
       {cont(m1), cont()},
       HookResult::continue_(m1),
       2},
      {"later modification wins", {cont(m1), cont(m2)}, HookResult::continue_(m2), 2},
      {"skip drops the modification and stops",
       {cont(m1), act(HookAction::Skip), cont(m2)},
       HookResult::continue_(),
       2},
      {"block stops",
       {cont(m1), act(HookAction::Block, "denied", std::nullopt), cont(m2)},
       HookResult::block("denied"),
       2},
      {"retry stops", {act(HookAction::Retry, std::nullopt, 7), cont(m2)}, HookResult::retry(7), 1},
  };
  for (const auto& c : cases) {
    HookEngine engine;
    std::vector<std::string> ran;
    std::mutex mu;
    // The index serves as priority and as part of the id, so the handlers are asked in the order
    // in which the answers are listed.
    for (size_t i = 0; i < c.answers.size(); ++i) {
      std::string id = std::string("h").append(std::to_string(i));
      engine.register_hook(hook(id, static_cast<int32_t>(i)));
      engine.register_handler(id, answer(c.answers[i], &ran, id, &mu));
    }
    EXPECT_EQ(engine.fire(pre_tool("Read", {})), c.expected) << c.what;
    // The result alone would not show a handler that ran needlessly. In the skip case three
    // answers are registered but only two handlers may run.
    EXPECT_EQ(ran.size(), c.ran) << c.what;
  }
}

TEST(HookEngine, EveryHandlerSeesTheEventAsFired) {
  HookEngine engine;
  std::vector<HookEvent> seen;
  std::mutex mu;
  auto record = [&](HookResponse r) {
    // `r` is a parameter of the outer lambda and gone once that returns, so it is copied; `seen`
    // and `mu` last until the end of the test and are taken by reference.
    return std::make_shared<FnHandler>([&, r](const HookEvent& e) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(e);
      return r;
    });
  };
  engine.register_hook(hook("a", 1));
  engine.register_hook(hook("b", 2));
  // Offers a replacement payload. The second handler must still see the event as fired, since the
  // payload goes to the caller of fire() and not to the next handler.
  engine.register_handler("a", record(cont(nlohmann::json{{"tool", "Other"}})));
  engine.register_handler("b", record(cont()));
  HookEvent event = pre_tool("Read", {{"path", "x"}});
  engine.fire(event);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], event);
  EXPECT_EQ(seen[1], event);
}

TEST(HookEngine, HookWithoutHandlerContinuesAndHandlerOutlivesItsHook) {
  HookEngine engine;
  engine.register_hook(hook("h", 1));
  // The hook matches, but without a handler under its id the engine passes over it.
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::continue_());

  engine.register_handler("h", answer(act(HookAction::Block, "r", std::nullopt)));
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::block("r"));

  auto removed = engine.unregister_hook("h");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->id, "h");
  // A second removal finds nothing and returns an empty optional.
  EXPECT_FALSE(engine.unregister_hook("h").has_value());
  EXPECT_EQ(engine.hooks_count(), 0u);
  // Removing the hook leaves the handler map untouched, which the next registration under "h"
  // builds on.
  EXPECT_EQ(engine.handlers_count(), 1u);
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::continue_());

  engine.register_hook(hook("h", 3));  // a new hook under the old id revives the handler
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::block("r"));
  engine.unregister_handler("h");
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::continue_());
}

TEST(HookEngine, SlowHandlerIsCutOffAtItsTimeout) {
  // A guard that does not answer in time blocks what it guards; an observer's lateness lets the
  // event go on.
  struct Case {
    HookEvent event;
    HookResult expected;
  };
  const std::vector<Case> cases = {
      {pre_tool("Read", {}), HookResult::block("Hook 'slow' did not answer within 100 ms")},
      {generate_start(), HookResult::continue_()},
  };
  for (const Case& c : cases) {
    HookEngine engine;
    Hook slow = hook("slow", 1, c.event.event_type());
    // Far below the handler's cap of 10 s and the bound of 5 s checked later, so an engine that
    // waited for the handler itself would fail the time check.
    slow.config.timeout_ms = 100;
    engine.register_hook(slow);
    // Owned jointly with the handler, which is still looping when fire() returns and may touch the
    // flag after this pass of the loop has ended.
    auto release = std::make_shared<std::atomic<bool>>(false);
    engine.register_handler("slow", std::make_shared<FnHandler>([release](const HookEvent&) {
                              auto until = platform::Clock::now() + 10s;
                              while (!*release && platform::Clock::now() < until) {
                                std::this_thread::sleep_for(5ms);
                              }
                              // This answer comes after the deadline and must not show up. For the
                              // observer's event a Block would be plainly visible, as the expected
                              // result there is a continue.
                              return act(HookAction::Block);
                            }));
    auto start = platform::Clock::now();
    EXPECT_EQ(engine.fire(c.event), c.expected);
    auto took = platform::Clock::now() - start;
    std::printf("slow handler cut off after %lld ms (time-out 100 ms)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // A wide bound on purpose: it tells a cut-off wait from a full one even on a loaded machine.
    EXPECT_LT(took, 5s);
    *release = true;
  }
}

TEST(HookEngine, ACancelEndsTheWaitForAHandlerAndDropsItsAnswer) {
  // A guard and an observer, cancelled before and while the handler waits: the wait ends at the
  // cancel, the event counts as blocked, nothing is logged above debug, and the handler, left to
  // finish, answers into nothing. A token cancelled before the firing asks no handler at all.
  for (const HookEvent& event : {pre_tool("Read", {}), generate_start()}) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(std::string(hook_event_type_name(event.event_type())) +
                   (before ? ", cancelled before" : ", cancelled while waiting"));
      // Set up before the engine so that it covers the whole firing; the engine's debug line about
      // a cancelled wait lies below this level.
      platform::LogCapture logs(platform::Level::kInfo);
      HookEngine engine;
      Hook slow = hook("slow", 1, event.event_type());
      // Short enough to run out during the later sleep of 150 ms, so a time-out wrongly reported
      // after the cancel would be caught in the log.
      slow.config.timeout_ms = 100;
      engine.register_hook(slow);
      auto entered = std::make_shared<std::atomic<int>>(0);
      auto release = std::make_shared<std::atomic<bool>>(false);
      auto answered = std::make_shared<std::atomic<bool>>(false);
      // Copies the shared pointers, because the handler goes on running after the engine has
      // dropped its task.
      engine.register_handler("slow", std::make_shared<FnHandler>([=](const HookEvent&) {
                                ++*entered;
                                auto until = platform::Clock::now() + 10s;
                                while (!*release && platform::Clock::now() < until) {
                                  std::this_thread::sleep_for(1ms);
                                }
                                *answered = true;
                                return act(HookAction::Continue);
                              }));
      platform::CancellationToken cancel;
      // Set before the firing starts, so the engine meets a cancelled token ahead of its first
      // handler.
      if (before) cancel.cancel();
      // In the waiting round the cancel is held back until the handler has been entered, so that
      // it falls into the engine's wait and not before it. In the other round the token is already
      // cancelled and the thread does not wait.
      std::thread canceller([&] {
        while (!before && *entered == 0) std::this_thread::sleep_for(1ms);
        cancel.cancel();
      });
      const auto start = platform::Clock::now();
      EXPECT_EQ(engine.fire_cancellable(event, cancel),
                HookResult::block("Operation cancelled by user"));
      const auto took = platform::Clock::now() - start;
      canceller.join();
      EXPECT_LT(took, 5s);
      // Tells the two rounds apart, as both return the same result: the handler is entered once
      // when cancelled while waiting and not at all when cancelled before.
      EXPECT_EQ(*entered, before ? 0 : 1);
      // Past the hook's own time-out: still nothing logged as its failure.
      std::this_thread::sleep_for(150ms);
      *release = true;
      while (!before && !*answered) std::this_thread::sleep_for(1ms);
      // The streamed message is evaluated only when the check fails, that is, when there is a
      // first record to read.
      EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
    }
  }
}

TEST(HookEngine, HugeTimeoutMeansNoDeadline) {
  HookEngine engine;
  Hook h = hook("h", 1);
  // Added to the current time, this many milliseconds would overflow. If the deadline wrapped
  // round into the past, the event would be blocked as unanswered; the handler's retry of 3 ms
  // shows that its answer was waited for.
  h.config.timeout_ms = UINT64_MAX;
  engine.register_hook(h);
  engine.register_handler("h", answer(act(HookAction::Retry, std::nullopt, 3)));
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::retry(3));
}

TEST(HookEngine, AsyncHookNeverInfluencesTheResult) {
  HookEngine engine;
  Hook h = hook("async", 1);
  h.config.async_execution = true;
  engine.register_hook(h);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  engine.register_handler("async", std::make_shared<FnHandler>([release, ran](const HookEvent&) {
                            *ran = true;
                            auto until = platform::Clock::now() + 10s;
                            while (!*release && platform::Clock::now() < until) {
                              std::this_thread::sleep_for(5ms);
                            }
                            // Would block the event if the engine took any notice of it; the
                            // firing must come back as a continue all the same.
                            return act(HookAction::Block);
                          }));
  auto start = platform::Clock::now();
  // Returns while the handler is still held by `release`, so a firing that waited for it would
  // break the time bound on the next line.
  EXPECT_EQ(engine.fire(pre_tool("Read", {})), HookResult::continue_());
  EXPECT_LT(platform::Clock::now() - start, 5s);
  // The detached task need not have started when fire() returns, so the test polls for it for up
  // to 5 s.
  auto until = platform::Clock::now() + 5s;
  while (!*ran && platform::Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*ran);
  *release = true;
}

TEST(HookEngine, ThrowingHandlerBlocksOnlyTheEventsThatCanBlock) {
  PrePromptEvent prompt;
  prompt.prompt = "p";
  PostToolUseEvent post;
  post.tool = "Read";
  struct Case {
    HookEvent event;
    HookResult expected;
  };
  // Two types of event that can block and two that cannot. The reason is made of the hook's id and
  // the text of the exception, so "h" throwing "boom" gives "Hook 'h' failed: boom".
  const std::vector<Case> cases = {
      {pre_tool("Read", {}), HookResult::block("Hook 'h' failed: boom")},
      {HookEvent{prompt}, HookResult::block("Hook 'h' failed: boom")},
      {HookEvent{post}, HookResult::continue_()},
      {generate_start(), HookResult::continue_()},
  };
  for (const Case& c : cases) {
    HookEngine engine;
    engine.register_hook(hook("h", 1, c.event.event_type()));
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void and would not fit the handler's signature.
    engine.register_handler("h", std::make_shared<FnHandler>([](const HookEvent&) -> HookResponse {
                              throw std::runtime_error("boom");
                            }));
    EXPECT_EQ(engine.fire(c.event), c.expected) << hook_event_type_name(c.event.event_type());
  }
}

TEST(HookEngine, HandlerMayChangeTheEngineWhileFiring) {
  auto engine = std::make_shared<HookEngine>();
  engine->register_hook(hook("h", 1));
  // Registers a hook and removes its own handler in the middle of the firing. Both need an
  // exclusive lock, so an engine that held its locks while waiting would stall here until the
  // time-out. The handler also stays alive through its own removal, as the firing shares ownership
  // of it.
  engine->register_handler("h", std::make_shared<FnHandler>([engine](const HookEvent&) {
                             engine->register_hook(hook("added", 2));
                             engine->unregister_handler("h");
                             return HookResponse{};
                           }));
  EXPECT_EQ(engine->fire(pre_tool("Read", {})), HookResult::continue_());
  // "h" and "added". The new hook was not in the snapshot of the firing that created it.
  EXPECT_EQ(engine->hooks_count(), 2u);
  // The handler owns the engine and the engine owns the handler. Removing it here breaks that
  // cycle even if the handler did not run; otherwise the call finds nothing to remove.
  engine->unregister_handler("h");
}

TEST(HookEngine, ConcurrentFiringsAndRegistrations) {
  HookEngine engine;
  engine.register_hook(hook("h", 1));
  engine.register_handler("h", answer(cont(nlohmann::json{{"ok", 1}})));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // The four odd threads register hooks while the four even ones fire, 50 times each, so 200
  // firings have to end in a continue.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2) {
          // The same id is replaced over and over. These hooks have no handler, so a firing that
          // selects them passes over them and its result does not change.
          engine.register_hook(hook(std::string("x").append(std::to_string(t)), 5));
        } else if (engine.fire(pre_tool("Read", {})).is_continue()) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 4 * 50);
}

TEST(HookEngine, EventChannelGetsACopyFirst) {
  HookEngine engine;
  EXPECT_EQ(engine.debug_string(),
            "HookEngine { hooks_count: 0, handlers_count: 0, has_event_channel: false }");
  // Nobody reads until fire() has returned, so the channel needs room for the event or the send
  // would wait.
  auto [tx, rx] = platform::bounded<HookEvent>(4);
  engine.attach_event_sender(tx);
  engine.register_hook(hook("h", 1));
  EXPECT_EQ(engine.debug_string(),
            "HookEngine { hooks_count: 1, handlers_count: 0, has_event_channel: true }");
  HookEvent event = pre_tool("Read", {});
  engine.fire(event);
  // The hook "h" has no handler, so the event reaches the channel even though no handler was
  // asked.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(*got.value, event);
}

// An engine wants an event only when something would see it: a hook of its kind or the event
// channel.
TEST(HookEngine, WantsAnEventOnlyWhenAHookOrTheChannelWouldSeeIt) {
  HookEngine engine;
  EXPECT_FALSE(engine.wants(HookEventType::PostToolUse));
  // No handler is attached: the registered hook is enough for its event type to be wanted.
  engine.register_hook(hook("pre", 1));
  EXPECT_TRUE(engine.wants(HookEventType::PreToolUse));
  EXPECT_FALSE(engine.wants(HookEventType::PostToolUse));
  engine.register_hook(hook("post", 1, HookEventType::PostToolUse));
  EXPECT_TRUE(engine.wants(HookEventType::PostToolUse));
  // The answer follows the current registrations, so removing the last hook of a type makes that
  // type unwanted again.
  ASSERT_TRUE(engine.unregister_hook("post"));
  EXPECT_FALSE(engine.wants(HookEventType::PostToolUse));
  auto [tx, rx] = platform::bounded<HookEvent>(4);
  engine.attach_event_sender(tx);
  // With the channel attached the type is wanted although its hook is gone, since the channel
  // receives events whatever their type.
  EXPECT_TRUE(engine.wants(HookEventType::PostToolUse));
}

}  // namespace
}  // namespace kelvra::core::hooks
