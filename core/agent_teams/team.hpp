// Agent teams: named members with one role each (lead, worker or reviewer) that pass work to
// each other only through one shared task board.
//
//   auto team = *AgentTeam::create("docs", TeamConfig{});
//   team.add_member("lead", TeamRole::kLead);
//   std::optional<std::string> id = team.task_board()->post("write the intro", "lead");
//   std::optional<TeamTask> mine = team.task_board()->claim("worker-1");
//
// Nothing here runs an agent or waits: every operation works in memory and returns at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace kelvra::core::agent_teams {

enum class TeamRole {
  kLead,      // "lead"
  kWorker,    // "worker"
  kReviewer,  // "reviewer"
};

std::string_view team_role_name(TeamRole role);
// Reads the written form; anything else fails with "expected a variant identifier".
platform::Result<TeamRole> parse_team_role(std::string_view text);

enum class TaskStatus {
  kOpen,        // "open"
  kInProgress,  // "in_progress"
  kInReview,    // "in_review"
  kDone,        // "done"
  kRejected,    // "rejected"
};

std::string_view task_status_name(TaskStatus status);

struct TeamConfig {
  uint64_t max_tasks = 50;          // carried with the team; the board's capacity is fixed
  uint64_t channel_buffer = 128;    // slots of each member's channel; at least 1
  uint64_t max_rounds = 10;         // bounds the team loop's rounds, idle polls and review passes
  uint64_t poll_interval_ms = 200;  // pause between the polls of workers and reviewer
};

struct TeamTask {
  std::string id;  // "task-<n>"
  std::string description;
  std::string posted_by;
  std::optional<std::string> assigned_to;
  TaskStatus status = TaskStatus::kOpen;
  std::optional<std::string> result;
  int64_t created_at = 0;  // Unix seconds
  int64_t updated_at = 0;  // Unix seconds of the last change of status, assignee or result

  friend bool operator==(const TeamTask&, const TeamTask&) = default;
};

// How many tasks of each status a board holds.
struct BoardStats {
  size_t open = 0;
  size_t in_progress = 0;
  size_t in_review = 0;
  size_t done = 0;
  size_t rejected = 0;

  // Tasks that still need a worker or the reviewer (everything but done).
  size_t outstanding() const { return open + in_progress + in_review + rejected; }
  friend bool operator==(const BoardStats&, const BoardStats&) = default;
};

// The tasks of a team, in posting order. Tasks are never removed, so ids are never reused and a
// board that once held its capacity stays full. Every operation is atomic with respect to the
// others (one lock, never held across a wait); what leaves the board is a copy. Safe to use from
// any number of threads.
class TeamTaskBoard {
 public:
  static constexpr size_t kCapacity = 50;

  // Appends a task and returns its id; none when the board is full. A task posted with an
  // assignee starts in progress (and so is never claimable), one without starts open.
  std::optional<std::string> post(std::string description, std::string posted_by,
                                  std::optional<std::string> assignee = std::nullopt);
  // Gives the first open or rejected task, in posting order, to `member`: in progress, assigned.
  std::optional<TeamTask> claim(std::string_view member);
  // Stores `result` on the task and puts it in review; false for an unknown id and for a done
  // task, whose approval is final (it keeps its status and result).
  bool complete(std::string_view task_id, std::string result);
  // In review to done; false (and nothing changed) for any other status.
  bool approve(std::string_view task_id);
  // In review to rejected, without an assignee, its result kept; false for any other status.
  bool reject(std::string_view task_id);

  std::optional<TeamTask> get(std::string_view task_id) const;
  std::vector<TeamTask> by_status(TaskStatus status) const;
  // Tasks assigned to `member`; unassigned ones never match.
  std::vector<TeamTask> by_assignee(std::string_view member) const;
  BoardStats stats() const;
  size_t len() const;

 private:
  TeamTask* find_locked(std::string_view task_id);

  mutable std::shared_mutex mu_;
  std::vector<TeamTask> tasks_;
  // Taken while mu_ is held for writing, never the other way round.
  std::mutex counter_mu_;
  uint64_t next_id_ = 1;
};

// What a member's channel carries. The team keeps the channels; no operation sends on them.
struct TeamMessage {
  std::string from;
  std::string to;
  std::string content;
  std::optional<std::string> task_id;
};

// A team: its members and their roles, their channels, its settings and its board. Not locked:
// a single holder changes it.
class AgentTeam {
 public:
  // Fails with "channel_buffer must be at least 1" for settings that cannot make a channel.
  static platform::Result<AgentTeam> create(std::string name, TeamConfig config);

  const std::string& name() const { return name_; }
  const TeamConfig& config() const { return config_; }
  // The board, shared: every handle sees the same tasks.
  const std::shared_ptr<TeamTaskBoard>& task_board() const { return board_; }

  // Records `role` under `member_id` with a new channel; an earlier member of that id keeps its
  // place, and its role and channel are replaced (the old channel is closed).
  void add_member(const std::string& member_id, TeamRole role);
  // Closes the member's channel and forgets it; false for an unknown id.
  bool remove_member(std::string_view member_id);
  // Members of `role`, in the order they were first added.
  std::vector<std::string> members_by_role(TeamRole role) const;
  std::optional<TeamRole> role_of(std::string_view member_id) const;
  size_t member_count() const { return members_.size(); }

 private:
  AgentTeam(std::string name, TeamConfig config);

  struct Member {
    std::string id;
    TeamRole role;
    platform::Sender<TeamMessage> tx;
    platform::Receiver<TeamMessage> rx;
  };
  Member* find(std::string_view member_id);
  const Member* find(std::string_view member_id) const;

  std::string name_;
  TeamConfig config_;
  std::shared_ptr<TeamTaskBoard> board_;
  std::vector<Member> members_;  // in the order of their first addition
};

}  // namespace kelvra::core::agent_teams
