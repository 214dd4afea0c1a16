// What the team classes share with the orchestrator: the result of a team run as Python sees it,
// and the agent registry that team members are looked up in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/agent_teams/runner.hpp"
#include "core/permissions/types.hpp"
#include "core/subagent/agent_definition.hpp"
#include "python/src/common.hpp"

namespace kelvra::core::agent_api {
class Agent;
}  // namespace kelvra::core::agent_api

namespace kelvra::py {

// A new TeamRunResult of an engine result.
py::object make_team_run_result(core::agent_teams::TeamRunResult result);

// The built-in agent definitions, then those of each directory in order (each once, however often
// listed); a later definition of a name replaces an earlier one, and a directory that cannot be
// read adds nothing. A directory in `workspace` has its files opened as the read tool opens a
// file, under `checker` (core::tools::OwnFiles).
std::shared_ptr<core::subagent::AgentRegistry> registry_from_dirs(
    const std::vector<std::string>& dirs, const std::filesystem::path& workspace = {},
    std::shared_ptr<core::permissions::PermissionChecker> checker = nullptr);

// The engine agent of an Agent argument (TypeError naming `arg` for anything else), shared.
std::shared_ptr<core::agent_api::Agent> agent_argument(py::handle value, const char* arg);

// An optional list-of-text argument; None gives an empty list.
std::vector<std::string> dirs_argument(py::handle value, const char* arg);

}  // namespace kelvra::py
