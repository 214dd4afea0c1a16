/*
 * Picks the hooks that apply to a fired event, asks their handlers in priority order and folds the
 * answers into one HookResult. A firing first copies the event to the attached channel, then takes
 * a snapshot of the matching hooks and looks up a handler by id as the turn of a hook comes.
 * Matching uses patterns compiled at registration, with globs translated to RE2 expressions.
 * Hooks, handlers and the sender have a shared mutex of their own, and the engine holds none of
 * the three while it sends or waits for a handler, so handlers may change the registrations.
 */
#include "core/hooks/engine.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::hooks {

namespace {

constexpr const char* kLogTarget = "kelvra_code_core::hooks";
// The reason an event counts as blocked when its caller cancelled the wait for its hooks.
constexpr const char* kCancelledReason = "Operation cancelled by user";

// Keeps RE2 from logging a pattern that does not compile; the callers test ok() and fall back to
// comparing plain text.
re2::RE2::Options quiet_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// The hook glob's pattern as a regular expression. The wildcards are found as a plain
// replacement would find them: every "**/" first (leftmost, not overlapping), then "**" in what
// is left, then "*"; every other character is quoted but "?", which keeps its meaning.
std::string glob_expression(std::string_view pattern) {
  enum class Piece { kText, kDoubleStarSlash, kDoubleStar, kStar };
  std::vector<std::pair<Piece, std::string_view>> pieces{{Piece::kText, pattern}};
  auto split = [&pieces](std::string_view token, Piece kind) {
    std::vector<std::pair<Piece, std::string_view>> out;
    for (const auto& [piece, text] : pieces) {
      if (piece != Piece::kText) {
        out.emplace_back(piece, text);
        continue;
      }
      size_t pos = 0;
      while (true) {
        size_t hit = text.find(token, pos);
        if (hit == std::string_view::npos) break;
        out.emplace_back(Piece::kText, text.substr(pos, hit - pos));
        out.emplace_back(kind, token);
        pos = hit + token.size();
      }
      out.emplace_back(Piece::kText, text.substr(pos));
    }
    pieces = std::move(out);
  };
  split("**/", Piece::kDoubleStarSlash);
  split("**", Piece::kDoubleStar);
  split("*", Piece::kStar);

  std::string expr = "^";
  for (const auto& [piece, text] : pieces) {
    switch (piece) {
      case Piece::kDoubleStarSlash:
        expr += "(?:.*/)?";
        break;
      case Piece::kDoubleStar:
        expr += ".*";
        break;
      case Piece::kStar:
        expr += "[^/]*";
        break;
      case Piece::kText:
        for (char c : text) {
          if (c == '?') {
            expr += c;
          } else {
            // QuoteMeta leaves bytes with the high bit set as they are, so quoting byte by byte
            // keeps multi-byte UTF-8 characters whole.
            expr += re2::RE2::QuoteMeta(std::string_view(&c, 1));
          }
        }
        break;
    }
  }
  expr += "$";
  return expr;
}

// A bash command's pattern, compiled once; one that does not compile is searched for as text.
class CommandPattern {
 public:
  explicit CommandPattern(const std::string& pattern) : pattern_(pattern) {
    auto re = std::make_shared<re2::RE2>(pattern, quiet_options());
    // A failed compile leaves re_ null, and matches() takes that as the sign to search for the
    // text itself.
    if (re->ok()) re_ = std::move(re);
  }
  bool matches(const std::string& command) const {
    if (re_ == nullptr) return command.find(pattern_) != std::string::npos;
    // The pattern may match anywhere in the command: "git push" is found in "cd x && git push". A
    // pattern that should match from the start needs its own "^".
    return re2::RE2::PartialMatch(command, *re_);
  }

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

// Tool name and arguments of a tool event; null for other kinds.
struct ToolView {
  const std::string* tool = nullptr;
  const nlohmann::json* args = nullptr;
};

// The pointers are borrowed from `event`, so the view must not outlive it. They are set together
// or both null, which lets a caller test one and use the other.
ToolView tool_view(const HookEvent& event) {
  if (const auto* pre = event.as<PreToolUseEvent>()) return {&pre->tool, &pre->args.get()};
  if (const auto* post = event.as<PostToolUseEvent>()) return {&post->tool, &post->args.get()};
  return {};
}

// Null for an event that is neither a skill load nor a skill unload; a skill condition then fails.
const std::string* skill_name(const HookEvent& event) {
  if (const auto* load = event.as<SkillLoadEvent>()) return &load->skill_name;
  if (const auto* unload = event.as<SkillUnloadEvent>()) return &unload->skill_name;
  return nullptr;
}

// The string held under `key` of an object, or null when absent or not a string.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool path_matches(const HookGlob& glob, const nlohmann::json& args) {
  // A present "file_path" decides, whatever its type: no fall-back to "path" then.
  const char* key = "path";
  if (args.is_object() && args.contains("file_path")) key = "file_path";
  const std::string* value = string_member(args, key);
  return value != nullptr && glob.matches(*value);
}

// A matcher's conditions with its patterns compiled.
class CompiledMatcher {
 public:
  // Keeps a reference to `matcher`, which must therefore live as long as this object. An absent
  // pattern leaves its optional empty, and matches() passes over it.
  explicit CompiledMatcher(const HookMatcher& matcher) : matcher_(matcher) {
    if (matcher.path_pattern) path_.emplace(*matcher.path_pattern);
    if (matcher.command_pattern) command_.emplace(*matcher.command_pattern);
    if (matcher.skill) skill_.emplace(*matcher.skill);
  }

  // The conditions are joined by "and", and the first one that fails ends the check; a matcher
  // without conditions accepts whatever it is given. The hook's event type is not looked at here,
  // matching_hooks() compares it beforehand.
  bool matches(const HookEvent& event) const {
    if (matcher_.session_id && event.session_id() != *matcher_.session_id) return false;
    ToolView view = tool_view(event);
    if (matcher_.tool && (view.tool == nullptr || *view.tool != *matcher_.tool)) return false;
    if (path_ && (view.args == nullptr || !path_matches(*path_, *view.args))) return false;
    if (command_) {
      // A command condition implies the tool, spelled exactly "Bash" or "bash"; "BASH" is refused.
      // Once the tool is known to be non-null the arguments are too, so they are dereferenced
      // below without a test.
      if (view.tool == nullptr || (*view.tool != "Bash" && *view.tool != "bash")) return false;
      const std::string* command = string_member(*view.args, "command");
      if (command == nullptr || !command_->matches(*command)) return false;
    }
    if (skill_) {
      const std::string* name = skill_name(event);
      if (name == nullptr || !skill_->matches(*name)) return false;
    }
    return true;
  }

 private:
  const HookMatcher& matcher_;
  std::optional<HookGlob> path_;
  std::optional<CommandPattern> command_;
  std::optional<HookGlob> skill_;
};

}  // namespace

HookGlob::HookGlob(std::string_view pattern) : pattern_(pattern) {
  // Without a slash, a leading "*" stands for anything, directories included: "*.txt" accepts
  // "a/b/notes.txt". What follows that star is literal, so "*a*b" asks for the ending "a*b". re_
  // stays null here as well, which is why matches() must look at suffix_only_ first.
  if (!pattern.empty() && pattern.front() == '*' && pattern.find('/') == std::string_view::npos) {
    suffix_only_ = true;
    return;
  }
  auto re = std::make_shared<re2::RE2>(glob_expression(pattern), quiet_options());
  if (re->ok()) re_ = std::move(re);
}

bool HookGlob::matches(std::string_view value) const {
  // Only the value is rewritten. A backslash in the pattern stays a literal backslash, which no
  // rewritten value contains, so "src/a\d" does not match the value "src\a\d".
  std::string normalised(value);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (suffix_only_) {
    std::string_view suffix = std::string_view(pattern_).substr(1);
    // The sizes are compared first because the subtraction would wrap for a shorter value and
    // substr would throw. For the pattern "*" the suffix is empty and any value passes.
    return normalised.size() >= suffix.size() &&
           std::string_view(normalised).substr(normalised.size() - suffix.size()) == suffix;
  }
  if (re_ == nullptr) return normalised == pattern_;
  return re2::RE2::FullMatch(normalised, *re_);
}

bool HookMatcher::glob_match(std::string_view pattern, std::string_view value) {
  return HookGlob(pattern).matches(value);
}

bool HookMatcher::matches(const HookEvent& event) const {
  // The compiled matcher refers to this object, which is fine for a temporary that ends with the
  // expression.
  return CompiledMatcher(*this).matches(event);
}

// The hook owns the matcher the compiled one refers to; neither moves once made.
struct HookEngine::Registered {
  // The compiled matcher is built from the member `hook`, not from the argument, which has been
  // moved from by then.
  explicit Registered(Hook h) : hook(std::move(h)) {
    if (hook.matcher) compiled.emplace(*hook.matcher);
  }
  // A copy would refer to the matcher inside the object it was copied from. Declaring these also
  // suppresses the implicit moves.
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

  const Hook hook;
  std::optional<CompiledMatcher> compiled;
};

Hook Hook::make(std::string id, HookEventType event_type) {
  Hook hook;
  hook.id = std::move(id);
  hook.event_type = event_type;
  return hook;
}

Hook Hook::with_matcher(HookMatcher m) const {
  Hook hook = *this;
  hook.matcher = std::move(m);
  return hook;
}

void HookEngine::register_hook(Hook hook) {
  std::unique_lock lock(hooks_mu_);
  // The id is copied out first, since the next line moves the hook away and the order in which
  // arguments are evaluated is not fixed.
  std::string id = hook.id;
  hooks_.insert_or_assign(std::move(id), std::make_shared<const Registered>(std::move(hook)));
}

std::optional<Hook> HookEngine::unregister_hook(std::string_view id) {
  std::unique_lock lock(hooks_mu_);
  auto it = hooks_.find(id);
  if (it == hooks_.end()) return std::nullopt;
  // Copied before the erase, which may destroy the last owner of the registered hook.
  Hook hook = it->second->hook;
  hooks_.erase(it);
  return hook;
}

void HookEngine::register_handler(std::string id, std::shared_ptr<HookHandler> handler) {
  std::unique_lock lock(handlers_mu_);
  handlers_.insert_or_assign(std::move(id), std::move(handler));
}

void HookEngine::unregister_handler(std::string_view id) {
  std::unique_lock lock(handlers_mu_);
  auto it = handlers_.find(id);
  if (it != handlers_.end()) handlers_.erase(it);
}

size_t HookEngine::hooks_count() const {
  std::shared_lock lock(hooks_mu_);
  return hooks_.size();
}

size_t HookEngine::handlers_count() const {
  std::shared_lock lock(handlers_mu_);
  return handlers_.size();
}

void HookEngine::attach_event_sender(platform::Sender<HookEvent> sender) {
  std::unique_lock lock(sender_mu_);
  event_sender_ = std::move(sender);
}

std::vector<Hook> HookEngine::matching_hooks(const HookEvent& event) const {
  std::vector<Hook> selected;
  {
    // The lock covers the selection alone. Handing out copies lets the caller run handlers without
    // it, and a hook replaced meanwhile does not affect a firing under way.
    std::shared_lock lock(hooks_mu_);
    for (const auto& [id, registered] : hooks_) {
      if (registered->hook.event_type != event.event_type()) continue;
      if (registered->compiled && !registered->compiled->matches(event)) continue;
      selected.push_back(registered->hook);
    }
  }
  // The map yields hooks in id order and the stable sort keeps that order among equals: "b" and
  // "a", both at priority 100, run as "a", "b".
  std::stable_sort(selected.begin(), selected.end(), [](const Hook& a, const Hook& b) {
    return a.config.priority < b.config.priority;
  });
  return selected;
}

// Fills in what the handler left out: the reason "Blocked" and a retry delay of 1000 ms. Fields
// that do not belong to the action are ignored, such as `modified` on a Block.
HookResult HookEngine::response_to_result(const HookResponse& response) {
  switch (response.action) {
    case HookAction::Continue:
      return response.modified ? HookResult::continue_(*response.modified)
                               : HookResult::continue_();
    case HookAction::Block:
      return HookResult::block(response.reason.value_or("Blocked"));
    case HookAction::Retry:
      return HookResult::retry(response.delay_ms.value_or(1000));
    case HookAction::Skip:
      return HookResult::skip();
  }
  return HookResult::continue_();
}

// The locks are taken one after another, so under concurrent changes the three values may come
// from different moments.
std::string HookEngine::debug_string() const {
  size_t hooks = hooks_count();
  size_t handlers = handlers_count();
  bool has_channel;
  {
    std::shared_lock lock(sender_mu_);
    has_channel = event_sender_.has_value();
  }
  return "HookEngine { hooks_count: " + std::to_string(hooks) +
         ", handlers_count: " + std::to_string(handlers) +
         ", has_event_channel: " + (has_channel ? "true" : "false") + " }";
}

// Returns a shared owner, so a handler that is unregistered during its own call stays alive until
// the call ends.
std::shared_ptr<HookHandler> HookEngine::handler_for(const std::string& id) const {
  std::shared_lock lock(handlers_mu_);
  auto it = handlers_.find(id);
  return it == handlers_.end() ? nullptr : it->second;
}

// Looks at the event type alone, not at matchers or handlers, so a true answer may still lead to a
// firing in which no handler is asked.
bool HookEngine::wants(HookEventType type) const {
  {
    std::shared_lock lock(sender_mu_);
    if (event_sender_) return true;
  }
  std::shared_lock lock(hooks_mu_);
  return std::any_of(hooks_.begin(), hooks_.end(),
                     [type](const auto& entry) { return entry.second->hook.event_type == type; });
}

HookResult HookEngine::fire(const HookEvent& event) {
  return fire_cancellable(event, platform::CancellationToken::none());
}

HookResult HookEngine::fire_cancellable(const HookEvent& event,
                                        const platform::CancellationToken& cancel) {
  std::optional<platform::Sender<HookEvent>> sender;
  {
    std::shared_lock lock(sender_mu_);
    // Copied out because the send may wait for room, and sender_mu_ must not be held for that
    // long.
    sender = event_sender_;
  }
  if (sender) sender->send(event);  // a closed channel is ignored

  // The latest replacement payload. It travels in the result only: later handlers still get the
  // event as it was fired.
  std::optional<platform::json::Value> held;
  for (const Hook& hook : matching_hooks(event)) {
    // Looked up at the hook's turn, so a handler removed earlier in this firing is not called,
    // while a hook added meanwhile waits for the next firing.
    std::shared_ptr<HookHandler> handler = handler_for(hook.id);
    if (!handler) continue;

    if (hook.config.async_execution) {
      // The captures are copies because the task may outlive this call and the caller's event.
      // Nobody joins the task, so its exceptions are caught and logged inside it.
      platform::spawn([handler, event, id = hook.id] {
        try {
          handler->handle(event);
        } catch (const std::exception& e) {
          KLOG_WARN(kLogTarget).field("hook_id", id) << "Async hook handler failed: " << e.what();
        } catch (...) {
          KLOG_WARN(kLogTarget).field("hook_id", id) << "Async hook handler failed";
        }
      }).detach();
      continue;
    }

    // The caller that went away waits for nothing more: no handler is asked after a cancel.
    if (cancel.is_cancelled()) return HookResult::block(kCancelledReason);
    // Counted afresh for this hook: three synchronous hooks of 30000 ms may together hold the
    // caller for about 90000 ms.
    const platform::Deadline deadline = platform::deadline_after_ms(hook.config.timeout_ms);
    // The handler runs on a worker so that the wait can end at the deadline or at a cancel; a
    // late answer is dropped with the abandoned task.
    auto task = platform::spawn([handler, event] { return handler->handle(event); });
    auto answer = task.join(cancel, deadline);
    if (!answer.ok()) {
      // Read once and kept, since the task may finish at any moment and both the detach and the
      // message have to rest on the same answer.
      const bool late = !task.is_finished();
      if (late) task.detach();
      // A cancel is the caller's own doing, not the hook's failure, also when the deadline
      // passed at the same moment.
      if (cancel.is_cancelled()) {
        KLOG_DEBUG(kLogTarget).field("hook_id", hook.id) << "Hook wait ended by a cancel";
        return HookResult::block(kCancelledReason);
      }
      const std::string failure =
          late ? "Hook '" + hook.id + "' did not answer within " +
                     std::to_string(hook.config.timeout_ms) + " ms"
               : "Hook '" + hook.id + "' failed: " + answer.error().root_cause();
      // A guard that cannot answer must not let through what it was there to stop.
      if (hook_event_can_block(event.event_type())) {
        KLOG_ERROR(kLogTarget)
                .field("hook_id", hook.id)
                .field("event_type", std::string(hook_event_type_name(event.event_type())))
            << failure << "; the event is blocked";
        // Ends the firing just as a Block answer would; hooks of a later priority are not asked.
        return HookResult::block(failure);
      }
      KLOG_WARN(kLogTarget).field("hook_id", hook.id) << failure << "; the event goes on";
      continue;
    }

    HookResult result = response_to_result(answer.value());
    if (const auto* cont = result.as<HookResult::Continue>()) {
      if (cont->modified) held = cont->modified;
      continue;
    }
    // Skip ends the firing too, but as a plain continue: a modification held from an earlier hook
    // is dropped.
    if (result.is_skip()) return HookResult::continue_();
    return result;  // Block or Retry ends the firing
  }
  return held ? HookResult::continue_(std::move(*held)) : HookResult::continue_();
}

}  // namespace kelvra::core::hooks
