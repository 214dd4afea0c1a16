// The wave engine behind planning mode: it runs an ExecutionPlan's steps in waves of ready steps
// on top of a conversation, given a function that performs one step's complete loop run.
//
// A wave with one ready step runs it inline: the step continues the conversation and its whole
// run becomes the new history. A wave with several ready steps runs them at once, each on its own
// copy of the conversation; only a summary of their answers (one line per successful step, in
// byte order) returns to the conversation. A failed step is recorded and the plan goes on; the
// plan ends when nothing more is ready, with a warning when pending steps are stuck.
//
// Cancelling `token` cancels the plan: every step runs under a child token, no step starts after
// the cancel, and the run ends with kCancelledMessage once running steps have ended.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/config.hpp"
#include "core/events/agent_event.hpp"
#include "core/llm/types.hpp"
#include "core/planning/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace kelvra::core::agent::internal {

// How many steps of one wave run at a time; the others wait their turn (without a thread).
inline constexpr size_t kPlanStepsAtOnce = 16;

inline constexpr std::string_view kPlanLogTarget = "kelvra_code_core::agent";
using PlanEventSender = EventSender;

// One step's complete loop run: `prompt` appended to `history` as a user message, then turns and
// tools as usual, events going to `events` when it is not null. Called from several threads at
// once for a parallel wave, so it must be safe for that.
using StepRunner = std::function<platform::Result<AgentResult>(
    const std::vector<llm::Message>& history, const std::string& prompt,
    const PlanEventSender* events, const platform::CancellationToken& token)>;

// "Goal: {goal}\n\nExecute the following plan step by step:\n{steps}\n", a numbered line per
// step.
std::string plan_message(const planning::ExecutionPlan& plan);
// "Execute step {n}: {content}\n".
std::string step_prompt(size_t step_number, std::string_view content);
// The parallel wave's summary message, the lines sorted in byte order.
std::string parallel_summary(std::vector<std::string> lines);

// Sends an event when there is a sender, waiting while the channel is full; a receiver that is
// gone drops it. Not cut by cancellation, so the host still learns how a cancelled step ended.
void send_event(const PlanEventSender* events, AgentEvent event);

inline constexpr const char* kPlanWithoutSteps = "The plan has no runnable step: it has no steps";

// Runs `plan` on top of `history`. The result's messages are the history with the plan message
// and what the steps added; its text is the model's answer to the latest step that succeeded (of a
// parallel wave, the one latest in the plan), or the plan message's text when none did; usage and
// tool calls are summed over successful steps (no cache counts). Fails when cancelled, and with
// kPlanWithoutSteps when the plan has no step at all: nothing could run, and nothing would say so.
platform::Result<AgentResult> run_plan(std::vector<llm::Message> history,
                                       planning::ExecutionPlan plan, const PlanEventSender* events,
                                       bool goal_tracking, StepRunner run_step,
                                       const platform::CancellationToken& token);

}  // namespace kelvra::core::agent::internal
