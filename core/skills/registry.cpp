/*
 * Keeps skills by name, fills the registry from the built-in set or from folders of Markdown
 * files, and answers which skills to list in the prompt and which tools they permit. Loading runs
 * from load_from_dirs through load_from_dir, which collects candidate paths, parses each file and
 * passes it to register_skill, where the validator may refuse it; the last registration of a name
 * wins. Skills, validator and scorer each have their own lock, and a caller gets shared pointers
 * that stay valid after a skill is replaced.
 */
#include "core/skills/registry.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/skills/builtin.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace kelvra::core::skills {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr const char* kLogTarget = "kelvra_code_core::skills::registry";
// Must equal the outer message that Skill::from_file gives for a file that is no skill; if the two
// drift apart, each ordinary Markdown file is logged as a warning.
constexpr std::string_view kNotASkill = "Failed to parse skill file";

// A new kind needs a row here, or validation_error_kind_name falls back to the first row and calls
// it "InvalidName".
constexpr std::pair<std::string_view, ValidationErrorKind> kValidationKinds[] = {
    {"InvalidName", ValidationErrorKind::kInvalidName},
    {"ContentTooLarge", ValidationErrorKind::kContentTooLarge},
    {"DangerousTools", ValidationErrorKind::kDangerousTools},
    {"ReservedName", ValidationErrorKind::kReservedName},
    {"PromptInjection", ValidationErrorKind::kPromptInjection},
};

constexpr std::pair<std::string_view, SkillOutcome> kOutcomes[] = {
    {"success", SkillOutcome::kSuccess},
    {"failure", SkillOutcome::kFailure},
    {"partial", SkillOutcome::kPartial},
};

platform::Error os_error(std::string context, const std::error_code& ec) {
  return platform::Error(ec.message()).context(std::move(context));
}

// One walk of a skill folder: what it found, and how far it may go.
struct Walk {
  std::set<fs::path> visited;  // the canonical directories already entered
  std::vector<fs::path> out;
  // Counted over the whole walk, not per folder, so many small folders reach the bound as one
  // large one does.
  std::size_t entries = 0;
  bool cut = false;    // stopped at the bound on entries
  bool depth = false;  // a folder below the bound on depth was passed over
};

// Depth-first visit of one directory. `walk.visited` holds the canonical directories already
// entered, so a symbolic link that points back up the tree cannot make the walk go round for ever.
platform::Status visit(const fs::path& dir, std::size_t level, Walk& walk) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  // A folder reached a second time is no error, just nothing new. If the path cannot be resolved,
  // the walk goes on and lets the iterator below report the problem.
  if (!ec && !walk.visited.insert(canonical).second) return {};

  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return os_error("Failed to read directory: " + dir.string(), ec);
  // increment(ec) reports a failure through `ec` and ends the loop, where ++ would throw; hence
  // the second check after the loop.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (++walk.entries > platform::kMaxDefinitionFolderEntries) {
      walk.cut = true;
      // What was gathered so far is still used. Which entries those are depends on the order the
      // file system returns, as sorting comes later.
      break;
    }
    entries.push_back(it->path());
  }
  if (ec) return os_error("Failed to read directory: " + dir.string(), ec);
  std::sort(entries.begin(), entries.end());

  for (const fs::path& entry : entries) {
    if (fs::is_directory(entry, ec)) {  // follows symbolic links
      const fs::path skill_file = entry / "SKILL.md";
      // Taken here and again as a plain ".md" file when the folder itself is visited, so
      // a/SKILL.md can be listed twice; collect_skill_candidates removes the double. At the depth
      // bound the folder is not entered, and this line is the only one that finds it.
      if (fs::is_regular_file(skill_file, ec)) walk.out.push_back(skill_file);
      // The root is level 0, so a bound of 3 would read levels 0, 1 and 2.
      if (level + 1 >= platform::kMaxDefinitionFolderDepth) {
        walk.depth = true;
        continue;
      }
      // After the cut no further folder is opened, but files already listed are still taken.
      if (walk.cut) continue;
      // One unreadable subfolder fails the whole walk, and load_from_dir then loads nothing from
      // that root.
      KELVRA_RETURN_IF_ERROR(visit(entry, level + 1, walk));
    } else if (entry.extension() == ".md") {
      walk.out.push_back(entry);
    }
  }
  return {};
}

}  // namespace

std::string_view validation_error_kind_name(ValidationErrorKind kind) {
  for (const auto& [name, k] : kValidationKinds) {
    if (k == kind) return name;
  }
  return kValidationKinds[0].first;
}

std::string SkillValidationError::display() const {
  return std::string(validation_error_kind_name(kind)) + ": " + message;
}

std::shared_ptr<SkillRegistry> SkillRegistry::create() { return std::make_shared<SkillRegistry>(); }

std::shared_ptr<SkillRegistry> SkillRegistry::with_builtins() {
  auto registry = create();
  // Goes past the validator, which a new registry does not have yet in any case.
  for (auto& skill : builtin_skills()) registry->register_unchecked(std::move(skill));
  return registry;
}

// Returns the validator's error, or nullopt when the skill was stored. A null skill also gives
// nullopt, though nothing is stored.
std::optional<SkillValidationError> SkillRegistry::register_skill(
    std::shared_ptr<const Skill> skill) {
  if (!skill) return std::nullopt;
  {
    // Held while the validator runs, so a validator must not call set_validator on the same
    // registry. It is released before the skills lock is taken, so the two are never nested.
    std::shared_lock lock(validator_mu_);
    if (validator_) {
      if (auto error = validator_->validate(*skill)) return error;
    }
  }
  register_unchecked(std::move(skill));
  return std::nullopt;
}

void SkillRegistry::register_unchecked(std::shared_ptr<const Skill> skill) {
  if (!skill) return;
  std::string name = skill->name;
  // Declared before the lock and so destroyed after it: if this was the last holder, the old skill
  // is freed without keeping others waiting.
  std::shared_ptr<const Skill> replaced;  // released after the lock
  std::unique_lock lock(skills_mu_);
  auto [it, inserted] = skills_.try_emplace(std::move(name), skill);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(skill);
  }
}

std::shared_ptr<const Skill> SkillRegistry::get(std::string_view name) const {
  std::shared_lock lock(skills_mu_);
  auto it = skills_.find(name);
  return it == skills_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Skill>> SkillRegistry::all() const {
  std::shared_lock lock(skills_mu_);
  std::vector<std::shared_ptr<const Skill>> out;
  out.reserve(skills_.size());
  for (const auto& [name, skill] : skills_) out.push_back(skill);
  return out;
}

std::vector<std::shared_ptr<const Skill>> SkillRegistry::by_kind(SkillKind kind) const {
  std::shared_lock lock(skills_mu_);
  std::vector<std::shared_ptr<const Skill>> out;
  for (const auto& [name, skill] : skills_) {
    if (skill->kind == kind) out.push_back(skill);
  }
  return out;
}

std::size_t SkillRegistry::size() const {
  std::shared_lock lock(skills_mu_);
  return skills_.size();
}

// The copy shares the skill, validator and scorer objects but has its own table, so later
// registrations on one side do not show on the other. The locks are taken one after another, so
// each part is consistent in itself, but not all three as of one moment.
std::shared_ptr<SkillRegistry> SkillRegistry::fork() const {
  auto copy = create();
  {
    std::shared_lock lock(skills_mu_);
    copy->skills_ = skills_;
  }
  {
    std::shared_lock lock(validator_mu_);
    copy->validator_ = validator_;
  }
  {
    std::shared_lock lock(scorer_mu_);
    copy->scorer_ = scorer_;
  }
  return copy;
}

void SkillRegistry::set_validator(std::shared_ptr<const SkillValidator> validator) {
  std::unique_lock lock(validator_mu_);
  // The swap moves the old validator into the parameter, which is destroyed after the lock is
  // released. A null pointer turns validation off.
  validator_.swap(validator);
}

void SkillRegistry::set_scorer(std::shared_ptr<const SkillScorer> scorer) {
  std::unique_lock lock(scorer_mu_);
  // Same pattern as set_validator; without a scorer no skill is held back from the prompt.
  scorer_.swap(scorer);
}

platform::Result<std::vector<fs::path>> SkillRegistry::collect_skill_candidates(
    const fs::path& dir) {
  Walk walk;
  KELVRA_RETURN_IF_ERROR(visit(dir, 0, walk));
  if (walk.cut) {
    KLOG_WARN(kLogTarget).field("dir", dir.string())
        << "Skill folder " << dir.string() << " holds more than "
        << platform::kMaxDefinitionFolderEntries << " entries — the rest is left out";
  }
  if (walk.depth) {
    KLOG_WARN(kLogTarget).field("dir", dir.string())
        << "Skill folder " << dir.string() << " goes deeper than "
        << platform::kMaxDefinitionFolderDepth << " levels — what lies below is left out";
  }
  KLOG_DEBUG(kLogTarget)
          .field("dir", dir.string())
          .field("entries", static_cast<uint64_t>(walk.entries))
      << "Walked skill folder";
  std::vector<fs::path> out = std::move(walk.out);
  // The sorted order also decides between files with the same skill name: the later path is
  // registered last and wins.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A folder that fails is recorded with its error and the rest still load. A later folder overrides
// skills of the same name from an earlier one.
std::vector<std::pair<fs::path, platform::Error>> SkillRegistry::load_from_dirs(
    const std::vector<fs::path>& dirs, const platform::FileReader& read) {
  std::vector<std::pair<fs::path, platform::Error>> failed;
  for (const fs::path& dir : platform::distinct_folders(dirs)) {
    auto loaded = load_from_dir(dir, read);
    if (!loaded.ok()) failed.emplace_back(dir, std::move(loaded).error());
  }
  return failed;
}

platform::Result<std::size_t> SkillRegistry::load_from_dir(const fs::path& dir,
                                                           const platform::FileReader& read) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  // A folder that is absent counts as empty, so optional locations need no check by the caller; a
  // path that exists but is no folder is an error.
  if (ec || !fs::exists(status)) return std::size_t{0};
  if (!fs::is_directory(status)) {
    return platform::Error("Path is not a directory: " + dir.string());
  }
  KELVRA_ASSIGN_OR_RETURN(auto candidates, collect_skill_candidates(dir));

  std::size_t count = 0;
  for (const fs::path& path : candidates) {
    auto skill = Skill::from_file(path, read);
    if (!skill.ok()) {
      // Any ".md" file is a candidate: one without front matter is no skill, and no fault.
      if (skill.error().message() == kNotASkill) {
        KLOG_DEBUG(kLogTarget) << "Skipped " << path.string() << ": " << skill.error().display();
      } else {
        KLOG_WARN(kLogTarget).field("path", path.string())
            << "Skipped skill file " << path.string() << ": " << skill.error().display();
      }
      continue;
    }
    const std::string name = skill.value().name;
    // Serves the log only. The lock is released again before register_skill, which does the
    // replacing.
    if (get(name)) {
      KLOG_WARN(kLogTarget).field("skill", name).field("path", path.string())
          << "Duplicate skill name encountered during directory load — overriding previous "
             "definition";
    }
    if (auto error = register_skill(std::make_shared<const Skill>(std::move(skill).value()))) {
      KLOG_WARN(kLogTarget) << "Skill validation failed for " << path.string() << ": "
                            << error->display();
      // A refused file leaves an earlier skill of that name in place and is not counted.
      continue;
    }
    // Counts files registered, not names: two files with the same name add 2 but leave one entry.
    ++count;
  }
  return count;
}

std::string SkillRegistry::to_system_prompt() const {
  std::shared_lock skills_lock(skills_mu_);
  // Both locks are held while the scorer is asked, so should_disable must not register skills or
  // set a scorer on this registry. Code that ever needs both locks must take them in this order.
  std::shared_lock scorer_lock(scorer_mu_);
  std::string lines;
  for (const auto& [name, skill] : skills_) {
    if (skill->kind == SkillKind::kPersona) continue;
    if (scorer_ && scorer_->should_disable(skill->name)) continue;
    lines += "- **" + skill->name + "**: " + skill->description + "\n";
  }
  // With nothing to list the result is empty, so the prompt gets no heading without entries.
  if (lines.empty()) return {};
  return "# Available Skills\n\nThe following skills are available. Their full instructions "
         "will be provided when relevant.\n\n\n" +
         lines;
}

bool skill_gate_allows(const SkillRegistry* registry, std::string_view tool_name) {
  if (!registry) return true;
  // A skill without allowed tools permits every tool, but only a skill with them restricts.
  bool restricted = false;
  bool permitted = false;
  // Only instruction skills count. If one allows just "read", then "write" is refused; add a
  // second without a list and "write" passes, since one permitting skill is enough. With no
  // instruction skills at all, everything passes.
  for (const auto& skill : registry->by_kind(SkillKind::kInstruction)) {
    if (skill->allowed_tools) restricted = true;
    if (!permitted && skill->is_tool_allowed(tool_name)) permitted = true;
  }
  return !restricted || permitted;
}

std::string skill_gate_refusal(std::string_view tool_name) {
  return "Tool '" + std::string(tool_name) + "' is not allowed by any active skill.";
}

// The JSON words come from kOutcomes, so changing one there changes the format of stored feedback
// as well.
KELVRA_JSON_DEFINE(SkillOutcome, json::string_enum<SkillOutcome>("SkillOutcome", kOutcomes))

KELVRA_JSON_DEFINE(SkillFeedback,
                   json::record<SkillFeedback>(
                       "SkillFeedback", json::field("skill_name", &SkillFeedback::skill_name),
                       json::field("outcome", &SkillFeedback::outcome),
                       json::defaulted("score_delta", &SkillFeedback::score_delta),
                       json::defaulted("reason", &SkillFeedback::reason),
                       json::defaulted("timestamp", &SkillFeedback::timestamp)))

KELVRA_JSON_DEFINE(SkillScore, json::record<SkillScore>(
                                   "SkillScore", json::field("skill_name", &SkillScore::skill_name),
                                   json::defaulted("score", &SkillScore::score),
                                   json::defaulted("feedback_count", &SkillScore::feedback_count),
                                   json::defaulted("disabled", &SkillScore::disabled)))

}  // namespace kelvra::core::skills
