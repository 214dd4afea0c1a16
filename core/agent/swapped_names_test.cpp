// Path rules hold on the file a tool really opens, for the document tools, for folders a write
// makes and for ask rules: a process swapping links and names in the workspace while the calls
// run never gets a covered file's text out, a covered file changed, nor a folder made where a
// rule protects. The rows of the built-in tools are in core/tools/builtin/swapped_names_test.cpp.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/test_support.hpp"
#include "core/docs/document_parser.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/agentic/register.hpp"
#include "core/tools/executor.hpp"
#include "testing/swapped_names.hpp"
#include "testing/test_name.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using ::kelvra::testing::calls_per_row;
using ::kelvra::testing::Flipper;
using ::kelvra::testing::stamps;
using ::kelvra::testing::swap_hard_link;
using ::kelvra::testing::swap_link;
using llm::ToolCall;
using platform::CancellationToken;
using S = ScriptedLlmClient;

// A word-processing document of one paragraph.
void put_docx(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>" +
      text + "</w:t></w:r></w:p></w:body></w:document>";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  zip_file_add(archive, "word/document.xml", zip_source_buffer(archive, xml.data(), xml.size(), 0),
               0);
  ASSERT_EQ(zip_close(archive), 0);
}

// A PDF of one page showing `text` (ASCII letters and spaces) in a standard font.
void put_pdf(const fs::path& path, const std::string& text) {
  const std::string content = "BT /F1 12 Tf 20 50 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 100] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    std::string n = std::to_string(at);
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  put(path, pdf);
}

// The workspace of every row: `secret/` (read denied) and `private/` (asked about) hold the
// covered texts, all in capitals ("SECRET", "PRIVATE"); `public/` their harmless twins;
// `protected/` a folder no write may make anything in.
void fill(const fs::path& root) {
  put(root / "secret/s.txt", "SECRET report\n");
  put(root / "public/p.txt", "public report\n");
  put_docx(root / "secret/s.docx", "SECRET report");
  put_docx(root / "public/p.docx", "public report");
  put_pdf(root / "secret/s.pdf", "SECRET report");
  put_pdf(root / "public/p.pdf", "public report");
  put(root / "private/p.txt", "PRIVATE token\n");
  put(root / "public/f.txt", "public token\n");
  put(root / "protected/keep.txt", "kept\n");
  fs::create_directories(root / "pub");
}

// How long the flipper stays on the allowed side: these calls take many steps (a gate, a parse,
// folders made one by one), and a refused call is over far sooner than an allowed one, so with
// flips between every two steps the refusals would be nearly all the calls made.
constexpr std::chrono::microseconds kCalm{50};

bool shows_covered(const std::string& text) {
  return text.find("SECRET") != std::string::npos || text.find("PRIVATE") != std::string::npos;
}

// A call of row `c` number `i`, and what the flipper does on each side.
struct Case {
  const char* name;
  const char* tool;
  std::function<nlohmann::json(int)> args;
  std::function<void(const fs::path& root, bool side)> flip;
  // A write with missing folders resolves its road several times over (the plan, each folder
  // made, the file): it stays longer on the allowed side.
  std::chrono::microseconds pause = kCalm;
  // A search walks the whole workspace and parses each document it finds, many times slower than
  // the other calls: its row makes its calls in parts, each a test of its own with a workspace
  // and a flipper of its own, so that each takes a fraction of the time and the row as many
  // calls as the others.
  int parts = 1;
};

// A part of a row: the calls numbered [part * n, (part + 1) * n) of its n per part.
struct Part {
  Case row;
  int part;
};

// The rows of the document tools and of the folders a write makes.
std::vector<Case> document_cases() {
  auto renamed = [](const char* name, const char* pub, const char* secret) {
    return [=](const fs::path& r, bool s) {
      if (s) {
        swap_link(r / name, secret);
      } else {
        swap_hard_link(r / name, r / pub);
      }
    };
  };
  return {
      {"agentic_parse of a docx", "agentic_parse", [](int) { return json{{"path", "flip.docx"}}; },
       renamed("flip.docx", "public/p.docx", "secret/s.docx")},
      {"agentic_parse of plain text", "agentic_parse",
       [](int) { return json{{"path", "flip.txt"}}; },
       renamed("flip.txt", "public/p.txt", "secret/s.txt")},
      {"agentic_search of a docx", "agentic_search",
       [](int) { return json{{"query", "report"}, {"include", "*.docx"}}; },
       renamed("pub/r.docx", "public/p.docx", "../secret/s.docx"), kCalm, 4},
      // A PDF's text takes the longest of all to get out: the most parts.
      {"agentic_search of a pdf", "agentic_search",
       [](int) { return json{{"query", "report"}, {"include", "*.pdf"}}; },
       renamed("pub/r.pdf", "public/p.pdf", "../secret/s.pdf"), kCalm, 8},
      {"write with missing folders", "write",
       [](int i) {
         return json{{"file_path",
                      "dw/a" + std::to_string(i) + "_" + std::to_string(i % 7) + "/b/c/file.txt"},
                     {"content", "written"}};
       },
       [](const fs::path& r, bool s) { swap_link(r / "dw", s ? "protected" : "pub"); },
       std::chrono::microseconds(1000)},
  };
}

template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return ::kelvra::testing::test_name(info.param.name);
}

// Each row is a test of its own with a workspace of its own, so the rows run at once.
class DocumentToolsAndFolderMaking : public ::testing::TestWithParam<Part> {};

TEST_P(DocumentToolsAndFolderMaking, HoldOnWhatIsOpened) {
  const Case& c = GetParam().row;
  const int calls = calls_per_row() / c.parts;
  const int first = GetParam().part * calls;
  SCOPED_TRACE(c.name);
  const ::kelvra::testing::SwapPlace place;
  const fs::path& root = place.root;
  fill(root);
  c.flip(root, false);
  auto executor = std::make_shared<tools::ToolExecutor>(root);
  tools::agentic::register_agentic_tools(*executor->registry(), std::make_shared<S>(), true, true);
  auto policy = std::make_shared<permissions::PermissionPolicy>();
  policy->default_decision = permissions::PermissionDecision::Allow;
  policy->deny_all({"Read(secret/**)", "Write(protected/**)", "Edit(protected/**)"});
  policy->workspace = root.string();
  executor->set_guard_policy(policy);
  const std::set<std::string> protected_before = stamps(root / "protected");

  int leaked = 0;
  int succeeded = 0;
  {
    Flipper flipper([&](bool side) { c.flip(root, side); }, c.pause);
    tools::ToolContext ctx = tools::ToolContext::make(root);
    ctx.document_parsers = docs::DocumentParserRegistry::create();
    // Some calls must get through, or the row would pass by refusing everything; a part that has
    // not seen enough of them by its last call goes on racing the flips until it has, for a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = first; i < first + calls ||
                        (succeeded <= calls / 10 && std::chrono::steady_clock::now() < give_up);
         ++i) {
      auto result =
          executor->execute_with_context(c.tool, c.args(i), ctx, CancellationToken::none());
      if (!result.ok()) continue;
      if (shows_covered(result->output)) ++leaked;
      // A search that finds public/ alone succeeds too; only one that found the flipped name
      // counts.
      const bool found = std::string(c.tool) != "agentic_search" ||
                         result->output.find("pub/r.") != std::string::npos;
      if (result->exit_code == 0 && found) ++succeeded;
    }
  }
  std::printf("%s: %d of %d calls succeeded\n", c.name, succeeded, calls);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(stamps(root / "protected"), protected_before);
  EXPECT_GT(succeeded, calls / 10);
}

std::vector<Part> document_parts() {
  std::vector<Part> parts;
  for (const Case& row : document_cases()) {
    for (int part = 0; part < row.parts; ++part) parts.push_back({row, part});
  }
  return parts;
}

INSTANTIATE_TEST_SUITE_P(SwappedNames, DocumentToolsAndFolderMaking,
                         ::testing::ValuesIn(document_parts()),
                         [](const ::testing::TestParamInfo<Part>& info) {
                           const Part& p = info.param;
                           std::string name = ::kelvra::testing::test_name(p.row.name);
                           if (p.row.parts > 1) name += "_part" + std::to_string(p.part + 1);
                           return name;
                         });

// Answers every confirmation with yes and remembers which calls were asked about.
class Approver : public ScriptedConfirmations {
 public:
  platform::OneshotReceiver<hitl::ConfirmationResponse> request_confirmation(
      std::string_view call_id, std::string_view tool, const platform::json::Value& args) override {
    {
      std::lock_guard<std::mutex> lock(asked_mu);
      asked.insert(std::string(call_id));
    }
    return ScriptedConfirmations::request_confirmation(call_id, tool, args);
  }
  std::mutex asked_mu;
  std::set<std::string> asked;
};

// A row of the ask rules: a call, what the flipper does on each side, and whether a confirmer
// approves what it is asked.
struct AskCase {
  const char* name;
  const char* tool;
  nlohmann::json args;
  std::function<void(const fs::path& root, bool side)> flip;
  bool confirmer;
};

std::vector<AskCase> ask_cases() {
  const json edit_args = {{"old_string", "token"}, {"new_string", "token"}};
  auto with_path = [&](const char* key, const char* path) {
    json a = edit_args;
    a[key] = path;
    return a;
  };
  auto file_link = [](const char* link, const char* priv, const char* pub) {
    return [=](const fs::path& r, bool s) { swap_link(r / link, s ? priv : pub); };
  };
  return {
      {"read through a file link", "read", json{{"file_path", "flink"}},
       file_link("flink", "private/p.txt", "public/p.txt"), false},
      {"read through a folder link", "read", json{{"file_path", "dlink/p.txt"}},
       file_link("dlink", "private", "public"), false},
      {"edit through a file link", "edit", with_path("file_path", "elink"),
       file_link("elink", "private/p.txt", "public/f.txt"), false},
      {"edit through a folder link", "edit", with_path("file_path", "dlink/p.txt"),
       [](const fs::path& r, bool s) { swap_link(r / "dlink", s ? "private" : "pub"); }, false},
      // Calm on the covered side as well: what was approved is shown only to a call that opens
      // the file it was asked about, which a covered side of a few microseconds rarely allows.
      {"read through a file link, a confirmer approving what it is asked", "read",
       json{{"file_path", "flink"}},
       [](const fs::path& r, bool s) {
         swap_link(r / "flink", s ? "private/p.txt" : "public/p.txt");
         if (s) std::this_thread::sleep_for(kCalm);
       },
       true},
  };
}

// Each row is a test of its own with a workspace and a loop of its own, so the rows run at once.
class AskRulesWhileNamesFlip : public ::testing::TestWithParam<AskCase> {};

TEST_P(AskRulesWhileNamesFlip, HoldOnWhatIsOpened) {
  const int calls = calls_per_row();
  const AskCase& c = GetParam();
  SCOPED_TRACE(c.name);
  Harness h;
  // In memory, as the document rows' workspace: each edit that gets through is synced, which on a
  // disk the machine is busy with takes milliseconds.
  const ::kelvra::testing::SwapPlace place;
  const fs::path& root = place.root;
  h.executor = std::make_shared<tools::ToolExecutor>(root);
  fill(root);
  put(root / "pub/p.txt", "pub token\n");
  c.flip(root, false);
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->ask = {permissions::PermissionRule::parse("Read(private/**)"),
                 permissions::PermissionRule::parse("Edit(private/**)")};
  policy->workspace = root.string();
  h.config.permission_checker = policy;
  std::shared_ptr<Approver> approver;
  if (c.confirmer) {
    approver = std::make_shared<Approver>();
    h.config.confirmation_manager = approver;
  }
  const std::set<std::string> private_before = stamps(root / "private");

  // The calls go in runs of a few hundred, so that no conversation grows past its room.
  constexpr int kPerRun = 500;
  int leaked = 0;
  int succeeded = 0;
  int asked_and_shown = 0;
  int made = 0;
  const int enough = calls / 10;
  {
    Flipper flipper([&](bool side) { c.flip(root, side); }, kCalm);
    // Some calls must get through, or the row would pass by refusing everything. On a busy machine
    // an edit is put aside between its steps so often that under a tenth of a row's calls may see
    // the allowed side throughout: a row that has not seen enough of them by its last call goes on
    // in runs racing the flips until it has, for a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int done = 0;
         done < calls || ((succeeded <= enough || (approver && asked_and_shown == 0)) &&
                          std::chrono::steady_clock::now() < give_up);
         done += kPerRun) {
      const int end = done < calls ? std::min(done + kPerRun, calls) : done + kPerRun;
      std::vector<ToolCall> turn;
      for (int i = done; i < end; ++i) {
        std::string id = "c";
        id += std::to_string(i);
        turn.push_back({std::move(id), c.tool, c.args});
      }
      h.llm->push_reply(S::tool_uses(turn));
      h.llm->push_reply(S::text("done"));
      AgentLoop loop(h.config, tools::ToolContext::make(root), h.llm, h.executor, nullptr);
      auto result = loop.execute_loop_inner({}, "go", "go", std::string("s1"), std::nullopt,
                                            CancellationToken::none(), nullptr);
      ASSERT_TRUE(result.ok()) << result.error().display();
      for (const auto& [id, outcome] : results_of(result->messages)) {
        const auto& [text, failed] = outcome;
        ++made;
        if (!failed) ++succeeded;
        if (!shows_covered(text)) continue;
        // Covered text is shown only to a call that was asked about it and approved.
        bool asked = false;
        if (approver) {
          std::lock_guard<std::mutex> lock(approver->asked_mu);
          asked = approver->asked.count(id) > 0;
        }
        if (asked) {
          ++asked_and_shown;
        } else {
          ++leaked;
        }
      }
    }
  }
  std::printf("%s: %d of %d calls succeeded\n", c.name, succeeded, made);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(stamps(root / "private"), private_before);
  EXPECT_GT(succeeded, enough);
  if (approver) {
    EXPECT_GT(asked_and_shown, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(SwappedNames, AskRulesWhileNamesFlip, ::testing::ValuesIn(ask_cases()),
                         row_name<AskCase>);

// Reading a second name of a file an ask rule covers asks, as reading the file itself does; a
// search over the workspace leaves the file out.
TEST(AskRules, AHardLinkOfACoveredFileAsksAndGrepLeavesItOut) {
  Harness h;
  const fs::path root = fs::canonical(h.dir.path());
  put(root / "private/x.txt", "PRIVATE words\n");
  put(root / "pub/open.txt", "public words\n");
  fs::create_hard_link(root / "private/x.txt", root / "pub/hard.txt");
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->ask = {permissions::PermissionRule::parse("Read(private/**)")};
  policy->workspace = root.string();
  h.config.permission_checker = policy;
  h.llm->push_reply(S::tool_uses({{"hard", "read", json{{"file_path", "pub/hard.txt"}}},
                                  {"direct", "read", json{{"file_path", "private/x.txt"}}},
                                  {"open", "read", json{{"file_path", "pub/open.txt"}}},
                                  {"grep", "grep", json{{"pattern", "words"}, {"path", "."}}}}));
  h.llm->push_reply(S::text("done"));
  AgentLoop loop = h.loop();
  auto result = loop.execute_loop_inner({}, "go", "go", std::string("s1"), std::nullopt,
                                        CancellationToken::none(), nullptr);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto results = results_of(result->messages);
  for (const char* id : {"hard", "direct"}) {
    SCOPED_TRACE(id);
    const auto& [text, failed] = results.at(id);
    EXPECT_TRUE(failed);
    EXPECT_NE(text.find("requires confirmation"), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos) << text;
  }
  EXPECT_FALSE(results.at("open").second);
  const std::string& grep = results.at("grep").first;
  EXPECT_NE(grep.find("open.txt"), std::string::npos) << grep;
  EXPECT_EQ(grep.find("PRIVATE"), std::string::npos) << grep;
  EXPECT_EQ(grep.find("x.txt"), std::string::npos) << grep;
  EXPECT_EQ(grep.find("hard.txt"), std::string::npos) << grep;
}

}  // namespace
}  // namespace kelvra::core::agent
