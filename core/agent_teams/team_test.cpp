/*
 * Checks the board's status changes, claim order, capacity and behaviour under threads, then the
 * team's member list and the name tables. Most board tests start from board_with, which drives a
 * new board through its public methods until its tasks have the wanted statuses. Expected ids such
 * as "task-2" rely on every new board numbering its tasks from 1 in posting order.
 */
#include "core/agent_teams/team.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::core::agent_teams {
namespace {

// A board whose tasks 1..n are brought to the statuses given, in posting order.
std::unique_ptr<TeamTaskBoard> board_with(const std::vector<TaskStatus>& statuses) {
  // The board holds mutexes and so can be neither copied nor moved; owning it through a pointer
  // lets this function hand it back.
  auto owned = std::make_unique<TeamTaskBoard>();
  TeamTaskBoard& board = *owned;
  for (size_t i = 0; i < statuses.size(); ++i) {
    const TaskStatus want = statuses[i];
    // Past open, a task is posted to a worker directly, so earlier tasks stay as they are.
    std::optional<std::string> worker;
    if (want != TaskStatus::kOpen) worker = "w";
    // The id is dereferenced unchecked, so the list must not be longer than the board's capacity.
    const std::string id =
        *board.post(std::string("t").append(std::to_string(i + 1)), "lead", worker);
    if (want == TaskStatus::kOpen || want == TaskStatus::kInProgress) continue;
    // Every status past in progress goes through review first. For kInReview neither of the next
    // two lines applies, so the task stays there; for kDone it is posted to "w", completed with
    // "r" and then approved.
    board.complete(id, "r");
    if (want == TaskStatus::kDone) board.approve(id);
    if (want == TaskStatus::kRejected) board.reject(id);
  }
  return owned;
}

TEST(TeamTaskBoard, FollowsItsTransitionTable) {
  using S = TaskStatus;
  // One row for each pair of operation and starting status, three times five; a new status needs a
  // row for each operation.
  struct Case {
    const char* name;
    S from;
    std::function<bool(TeamTaskBoard&, const std::string&)> op;
    bool changed;
    S to;
  };
  // "new" differs from the "r" that board_with stores, so a refused complete that still overwrote
  // the result would show up in the comparison below.
  auto complete = [](TeamTaskBoard& b, const std::string& id) { return b.complete(id, "new"); };
  auto approve = [](TeamTaskBoard& b, const std::string& id) { return b.approve(id); };
  auto reject = [](TeamTaskBoard& b, const std::string& id) { return b.reject(id); };
  const std::vector<Case> cases = {
      {"complete open", S::kOpen, complete, true, S::kInReview},
      {"complete in progress", S::kInProgress, complete, true, S::kInReview},
      {"complete in review", S::kInReview, complete, true, S::kInReview},
      {"complete done", S::kDone, complete, false, S::kDone},
      {"complete rejected", S::kRejected, complete, true, S::kInReview},
      {"approve in review", S::kInReview, approve, true, S::kDone},
      {"approve open", S::kOpen, approve, false, S::kOpen},
      {"approve in progress", S::kInProgress, approve, false, S::kInProgress},
      {"approve done", S::kDone, approve, false, S::kDone},
      {"approve rejected", S::kRejected, approve, false, S::kRejected},
      {"reject in review", S::kInReview, reject, true, S::kRejected},
      {"reject open", S::kOpen, reject, false, S::kOpen},
      {"reject in progress", S::kInProgress, reject, false, S::kInProgress},
      {"reject done", S::kDone, reject, false, S::kDone},
      {"reject rejected", S::kRejected, reject, false, S::kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = board_with({c.from});
    TeamTaskBoard& board = *owned;
    const TeamTask before = *board.get("task-1");
    // Stops the test if the setup missed the starting status, since the row would then prove
    // nothing.
    ASSERT_EQ(before.status, c.from);
    EXPECT_EQ(c.op(board, "task-1"), c.changed);
    const TeamTask after = *board.get("task-1");
    EXPECT_EQ(after.status, c.to);
    if (!c.changed) {
      // Compares the whole task, so a refused operation may not touch the assignee, result or
      // times either.
      EXPECT_EQ(after, before);
    }
    // An unknown id is refused by every operation.
    EXPECT_FALSE(c.op(board, "task-9"));
  }
}

TEST(TeamTaskBoard, RejectClearsTheAssigneeKeepsTheResultAndMakesTheTaskClaimable) {
  auto owned = board_with({TaskStatus::kInReview});
  TeamTaskBoard& board = *owned;
  ASSERT_TRUE(board.reject("task-1"));
  TeamTask task = *board.get("task-1");
  EXPECT_FALSE(task.assigned_to.has_value());
  // Comparing the optional with a plain string also fails when it is empty, so this covers
  // presence and content.
  EXPECT_EQ(task.result, "r");
  auto again = board.claim("w2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, "task-1");
  EXPECT_EQ(again->assigned_to, "w2");
  EXPECT_EQ(again->status, TaskStatus::kInProgress);
}

TEST(TeamTaskBoard, ClaimTakesTheFirstOpenOrRejectedTaskInPostingOrder) {
  struct Case {
    std::vector<TaskStatus> statuses;
    std::optional<std::string> claimed;
  };
  using S = TaskStatus;
  // In the last row task-1 is done and skipped, and task-2 is the first match. The row before it
  // shows that a rejected task does not wait behind open ones.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{S::kInProgress, S::kInReview, S::kDone}, std::nullopt},
      {{S::kRejected, S::kOpen}, "task-1"},
      {{S::kDone, S::kOpen, S::kRejected}, "task-2"},
  };
  for (const Case& c : cases) {
    // The temporary board is gone after this statement; that is fine because claim returns a copy
    // of the task.
    auto got = board_with(c.statuses)->claim("me");
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.claimed);
  }
}

TEST(TeamTaskBoard, PostsNumberedTasksUpToItsCapacity) {
  TeamTaskBoard board;
  EXPECT_EQ(board.stats(), BoardStats{});
  const auto first = board.post("a", "lead");
  EXPECT_EQ(first, "task-1");
  TeamTask task = *board.get("task-1");
  EXPECT_EQ(task.posted_by, "lead");
  EXPECT_EQ(task.status, TaskStatus::kOpen);
  EXPECT_FALSE(task.result.has_value());
  // Rules out a creation time left at its default of 0.
  EXPECT_GT(task.created_at, 1700000000);
  EXPECT_EQ(task.created_at, task.updated_at);
  // Starts at 2 because the first post took task-1; the 49 posts here fill the board to 50.
  for (int i = 2; i <= 50; ++i) {
    EXPECT_EQ(board.post("t", "lead"), "task-" + std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(board.post("more", "lead").has_value());
  EXPECT_EQ(board.len(), 50u);
  EXPECT_FALSE(board.get("task-51").has_value());
}

TEST(TeamTaskBoard, ATaskPostedWithAnAssigneeIsInProgressAndNeverClaimable) {
  TeamTaskBoard board;
  board.post("mine", "lead", std::string("w1"));
  board.post("free", "lead");
  EXPECT_EQ(board.get("task-1")->status, TaskStatus::kInProgress);
  ASSERT_EQ(board.by_assignee("w1").size(), 1u);
  EXPECT_EQ(board.by_assignee("w1")[0].id, "task-1");
  // The assigned task was posted first, yet the claim passes over it and takes the second one.
  EXPECT_EQ(board.claim("w2")->id, "task-2");
  EXPECT_FALSE(board.claim("w2").has_value());
  EXPECT_TRUE(board.by_assignee("nobody").empty());
  // The fields are in the order open, in progress, in review, done, rejected: both tasks are now
  // in progress.
  EXPECT_EQ(board.stats(), (BoardStats{0, 2, 0, 0, 0}));
  EXPECT_EQ(board.by_status(TaskStatus::kInProgress).size(), 2u);
}

TEST(TeamTaskBoard, ConcurrentClaimsNeverShareATask) {
  TeamTaskBoard board;
  for (int i = 0; i < 50; ++i) board.post("t", "lead");
  // Sized before the threads start and never resized; each thread appends only to its own inner
  // vector, so no lock is needed here.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value, because the loop goes on changing t while the thread runs.
    threads.emplace_back([&, t] {
      // Each thread claims until nothing is left, which ends because no task here returns to open
      // or rejected.
      while (auto task = board.claim(std::string("w").append(std::to_string(t))))
        got[t].push_back(task->id);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  size_t total = 0;
  for (const auto& ids : got) total += ids.size();
  // The two counts work together: a task handed out twice would make the total 51 while the set
  // still held 50 ids, and a lost one would lower both.
  EXPECT_EQ(total, 50u);
  EXPECT_EQ(all.size(), 50u);
}

TEST(AgentTeam, MembersAreAddedReplacedAndRemoved) {
  auto team = AgentTeam::create("t", TeamConfig{});
  ASSERT_TRUE(team.ok());
  team->add_member("lead", TeamRole::kLead);
  team->add_member("w1", TeamRole::kWorker);
  team->add_member("w2", TeamRole::kWorker);
  EXPECT_EQ(team->members_by_role(TeamRole::kWorker), (std::vector<std::string>{"w1", "w2"}));
  // Adding a known id again changes its role in place, so w1 moves from one role list to the other
  // without a second entry.
  team->add_member("w1", TeamRole::kReviewer);
  EXPECT_EQ(team->members_by_role(TeamRole::kWorker), (std::vector<std::string>{"w2"}));
  EXPECT_EQ(team->members_by_role(TeamRole::kReviewer), (std::vector<std::string>{"w1"}));
  EXPECT_FALSE(team->remove_member("nobody"));
  EXPECT_TRUE(team->remove_member("w2"));
  EXPECT_TRUE(team->members_by_role(TeamRole::kWorker).empty());
  // Three ids were added, the repeated one did not count again and one was removed, which leaves
  // lead and w1.
  EXPECT_EQ(team->member_count(), 2u);
  // Every handle of the board sees the same tasks.
  auto board = team->task_board();
  board->post("x", "lead");
  EXPECT_EQ(team->task_board()->len(), 1u);
}

TEST(AgentTeam, RefusesSettingsWithoutChannelSlots) {
  TeamConfig config;
  config.channel_buffer = 0;
  auto team = AgentTeam::create("t", config);
  ASSERT_FALSE(team.ok());
  EXPECT_EQ(team.error().display(), "channel_buffer must be at least 1");
}

TEST(TeamVocabulary, NamesReadBack) {
  for (TeamRole role : {TeamRole::kLead, TeamRole::kWorker, TeamRole::kReviewer}) {
    EXPECT_EQ(*parse_team_role(team_role_name(role)), role);
  }
  auto bad = parse_team_role("boss");
  ASSERT_FALSE(bad.ok());
  // Looks only for this part of the message, so the text around it may change.
  EXPECT_NE(bad.error().display().find("expected a variant identifier"), std::string::npos);
  EXPECT_EQ(task_status_name(TaskStatus::kInProgress), "in_progress");
  EXPECT_EQ(task_status_name(TaskStatus::kInReview), "in_review");
}

}  // namespace
}  // namespace kelvra::core::agent_teams
