#include "core/mcp/client.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace kelvra::core::mcp {

using platform::CancellationToken;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

namespace {
constexpr const char* kTarget = "kelvra_code_core::mcp::client";

// Whether a reply to "tools/call" says the server does not know the tool: as a JSON-RPC error
// or as a result flagged as an error, whose text begins "Unknown tool" in any case (the SDKs'
// servers answer "Unknown tool: {name}" and "unknown tool {name}").
bool answers_unknown_tool(const JsonRpcResponse& response) {
  constexpr std::string_view kUnknown = "unknown tool";
  auto says_unknown = [&](std::string_view text) {
    return platform::ascii_lowercase(text.substr(0, kUnknown.size())) == kUnknown;
  };
  if (response.error) return says_unknown(response.error->message);
  if (!response.result || !(*response.result)->is_object()) return false;
  const nlohmann::json& result = **response.result;
  auto flagged = result.find("isError");
  if (flagged == result.end() || *flagged != true) return false;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return false;
  const nlohmann::json& first = content->front();
  auto text = first.is_object() ? first.find("text") : first.end();
  return text != first.end() && text->is_string() &&
         says_unknown(text->get_ref<const std::string&>());
}

// An error that says only how long the caller was willing to wait, not how the server is.
bool caller_gave_up(const Error& error) {
  return error.is(ErrorKind::kCancelled) || error.is(ErrorKind::kTimedOut);
}
}  // namespace

McpTool bounded_tool(const std::string& server, McpTool tool) {
  if (tool.description && tool.description->size() > kMaxToolTextBytes) {
    constexpr std::string_view kMark = "\u2026 [description truncated]";
    KLOG_WARN(kTarget) << "MCP server '" << server << "' tool '" << tool.name
                       << "': description of " << tool.description->size() << " bytes cut to "
                       << kMaxToolTextBytes;
    std::string cut(
        platform::prefix_on_char_boundary(*tool.description, kMaxToolTextBytes - kMark.size()));
    cut += kMark;
    tool.description = std::move(cut);
  }
  const std::size_t schema_bytes = platform::json::dump(tool.input_schema).size();
  if (schema_bytes <= kMaxToolTextBytes) return tool;
  // The argument names and their types keep the tool callable; the rest (descriptions,
  // nested shapes) is what made it long.
  const nlohmann::json& full = *tool.input_schema;
  nlohmann::json reduced = {{"type", "object"}};
  if (full.is_object()) {
    auto properties = full.find("properties");
    if (properties != full.end() && properties->is_object()) {
      nlohmann::json names = nlohmann::json::object();
      for (const auto& [name, property] : properties->items()) {
        nlohmann::json kept = nlohmann::json::object();
        if (property.is_object()) {
          auto type = property.find("type");
          if (type != property.end()) kept["type"] = *type;
        }
        names[name] = std::move(kept);
      }
      reduced["properties"] = std::move(names);
    }
    auto required = full.find("required");
    if (required != full.end() && required->is_array()) reduced["required"] = *required;
  }
  if (platform::json::dump(reduced).size() > kMaxToolTextBytes) {
    reduced = {{"type", "object"}};
  }
  KLOG_WARN(kTarget) << "MCP server '" << server << "' tool '" << tool.name << "': input schema of "
                     << schema_bytes << " bytes reduced to its argument names and types";
  tool.input_schema = platform::json::Value(std::move(reduced));
  return tool;
}

std::string_view state_name(McpServerState state) {
  switch (state) {
    case McpServerState::kDisconnected:
      return "disconnected";
    case McpServerState::kConnected:
      return "connected";
    case McpServerState::kReconnecting:
      return "reconnecting";
    case McpServerState::kFailed:
      return "failed";
  }
  return "disconnected";
}

Error tool_gone(const std::string& server, const std::string& tool) {
  return Error(ErrorKind::kNotFound, "MCP server '" + server + "' no longer has the tool '" + tool +
                                         "': the server's tools changed");
}

void ServerHealth::record(std::string error) {
  view_.error = std::move(error);
  view_.error_at = std::chrono::system_clock::now();
}

void ServerHealth::connected() {
  std::lock_guard lock(mu_);
  view_.state = McpServerState::kConnected;
}

void ServerHealth::disconnected() {
  std::lock_guard lock(mu_);
  view_.state = McpServerState::kDisconnected;
}

void ServerHealth::reconnecting(std::string error) {
  std::lock_guard lock(mu_);
  view_.state = McpServerState::kReconnecting;
  record(std::move(error));
}

void ServerHealth::reconnected() {
  std::lock_guard lock(mu_);
  view_.state = McpServerState::kConnected;
  ++view_.reconnects;
}

void ServerHealth::failed(std::string error) {
  std::lock_guard lock(mu_);
  view_.state = McpServerState::kFailed;
  record(std::move(error));
}

void ServerHealth::error(std::string error) {
  std::lock_guard lock(mu_);
  record(std::move(error));
}

void ServerHealth::clear_error() {
  std::lock_guard lock(mu_);
  view_.error.reset();
  view_.error_at.reset();
}

ServerHealth::View ServerHealth::view() const {
  std::lock_guard lock(mu_);
  return view_;
}

McpClient::McpClient(std::string name, std::shared_ptr<transport::McpTransport> transport,
                     std::shared_ptr<ServerHealth> health, std::function<void()> tools_changed)
    : name_(std::move(name)),
      transport_(std::move(transport)),
      health_(health ? std::move(health) : std::make_shared<ServerHealth>()),
      tools_changed_(std::move(tools_changed)) {}

void McpClient::announce_cancel(uint64_t id, const Error& why) {
  nlohmann::json params = {{"requestId", id}, {"reason", why.message()}};
  auto notice = JsonRpcNotification::create("notifications/cancelled", std::move(params));
  // The caller has given up already: the notice is bounded on its own, so that a server that
  // does not take it holds the caller no longer than a moment.
  auto task = platform::spawn(
      [transport = transport_, notice = std::move(notice)](const CancellationToken& token) mutable {
        return transport->notify(std::move(notice), token);
      });
  Status sent = task.join(CancellationToken::none(), platform::deadline_after(kCancelNoticeWait));
  if (!sent.ok() && sent.error().is(ErrorKind::kTimedOut)) {
    task.abort();
    (void)task.join();
  }
  if (!sent.ok()) {
    KLOG_DEBUG(kTarget) << "MCP server '" << name_
                        << "' was not told of a cancelled request: " << sent.error().display();
  }
}

Result<JsonRpcResponse> McpClient::send(const std::string& method,
                                        const std::optional<platform::json::Value>& params,
                                        const CancellationToken& token) {
  const uint64_t id = next_id_.fetch_add(1);
  auto response = transport_->request(JsonRpcRequest::create(id, method, params), token);
  // "initialize" is the one request a client never cancels.
  if (!response.ok() && caller_gave_up(response.error()) && method != "initialize") {
    announce_cancel(id, response.error());
  }
  return response;
}

McpClient::~McpClient() { renewal_.stop(); }

Status McpClient::renew_session(uint64_t epoch, const Error& cause, const CancellationToken& token,
                                platform::Clock::time_point started) {
  const std::optional<std::chrono::milliseconds> timeout = transport_->request_timeout();
  auto got = renewal_.wait(
      [&]() -> std::optional<Status> {
        if (session_epoch_ != epoch) return platform::ok_status();  // another request renewed it
        return std::nullopt;
      },
      // Every request waiting for it gives up at its own deadline, the one that started it too;
      // the session goes on being made for those that come later.
      [this, cause](const CancellationToken& stop) {
        Status made = make_session(cause, stop);
        if (made.ok()) ++session_epoch_;
        return made;
      },
      token, shared_work_deadline(started, timeout));
  switch (got.status) {
    case platform::RecvStatus::kValue:
      announce_tools();
      return std::move(*got.value);
    case platform::RecvStatus::kCancelled:
      return Error(ErrorKind::kCancelled, "MCP request cancelled");
    case platform::RecvStatus::kTimeout:
      return Error(ErrorKind::kTimedOut,
                   "MCP server '" + name_ +
                       "' restarted and could not be reconnected: the new session was not ready "
                       "within " +
                       shown_timeout(*timeout));
    default:
      return Error(ErrorKind::kIo,
                   "MCP server '" + name_ + "' restarted and could not be reconnected");
  }
}

Status McpClient::make_session(const Error& cause, const CancellationToken& token) {
  std::lock_guard lock(renew_mu_);
  KLOG_WARN(kTarget) << "MCP server '" << name_ << "' lost the session (" << cause.message()
                     << "); starting a new one";
  health_->reconnecting(cause.display());
  const std::vector<McpTool> before = get_cached_tools();
  std::optional<Error> why;
  if (auto init = handshake(token); !init.ok()) {
    why = std::move(init).error();
  } else if (auto listed = list_all_tools(token, false); !listed.ok()) {
    why = std::move(listed).error();
  }
  if (why) {
    Error failed(ErrorKind::kIo, "MCP server '" + name_ +
                                     "' restarted and could not be reconnected: " + why->display());
    health_->failed(failed.message());
    return failed;
  }
  health_->reconnected();
  // The server that came back may offer other tools; whoever offers them hears of it, from the
  // thread of a request (this task calls out to nobody, so it never holds the client's end up).
  if (get_cached_tools() != before) tools_unannounced_ = true;
  return platform::ok_status();
}

void McpClient::announce_tools() {
  if (tools_unannounced_.exchange(false) && tools_changed_) tools_changed_();
}

Status McpClient::relist_after_restart(const CancellationToken& token) {
  std::lock_guard lock(renew_mu_);
  const uint64_t seen = transport_->restarts_seen();
  if (seen == listed_at_restarts_) return platform::ok_status();  // listed since
  KLOG_INFO(kTarget) << "MCP server '" << name_ << "' was seen to restart; listing its tools anew";
  return relist(token);
}

Status McpClient::relist_if_older(std::chrono::milliseconds age, const CancellationToken& token) {
  if (!transport_->hides_restarts()) return platform::ok_status();
  auto older = [&] {
    const platform::Clock::time_point listed{platform::Clock::duration(listed_at_.load())};
    return platform::Clock::now() - listed >= age;
  };
  if (!older()) return platform::ok_status();
  std::lock_guard lock(renew_mu_);
  if (!older()) return platform::ok_status();  // listed meanwhile
  KLOG_DEBUG(kTarget) << "MCP server '" << name_
                      << "' gives no sessions and was listed a while ago; listing its tools anew";
  return relist(token);
}

Status McpClient::relist(const CancellationToken& token) {
  const std::vector<McpTool> before = get_cached_tools();
  if (auto listed = list_all_tools(token, false); !listed.ok()) return std::move(listed).error();
  ++session_epoch_;
  if (tools_changed_ && get_cached_tools() != before) tools_changed_();
  return platform::ok_status();
}

Result<platform::json::Value> McpClient::round_trip(std::string method,
                                                    std::optional<platform::json::Value> params,
                                                    const char* error_text,
                                                    const char* no_result_text,
                                                    const CancellationToken& token, bool may_renew,
                                                    const std::string* tool) {
  const auto started = platform::Clock::now();
  // A new session's listing whose waiters had all given up is told of by the next request (the
  // session's own requests, made on its task, tell nobody).
  if (may_renew) announce_tools();
  const uint64_t epoch = session_epoch_;
  auto response = send(method, params, token);
  if (!response.ok() && response.error().is(ErrorKind::kNotFound) && may_renew &&
      method != "initialize" && initialized()) {
    KELVRA_RETURN_IF_ERROR(renew_session(epoch, response.error(), token, started));
    // The server that came back may not have the tool any more: it is not asked for it.
    if (tool != nullptr && !lists_tool(*tool)) return tool_gone(name_, *tool);
    response = send(method, params, token);
  }
  if (!response.ok() && may_renew) {
    // The whole chain: the outermost message alone ("... POST to {url} failed") hides the cause.
    if (caller_gave_up(response.error())) {
      health_->error(response.error().display());
    } else {
      health_->failed(response.error().display());
    }
  }
  if (!response.ok()) return std::move(response).error();
  if (may_renew) health_->connected();
  // A server without sessions that came back with other tools says so only by not knowing the
  // tool: its tools are listed anew (once per change), and a tool it dropped is not asked again.
  if (tool != nullptr && answers_unknown_tool(*response) && lists_tool(*tool)) {
    KELVRA_RETURN_IF_ERROR(relist_for_unknown(epoch, *tool, token));
    if (!lists_tool(*tool)) return tool_gone(name_, *tool);
  }
  // A server without sessions that was seen to restart may list other tools now: the answer in
  // hand stands, and the tools are listed anew for the calls that come after it.
  if (tool != nullptr && transport_->restarts_seen() != listed_at_restarts_) {
    if (Status relisted = relist_after_restart(token); !relisted.ok()) {
      KLOG_WARN(kTarget) << "MCP server '" << name_
                         << "' could not be listed again: " << relisted.error().display();
    }
  }
  if (response->error) {
    return Error(std::string(error_text) + response->error->message + " (" +
                 std::to_string(response->error->code) + ")");
  }
  if (!response->result) return Error(no_result_text);
  return std::move(*response->result);
}

Status McpClient::relist_for_unknown(uint64_t epoch, const std::string& tool,
                                     const CancellationToken& token) {
  std::lock_guard lock(renew_mu_);
  // Listed anew since the call went out, or already found listed after such an answer.
  if (session_epoch_ != epoch || unknown_but_listed_.contains(tool)) return platform::ok_status();
  KLOG_WARN(kTarget) << "MCP server '" << name_ << "' does not know its tool '" << tool
                     << "'; listing its tools anew";
  const std::vector<McpTool> before = get_cached_tools();
  if (auto listed = list_all_tools(token, false); !listed.ok()) return std::move(listed).error();
  ++session_epoch_;
  if (get_cached_tools() == before) {
    // The server lists what it says it does not know: asking again would change nothing.
    unknown_but_listed_.insert(tool);
    return platform::ok_status();
  }
  unknown_but_listed_.clear();
  if (tools_changed_) tools_changed_();
  return platform::ok_status();
}

Result<InitializeResult> McpClient::handshake(const CancellationToken& token) {
  InitializeParams params{kProtocolVersion, {}, {kClientName, kClientVersion}};
  KELVRA_ASSIGN_OR_RETURN(
      auto value, round_trip("initialize", to_params(params),
                             "MCP initialize error: ", "No result in response", token, false));
  KELVRA_ASSIGN_OR_RETURN(InitializeResult result, read_initialize_result(value));
  {
    std::unique_lock lock(capabilities_mu_);
    capabilities_ = result.capabilities;
  }
  KELVRA_RETURN_IF_ERROR(
      transport_->notify(JsonRpcNotification::create("notifications/initialized"), token));
  {
    std::unique_lock lock(initialized_mu_);
    initialized_ = true;
  }
  KLOG_INFO(kTarget) << "MCP client '" << name_ << "' initialized with server '"
                     << result.server_info.name << "' v" << result.server_info.version;
  return result;
}

Result<InitializeResult> McpClient::initialize(const CancellationToken& token) {
  return handshake(token);
}

Result<std::vector<McpTool>> McpClient::list_all_tools(const CancellationToken& token,
                                                       bool may_renew) {
  // Read before the listing: a restart seen while it runs is listed for again.
  const uint64_t restarts = transport_->restarts_seen();
  // Counted from the attempt, so that a server that cannot be listed is not asked again at once.
  listed_at_ = platform::Clock::now().time_since_epoch().count();
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  std::set<std::string> cursors_seen;
  size_t left_out = 0;
  for (size_t page = 0; page < kMaxToolPages; ++page) {
    std::optional<platform::json::Value> params;
    if (cursor) params = to_params(ListToolsParams{cursor});
    KELVRA_ASSIGN_OR_RETURN(auto value,
                            round_trip("tools/list", std::move(params),
                                       "MCP list_tools error: ", "No result", token, may_renew));
    KELVRA_ASSIGN_OR_RETURN(ListToolsResult listed, read_list_tools_result(value));
    for (McpTool& tool : listed.tools) {
      if (tools.size() < kMaxToolsPerServer) {
        tools.push_back(bounded_tool(name_, std::move(tool)));
      } else {
        ++left_out;
      }
    }
    // A server that hands out a cursor it gave before would page forever.
    if (!listed.next_cursor || !cursors_seen.insert(*listed.next_cursor).second) break;
    cursor = std::move(listed.next_cursor);
    if (page + 1 == kMaxToolPages) {
      KLOG_WARN(kTarget) << "MCP server '" << name_ << "' lists more than " << kMaxToolPages
                         << " pages of tools; the rest are left out";
    }
  }
  if (left_out > 0) {
    KLOG_WARN(kTarget) << "MCP server '" << name_ << "' lists " << tools.size() + left_out
                       << " tools; only the first " << kMaxToolsPerServer << " are offered, "
                       << left_out << " left out";
  }
  {
    std::unique_lock lock(tools_mu_);
    tools_ = tools;
  }
  listed_at_restarts_ = restarts;
  return tools;
}

Result<std::vector<McpTool>> McpClient::list_tools(const CancellationToken& token) {
  return list_all_tools(token, true);
}

Result<CallToolResult> McpClient::call_tool(const std::string& name,
                                            std::optional<platform::json::Value> arguments,
                                            const CancellationToken& token) {
  KELVRA_ASSIGN_OR_RETURN(
      auto value, round_trip("tools/call", to_params(CallToolParams{name, std::move(arguments)}),
                             "MCP call_tool error: ", "No result", token, true, &name));
  return read_call_tool_result(value);
}

std::vector<McpTool> McpClient::get_cached_tools() const {
  std::shared_lock lock(tools_mu_);
  return tools_;
}

bool McpClient::lists_tool(std::string_view name) const {
  std::shared_lock lock(tools_mu_);
  return std::any_of(tools_.begin(), tools_.end(),
                     [&](const McpTool& tool) { return tool.name == name; });
}

bool McpClient::is_connected() const { return transport_->is_connected(); }

ServerCapabilities McpClient::capabilities() const {
  std::shared_lock lock(capabilities_mu_);
  return capabilities_;
}

bool McpClient::initialized() const {
  std::shared_lock lock(initialized_mu_);
  return initialized_;
}

}  // namespace kelvra::core::mcp
