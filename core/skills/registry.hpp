// The skills known to an agent or a session, by exact name.
//
// A registry feeds the skill listing of the system prompt, the allowed-tool gate of every tool
// call, and the Skill tool. Holders share it by handle; fork() is the one way to get independent
// contents, which is how a session keeps its own skills away from its agent and other sessions.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/skills/skill.hpp"
#include "platform/json/declare.hpp"
#include "platform/result.hpp"

namespace kelvra::core::skills {

enum class ValidationErrorKind {
  kInvalidName,
  kContentTooLarge,
  kDangerousTools,
  kReservedName,
  kPromptInjection
};

// "InvalidName", "ContentTooLarge", "DangerousTools", "ReservedName", "PromptInjection".
std::string_view validation_error_kind_name(ValidationErrorKind kind);

struct SkillValidationError {
  ValidationErrorKind kind = ValidationErrorKind::kInvalidName;
  std::string message;

  // The kind's name, ": ", then the message.
  std::string display() const;

  friend bool operator==(const SkillValidationError&, const SkillValidationError&) = default;
};

// Decides whether a skill may be registered through SkillRegistry::register_skill.
class SkillValidator {
 public:
  virtual ~SkillValidator() = default;
  virtual std::optional<SkillValidationError> validate(const Skill& skill) const = 0;
};

// How one use of a skill went, as a host reports it to a scorer.
enum class SkillOutcome { kSuccess, kFailure, kPartial };

struct SkillFeedback {
  std::string skill_name;
  SkillOutcome outcome = SkillOutcome::kSuccess;
  double score_delta = 0.0;
  std::string reason;
  int64_t timestamp = 0;  // seconds since the Unix epoch

  friend bool operator==(const SkillFeedback&, const SkillFeedback&) = default;
};

// A scorer's running judgement of one skill.
struct SkillScore {
  std::string skill_name;
  double score = 0.0;
  uint64_t feedback_count = 0;
  bool disabled = false;

  friend bool operator==(const SkillScore&, const SkillScore&) = default;
};

// Learns from feedback which skills help. The registry asks only should_disable, to withhold a
// skill from the prompt listing; the engine installs no scorer of its own.
class SkillScorer {
 public:
  virtual ~SkillScorer() = default;
  virtual void record(const SkillFeedback& feedback) = 0;
  virtual std::optional<SkillScore> score(std::string_view skill_name) const = 0;
  virtual bool should_disable(std::string_view skill_name) const = 0;
};

class SkillRegistry {
 public:
  // An empty registry without validator and scorer.
  SkillRegistry() = default;
  SkillRegistry(const SkillRegistry&) = delete;
  SkillRegistry& operator=(const SkillRegistry&) = delete;

  static std::shared_ptr<SkillRegistry> create();
  // A new registry holding the built-in skills.
  static std::shared_ptr<SkillRegistry> with_builtins();

  // Validates the skill (when a validator is set) and then inserts it. A rejected skill is
  // dropped and the validator's error returned.
  std::optional<SkillValidationError> register_skill(std::shared_ptr<const Skill> skill);
  // Inserts under the skill's name, replacing a skill of that name.
  void register_unchecked(std::shared_ptr<const Skill> skill);

  std::shared_ptr<const Skill> get(std::string_view name) const;
  // Every skill, by name.
  std::vector<std::shared_ptr<const Skill>> all() const;
  std::vector<std::shared_ptr<const Skill>> by_kind(SkillKind kind) const;
  std::size_t size() const;

  // A new registry with the same skills (the same shared records) and the same validator and
  // scorer, in slots of its own: what is registered into either afterwards stays there.
  std::shared_ptr<SkillRegistry> fork() const;

  void set_validator(std::shared_ptr<const SkillValidator> validator);
  void set_scorer(std::shared_ptr<const SkillScorer> scorer);

  // Registers every ".md" file found below `dir` (recursively, in path order) that parses and
  // passes validation, each read through `read` when given (Skill::from_file); gives how many
  // were registered. A missing path registers nothing and is no error; a path that is not a
  // directory, or a directory that cannot be listed, is one. Files that are no skill (no front
  // matter) are logged and skipped; a file that cannot be read, front matter that breaks its
  // bounds or does not parse, and rejected skills are skipped with a warning naming the file.
  platform::Result<std::size_t> load_from_dir(const std::filesystem::path& dir,
                                              const platform::FileReader& read = {});
  // load_from_dir for each folder of `dirs` in order, each folder walked once however often it
  // is listed (platform::distinct_folders). A folder that fails costs only its own skills; the
  // folders that failed, with their errors, for the caller to log.
  std::vector<std::pair<std::filesystem::path, platform::Error>> load_from_dirs(
      const std::vector<std::filesystem::path>& dirs, const platform::FileReader& read = {});

  // The candidate files of load_from_dir: every ".md" file below `dir`, each once, sorted. The
  // walk goes no deeper than platform::kMaxDefinitionFolderDepth and looks at no more than
  // platform::kMaxDefinitionFolderEntries entries; a folder past either is cut there with a
  // warning that names it.
  static platform::Result<std::vector<std::filesystem::path>> collect_skill_candidates(
      const std::filesystem::path& dir);

  // "# Available Skills" and one line per skill that is not a persona and that the scorer does
  // not withhold, by name; empty text when nothing is listed. Bodies are never listed.
  std::string to_system_prompt() const;

 private:
  mutable std::shared_mutex skills_mu_;
  std::map<std::string, std::shared_ptr<const Skill>, std::less<>> skills_;
  mutable std::shared_mutex validator_mu_;
  std::shared_ptr<const SkillValidator> validator_;
  mutable std::shared_mutex scorer_mu_;
  std::shared_ptr<const SkillScorer> scorer_;
};

// The allowed-tool gate every tool call of a run passes. With no registry, or when none of the
// registry's instruction skills declares allowed tools, every tool passes; otherwise a tool
// passes when at least one instruction skill allows it (Skill::is_tool_allowed).
bool skill_gate_allows(const SkillRegistry* registry, std::string_view tool_name);

// The refusal the loop reports for a call the gate stops.
std::string skill_gate_refusal(std::string_view tool_name);

KELVRA_JSON_DECLARE(SkillOutcome);
KELVRA_JSON_DECLARE(SkillFeedback);
KELVRA_JSON_DECLARE(SkillScore);

}  // namespace kelvra::core::skills
