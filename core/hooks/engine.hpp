// The session's hook engine: hooks registered by the host, matched against each fired event and
// run in priority order, their answers folded into one HookResult.
//
//   auto engine = std::make_shared<HookEngine>();
//   engine->register_hook(Hook::make("audit", HookEventType::PreToolUse)
//                             .with_matcher({.tool = "Bash"}));
//   engine->register_handler("audit", handler);
//   HookResult r = engine->fire(event);
//
// Hooks and handlers are separate maps keyed by the same id: a hook without a handler does
// nothing, and a handler stays attached to its id when the hook is removed, so a hook registered
// later under that id uses it again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks/events.hpp"
#include "core/hooks/executor.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"

namespace re2 {
class RE2;
}

namespace kelvra::core::hooks {

// The hook glob, compiled once: "*" within one path component, "**" across them, "*.ext" without
// a slash as a plain suffix test. Every other character is literal but "?", which makes the
// character (or wildcard) before it optional. A pattern that does not compile (a "?" with nothing
// to repeat) matches only a value equal to it. Backslashes in the value count as "/".
class HookGlob {
 public:
  explicit HookGlob(std::string_view pattern);

  bool matches(std::string_view value) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  bool suffix_only_ = false;
  std::shared_ptr<const re2::RE2> re_;  // null when the pattern does not compile
};

struct HookConfig {
  int32_t priority = 100;        // lower runs first
  uint64_t timeout_ms = 30000;   // longest wait for a synchronous handler's answer
  bool async_execution = false;  // run detached; the answer is not waited for
  uint32_t max_retries = 0;      // carried for hosts; the engine does not read it

  friend bool operator==(const HookConfig&, const HookConfig&) = default;
};

// Conditions narrowing a hook; an absent one sets no condition.
struct HookMatcher {
  std::optional<std::string> tool;
  std::optional<std::string> path_pattern;     // hook glob over "file_path" or "path"
  std::optional<std::string> command_pattern;  // regular expression over a bash "command"
  std::optional<std::string> session_id;
  std::optional<std::string> skill;  // hook glob over a skill event's skill name

  // Whether every present condition holds for `event`. Compiles the patterns on each call; the
  // engine compiles a registered hook's patterns once.
  bool matches(const HookEvent& event) const;

  // HookGlob(pattern).matches(value).
  static bool glob_match(std::string_view pattern, std::string_view value);

  friend bool operator==(const HookMatcher&, const HookMatcher&) = default;
};

struct Hook {
  std::string id;
  HookEventType event_type = HookEventType::PreToolUse;
  std::optional<HookMatcher> matcher;
  HookConfig config;

  // No matcher, the default configuration.
  static Hook make(std::string id, HookEventType event_type);
  // This hook with `matcher`, replacing any earlier one.
  Hook with_matcher(HookMatcher matcher) const;

  friend bool operator==(const Hook&, const Hook&) = default;
};

enum class HookAction { Continue, Block, Retry, Skip };

// A handler's answer.
struct HookResponse {
  HookAction action = HookAction::Continue;
  std::optional<std::string> reason;
  std::optional<uint64_t> delay_ms;
  std::optional<platform::json::Value> modified;  // a replacement payload

  friend bool operator==(const HookResponse&, const HookResponse&) = default;
};

// What the host attaches to a hook id. Called from any runtime thread, concurrently. A handler
// that cannot answer throws: for an event that can block (hook_event_can_block) the engine then
// blocks it with a reason naming the hook and the error, as it does for a handler that does not
// answer within its hook's timeout_ms; any other event goes on.
class HookHandler {
 public:
  virtual ~HookHandler() = default;
  virtual HookResponse handle(const HookEvent& event) = 0;
};

class HookEngine final : public HookExecutor {
 public:
  HookEngine() = default;

  // Stores `hook` under its id, replacing a hook with the same id.
  void register_hook(Hook hook);
  // Removes and returns the hook with `id`; its handler stays attached.
  std::optional<Hook> unregister_hook(std::string_view id);
  // Attaches `handler` to `id` (which need not name a hook), replacing an earlier one.
  void register_handler(std::string id, std::shared_ptr<HookHandler> handler);
  void unregister_handler(std::string_view id);

  size_t hooks_count() const;
  size_t handlers_count() const;

  // Every fired event is first sent here (waiting for room); a closed channel is ignored.
  void attach_event_sender(platform::Sender<HookEvent> sender);

  // Copies of the hooks that answer `event`, by ascending priority (stable).
  std::vector<Hook> matching_hooks(const HookEvent& event) const;

  static HookResult response_to_result(const HookResponse& response);

  // "HookEngine { hooks_count: N, handlers_count: M, has_event_channel: B }"
  std::string debug_string() const override;

  HookResult fire(const HookEvent& event) override;
  HookResult fire_cancellable(const HookEvent& event,
                              const platform::CancellationToken& cancel) override;
  // True while an event channel is attached or a hook of `type` is registered.
  bool wants(HookEventType type) const override;

 private:
  // A registered hook with its matcher's patterns compiled.
  struct Registered;

  std::shared_ptr<HookHandler> handler_for(const std::string& id) const;

  mutable std::shared_mutex hooks_mu_;
  std::map<std::string, std::shared_ptr<const Registered>, std::less<>> hooks_;
  mutable std::shared_mutex handlers_mu_;
  std::map<std::string, std::shared_ptr<HookHandler>, std::less<>> handlers_;
  mutable std::shared_mutex sender_mu_;
  std::optional<platform::Sender<HookEvent>> event_sender_;
};

}  // namespace kelvra::core::hooks
