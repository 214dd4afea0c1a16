// The nine skills compiled into the engine: agentic-search, agentic-parse, code-search,
// code-review, explain-code, find-bugs, builtin-tools, delegate-task and find-skills.
#pragma once

#include <memory>
#include <vector>

#include "core/skills/skill.hpp"

namespace kelvra::core::skills {

// The built-in skills in their fixed order, parsed afresh on every call.
std::vector<std::shared_ptr<const Skill>> builtin_skills();

}  // namespace kelvra::core::skills
