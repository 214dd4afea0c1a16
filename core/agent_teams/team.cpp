/*
 * Keeps a team's tasks in one vector behind a reader-writer lock, and its members in a second
 * vector that has no lock. A task goes to in progress through claim, to in review through
 * complete, and then either to done through approve or back among the claimable ones through
 * reject. Methods that change the board lock it exclusively and those that read it share the lock;
 * both hand out copies, so no caller keeps a pointer into the vector. Role and status names are
 * looked up by enum value, which ties the tables to the order of the enumerators.
 */
#include "core/agent_teams/team.hpp"

#include <algorithm>
#include <chrono>

namespace kelvra::core::agent_teams {

namespace {

// Whole seconds of the wall clock, so two changes within the same second carry equal times.
int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Indexed by the enum's value and cast back from the index, so the order must match TeamRole:
// "worker" sits at 1, the value of kWorker.
constexpr std::array<std::string_view, 3> kRoleNames = {"lead", "worker", "reviewer"};

}  // namespace

std::string_view team_role_name(TeamRole role) { return kRoleNames[static_cast<size_t>(role)]; }

// The match is exact and case-sensitive: "lead" gives index 0 and so kLead, while "Lead" is an
// error.
platform::Result<TeamRole> parse_team_role(std::string_view text) {
  for (size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == text) return static_cast<TeamRole>(i);
  }
  return platform::Error(
      platform::ErrorKind::kInvalidArgument,
      "unknown team role '" + std::string(text) + "', expected a variant identifier");
}

std::string_view task_status_name(TaskStatus status) {
  // Same order as TaskStatus: kInReview has the value 2 and reads "in_review".
  static constexpr std::array<std::string_view, 5> kNames = {"open", "in_progress", "in_review",
                                                             "done", "rejected"};
  return kNames[static_cast<size_t>(status)];
}

// ----- the board -----

TeamTask* TeamTaskBoard::find_locked(std::string_view task_id) {
  // The caller must hold mu_ and drop the pointer before releasing it, because a later push_back
  // may move the tasks.
  auto it = std::find_if(tasks_.begin(), tasks_.end(),
                         [&](const TeamTask& t) { return t.id == task_id; });
  return it == tasks_.end() ? nullptr : &*it;
}

std::optional<std::string> TeamTaskBoard::post(std::string description, std::string posted_by,
                                               std::optional<std::string> assignee) {
  std::unique_lock lock(mu_);
  // Checked before a number is drawn, so a refused post uses up no id and the numbers stay without
  // gaps.
  if (tasks_.size() >= kCapacity) return std::nullopt;
  uint64_t n = 0;
  {
    std::lock_guard counter(counter_mu_);
    n = next_id_++;
  }
  TeamTask task;
  task.id = "task-" + std::to_string(n);
  task.description = std::move(description);
  task.posted_by = std::move(posted_by);
  task.status = assignee ? TaskStatus::kInProgress : TaskStatus::kOpen;
  task.assigned_to = std::move(assignee);
  task.created_at = task.updated_at = now_secs();
  // Copied rather than moved, because task.id is still needed for the return value.
  tasks_.push_back(task);
  return task.id;
}

// Search and assignment share one exclusive lock; under a shared one, two members could pick the
// same task.
std::optional<TeamTask> TeamTaskBoard::claim(std::string_view member) {
  std::unique_lock lock(mu_);
  for (TeamTask& task : tasks_) {
    // A rejected task keeps its place, so a rejected task-1 goes out before an open task-2, with
    // its earlier result still on it.
    if (task.status != TaskStatus::kOpen && task.status != TaskStatus::kRejected) continue;
    task.assigned_to = std::string(member);
    task.status = TaskStatus::kInProgress;
    task.updated_at = now_secs();
    return task;
  }
  return std::nullopt;
}

bool TeamTaskBoard::complete(std::string_view task_id, std::string result) {
  std::unique_lock lock(mu_);
  TeamTask* task = find_locked(task_id);
  // Only done is refused. A task already in review gets its result replaced, and an open one goes
  // to review without ever having an assignee.
  if (task == nullptr || task->status == TaskStatus::kDone) return false;
  task->result = std::move(result);
  task->status = TaskStatus::kInReview;
  task->updated_at = now_secs();
  return true;
}

bool TeamTaskBoard::approve(std::string_view task_id) {
  std::unique_lock lock(mu_);
  TeamTask* task = find_locked(task_id);
  if (task == nullptr || task->status != TaskStatus::kInReview) return false;
  task->status = TaskStatus::kDone;
  task->updated_at = now_secs();
  return true;
}

bool TeamTaskBoard::reject(std::string_view task_id) {
  std::unique_lock lock(mu_);
  TeamTask* task = find_locked(task_id);
  if (task == nullptr || task->status != TaskStatus::kInReview) return false;
  task->status = TaskStatus::kRejected;
  // Without this, by_assignee would still list the task under the member whose work was rejected.
  task->assigned_to.reset();
  task->updated_at = now_secs();
  return true;
}

std::optional<TeamTask> TeamTaskBoard::get(std::string_view task_id) const {
  std::shared_lock lock(mu_);
  for (const TeamTask& task : tasks_) {
    if (task.id == task_id) return task;
  }
  return std::nullopt;
}

std::vector<TeamTask> TeamTaskBoard::by_status(TaskStatus status) const {
  std::shared_lock lock(mu_);
  std::vector<TeamTask> out;
  for (const TeamTask& task : tasks_) {
    if (task.status == status) out.push_back(task);
  }
  return out;
}

std::vector<TeamTask> TeamTaskBoard::by_assignee(std::string_view member) const {
  std::shared_lock lock(mu_);
  std::vector<TeamTask> out;
  for (const TeamTask& task : tasks_) {
    if (task.assigned_to && *task.assigned_to == member) out.push_back(task);
  }
  return out;
}

BoardStats TeamTaskBoard::stats() const {
  std::shared_lock lock(mu_);
  BoardStats s;
  for (const TeamTask& task : tasks_) {
    // There is no default case, so a new status needs its own case here or its tasks go uncounted.
    switch (task.status) {
      case TaskStatus::kOpen:
        ++s.open;
        break;
      case TaskStatus::kInProgress:
        ++s.in_progress;
        break;
      case TaskStatus::kInReview:
        ++s.in_review;
        break;
      case TaskStatus::kDone:
        ++s.done;
        break;
      case TaskStatus::kRejected:
        ++s.rejected;
        break;
    }
  }
  return s;
}

size_t TeamTaskBoard::len() const {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

// ----- the team -----

AgentTeam::AgentTeam(std::string name, TeamConfig config)
    : name_(std::move(name)), config_(config), board_(std::make_shared<TeamTaskBoard>()) {}

platform::Result<AgentTeam> AgentTeam::create(std::string name, TeamConfig config) {
  // A member's channel needs a slot; refusing here keeps add_member infallible.
  if (config.channel_buffer == 0) {
    return platform::Error(platform::ErrorKind::kInvalidArgument,
                           "channel_buffer must be at least 1");
  }
  return AgentTeam(std::move(name), config);
}

AgentTeam::Member* AgentTeam::find(std::string_view member_id) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.id == member_id; });
  return it == members_.end() ? nullptr : &*it;
}

const AgentTeam::Member* AgentTeam::find(std::string_view member_id) const {
  // Casting const away is sound because the other overload only reads, and the result becomes
  // const again on return.
  return const_cast<AgentTeam*>(this)->find(member_id);
}

void AgentTeam::add_member(const std::string& member_id, TeamRole role) {
  auto [tx, rx] = platform::bounded<TeamMessage>(static_cast<size_t>(config_.channel_buffer));
  if (Member* existing = find(member_id)) {
    // Assigning the new ends drops the old ones, which closes the earlier channel.
    existing->role = role;
    existing->tx = std::move(tx);
    existing->rx = std::move(rx);
    return;
  }
  members_.push_back(Member{member_id, role, std::move(tx), std::move(rx)});
}

bool AgentTeam::remove_member(std::string_view member_id) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.id == member_id; });
  if (it == members_.end()) return false;
  // Destroys both channel ends and shifts later members down, keeping their order. An id added
  // again afterwards goes to the end.
  members_.erase(it);
  return true;
}

std::vector<std::string> AgentTeam::members_by_role(TeamRole role) const {
  std::vector<std::string> out;
  for (const Member& m : members_) {
    if (m.role == role) out.push_back(m.id);
  }
  return out;
}

std::optional<TeamRole> AgentTeam::role_of(std::string_view member_id) const {
  const Member* m = find(member_id);
  // The explicit optional is needed because a bare TeamRole and nullopt have no common type for
  // the conditional.
  return m ? std::optional<TeamRole>(m->role) : std::nullopt;
}

}  // namespace kelvra::core::agent_teams
