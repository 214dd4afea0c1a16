/*
 * Shows the engine's built-in skills to Python as read-only records: builtin_skills copies the
 * name, description and kind of each into a new SkillInfo, so the objects handed out do not refer
 * back to the engine's skills.
 */
#include "python/src/skills.hpp"

#include <string>

#include "core/skills/builtin.hpp"
#include "core/skills/skill.hpp"

namespace kelvra::py {
namespace {

namespace skills = core::skills;

struct PySkillInfo : Borrowable {
  std::string name;
  std::string description;
  std::string kind;
};

// Any kind that is neither instruction nor persona is shown as "tool".
const char* kind_text(skills::SkillKind kind) {
  // The default branch also takes in a kind added to the enum later, with no compiler warning to
  // point here.
  switch (kind) {
    case skills::SkillKind::kInstruction:
      return "instruction";
    case skills::SkillKind::kPersona:
      return "persona";
    default:
      return "tool";
  }
}

}  // namespace

// No __init__ is bound here; instances come from the py::cast in builtin_skills.
KELVRA_PY_CLASS(SkillInfo) {
  auto cls = make_class<PySkillInfo>(m, "SkillInfo", nullptr, "Metadata about a built-in skill.");
  def_readonly(cls, "name", [](const PySkillInfo& s) { return py::str(s.name); });
  def_readonly(cls, "description", [](const PySkillInfo& s) { return py::str(s.description); });
  def_readonly(cls, "kind", [](const PySkillInfo& s) { return py::str(s.kind); });
  cls.def("__repr__", [](const PySkillInfo& s) {
    SharedBorrow borrow(s);
    // The texts go between the quotes unescaped, so the result is for reading, not for parsing.
    return "SkillInfo(name='" + s.name + "', kind='" + s.kind + "', description='" +
           cut_text(s.description, 60) + "')";
  });
  finish_class(cls, false);
}

// The cast in the loop needs SkillInfo registered with pybind11 by the time the function is
// called; otherwise it throws.
void register_builtin_skills_function(py::module_& m) {
  m.def(
      "builtin_skills",
      []() {
        auto builtins = skills::builtin_skills();
        // The list starts with unset slots, so the loop must fill every index before it is
        // returned.
        py::list out(builtins.size());
        for (std::size_t i = 0; i < builtins.size(); ++i) {
          PySkillInfo info;
          info.name = builtins[i]->name;
          info.description = builtins[i]->description;
          info.kind = kind_text(builtins[i]->kind);
          out[i] = py::cast(std::move(info));
        }
        return out;
      },
      method_doc("builtin_skills", "()",
                 "Return a list of built-in skills compiled into the library.\n\n"
                 "Each entry is a SkillInfo with the skill's name, description and kind."));
}

}  // namespace kelvra::py
