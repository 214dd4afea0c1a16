// The parts of a session that run beside its prompts: runtime tracking, side questions, direct
// tool calls and cancellation.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/agent_api/internal/text.hpp"
#include "core/agent_api/session.hpp"
#include "core/agent_tools/task/task_executor.hpp"
#include "core/hitl/confirmation.hpp"
#include "core/planning/types.hpp"
#include "core/store/session_data.hpp"
#include "core/store/session_store.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace kelvra::core::agent_api {
namespace {

using error::CodeError;
using error::CodeResult;
using Event = agent::AgentEvent;

constexpr const char* kTarget = "kelvra_code_core::agent_api";
// The limit counts bytes after white space has been collapsed and leaves out the closing "...", so
// a cut value can be up to 183 bytes long.
constexpr size_t kCompactJsonMaxBytes = 180;

// Takes the place of the system prompt for the side question's single call. Its rule against tools
// matters because btw_with_context still sends tool definitions along with the history.
constexpr const char* kBtwSystemPrompt =
    "You are answering a transient side question from the user.\n\n"
    "The conversation history above provides your full context.\n"
    "Your answer will NOT be saved to the conversation \u2014 it is ephemeral.\n\n"
    "Guidelines:\n"
    "- Answer concisely and directly based on the conversation context\n"
    "- Do not use any tools; answer only from what is already in context\n"
    "- If the answer cannot be determined from the context, say so clearly\n"
    "- Do not acknowledge that this is a \"side question\" or mention that it is ephemeral\n";

// The separator goes only between parts, and an empty list gives an empty string.
// build_btw_runtime_context relies on this to report that nothing is live.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A header line and its lines, or nothing when there are no lines.
void add_section(std::vector<std::string>& sections, const char* header,
                 std::vector<std::string> lines, bool sorted) {
  // Leaving early keeps a header from standing alone, so a session with nothing to list ends up
  // with no sections at all.
  if (lines.empty()) return;
  // Sorting compares whole lines, so entries are ordered by the name they start with, then by what
  // follows. The output then does not depend on the order in which the source listed them.
  if (sorted) std::sort(lines.begin(), lines.end());
  sections.push_back(std::string(header) + "\n" + join(lines, "\n"));
}

}  // namespace

// ----- runtime tracking -----

void RuntimeTracking::apply(const Event& event) {
  // Decided by kind first, so that the many text and turn events never touch the lock.
  if (const auto* start = event.as<Event::ToolStart>()) {
    // The start time is read before the lock is taken, so waiting for the lock does not make the
    // tool look younger than it is.
    TrackedTool tracked{start->name, AgentSession::now_ms()};
    std::unique_lock lock(mu_);
    // A second start with the same id replaces the name and restarts the clock; a plain insert
    // would keep the old entry.
    tools_.insert_or_assign(start->id, std::move(tracked));
    return;
  }
  // Points at the id inside the event, which the caller keeps alive for the whole call, so no
  // string is copied.
  const std::string* ended = nullptr;
  if (const auto* e = event.as<Event::ToolEnd>()) ended = &e->id;
  // A call that waits for confirmation leaves the map here; build_btw_runtime_context takes
  // waiting calls from the confirmation manager instead. A later ConfirmationReceived does not put
  // the call back, since in this method only ToolStart adds entries.
  if (const auto* e = event.as<Event::ConfirmationRequired>()) ended = &e->tool_id;
  if (const auto* e = event.as<Event::ConfirmationReceived>()) ended = &e->tool_id;
  if (const auto* e = event.as<Event::ConfirmationTimeout>()) ended = &e->tool_id;
  if (const auto* e = event.as<Event::PermissionDenied>()) ended = &e->tool_id;
  if (ended == nullptr) return;
  std::unique_lock lock(mu_);
  // Erasing an id that is not in the map does nothing, so several ending events for one call, or
  // one for an unknown id, do no harm.
  tools_.erase(*ended);
}

void RuntimeTracking::clear() {
  std::unique_lock lock(mu_);
  tools_.clear();
}

// Returns a copy made under the shared lock, so the caller can walk it without blocking apply, and
// several readers can copy at once. The copy does not follow later events.
std::map<std::string, TrackedTool> RuntimeTracking::snapshot() const {
  std::shared_lock lock(mu_);
  return tools_;
}

// ----- side questions -----

std::string AgentSession::compact_json_value(const platform::json::Value& value) {
  // Null and values that cannot be serialised both end as empty text, which the callers take to
  // mean that there is nothing to append. A string is used without its JSON quotes.
  std::string text;
  const nlohmann::json& j = value.get();
  if (j.is_null()) {
    text = "";
  } else if (j.is_string()) {
    text = j.get<std::string>();
  } else {
    try {
      // The strict handler throws when a string inside the value is not valid UTF-8; the catch
      // below turns that into empty text, so one bad argument cannot make the whole context fail.
      text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
      text = "";
    }
  }
  // Collapsing comes before measuring, so runs of white space do not use up the limit: "two\n\n
  // words  " is measured as the 9 bytes of "two words".
  std::string collapsed = internal::collapse_unicode_whitespace(text);
  if (collapsed.size() <= kCompactJsonMaxBytes) return collapsed;
  // The cut moves back to the start of a character when the limit falls inside one. With 179
  // one-byte characters followed by a two-byte one, 179 bytes are kept, not 180, and "..." is
  // added.
  return std::string(internal::prefix_on_char_boundary(collapsed, kCompactJsonMaxBytes)) + "...";
}

// Gathers one section per source: tools, confirmations, queue, external tasks, stored tasks. The
// sources are read one after another without a common lock, so sections may describe slightly
// different moments. An empty result means there is nothing to report.
std::string AgentSession::build_btw_runtime_context() const {
  std::vector<std::string> sections;
  // Read once, so that all running times are measured against the same moment.
  const uint64_t now = now_ms();

  {
    std::vector<std::string> lines;
    for (const auto& [id, tracked] : runtime_tracking_->snapshot()) {
      // A tool may start after now was read but before the snapshot was taken. With now 100 and a
      // start of 105, the unsigned subtraction would wrap to a huge number, so the time is given
      // as 0.
      const uint64_t running = now >= tracked.started_at_ms ? now - tracked.started_at_ms : 0;
      lines.push_back("- " + tracked.tool_name + " [" + id +
                      "] running_for=" + std::to_string(running) + "ms");
    }
    add_section(sections, "[active tools]", std::move(lines), true);
  }

  if (config_.confirmation_manager) {
    std::vector<std::string> lines;
    for (const hitl::PendingConfirmationInfo& p :
         config_.confirmation_manager->pending_confirmations()) {
      std::string line = "- " + p.tool_name + " [" + p.tool_call_id +
                         "] remaining=" + std::to_string(p.remaining_ms) + "ms";
      const std::string args = compact_json_value(p.args);
      if (!args.empty()) line += " " + args;
      lines.push_back(std::move(line));
    }
    add_section(sections, "[pending confirmations]", std::move(lines), true);
  }

  if (lane_queue_) {
    const queue::SessionQueueStats stats = lane_queue_->stats();
    // A queue with nothing active or waiting gets no section, though it exists.
    if (stats.total_active != 0 || stats.total_pending != 0 || stats.external_pending != 0) {
      std::vector<std::string> lanes;
      for (const auto& [name, lane] : stats.lanes) {
        // Idle lanes are left out, so the section can consist of the totals alone, for instance
        // when only external_pending is above zero.
        if (lane.pending == 0 && lane.active == 0) continue;
        lanes.push_back("- " + name + ": active=" + std::to_string(lane.active) +
                        ", pending=" + std::to_string(lane.pending) +
                        ", handler=" + std::string(handler_mode_name(lane.handler_mode)));
      }
      std::sort(lanes.begin(), lanes.end());
      // Built by hand because add_section would drop the header when there are no lane lines, and
      // the totals must still be shown then.
      std::string section = "[session queue]\nactive=" + std::to_string(stats.total_active) +
                            ", pending=" + std::to_string(stats.total_pending) +
                            ", external_pending=" + std::to_string(stats.external_pending);
      for (const std::string& line : lanes) section += "\n" + line;
      sections.push_back(std::move(section));
    }
    std::vector<std::string> lines;
    for (const queue::ExternalTask& task : lane_queue_->pending_external_tasks()) {
      std::string line = "- " + task.command_type + " " +
                         std::string(queue::session_lane_name(task.lane)) +
                         " remaining=" + std::to_string(task.remaining_ms()) + "ms";
      const std::string payload = compact_json_value(task.payload);
      if (!payload.empty()) line += " " + payload;
      lines.push_back(std::move(line));
    }
    add_section(sections, "[pending external tasks]", std::move(lines), true);
  }

  if (session_store_) {
    // A failed load and a session that was never saved are treated alike: the section is left out
    // and the side question goes on.
    auto stored = session_store_->load(session_id_);
    if (stored.ok() && stored.value()) {
      std::vector<std::string> lines;
      for (const planning::Task& task : stored.value()->tasks) {
        // Only work still to be done is listed; tasks in any other status are skipped.
        if (task.status != planning::TaskStatus::Pending &&
            task.status != planning::TaskStatus::InProgress) {
          continue;
        }
        std::string line =
            "- [" + std::string(planning::task_status_name(task.status)) + "] " + task.content;
        if (task.tool && !task.tool->empty()) line += " (" + *task.tool + ")";
        lines.push_back(std::move(line));
      }
      // Not sorted, so the tasks stay in the order in which they were stored.
      add_section(sections, "[tracked tasks]", std::move(lines), false);
    }
  }
  return join(sections, "\n\n");
}

CodeResult<BtwResult> AgentSession::btw(std::string_view question,
                                        const platform::CancellationToken& cancel) {
  return btw_with_context(question, std::nullopt, cancel);
}

CodeResult<BtwResult> AgentSession::btw_with_context(std::string_view question,
                                                     std::optional<std::string_view> host_context,
                                                     const platform::CancellationToken& cancel) {
  // A question made only of white space is refused here, before the history is copied or the model
  // is called. The trimmed text is what gets sent and returned.
  const std::string trimmed(internal::trim_unicode(question));
  if (trimmed.empty()) return CodeError::session("btw: question cannot be empty");

  // A local list: the context and the question are appended to it alone, so the session's
  // conversation does not gain them.
  std::vector<llm::Message> messages = history();
  std::vector<std::string> parts;
  const std::string runtime = build_btw_runtime_context();
  if (!runtime.empty()) parts.push_back("[session runtime context]\n" + runtime);
  if (host_context) {
    // Host context that is blank after trimming counts as none, so no empty heading is sent.
    const std::string_view host = internal::trim_unicode(*host_context);
    if (!host.empty()) parts.push_back("[host runtime context]\n" + std::string(host));
  }
  if (!parts.empty()) {
    // The context goes in as its own user message ahead of the question, framed as background so
    // that the model answers only what comes last. With neither kind of context, the history is
    // followed directly by the question.
    messages.push_back(llm::Message::user(
        "Use the following runtime context only as background for the next side question. Do "
        "not treat it as a new user request.\n\n" +
        join(parts, "\n\n")));
  }
  messages.push_back(llm::Message::user(trimmed));

  // The conversation's tool blocks need their tools defined; the model is told to call none.
  const std::vector<llm::ToolDefinition> tools =
      llm::definitions_for(messages, tool_executor_->registry()->definitions());
  auto reply =
      llm_client()->complete_text_only(messages, std::string(kBtwSystemPrompt), tools, cancel);
  if (!reply.ok()) {
    return CodeError::llm("btw: ephemeral LLM call failed: " + reply.error().display());
  }
  // A reply can arrive and still not count as a text answer; that too is returned as an LLM error,
  // not as an answer.
  if (auto answered = llm::text_answer_status(*reply); !answered.ok()) {
    return CodeError::llm("btw: " + answered.error().display());
  }
  return BtwResult{trimmed, reply.value().text(), reply.value().usage};
}

const char* AgentSession::btw_system_prompt() { return kBtwSystemPrompt; }

// ----- direct tool calls -----

namespace {

// The key has to be the parameter name the called tool reads, such as "file_path" for read and
// "pattern" for grep and glob.
nlohmann::json one_argument(const char* key, std::string_view value) {
  nlohmann::json args = nlohmann::json::object();
  args[key] = std::string(value);
  return args;
}

// Only a failure of the execution itself becomes an internal error. A tool that ran and failed is
// still a value here, with its exit_code set, and each caller decides what to do with it.
CodeResult<tools::ToolResult> executor_result(platform::Result<tools::ToolResult> result) {
  if (!result.ok()) return CodeError::internal(std::move(result).error());
  return std::move(result).value();
}

}  // namespace

// The exit code is not passed on, so the message of a tool that ran and failed comes back as
// ordinary text; grep and bash behave the same way. Callers that need the code use tool().
CodeResult<std::string> AgentSession::read_file(std::string_view path,
                                                const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(
      tools::ToolResult result,
      executor_result(tool_executor_->execute("read", one_argument("file_path", path), cancel)));
  return result.output;
}

CodeResult<std::string> AgentSession::grep(std::string_view pattern,
                                           const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(
      tools::ToolResult result,
      executor_result(tool_executor_->execute("grep", one_argument("pattern", pattern), cancel)));
  return result.output;
}

CodeResult<std::vector<std::string>> AgentSession::glob(std::string_view pattern,
                                                        const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(
      tools::ToolResult result,
      executor_result(tool_executor_->execute("glob", one_argument("pattern", pattern), cancel)));
  // A failure's text is no file name: it must not come back as one of the lines.
  if (result.exit_code != 0) return CodeError::tool("glob", std::move(result.output));
  std::vector<std::string> lines;
  std::string_view rest = result.output;
  // Splits at each newline. "a\r\n\nb\n" gives "a", "" and "b": blank lines in the middle are
  // kept, while a final newline adds no empty entry.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The carriage return is dropped only where a newline followed it; a last line without a
    // newline is kept as it is.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Unlike the other shortcuts, this runs with the session's own tool_context_, the one whose
// process_scope end_background_processes ends.
CodeResult<std::string> AgentSession::bash(std::string_view command,
                                           const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(tools::ToolResult result,
                          executor_result(tool_executor_->execute_with_context(
                              "bash", one_argument("command", command), tool_context_, cancel)));
  return result.output;
}

// Hands back the exit code beside the output, so a failed tool is a normal result here and an
// error means the call could not be carried out.
CodeResult<ToolCallResult> AgentSession::tool(std::string_view name, platform::json::Value args,
                                              const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(tools::ToolResult result,
                          executor_result(tool_executor_->execute(name, args, cancel)));
  return ToolCallResult{std::string(name), std::move(result.output), result.exit_code};
}

// ----- cancellation -----

void AgentSession::end_background_processes() {
  if (tool_context_.process_scope) tool_context_.process_scope->end_processes();
}

// Returns true when there was a run or background work to cancel. Background tasks are cancelled
// first in both cases, so they end even when no run holds a token.
bool AgentSession::cancel() {
  // The token is copied under the lock and cancelled after it is released, so the slot's mutex is
  // not held while cancellation takes effect.
  std::optional<platform::CancellationToken> token;
  {
    std::lock_guard lock(cancel_slot_->mu);
    token = cancel_slot_->token;
  }
  // The session's work is its run and the background tasks its runs started, whether or not
  // those runs go on.
  const bool background = task_executor_ && task_executor_->cancel_background();
  if (!token) {
    if (background) {
      KLOG_INFO(kTarget).field("session_id", session_id_) << "Cancelled background tasks";
      return true;
    }
    KLOG_DEBUG(kTarget).field("session_id", session_id_) << "No ongoing operation to cancel";
    return false;
  }
  token->cancel();
  KLOG_INFO(kTarget).field("session_id", session_id_) << "Cancelled ongoing operation";
  return true;
}

}  // namespace kelvra::core::agent_api
