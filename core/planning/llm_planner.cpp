/*
 * Asks a language model for a plan, a goal or a verdict on a goal, and turns each reply into typed
 * values. A question checks the client, sends one user message under a fixed system prompt, cuts
 * the JSON object out of the reply and parses it; a failure comes back as an error with a context
 * line naming the stage. The fallback functions answer the same three questions from the text
 * alone, without the client, and are left for the caller to choose.
 */
#include "core/planning/llm_planner.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/llm/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/json/json.hpp"
#include "platform/text.hpp"
#include "platform/unicode_case.hpp"

namespace kelvra::core::planning {

namespace json = platform::json;
using platform::Error;
using platform::Result;

// In these four records a member given as field must be present, while a defaulted one may be left
// out and keeps its initial value. A null is accepted for an optional member such as tool but not
// for a list such as dependencies.
KELVRA_JSON_DEFINE(StepResponse,
                   json::record<StepResponse>(
                       "StepResponse", json::field("id", &StepResponse::id),
                       json::field("description", &StepResponse::description),
                       json::defaulted("tool", &StepResponse::tool),
                       json::defaulted("dependencies", &StepResponse::dependencies),
                       json::defaulted("success_criteria", &StepResponse::success_criteria)))

KELVRA_JSON_DEFINE(
    PlanResponse,
    json::record<PlanResponse>("PlanResponse", json::field("goal", &PlanResponse::goal),
                               json::field("complexity", &PlanResponse::complexity),
                               json::field("steps", &PlanResponse::steps),
                               json::defaulted("required_tools", &PlanResponse::required_tools)))

KELVRA_JSON_DEFINE(GoalResponse,
                   json::record<GoalResponse>(
                       "GoalResponse", json::field("description", &GoalResponse::description),
                       json::field("success_criteria", &GoalResponse::success_criteria)))

KELVRA_JSON_DEFINE(
    AchievementResponse,
    json::record<AchievementResponse>("AchievementResponse",
                                      json::field("achieved", &AchievementResponse::achieved),
                                      json::field("progress", &AchievementResponse::progress),
                                      json::defaulted("remaining_criteria",
                                                      &AchievementResponse::remaining_criteria)))

const std::string_view kPlanningSystemPrompt =
    "You are a planning assistant. Given a task description, create a structured execution "
    "plan. Respond with JSON only, no markdown fences. Use this schema:\n"
    R"({"goal": "...", "complexity": "Simple|Medium|Complex|VeryComplex", "steps": [{"id": )"
    R"("step-1", "description": "...", "tool": "bash|read|write|...", "dependencies": [], )"
    R"("success_criteria": "..."}], "required_tools": ["bash", "read"]})"
    "\n";

const std::string_view kGoalExtractionSystemPrompt =
    "You are a goal extraction assistant. Given a task description, extract the primary goal "
    "and measurable success criteria. Respond with JSON only, no markdown fences. Use this "
    "schema:\n"
    R"({"description": "...", "success_criteria": ["criterion 1", "criterion 2"]})"
    "\n";

const std::string_view kEvaluationSystemPrompt =
    "You are an evaluation assistant. Given a goal with success criteria and the current state, "
    "evaluate progress. Respond with JSON only, no markdown fences. Use this schema:\n"
    R"({"achieved": true|false, "progress": 0.0-1.0, "remaining_criteria": ["..."]})"
    "\n";

namespace {

// Asks one question: the text as the only user message, under a JSON-only system prompt.
Result<std::string> ask(llm::LlmClient& client, std::string text, std::string_view system,
                        const platform::CancellationToken& token) {
  const std::vector<llm::Message> messages{llm::Message::user(std::move(text))};
  // The empty braces pass no tools, so the request offers the model none to call.
  auto reply = client.complete(messages, std::string(system), {}, token);
  if (!reply.ok()) return std::move(reply).error();
  return reply->text();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Matching is exact, and whatever else the model writes, including simple in lower case or an
// empty word, becomes Medium instead of failing the whole plan.
Complexity complexity_from_text(std::string_view text) {
  if (text == "VeryComplex") return Complexity::VeryComplex;
  if (text == "Complex") return Complexity::Complex;
  if (text == "Simple") return Complexity::Simple;
  return Complexity::Medium;
}

// Tests ASCII ranges directly, so the result doesn't depend on the locale, and the bytes of a
// multi-byte character count as word boundaries.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the words just before a place negate what follows: "not", "never", "no", "cannot",
// "nothing", "unable", "failed" or a word ending in "n't", with "yet", "been", "be", "to", "was",
// "fully" and the like allowed between ("has not yet been finished", "failed to complete",
// "nothing was done", "was not able to complete").
bool negated_before(std::string_view before) {
  constexpr std::string_view kNegating[] = {"not",  "never",   "no",     "cannot", "nothing",
                                            "none", "unable",  "failed", "fails",  "fail",
                                            "nor",  "neither", "without"};
  constexpr std::string_view kBetween[] = {
      "yet",      "been",       "be",   "fully", "quite", "entirely", "really",  "all",
      "actually", "completely", "to",   "was",   "were",  "is",       "are",     "has",
      "have",     "had",        "able", "get",   "got",   "being",    "properly"};
  // Walks backwards one word at a time, at most six. For "has not yet been " it passes been and
  // yet, then meets not and returns true; for "step two " it stops at two and returns false.
  for (int words = 0; words < 6; ++words) {
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    // Commas and other punctuation aren't skipped, so after "not, " the word found is empty, is in
    // neither list and ends the search. The start of the text ends it in the same way.
    size_t start = before.size();
    // The apostrophe counts as part of a word, so that isn't stays whole for the n't test below.
    while (start > 0 && (is_ascii_letter(before[start - 1]) || before[start - 1] == '\'')) {
      --start;
    }
    const std::string_view word = before.substr(start);
    if (word.ends_with("n't") ||
        std::find(std::begin(kNegating), std::end(kNegating), word) != std::end(kNegating)) {
      return true;
    }
    if (std::find(std::begin(kBetween), std::end(kBetween), word) == std::end(kBetween)) {
      return false;
    }
    before = before.substr(0, start);
  }
  return false;
}

// Whether `word` appears in the lowercased text as a claim: at the start of a word ("completed"
// counts, "incomplete", "unfinished" and "abandoned" do not) and not negated ("not done", "isn't
// finished yet" say the opposite).
bool claims(std::string_view lower, std::string_view word) {
  // A rejected match doesn't settle the answer: in "step one incomplete, step two complete" the
  // first match is refused for the n before it, and the search goes on to the second, which
  // counts.
  for (size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    if (at > 0 && is_ascii_letter(lower[at - 1])) continue;
    if (negated_before(lower.substr(0, at))) continue;
    return true;
  }
  return false;
}

}  // namespace

LlmPlanner::LlmPlanner(std::shared_ptr<llm::LlmClient> client) : client_(std::move(client)) {}

std::string_view LlmPlanner::extract_json(std::string_view text) {
  const std::string_view trimmed = platform::trim_unicode(text);
  // The outermost braces are used without matching pairs. Two separate objects therefore give one
  // slice with text between them, which the JSON reader then rejects. A reply without braces is
  // returned trimmed, so a record written as a JSON array still reaches the reader.
  const size_t open = trimmed.find('{');
  if (open == std::string_view::npos) return trimmed;
  const size_t close = trimmed.rfind('}');
  if (close == std::string_view::npos || close < open) return trimmed;
  return trimmed.substr(open, close - open + 1);
}

Result<ExecutionPlan> LlmPlanner::create_plan(std::string_view prompt,
                                              const platform::CancellationToken& token) const {
  // The client is dereferenced in the call below, so a null one must be turned into an error
  // first; it carries the same context as a failed call.
  if (!client_) return Error("no model client").context("LLM call failed during plan creation");
  auto reply = ask(*client_, std::string(prompt), kPlanningSystemPrompt, token);
  if (!reply.ok()) {
    return std::move(reply).error().context("LLM call failed during plan creation");
  }
  return parse_plan_response(*reply);
}

Result<ExecutionPlan> LlmPlanner::parse_plan_response(std::string_view text) {
  auto parsed = json::from_text<PlanResponse>(extract_json(text));
  if (!parsed.ok()) {
    return std::move(parsed).error().context("Failed to parse plan JSON from LLM response");
  }
  PlanResponse& response = *parsed;
  ExecutionPlan plan;
  plan.goal = std::move(response.goal);
  plan.complexity = complexity_from_text(response.complexity);
  for (StepResponse& step : response.steps) {
    Task task;
    task.id = std::move(step.id);
    task.content = std::move(step.description);
    task.tool = std::move(step.tool);
    task.dependencies = std::move(step.dependencies);
    task.success_criteria = std::move(step.success_criteria);
    plan.steps.push_back(std::move(task));
    // Updated after each push, so it ends as the number of steps; an empty list leaves the plan's
    // initial value.
    plan.estimated_steps = plan.steps.size();
  }
  // Goes through add_required_tool because a model may name a tool twice: bash, read, bash ends as
  // bash, read.
  for (const std::string& tool : response.required_tools) plan.add_required_tool(tool);
  return plan;
}

ExecutionPlan LlmPlanner::fallback_plan(std::string_view prompt) {
  ExecutionPlan plan;
  plan.goal = std::string(prompt);
  size_t count = 0;
  // Each limit belongs to the larger size: 49 bytes give 2 steps, 50 give 4, 150 give 7 and 300
  // give 10.
  if (prompt.size() < 50) {
    plan.complexity = Complexity::Simple;
    count = 2;
  } else if (prompt.size() < 150) {
    plan.complexity = Complexity::Medium;
    count = 4;
  } else if (prompt.size() < 300) {
    plan.complexity = Complexity::Complex;
    count = 7;
  } else {
    plan.complexity = Complexity::VeryComplex;
    count = 10;
  }
  // The ids count from 1, and no dependencies are set, so no step has to wait for another.
  for (size_t n = 1; n <= count; ++n) {
    Task task;
    task.id = "step-" + std::to_string(n);
    task.content = "Execute step " + std::to_string(n) + " of the plan\n";
    plan.steps.push_back(std::move(task));
    plan.estimated_steps = plan.steps.size();
  }
  return plan;
}

Result<AgentGoal> LlmPlanner::extract_goal(std::string_view prompt,
                                           const platform::CancellationToken& token) const {
  if (!client_) return Error("no model client").context("LLM call failed during goal extraction");
  auto reply = ask(*client_, std::string(prompt), kGoalExtractionSystemPrompt, token);
  if (!reply.ok()) {
    return std::move(reply).error().context("LLM call failed during goal extraction");
  }
  return parse_goal_response(*reply);
}

Result<AgentGoal> LlmPlanner::parse_goal_response(std::string_view text) {
  auto parsed = json::from_text<GoalResponse>(extract_json(text));
  if (!parsed.ok()) {
    return std::move(parsed).error().context("Failed to parse goal JSON from LLM response");
  }
  // make stamps the creation time, so a goal dates from the parsing of the reply, not from the
  // question.
  AgentGoal goal = AgentGoal::make(std::move(parsed->description));
  goal.success_criteria = std::move(parsed->success_criteria);
  return goal;
}

AgentGoal LlmPlanner::fallback_goal(std::string_view prompt) {
  AgentGoal goal = AgentGoal::make(std::string(prompt));
  goal.success_criteria = {"Task is completed successfully", "All requirements are met"};
  return goal;
}

Result<AchievementResponse> LlmPlanner::check_achievement(
    const AgentGoal& goal, std::string_view state, const platform::CancellationToken& token) const {
  if (!client_) {
    return Error("no model client").context("LLM call failed during achievement check");
  }
  // Built by concatenation, not by filling placeholders one after another, so that a goal or
  // state holding a placeholder's name is sent as it is.
  std::string message = "Goal: " + goal.description +
                        "\nSuccess Criteria: " + join(goal.success_criteria, "; ") +
                        "\nCurrent State: ";
  // The state goes last, so however long it is or whatever line breaks it holds, the goal and
  // criteria stand before it.
  message += state;
  auto reply = ask(*client_, std::move(message), kEvaluationSystemPrompt, token);
  if (!reply.ok()) {
    return std::move(reply).error().context("LLM call failed during achievement check");
  }
  return parse_achievement_response(*reply);
}

Result<AchievementResponse> LlmPlanner::parse_achievement_response(std::string_view text) {
  auto parsed = json::from_text<AchievementResponse>(extract_json(text));
  if (!parsed.ok()) {
    return std::move(parsed).error().context("Failed to parse achievement JSON from LLM response");
  }
  // A model may report values such as 1.7 or -0.2; clamping them to 1.0 and 0.0 keeps the
  // documented range for callers.
  parsed->progress = std::clamp(parsed->progress, 0.0f, 1.0f);
  return parsed;
}

AchievementResponse LlmPlanner::fallback_check_achievement(const AgentGoal& goal,
                                                           std::string_view state) {
  // A typographic apostrophe ("isn\u2019t") is the plain one for the negations.
  std::string lower;
  {
    const std::string folded = platform::utf8_to_lower(state);
    constexpr std::string_view kTypographic = "\xE2\x80\x99";
    for (size_t at = 0; at < folded.size();) {
      // Near the end substr returns fewer than three bytes, which simply fail to match. Other
      // multi-byte characters are copied byte by byte and come out unchanged.
      if (std::string_view(folded).substr(at, kTypographic.size()) == kTypographic) {
        lower += '\'';
        at += kTypographic.size();
      } else {
        lower += folded[at++];
      }
    }
  }
  // One unnegated claim of the three is enough, so "incomplete, but done for today" counts as
  // achieved. Searching for complete also finds completed.
  if (claims(lower, "complete") || claims(lower, "done") || claims(lower, "finished")) {
    return AchievementResponse{true, 1.0f, {}};
  }
  // With no claim found, the goal's progress and criteria are copied unchanged, so the heuristic
  // doesn't lower progress already recorded.
  return AchievementResponse{false, goal.progress, goal.success_criteria};
}

}  // namespace kelvra::core::planning
