/*
 * Turns a conversation into a chat-completions request, posts it and maps the answer to the
 * engine's response or to a channel of events. Blocking calls meet in complete_with(), which
 * posts, parses, maps and records usage before returning. complete_streaming() posts first, then
 * hands the open body to a detached stream_reader_task(), which calls read_stream_body() for one
 * body at a time and may ask for another through the Resend callback. The task works on copies and
 * moved values, so it does not depend on the client object. Both paths write their bodies with the
 * shared written_ store.
 */
#include "core/llm/openai/client.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/llm/openai/internal/stream_assembler.hpp"
#include "core/llm/openai/request.hpp"
#include "core/llm/send/send.hpp"
#include "core/telemetry/telemetry.hpp"
#include "platform/channel.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::llm::openai {

using platform::CancellationToken;
using platform::Error;
using platform::Result;

namespace {

// How refusals of this client's requests begin, whichever server it speaks to (Zhipu's too).
constexpr std::string_view kProviderInErrors = "OpenAI";

// True for empty text too. The six ASCII whitespace characters are compared directly, so the
// locale plays no part and the bytes of a non-ASCII character count as content.
bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

Result<OpenAiClient> OpenAiClient::create(std::string api_key, std::string model,
                                          http::ProviderTimeouts timeouts) {
  KELVRA_ASSIGN_OR_RETURN(auto http, http::default_http_client(timeouts));
  return OpenAiClient(std::move(api_key), std::move(model), std::move(http));
}

OpenAiClient::OpenAiClient(std::string api_key, std::string model,
                           std::shared_ptr<http::HttpClient> http)
    : api_key_(std::move(api_key)), model_(std::move(model)), http_(std::move(http)) {}

OpenAiClient& OpenAiClient::with_base_url(std::string_view url) {
  base_url_ = http::normalize_base_url(url);
  return *this;
}

OpenAiClient& OpenAiClient::with_chat_completions_path(std::string_view path) {
  // The emptiness test comes first because front() on an empty view is undefined. "chat" becomes
  // "/chat", "/chat" stays as it is, and an empty path becomes "/".
  chat_completions_path_ =
      !path.empty() && path.front() == '/' ? std::string(path) : "/" + std::string(path);
  return *this;
}

OpenAiClient& OpenAiClient::set_provider_name(std::string name) {
  provider_name_ = std::move(name);
  return *this;
}

// The policy is read when a call starts. A streamed call takes its own copy, so a change made here
// does not reach a stream already being read.
OpenAiClient& OpenAiClient::set_retry_config(retry::RetryConfig config) {
  retry_config_ = std::move(config);
  return *this;
}

OpenAiClient& OpenAiClient::set_temperature(std::optional<float> temperature) {
  temperature_ = temperature;
  return *this;
}

OpenAiClient& OpenAiClient::set_max_tokens(std::optional<uint64_t> max_tokens) {
  max_tokens_ = max_tokens;
  return *this;
}

// The result holds the key in plain text, so it must go into the request and not into a log line
// or an error.
http::Headers OpenAiClient::headers() const { return {{"Authorization", "Bearer " + api_key_}}; }

nlohmann::json OpenAiClient::build_request(const std::vector<Message>& messages,
                                           const std::optional<std::string>& system,
                                           const std::vector<ToolDefinition>& tools,
                                           bool stream) const {
  return openai::build_request({model_, temperature_, max_tokens_, stream}, messages, system,
                               tools);
}

std::string OpenAiClient::request_body(const std::vector<Message>& messages,
                                       const std::optional<std::string>& system,
                                       const std::vector<ToolDefinition>& tools,
                                       bool stream) const {
  // Unlike build_request(), this hands over the written_ store. The method is const, but that
  // covers the pointer and not the object it points to.
  return openai::request_body({model_, temperature_, max_tokens_, stream}, messages, system, tools,
                              written_.get());
}

platform::json::Value OpenAiClient::parse_tool_arguments(std::string_view tool_name,
                                                         std::string_view arguments) {
  // Blank text is not valid JSON, so without this test a call with no arguments would end up as a
  // malformed one.
  if (is_blank(arguments)) return nlohmann::json::object();
  auto parsed = platform::json::parse(arguments);
  // The value is passed on whatever its JSON type: "[1]" gives an array, not an object.
  if (parsed.ok()) return std::move(parsed).value();
  const std::string error = parsed.error().display();
  KLOG_WARN(kLogTarget) << "Failed to parse tool arguments JSON for tool '" << tool_name
                        << "': " << error;
  // The failure travels as the tool's input, so map_response() still adds the call to the message
  // and one bad call does not fail the whole reply.
  return llm::malformed_tool_arguments(error, arguments);
}

// Takes the reply by value so that its strings can be moved out. The message holds the text block
// first, then the tool calls in the order the reply lists them.
Result<LlmResponse> map_response(OpenAiResponse reply, const StreamCallInfo& call,
                                 uint64_t duration_ms) {
  // Must come before front(), which is undefined on an empty list.
  if (reply.choices.empty()) return Error("No choices");
  OpenAiChoice& choice = reply.choices.front();
  LlmResponse out;
  out.message.role = kRoleAssistant;
  std::string text = std::move(choice.message.content).value_or(std::string());
  // A refusal is the reply's text, and the reply is marked as one.
  const bool refused = choice.message.refusal && !choice.message.refusal->empty();
  if (refused) text += *choice.message.refusal;
  // No empty text block is added, so a reply made only of tool calls holds only tool_use blocks.
  if (!text.empty()) out.message.content.push_back(ContentBlock::text(std::move(text)));
  if (choice.message.tool_calls) {
    // One object serves the whole loop, so it sees every call of this reply. A null from
    // function_of() leaves that call out of the message.
    SkippedCalls skipped;
    for (auto& c : *choice.message.tool_calls) {
      const OpenAiFunction* function = skipped.function_of(c);
      if (function == nullptr) continue;
      auto input = OpenAiClient::parse_tool_arguments(function->name, function->arguments);
      out.message.content.push_back(
          ContentBlock::tool_use(std::move(c.id), function->name, std::move(input)));
    }
  }
  out.message.reasoning_content = std::move(choice.message.reasoning_content);
  out.usage = {reply.usage.prompt_tokens, reply.usage.completion_tokens, reply.usage.total(),
               reply.usage.cached_tokens(), std::nullopt};
  // A refusal overrides the server's own reason: a reply with finish_reason "stop" and a non-empty
  // refusal is reported as kStopRefusal.
  out.stop_reason =
      refused ? std::optional<std::string>(kStopRefusal) : std::move(choice.finish_reason);
  // Provider, model and URL from the call say what was asked; id, model and object from the reply
  // say what answered. The two model names may differ.
  out.meta = LlmResponseMeta{call.provider,
                             call.model,
                             call.url,
                             std::move(reply.id),
                             std::move(reply.model),
                             std::move(reply.object),
                             std::nullopt,
                             duration_ms};
  return out;
}

Result<LlmResponse> OpenAiClient::complete(const std::vector<Message>& messages,
                                           const std::optional<std::string>& system,
                                           const std::vector<ToolDefinition>& tools,
                                           const CancellationToken& token) {
  return complete_with(messages, system, tools, ToolChoice::kAuto, token);
}

// Differs from complete() only in the tool choice. The tools are still passed on to the request.
Result<LlmResponse> OpenAiClient::complete_text_only(const std::vector<Message>& messages,
                                                     const std::optional<std::string>& system,
                                                     const std::vector<ToolDefinition>& tools,
                                                     const CancellationToken& token) {
  return complete_with(messages, system, tools, ToolChoice::kNone, token);
}

Result<LlmResponse> OpenAiClient::complete_with(const std::vector<Message>& messages,
                                                const std::optional<std::string>& system,
                                                const std::vector<ToolDefinition>& tools,
                                                ToolChoice choice, const CancellationToken& token) {
  // Taken before the body is written, so the reported duration also covers the time spent in
  // send::post(), retries included.
  const auto start = platform::Clock::now();
  const auto body = std::make_shared<const platform::RequestBody>(openai::outgoing_body(
      {model_, temperature_, max_tokens_, false, choice}, messages, system, tools, *written_));
  const std::string url = request_url();
  const http::Headers header_list = headers();
  KELVRA_ASSIGN_OR_RETURN(
      std::string text,
      send::post(*http_, {kProviderInErrors, url, header_list, body}, retry_config_, token));
  // Checked by hand rather than with the macro, so that the parse error can be given its context.
  auto reply = read_response(text);
  if (!reply.ok()) return std::move(reply).error().context("Failed to parse OpenAI response");
  KELVRA_ASSIGN_OR_RETURN(LlmResponse response, map_response(std::move(reply).value(),
                                                             {provider_name_, model_, url, start},
                                                             platform::ms_since(start)));
  // Reached only by a reply that was parsed and mapped; the failures above return first. Streamed
  // calls do not pass through here.
  telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                              response.usage.total_tokens, response.stop_reason);
  return response;
}

Result<platform::Receiver<StreamEvent>> OpenAiClient::complete_streaming(
    const std::vector<Message>& messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools, const CancellationToken& token) {
  const auto start = platform::Clock::now();
  const auto body = std::make_shared<const platform::RequestBody>(openai::outgoing_body(
      {model_, temperature_, max_tokens_, true}, messages, system, tools, *written_));
  const std::string url = request_url();
  const http::Headers header_list = headers();
  // Runs before the channel exists, so a request that gets no stream is returned as an error of
  // this call and not as a Failed event.
  KELVRA_ASSIGN_OR_RETURN(http::StreamingHttpResponse reply,
                          send::post_streaming(*http_, {kProviderInErrors, url, header_list, body},
                                               retry_config_, token));
  auto [tx, rx] = platform::bounded<StreamEvent>(kStreamChannelCapacity);
  StreamCallInfo call{provider_name_, model_, url, start};
  // Everything is captured by value because the callback runs after this method has returned. The
  // shared pointers keep the HTTP client and the body alive, and the resend uses the body already
  // written even if the conversation has since grown.
  Resend resend = [http = http_, url, header_list, body, policy = retry_config_](
                      const CancellationToken& again) -> Result<http::ByteStream> {
    KELVRA_ASSIGN_OR_RETURN(
        http::StreamingHttpResponse next,
        send::post_streaming(*http, {kProviderInErrors, url, header_list, body}, policy, again));
    return std::move(next.byte_stream);
  };
  // The task owns the only sender; its handle is dropped, so it lives on its own until the body
  // has been read to its end (or the call is cancelled).
  platform::spawn([call = std::move(call), stream = std::move(reply.byte_stream),
                   tx = std::move(tx), token, resend = std::move(resend),
                   policy = retry_config_]() mutable {
    // A static method, so the task needs no pointer to the client, which may be gone before the
    // reply ends.
    stream_reader_task(std::move(call), std::move(stream), std::move(tx), token, resend, policy);
  });
  // The move is needed: rx is a structured binding, which a return statement does not move by
  // itself.
  return std::move(rx);
}

void OpenAiClient::stream_reader_task(StreamCallInfo call, http::ByteStream body,
                                      platform::Sender<StreamEvent> events, CancellationToken token,
                                      const Resend& resend, const retry::RetryConfig& policy) {
  for (uint32_t retries = 0;; ++retries) {
    std::optional<uint16_t> refused =
        read_stream_body(call, std::move(body), events, token,
                         resend && retries < policy.max_retries ? &policy : nullptr);
    if (!refused) return;
    // The whole reply was a refusal of a kind the policy retries: the same request goes again.
    const platform::Clock& clock = policy.clock ? *policy.clock : *platform::Clock::steady();
    // The back-off counts retries from 0 while the log counts from 1: the first retry under
    // max_retries 2 is delayed as number 0 and logged with 1 and 3.
    const std::chrono::milliseconds delay =
        retry::internal::backoff_delay(policy, retries, retry::internal::wall_clock_nanos(clock));
    retry::internal::log_retrying(*refused, retries + 1, policy.max_retries + 1, delay);
    if (!clock.sleep_for(delay, token)) return;  // cancelled: nobody waits for the reply
    auto again = resend(token);
    if (!again.ok()) {
      if (!token.is_cancelled()) {
        (void)events.send({StreamEvent::Failed{again.error().display(), again.error().kind()}},
                          token);
      }
      return;
    }
    // The old body was moved into read_stream_body(), so it must be replaced before the next turn.
    body = std::move(again).value();
  }
}

std::optional<uint16_t> OpenAiClient::read_stream_body(const StreamCallInfo& call,
                                                       http::ByteStream body,
                                                       platform::Sender<StreamEvent>& events,
                                                       const CancellationToken& token,
                                                       const retry::RetryConfig* retrying) {
  // The events of each slice of the body are sent together. A receiver that has gone away makes
  // sends fail at once; the body is still read to its end.
  std::vector<StreamEvent> made;
  bool sent = false;  // an event has gone out
  // The callback keeps a reference to made, so made has to be declared before the assembler and
  // outlive it.
  internal::StreamAssembler assembler(
      call, [&made](StreamEvent event) { made.push_back(std::move(event)); });
  auto send_made = [&] {
    // Flushing an empty batch leaves sent false, so slices that yield no event do not rule out a
    // resend.
    sent = sent || !made.empty();
    (void)events.send_all(made, token);
    made.clear();
  };
  while (true) {
    auto item = body.next(token);
    if (!item) break;
    if (!item->ok()) {
      // A body cut short is not a reply: the channel closes after the cause, without Done, and
      // the caller sees the call as failed.
      KLOG_ERROR(kLogTarget) << item->error().display();
      assembler.release_text();  // what did arrive is shown
      send_made();
      if (!token.is_cancelled()) {
        (void)events.send({StreamEvent::Failed{item->error().display(), item->error().kind()}},
                          token);
      }
      // A broken transfer is not resent, even if no event had gone out: none tells the task to
      // stop.
      return std::nullopt;
    }
    std::string_view rest = item->value();
    while (!rest.empty()) {
      // substr() shortens the last slice instead of running past the end. With a slice size of 4,
      // a 10-byte item would be fed as 4, 4 and 2 bytes, and events go out after each.
      const std::string_view slice = rest.substr(0, kStreamFeedSlice);
      rest.remove_prefix(slice.size());
      assembler.feed(slice);
      // Leaves before send_made(), so the events of the failing slice stay in made, where the test
      // after the loop can still withhold them.
      if (assembler.failed()) break;
      send_made();
    }
    // The break above ends only the inner loop; this one stops reading the body.
    if (assembler.failed()) break;
  }
  // The transfer ends (and frees the request it holds) before the caller hears the reply ended and
  // perhaps writes the next request.
  body = http::ByteStream();
  // Can add last events through the callback, so it comes before made is counted and sent.
  assembler.finish();
  // The provider's error and nothing else: a refusal like an HTTP one of its kind.
  const std::optional<uint16_t> status = assembler.provider_status();
  // A resend is allowed only while the receiver has seen nothing, or it would get the start of a
  // reply twice. Text in an earlier slice sets sent; text in the same slice as the error makes
  // made hold 2 events. Either way the error is sent on. A lone error with status 429, under a
  // policy that retries 429, returns 429 and its event is dropped.
  if (retrying != nullptr && !sent && made.size() == 1 && status &&
      retrying->is_retryable_status(*status)) {
    return status;
  }
  send_made();
  return std::nullopt;
}

}  // namespace kelvra::core::llm::openai
