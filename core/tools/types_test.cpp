/*
 * Checks the contracts between tools and their callers with real files, channels and threads
 * instead of mocks. Outputs are tested as plain values, and contexts are tested for how they are
 * made, how they resolve paths, what they hand to a child and what their copies share. The
 * ToolContextTest cases start from a directory tree built before each one. The inheritance test
 * walks a table of predicates, so one loop covers both places a child can run in. The last tests
 * follow stream events from a sender in a context to the receiver, where the order in which
 * contexts are dropped decides the result.
 */
#include "core/tools/types.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "common/tools/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/channel.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json_literals::operator""_json;

TEST(ToolOutput, HelpersSetOnlyWhatTheySay) {
  ToolOutput ok = ToolOutput::ok("3 files");
  EXPECT_EQ(ok.content, "3 files");
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(ok.metadata.has_value());
  EXPECT_TRUE(ok.images.empty());

  // A failed tool run is still an ordinary output: the text goes into content and only the success
  // flag tells it from a good one.
  ToolOutput failed = ToolOutput::error("File not found: a.txt");
  EXPECT_EQ(failed.content, "File not found: a.txt");
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.metadata.has_value());
  EXPECT_TRUE(failed.images.empty());
}

TEST(ToolOutput, WithMetadataReplacesAnEarlierValue) {
  ToolOutput out = ToolOutput::ok("edited")
                       .with_metadata(R"({"file_path":"a.txt","old":1})"_json)
                       .with_metadata(R"({"exit_code":0})"_json);
  // ASSERT stops the test here, because the next line dereferences the optional and that is
  // undefined when it is empty.
  ASSERT_TRUE(out.metadata.has_value());
  // The first star opens the optional and the second reaches the JSON inside the value. The second
  // call replaced the first object whole: a merge would have kept file_path and old beside
  // exit_code.
  EXPECT_EQ(**out.metadata, R"({"exit_code":0})"_json);
  EXPECT_EQ(out.content, "edited");
  EXPECT_TRUE(out.success);

  // From a named output the original stays as it was.
  const ToolOutput base = ToolOutput::error("boom").with_metadata(R"({"a":1})"_json);
  ToolOutput copy = base.with_metadata(R"([1,2])"_json);
  EXPECT_EQ(**base.metadata, R"({"a":1})"_json);
  EXPECT_EQ(**copy.metadata, R"([1,2])"_json);
  EXPECT_FALSE(copy.success);

  // JSON null is a value like any other: the metadata is present and null.
  ToolOutput null_meta = ToolOutput::ok("x").with_metadata(platform::json::Value());
  ASSERT_TRUE(null_meta.metadata.has_value());
  EXPECT_TRUE(null_meta.metadata->is_null());
}

// A real tree: <root>/ws (the workspace, reached also through <root>/ws-link) holding a.txt,
// sub/b.txt and a link leading out; <root>/outside.txt beside it.
class ToolContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = root_ / "ws";
    fs::create_directories(ws_ / "sub");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(ws_ / "a.txt") << "a";
    std::ofstream(ws_ / "sub" / "b.txt") << "b";
    std::ofstream(root_ / "outside.txt") << "secret";
    // By its name alone this link lies inside the workspace, so only a check that follows links
    // can tell that it leads out.
    fs::create_symlink(root_ / "outside.txt", ws_ / "leak");
    fs::create_directory_symlink(ws_, root_ / "ws-link");
  }
  ::kelvra::testing::TempDir tmp_{"kelvra-toolctx"};
  // Members are initialised in the order they are declared, so tmp_ has to stay above root_, which
  // takes its path. ws_ is empty until SetUp fills it.
  fs::path root_ = tmp_.path(), ws_;
};

TEST_F(ToolContextTest, MakeCanonicalisesAnExistingDirectory) {
  // Comparing with ws_ works only while the temporary directory's own path is canonical. A link in
  // that path would make these checks fail.
  EXPECT_EQ(ToolContext::make(ws_).workspace, ws_);
  EXPECT_EQ(ToolContext::make(root_ / "ws-link").workspace, ws_);
  EXPECT_EQ(ToolContext::make(ws_ / "sub" / ".." / ".").workspace, ws_);

  // A relative path is made absolute against the current directory.
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, so it is changed just for the one call and
  // put back before the result is checked.
  fs::current_path(root_);
  const fs::path relative = ToolContext::make("ws/sub/..").workspace;
  fs::current_path(before);
  EXPECT_EQ(relative, ws_);
}

TEST_F(ToolContextTest, MakeKeepsAPathThatCannotBeCanonicalised) {
  // Tidying the first path as text would give the workspace, since "missing/.." cancels out. On
  // disk "missing" does not exist, so canonicalising fails and the path must come back as given.
  // The empty path cannot be canonicalised either.
  for (const fs::path& given :
       {root_ / "missing" / ".." / "ws", fs::path("no/such/dir/.."), fs::path("")}) {
    ToolContext ctx = ToolContext::make(given);
    // Comparing native strings demands the exact text. Path equality goes by components and would
    // let a difference such as a doubled separator pass.
    EXPECT_EQ(ctx.workspace.native(), given.native());
  }
}

TEST_F(ToolContextTest, MakeLeavesEveryOtherFieldEmpty) {
  ToolContext ctx = ToolContext::make(ws_);
  EXPECT_FALSE(ctx.session_id.has_value());
  EXPECT_FALSE(ctx.event_tx.has_value());
  EXPECT_EQ(ctx.agent_event_tx, nullptr);
  EXPECT_EQ(ctx.search_config, nullptr);
  EXPECT_EQ(ctx.agentic_search_config, nullptr);
  EXPECT_EQ(ctx.agentic_parse_config, nullptr);
  EXPECT_EQ(ctx.default_parser_config, nullptr);
  EXPECT_EQ(ctx.sandbox, nullptr);
  EXPECT_EQ(ctx.command_env, nullptr);
  EXPECT_EQ(ctx.document_parsers, nullptr);
}

TEST_F(ToolContextTest, ResolvesPathArgumentsInsideTheWorkspace) {
  // The context is made through the link while the expected paths are under ws_, so this also
  // shows that results build on the canonical workspace and not on the spelling passed in.
  const ToolContext ctx = ToolContext::make(root_ / "ws-link");
  struct Case {
    const char* arg;
    fs::path expected;
  };
  const Case reads[] = {
      {"a.txt", ws_ / "a.txt"},
      {"sub/b.txt", ws_ / "sub" / "b.txt"},
      {"sub/../a.txt", ws_ / "a.txt"},
      {"./sub", ws_ / "sub"},
  };
  for (const auto& c : reads) {
    auto r = ctx.resolve(c.arg, PathAccess::kRead);
    // The text after << is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(r.ok()) << c.arg << ": " << r.error().display();
    EXPECT_EQ(r->shown, c.expected) << c.arg;
  }
  auto absolute = ctx.resolve((ws_ / "a.txt").string(), PathAccess::kRead);
  ASSERT_TRUE(absolute.ok()) << absolute.error().display();
  EXPECT_EQ(absolute->shown, ws_ / "a.txt");

  // A write target may be missing, like new.txt, or already there, like a.txt. In each of these
  // cases the parent directory exists.
  const Case writes[] = {
      {"new.txt", ws_ / "new.txt"},
      {"sub/new.txt", ws_ / "sub" / "new.txt"},
      {"a.txt", ws_ / "a.txt"},
  };
  for (const auto& c : writes) {
    auto r = ctx.resolve(c.arg, PathAccess::kWrite);
    ASSERT_TRUE(r.ok()) << c.arg << ": " << r.error().display();
    EXPECT_EQ(r->shown, c.expected) << c.arg;
  }
}

TEST_F(ToolContextTest, RefusalsCarryTheResolverMessageUnchanged) {
  const ToolContext ctx = ToolContext::make(ws_);
  const std::string outside = (root_ / "outside.txt").string();
  struct Case {
    std::string arg;
    bool for_write;
    std::string error;
  };
  // The message repeats the argument as the caller wrote it, not where it led: "leak" is reported
  // as leak, without naming outside.txt. Writing through the link is refused just as reading is.
  const Case cases[] = {
      {"../outside.txt", false, "Path escapes workspace: ../outside.txt"},
      {outside, false, "Path escapes workspace: " + outside},
      {"leak", false, "Path escapes workspace: leak"},
      {"../outside.txt", true, "Path escapes workspace: ../outside.txt"},
      {"leak", true, "Path escapes workspace: leak"},
  };
  for (const auto& c : cases) {
    auto r = ctx.resolve(c.arg, c.for_write ? PathAccess::kWrite : PathAccess::kRead);
    ASSERT_FALSE(r.ok()) << c.arg << " resolved to " << r->shown;
    // The resolver's message alone: no context added on the way.
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
  // Whatever else the resolver says is passed on the same way.
  auto missing = ctx.resolve("nope.txt", PathAccess::kRead);
  ASSERT_FALSE(missing.ok());
  // The expected error comes from calling the resolver directly, so its wording can change without
  // breaking this test. Only a difference between the two routes fails.
  EXPECT_EQ(missing.error(),
            common::tools::resolve_in_workspace(ws_, "nope.txt", PathAccess::kRead).error());
  auto no_parent = ctx.resolve("no/such/file.txt", PathAccess::kWrite);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(
      no_parent.error(),
      common::tools::resolve_in_workspace(ws_, "no/such/file.txt", PathAccess::kWrite).error());
}

// A handle that only stands for a value: compared, never read. Each call gives a new one.
template <typename T>
std::shared_ptr<T> marker() {
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int but points at it as a T. Releasing the
  // last handle deletes the int, so no T is ever constructed or destroyed and T may be an
  // incomplete type. Handles alive together have different addresses because each owns its own
  // int.
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// Every field but the workspace and the session id, each with whether every child takes it over
// (kOwnSession too) and whether the child holds the parent's value of it.
struct InheritedField {
  const char* name;
  bool every_child;
  // The second argument need not be the real parent: the test also passes a freshly made context
  // to ask whether the child holds the defaults.
  std::function<bool(const ToolContext& child, const ToolContext& parent)> holds_parents;
};

std::vector<InheritedField> inherited_fields() {
  // Takes a pointer to a member and returns a predicate comparing that member in two contexts. For
  // shared pointers equality means the same object, so a child given an equal but separate copy
  // would not count as inheriting.
  auto same = [](auto member) {
    return [member](const ToolContext& child, const ToolContext& parent) {
      return child.*member == parent.*member;
    };
  };
  return {
      {"workspace_root", false, same(&ToolContext::workspace_root)},
      {"paths", false, same(&ToolContext::paths)},
      {"event_tx", false,
       [](const ToolContext& child, const ToolContext& parent) {
         // Only the presence of a sender is compared, so this row cannot tell the parent's channel
         // from another one.
         return child.event_tx.has_value() == parent.event_tx.has_value();
       }},
      {"agent_event_tx", false, same(&ToolContext::agent_event_tx)},
      {"run_events", false, same(&ToolContext::run_events)},
      {"search_config", true, same(&ToolContext::search_config)},
      {"agentic_search_config", false, same(&ToolContext::agentic_search_config)},
      {"agentic_parse_config", false, same(&ToolContext::agentic_parse_config)},
      {"default_parser_config", false, same(&ToolContext::default_parser_config)},
      {"allow_private_addresses", false, same(&ToolContext::allow_private_addresses)},
      {"sandbox", true, same(&ToolContext::sandbox)},
      {"command_env", true, same(&ToolContext::command_env)},
      {"process_scope", true, same(&ToolContext::process_scope)},
      {"document_parsers", false, same(&ToolContext::document_parsers)},
      {"call_gate", false, same(&ToolContext::call_gate)},
      {"executor", false, same(&ToolContext::executor)},
      {"read_guards", false, same(&ToolContext::read_guards)},
      {"approval", false, same(&ToolContext::approval)},
  };
}

TEST_F(ToolContextTest, AChildInheritsWhatItsPlaceSaysAndNothingElse) {
  // Each field in the table needs a value here that differs from the default. If approval were
  // left null, for example, a child in its own session would hold null as well, the predicate
  // would report it as inherited, and the check expecting false would fail.
  ToolContext parent = ToolContext::make(ws_);
  parent.workspace_root = std::make_shared<const platform::BeneathRoot>(parent.workspace);
  parent.paths = std::make_shared<const CallPaths>(parent.workspace_root,
                                                   std::vector<common::tools::NamedPath>{});
  parent.session_id = "parent";
  auto [stream_tx, stream_rx] = platform::bounded<ToolStreamEvent>(1);
  parent.event_tx = std::move(stream_tx);
  parent.agent_event_tx = marker<platform::BroadcastSender<agent::AgentEvent>>();
  parent.run_events = marker<const RunEventSink>();
  parent.search_config = marker<const config::SearchConfig>();
  parent.agentic_search_config = marker<const config::AgenticSearchConfig>();
  parent.agentic_parse_config = marker<const config::AgenticParseConfig>();
  parent.default_parser_config = marker<const config::DefaultParserConfig>();
  parent.allow_private_addresses = true;
  parent.sandbox = marker<BashSandbox>();
  parent.command_env = std::make_shared<const std::map<std::string, std::string>>();
  parent.process_scope = marker<platform::ProcessScope>();
  parent.document_parsers = marker<docs::DocumentParserRegistry>();
  parent.call_gate = marker<ToolCallGate>();
  int never_called = 0;
  // This field is a raw pointer, so the address of a local is enough as long as it is only
  // compared and never called through.
  parent.executor = reinterpret_cast<ToolExecutor*>(&never_called);
  parent.read_guards = {marker<const permissions::PermissionChecker>()};
  parent.approval = std::make_shared<const CallApproval>();
  const ToolContext bare = ToolContext::make(ws_);
  const std::vector<InheritedField> fields = inherited_fields();

  for (ChildPlace place : {ChildPlace::kOwnSession, ChildPlace::kCallersSession}) {
    const bool whole = place == ChildPlace::kCallersSession;
    SCOPED_TRACE(whole ? "the caller's session" : "a session of its own");
    // The child's workspace as given (made canonical in a session of its own) and its own id.
    const ToolContext child = child_context(parent, place, root_ / "ws-link", "child");
    EXPECT_EQ(child.workspace, whole ? root_ / "ws-link" : bare.workspace);
    EXPECT_EQ(child.session_id, std::optional<std::string>("child"));
    for (const InheritedField& field : fields) {
      SCOPED_TRACE(field.name);
      // A child in the caller's session should hold every listed field. In its own session it
      // should hold only the marked rows, so sandbox is expected both times and paths only once.
      const bool inherited = whole || field.every_child;
      EXPECT_EQ(field.holds_parents(child, parent), inherited);
      // What it does not inherit it holds as a context made for its workspace does.
      if (!inherited) {
        // Differing from the parent is not enough: a child holding some third value would pass the
        // check above and fail here.
        EXPECT_TRUE(field.holds_parents(child, bare));
      }
    }
  }
}

TEST(ToolContextCopies, StreamChannelClosesOnlyWhenTheLastCopyIsDropped) {
  auto [tx, rx] = platform::bounded<ToolStreamEvent>(64);
  // Contexts are held by unique_ptr so that the test can choose the moment each one, and the
  // sender inside it, is destroyed.
  auto ctx = std::make_unique<ToolContext>(ToolContext::make("/"));
  // The sender is moved, not copied. A second sender left in tx would keep the channel open to the
  // end of the test, and the final check would not see it closed.
  ctx->event_tx = std::move(tx);
  ctx->command_env = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"A", "1"}});
  ctx->session_id = "s1";

  auto copy = std::make_unique<ToolContext>(*ctx);
  EXPECT_EQ(copy->command_env, ctx->command_env);  // shared, not duplicated
  copy->session_id = "s2";                         // texts are the copy's own
  EXPECT_EQ(ctx->session_id, "s1");

  // A tool streaming from another thread through its own copy.
  std::thread tool([c = std::make_unique<ToolContext>(*copy)] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c->event_tx->send(ToolStreamEvent{"chunk " + std::to_string(i)}).ok());
    }
  });
  for (int i = 0; i < 3; ++i) {
    // The deadline turns a lost event into a failure after five seconds instead of a hang.
    auto got = rx.recv(platform::CancellationToken::none(),
                       platform::Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(got.ok()) << platform::to_string(got.status);
    EXPECT_EQ(got.value->delta, "chunk " + std::to_string(i));
  }
  // Without the join, the thread could still own a sender when the last check runs, and the
  // channel might read as empty instead of closed.
  tool.join();  // the thread's copy is gone now

  ctx.reset();
  EXPECT_EQ(rx.try_recv().status, platform::RecvStatus::kEmpty);  // `copy` still holds a sender
  copy.reset();
  EXPECT_EQ(rx.try_recv().status, platform::RecvStatus::kClosed);
}

// A test double: echoes its arguments, streams them first, and honours cancellation.
class EchoTool : public Tool {
 public:
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Echoes its text."; }
  platform::json::Value parameters() const override {
    return R"({"type":"object","properties":{"text":{"type":"string"}}})"_json;
  }
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override {
    // Bad arguments give a successful Result holding a failed output, whereas cancellation below
    // gives an error Result. The test at the end relies on that difference.
    if (!args->contains("text")) return ToolOutput::error("Missing text");
    const std::string text = args->at("text").get<std::string>();
    if (ctx.event_tx) ctx.event_tx->send(ToolStreamEvent{text}, cancel);
    // The text "wait" blocks until cancellation or for 30 seconds at most. If the time runs out
    // first, the call goes on to echo the text as usual.
    if (text == "wait" && cancel.wait(platform::Clock::now() + std::chrono::seconds(30))) {
      return platform::Error("Cancelled");
    }
    // The length is a constant and not measured: it fits "ping" and "wait", which both have four
    // characters.
    return ToolOutput::ok(text).with_metadata(R"({"length":4})"_json);
  }
};

TEST(Tool, ThroughASharedHandle) {
  std::shared_ptr<Tool> tool = std::make_shared<EchoTool>();
  ToolContext ctx = ToolContext::make("/");
  auto [tx, rx] = platform::bounded<ToolStreamEvent>(64);
  ctx.event_tx = std::move(tx);

  auto out = tool->execute(R"({"text":"ping"})"_json, ctx, platform::CancellationToken::none());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content, "ping");
  // No waiting is needed, because execute sends the event before it returns and so it is already
  // queued.
  EXPECT_EQ(rx.try_recv().value->delta, "ping");

  auto failed = tool->execute("{}"_json, ctx, platform::CancellationToken::none());
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->success);

  platform::CancellationToken cancel;
  const auto start = platform::Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  // This call streams "wait" too, and nobody reads it. The channel has room for 64 events, so the
  // send does not block.
  auto cancelled = tool->execute(R"({"text":"wait"})"_json, ctx, cancel);
  // The thread is joined before any ASSERT, since returning early with a joinable std::thread
  // would terminate the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().display(), "Cancelled");
  // Cancellation comes after about 50 ms, while an ignored token would mean the full 30 seconds.
  // Ten seconds separates the two and leaves room for a slow machine.
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kelvra::core::tools
