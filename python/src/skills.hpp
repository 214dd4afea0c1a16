// SkillInfo and the module function builtin_skills.
#pragma once

#include "python/src/common.hpp"

namespace kelvra::py {

// Adds builtin_skills to the module; it comes after every class.
void register_builtin_skills_function(py::module_& m);

}  // namespace kelvra::py
