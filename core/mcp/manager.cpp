#include "core/mcp/manager.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/oauth.hpp"
#include "core/mcp/transport/http_sse.hpp"
#include "core/mcp/transport/stdio.hpp"
#include "core/mcp/transport/streamable_http.hpp"
#include "platform/encoding.hpp"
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

constexpr const char* kTarget = "kelvra_code_core::mcp::manager";

// The transport `config` describes, reached with `bearer` and `http` when it is an HTTP one; a
// cancellation of `token` ends what opening it waits for.
Result<std::shared_ptr<transport::McpTransport>> open_transport(
    const McpServerConfig& config, const std::optional<std::string>& bearer,
    const transport::HttpTransportOptions& http, const CancellationToken& token) {
  using Made = Result<std::shared_ptr<transport::McpTransport>>;
  return std::visit(
      [&](const auto& kind) -> Made {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, McpTransportConfig::Stdio>) {
          KELVRA_ASSIGN_OR_RETURN(
              auto t, transport::StdioTransport::spawn_with_timeout(
                          kind.command, kind.args, config.env, config.tool_timeout_secs));
          return std::shared_ptr<transport::McpTransport>(std::move(t));
        } else if constexpr (std::is_same_v<Kind, McpTransportConfig::Http>) {
          KELVRA_ASSIGN_OR_RETURN(auto t, transport::HttpSseTransport::connect_with_timeout(
                                              kind.url, headers_with_bearer(kind.headers, bearer),
                                              config.tool_timeout_secs, http, token));
          return std::shared_ptr<transport::McpTransport>(std::move(t));
        } else {
          KELVRA_ASSIGN_OR_RETURN(auto t, transport::StreamableHttpTransport::connect_with_timeout(
                                              kind.url, headers_with_bearer(kind.headers, bearer),
                                              config.tool_timeout_secs, http));
          return std::shared_ptr<transport::McpTransport>(std::move(t));
        }
      },
      config.transport.value);
}

// How long connecting the server of `config` may take: the time-out its requests run with.
std::chrono::milliseconds connect_wait(const McpServerConfig& config,
                                       const transport::HttpTransportOptions& http) {
  if (http.timeout && !std::holds_alternative<McpTransportConfig::Stdio>(config.transport.value)) {
    return *http.timeout;
  }
  constexpr auto kMaxSecs = static_cast<uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(config.tool_timeout_secs, kMaxSecs)) *
      1000);
}

// `from` moved on by `wait` (none when it is not positive), or the end of time when the clock
// cannot represent that.
platform::Clock::time_point later_by(platform::Clock::time_point from,
                                     std::chrono::milliseconds wait) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::Clock::time_point::max() - from);
  if (wait >= room) return platform::Clock::time_point::max();
  return from + std::max(wait, std::chrono::milliseconds::zero());
}

// A wait as the connect error shows it: "20s", or "250ms" when it is no whole number of seconds.
std::string shown_connect_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

}  // namespace

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A server name that the joined name can be split back at: the first "__" after the prefix is
// then the one that joined it.
bool splittable_server(std::string_view server) {
  return !server.empty() && server.find("__") == std::string_view::npos &&
         !server.starts_with('_') && !server.ends_with('_');
}

// `text` in name characters: others become "_", runs of "_" one, none at either end, at most
// `max` characters; never empty.
std::string name_part(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    const char kept = name_char(c) ? c : '_';
    if (kept == '_' && (out.empty() || out.back() == '_')) continue;
    if (out.size() == max) break;
    out += kept;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? std::string("x") : out;
}

}  // namespace

bool is_valid_tool_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxToolNameLength &&
         std::all_of(name.begin(), name.end(), name_char);
}

std::string full_tool_name(std::string_view server, std::string_view tool) {
  std::string name(kToolNamePrefix);
  name += server;
  name += "__";
  name += tool;
  if (is_valid_tool_name(name) && splittable_server(server) && !tool.empty() &&
      !tool.starts_with('_')) {
    return name;
  }
  // "mcp__{server}___{tool}_{hash}": the server and tool in name characters, shortened, and 12
  // hex digits of a hash of both. Its tool part, split as above, begins with "_", which that of
  // no joined name does, so it never takes a joined name; the hash keeps two of them apart.
  std::string both(server);
  both += '\0';
  both += tool;
  const std::string hash = platform::sha256_hex(both).substr(0, 12);
  std::string out(kToolNamePrefix);
  out += name_part(server, 16);
  out += "___";
  out += name_part(tool, kMaxToolNameLength - out.size() - 1 - hash.size());
  out += '_';
  out += hash;
  return out;
}

std::map<std::string, std::string> headers_with_bearer(std::map<std::string, std::string> headers,
                                                       const std::optional<std::string>& token) {
  if (!token) return headers;
  // A configured credential never goes out beside the bearer, whatever the case of its name.
  std::erase_if(headers, [](const auto& entry) {
    return platform::ascii_iequals(entry.first, "Authorization");
  });
  headers["Authorization"] = "Bearer " + *token;
  return headers;
}

// The listeners of watch_tools(), shared with the clients, which tell them of a renewed listing.
class ToolWatchers {
 public:
  std::shared_ptr<const void> add(ToolsChanged listener) {
    auto held = std::make_shared<ToolsChanged>(std::move(listener));
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    listeners_.push_back(held);
    return held;
  }
  void notify(const std::string& server) {
    std::vector<std::shared_ptr<ToolsChanged>> live;
    {
      std::lock_guard lock(mu_);
      for (const auto& weak : listeners_) {
        if (auto listener = weak.lock()) live.push_back(std::move(listener));
      }
    }
    for (const auto& listener : live) (*listener)(server);
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<ToolsChanged>> listeners_;
};

McpManager::McpManager() : watchers_(std::make_shared<ToolWatchers>()) {}
McpManager::McpManager(transport::HttpTransportOptions http)
    : http_(std::move(http)), watchers_(std::make_shared<ToolWatchers>()) {}
McpManager::~McpManager() {
  // The starts still under way end first: their tasks use the manager.
  std::map<std::string, std::shared_ptr<Restarts>> restarts;
  {
    std::lock_guard lock(restart_mu_);
    restarts.swap(restarts_);
  }
  for (auto& [name, slot] : restarts) slot->work.stop();
}

std::shared_ptr<const void> McpManager::watch_tools(ToolsChanged listener) {
  return watchers_->add(std::move(listener));
}

void McpManager::register_server(McpServerConfig config) {
  std::unique_lock lock(configs_mu_);
  const std::string name = config.name;
  configs_.insert_or_assign(name, std::move(config));
  KLOG_INFO(kTarget) << "Registered MCP server: " << name;
}

std::shared_ptr<ServerHealth> McpManager::health_of(const std::string& name) {
  {
    std::shared_lock lock(health_mu_);
    auto it = health_.find(name);
    if (it != health_.end()) return it->second;
  }
  std::unique_lock lock(health_mu_);
  auto& slot = health_[name];
  if (!slot) slot = std::make_shared<ServerHealth>();
  return slot;
}

Result<std::shared_ptr<McpClient>> McpManager::make_client(const std::string& name,
                                                           const CancellationToken& token) {
  McpServerConfig config;
  {
    std::shared_lock lock(configs_mu_);
    auto it = configs_.find(name);
    if (it == configs_.end()) return Error("MCP server not found: " + name);
    config = it->second;
  }
  if (!config.enabled) return Error("MCP server is disabled: " + name);

  std::optional<std::string> bearer;
  if (config.oauth) {
    if (config.oauth->access_token) {
      bearer = config.oauth->access_token;
    } else {
      KELVRA_ASSIGN_OR_RETURN(TokenResponse issued,
                              exchange_client_credentials(*config.oauth, token));
      bearer = std::move(issued.access_token);
    }
  }
  KELVRA_ASSIGN_OR_RETURN(auto transport, open_transport(config, bearer, http_, token));
  // Dropping the client on a failure below drops the transport, which closes it.
  auto client =
      std::make_shared<McpClient>(name, std::move(transport), health_of(name),
                                  [watchers = watchers_, name] { watchers->notify(name); });
  KELVRA_RETURN_IF_ERROR(client->initialize(token));
  KELVRA_ASSIGN_OR_RETURN(auto tools, client->list_tools(token));
  KLOG_INFO(kTarget) << "MCP server '" << name << "' connected with " << tools.size() << " tools";
  return client;
}

Status McpManager::do_connect(const std::string& name, const CancellationToken& token) {
  KELVRA_ASSIGN_OR_RETURN(auto client, make_client(name, token));
  std::shared_ptr<McpClient> replaced;
  {
    std::unique_lock lock(clients_mu_);
    auto& slot = clients_[name];
    replaced = std::move(slot);
    slot = client;
  }
  // The replaced client closes its transport once the calls still holding it are done.
  if (replaced && replaced->get_cached_tools() != client->get_cached_tools()) {
    watchers_->notify(name);
  }
  return platform::ok_status();
}

void McpManager::record_outcome(const std::string& name, const Status& outcome) {
  const std::shared_ptr<ServerHealth> health = health_of(name);
  if (outcome.ok()) {
    health->clear_error();
    health->connected();
    return;
  }
  // A client held from before stays in place and callable.
  std::shared_ptr<McpClient> held = client(name);
  if (held && held->is_connected()) {
    health->connected();
    health->error(outcome.error().display());
  } else {
    // With its causes: "Failed to spawn MCP server: {command}" alone does not say why.
    health->failed(outcome.error().display());
  }
}

Status McpManager::connect(const std::string& name, const CancellationToken& token) {
  Status outcome = do_connect(name, token);
  record_outcome(name, outcome);
  return outcome;
}

std::vector<Status> McpManager::connect_all(const std::vector<std::string>& names) {
  struct Attempt {
    platform::Task<void> task;
    platform::Clock::time_point due;  // on the clock of http_
    std::chrono::milliseconds wait{kDefaultToolTimeoutSecs * 1000};
  };
  const platform::Clock& clock = http_.clock ? *http_.clock : *platform::Clock::steady();
  std::vector<Attempt> attempts;
  attempts.reserve(names.size());
  for (const std::string& name : names) {
    Attempt attempt;
    {
      std::shared_lock lock(configs_mu_);
      auto it = configs_.find(name);
      if (it != configs_.end()) attempt.wait = connect_wait(it->second, http_);
    }
    attempt.due = later_by(clock.current(), attempt.wait);
    attempt.task = platform::spawn(
        [this, name](const CancellationToken& token) { return do_connect(name, token); });
    attempts.push_back(std::move(attempt));
  }
  std::vector<Status> outcomes;
  outcomes.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    Attempt& attempt = attempts[i];
    Status joined = attempt.task.join_by(clock, attempt.due);
    // A time-out the task gave as its own result is its outcome; only the wait's own time-out
    // (the task's result still untaken) means its time is up.
    if (!joined.ok() && joined.error().is(ErrorKind::kTimedOut) && !attempt.task.result_taken()) {
      // Its time is up: its waits end at the cancellation, and what it made is dropped.
      attempt.task.abort();
      joined = attempt.task.join();
      if (!joined.ok()) {
        joined =
            Error(ErrorKind::kTimedOut, "MCP server '" + names[i] + "' did not connect within " +
                                            shown_connect_wait(attempt.wait));
      }
    }
    record_outcome(names[i], joined);
    outcomes.push_back(std::move(joined));
  }
  return outcomes;
}

Status McpManager::disconnect(const std::string& name) {
  std::shared_ptr<McpClient> client;
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(name);
    if (it == clients_.end()) return platform::ok_status();
    client = std::move(it->second);
    clients_.erase(it);
  }
  health_of(name)->disconnected();
  KELVRA_RETURN_IF_ERROR(client->transport()->close());
  KLOG_INFO(kTarget) << "MCP server '" << name << "' disconnected";
  return platform::ok_status();
}

std::vector<McpServerConfig> McpManager::all_configs() const {
  std::shared_lock lock(configs_mu_);
  std::vector<McpServerConfig> out;
  out.reserve(configs_.size());
  for (const auto& [name, config] : configs_) out.push_back(config);
  return out;
}

std::vector<std::pair<std::string, McpTool>> McpManager::get_all_tools() const {
  std::shared_lock lock(clients_mu_);
  std::vector<std::pair<std::string, McpTool>> out;
  for (const auto& [name, client] : clients_) {
    for (McpTool& tool : client->get_cached_tools()) out.emplace_back(name, std::move(tool));
  }
  return out;
}

std::vector<McpTool> McpManager::get_server_tools(const std::string& name) const {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(name);
  if (it == clients_.end()) return {};
  return it->second->get_cached_tools();
}

std::optional<bool> McpManager::lists_tool(const std::string& server, std::string_view tool) const {
  std::shared_ptr<McpClient> held = client(server);
  if (!held) return std::nullopt;
  return held->lists_tool(tool);
}

std::shared_ptr<McpClient> McpManager::client(const std::string& name) const {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

std::map<std::string, McpServerStatus> McpManager::get_status() const {
  std::shared_lock configs(configs_mu_);
  std::shared_lock clients(clients_mu_);
  std::shared_lock health(health_mu_);
  std::map<std::string, McpServerStatus> out;
  for (const auto& [name, config] : configs_) {
    McpServerStatus status;
    status.name = name;
    status.enabled = config.enabled;
    ServerHealth::View seen;
    if (auto it = health_.find(name); it != health_.end()) seen = it->second->view();
    status.error = seen.error;
    status.error_at = seen.error_at;
    status.reconnects = seen.reconnects;
    auto it = clients_.find(name);
    if (it == clients_.end()) {
      status.state = seen.state == McpServerState::kFailed ? McpServerState::kFailed
                                                           : McpServerState::kDisconnected;
      out.emplace(name, std::move(status));
      continue;
    }
    const McpClient& held = *it->second;
    status.connected = held.is_connected();
    status.tool_count = held.get_cached_tools().size();
    std::optional<transport::TransportTrouble> trouble = held.transport()->trouble();
    if (seen.state == McpServerState::kFailed) {
      // The last attempt to reach it failed, whatever its transport tries meanwhile.
      status.state = McpServerState::kFailed;
    } else if (trouble) {
      status.state = trouble->recovering ? McpServerState::kReconnecting : McpServerState::kFailed;
    } else if (!status.connected) {
      status.state = McpServerState::kDisconnected;
    } else {
      status.state = seen.state == McpServerState::kReconnecting ? McpServerState::kReconnecting
                                                                 : McpServerState::kConnected;
    }
    // The later of the two is the last error.
    if (trouble && (!status.error_at || trouble->since > *status.error_at)) {
      status.error = trouble->message;
      status.error_at = trouble->since;
    }
    // Only a server whose last exchange worked is connected, whatever its transport holds open.
    status.connected = status.connected && status.state == McpServerState::kConnected;
    out.emplace(name, std::move(status));
  }
  return out;
}

Result<std::pair<std::string, std::string>> McpManager::parse_tool_name(
    std::string_view full_name) {
  if (!full_name.starts_with(kToolNamePrefix)) {
    return Error("Invalid MCP tool name: " + std::string(full_name));
  }
  const std::string_view rest = full_name.substr(kToolNamePrefix.size());
  const size_t sep = rest.find("__");
  if (sep == std::string_view::npos) {
    return Error("Invalid MCP tool name format: " + std::string(full_name));
  }
  return std::pair<std::string, std::string>(rest.substr(0, sep), rest.substr(sep + 2));
}

Result<CallToolResult> McpManager::call_tool(std::string_view full_name,
                                             platform::json::Value arguments,
                                             const CancellationToken& token) {
  // A name made valid for the providers no longer holds the real ones; the listed tools do.
  for (const auto& [server, tool] : get_all_tools()) {
    if (full_tool_name(server, tool.name) == full_name) {
      return call_server_tool(server, tool.name, std::move(arguments), token);
    }
  }
  KELVRA_ASSIGN_OR_RETURN(auto parts, parse_tool_name(full_name));
  return call_server_tool(parts.first, parts.second, std::move(arguments), token);
}

Result<CallToolResult> McpManager::call_server_tool(const std::string& server,
                                                    const std::string& tool,
                                                    platform::json::Value arguments,
                                                    const CancellationToken& token) {
  const auto started = platform::Clock::now();
  std::shared_ptr<McpClient> held = client(server);
  if (!held) return Error("MCP server not connected: " + server);
  if (!held->is_connected()) {
    KELVRA_ASSIGN_OR_RETURN(held, restart(server, std::move(held), token, started));
    // The process started again may not have the tool any more: it is not asked for it.
    if (!held->lists_tool(tool)) return tool_gone(server, tool);
  } else {
    // A start whose waiters had all given up is told of by the next call.
    announce_restart(server);
  }
  return held->call_tool(tool, std::move(arguments), token);
}

void McpManager::relist_stale(const CancellationToken& token) {
  std::vector<std::shared_ptr<McpClient>> held;
  {
    std::shared_lock lock(clients_mu_);
    for (const auto& [name, client] : clients_) held.push_back(client);
  }
  for (const auto& client : held) {
    if (!client->is_connected()) continue;
    if (Status relisted = client->relist_if_older(http_.relist_interval, token); !relisted.ok()) {
      KLOG_WARN(kTarget) << "MCP server '" << client->name()
                         << "' could not be listed again: " << relisted.error().display();
    }
  }
}

std::shared_ptr<McpManager::Restarts> McpManager::restarts_of(const std::string& name) {
  std::lock_guard lock(restart_mu_);
  auto& slot = restarts_[name];
  if (!slot) slot = std::make_shared<Restarts>();
  return slot;
}

void McpManager::announce_restart(const std::string& name) {
  std::shared_ptr<Restarts> restarts;
  {
    std::lock_guard lock(restart_mu_);
    auto it = restarts_.find(name);
    if (it == restarts_.end()) return;
    restarts = it->second;
  }
  if (restarts->unannounced.exchange(false)) watchers_->notify(name);
}

Result<std::shared_ptr<McpClient>> McpManager::restart(const std::string& name,
                                                       std::shared_ptr<McpClient> dead,
                                                       const CancellationToken& token,
                                                       platform::Clock::time_point started) {
  const std::shared_ptr<Restarts> restarts = restarts_of(name);
  const std::optional<std::chrono::milliseconds> timeout = dead->transport()->request_timeout();
  auto got = restarts->work.wait(
      [&]() -> std::optional<Result<std::shared_ptr<McpClient>>> {
        std::shared_ptr<McpClient> current = client(name);
        if (!current) return Error("MCP server not connected: " + name);
        if (current != dead && current->is_connected()) return current;  // started by another call
        return std::nullopt;
      },
      // On a task of its own, so that every call waiting for it gives up at its own deadline, the
      // one that started it too; the process goes on being started for those that come later.
      [this, name, restarts](const CancellationToken& stop) {
        return start_again(name, *restarts, stop);
      },
      token, shared_work_deadline(started, timeout));
  switch (got.status) {
    case platform::RecvStatus::kValue:
      announce_restart(name);
      return std::move(*got.value);
    case platform::RecvStatus::kCancelled:
      return Error(ErrorKind::kCancelled, "MCP request cancelled");
    case platform::RecvStatus::kTimeout:
      return Error(ErrorKind::kTimedOut, "MCP server '" + name +
                                             "' could not be started again: it was not ready "
                                             "within " +
                                             shown_timeout(*timeout));
    default:
      return Error(ErrorKind::kIo, "MCP server '" + name + "' could not be started again");
  }
}

Result<std::shared_ptr<McpClient>> McpManager::start_again(const std::string& name,
                                                           Restarts& restarts,
                                                           const CancellationToken& stop) {
  std::shared_ptr<McpClient> current = client(name);
  if (!current) return Error("MCP server not connected: " + name);
  if (current->is_connected()) return current;
  // A transport closed on purpose has no trouble to tell: the server is being disconnected.
  std::optional<transport::TransportTrouble> trouble = current->transport()->trouble();
  if (!trouble) return Error("MCP server not connected: " + name);
  const std::shared_ptr<ServerHealth> health = health_of(name);
  KLOG_WARN(kTarget) << "MCP server '" << name << "' has ended (" << trouble->message
                     << "); starting it again";
  health->reconnecting(trouble->message);
  auto made = make_client(name, stop);
  if (!made.ok()) {
    Error failed(ErrorKind::kIo,
                 "MCP server '" + name + "' could not be started again: " + made.error().display());
    health->failed(failed.message());
    return failed;
  }
  std::shared_ptr<McpClient> replaced;
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(name);
    // Disconnected or replaced meanwhile: what was made is dropped (which closes it).
    if (it == clients_.end() || it->second != current) {
      return Error("MCP server not connected: " + name);
    }
    replaced = std::exchange(it->second, *made);
  }
  health->reconnected();
  // The process started again may offer other tools than the one that ended; whoever offers them
  // hears of it from the thread of a call (this task calls out to nobody, so that nothing holds
  // the manager's end up).
  if (current->get_cached_tools() != (*made)->get_cached_tools()) restarts.unannounced = true;
  return std::move(made).value();
}

namespace {

// The bytes base64 text stands for, or nothing when it is no string.
std::optional<uint64_t> base64_bytes(const nlohmann::json* data) {
  if (data == nullptr || !data->is_string()) return std::nullopt;
  const std::string& text = data->get_ref<const std::string&>();
  size_t digits = 0;
  for (const char c : text) {
    if (c != '=' && c != '\n' && c != '\r' && c != ' ') ++digits;
  }
  return uint64_t{digits} * 3 / 4;
}

const nlohmann::json* member(const platform::json::Value& item, const char* key) {
  if (!item->is_object()) return nullptr;
  auto it = item->find(key);
  return it == item->end() ? nullptr : &*it;
}

// An item of a kind this client does not know, as a short line: "[audio: audio/wav, 12,345
// bytes]", "[resource link: file:///a.txt]", "[{type}]" for others, with what they name of these.
std::string other_item_text(const ToolContent::Other& other) {
  const nlohmann::json* uri = member(other.item, "uri");
  if (other.type == "resource_link") {
    return "[resource link: " +
           (uri != nullptr && uri->is_string() ? uri->get<std::string>() : std::string("?")) + "]";
  }
  std::string text = "[";
  for (const char c : other.type) text += c == '_' ? ' ' : c;
  std::vector<std::string> facts;
  if (const nlohmann::json* mime = member(other.item, "mimeType"); mime && mime->is_string()) {
    facts.push_back(mime->get<std::string>());
  }
  if (auto bytes = base64_bytes(member(other.item, "data"))) {
    facts.push_back(platform::grouped_digits(*bytes) + " bytes");
  }
  if (uri != nullptr && uri->is_string()) facts.push_back(uri->get<std::string>());
  for (size_t i = 0; i < facts.size(); ++i) text += (i == 0 ? ": " : ", ") + facts[i];
  return text + "]";
}

}  // namespace

std::string tool_result_to_string(const CallToolResult& result) {
  std::string text;
  for (const ToolContent& item : result.content) {
    if (const auto* t = std::get_if<ToolContent::Text>(&item.value)) {
      text += t->text;
      text += '\n';
    } else if (const auto* image = std::get_if<ToolContent::Image>(&item.value)) {
      text += "[Image: " + image->mime_type + "]\n";
    } else if (const auto* resource = std::get_if<ToolContent::Resource>(&item.value)) {
      if (resource->resource.text) {
        text += *resource->resource.text;
        text += '\n';
      } else {
        text += "[Resource: " + resource->resource.uri + "]\n";
      }
    } else if (const auto* other = std::get_if<ToolContent::Other>(&item.value)) {
      text += other_item_text(*other);
      text += '\n';
    }
  }
  // A result that is all structured content (a JSON value, no blocks) would otherwise read as an
  // empty success.
  if (result.content.empty() && result.structured_content &&
      !result.structured_content->is_null()) {
    return platform::json::dump(*result.structured_content);
  }
  text.resize(platform::trim_unicode_end(text).size());
  return text;
}

}  // namespace kelvra::core::mcp
