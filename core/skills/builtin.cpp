#include "core/skills/builtin.hpp"

#include <array>
#include <string_view>

#include "core/skills/text.hpp"
#include "platform/log.hpp"

namespace kelvra::core::skills {

std::vector<std::shared_ptr<const Skill>> builtin_skills() {
  const std::array<std::string_view, 9> texts = {
      text::agentic_search(), text::agentic_parse(), text::code_search(),
      text::code_review(),    text::explain_code(),  text::find_bugs(),
      text::builtin_tools(),  text::delegate_task(), text::find_skills(),
  };
  std::vector<std::shared_ptr<const Skill>> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto skill = Skill::parse(text);
    if (!skill) {
      // A defect of the build, which the tests catch; inside a host's process it must not stop
      // anything, so the skill is left out and the fault reported.
      KLOG_ERROR("kelvra_code_core::skills::builtin")
          << "embedded builtin skill must be valid markdown with frontmatter";
      continue;
    }
    out.push_back(std::make_shared<const Skill>(std::move(*skill)));
  }
  return out;
}

}  // namespace kelvra::core::skills
