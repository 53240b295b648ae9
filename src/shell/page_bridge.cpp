/*
 * Connects a WebKit view's script message channel to the native command dispatcher and plugin
 * router, and sends answers and events back by evaluating script in that view. attach registers
 * the channel's handler and relay script in an isolated world and watches load commits, so each
 * new document bumps a generation counter and clears all subscriptions. receive accepts only
 * messages arriving while the view shows a local page and sends "plugin:" commands to the router,
 * the rest to the dispatcher. Replies may come from any thread; they are posted to the main
 * thread, where answer drops those meant for an earlier document.
 */
#include "shell/page_bridge.hpp"

#include <charconv>
#include <iostream>

#include "core/bridge_request.hpp"
#include "shell/injected_scripts.hpp"
#include "shell/main_thread.hpp"
#include "core/page_origin.hpp"

namespace qvx::shell {

namespace {

// Text that may go into a script: non-ASCII escaped, so nothing depends on how
// the script's own text is decoded.
std::string script_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The injected bridge writes the id first: `{"id":N,...`. A request that cannot be
// read whole can still be answered through it.
std::optional<std::int64_t> leading_id(std::string_view body) {
  // Only the exact leading bytes match: `{"id":42,"cmd":` yields 42, while `{ "id":42,` or `{"id":
  // 42,` (a space before the digits) yields nothing.
  constexpr std::string_view prefix = "{\"id\":";
  if (!body.starts_with(prefix)) return std::nullopt;
  body.remove_prefix(prefix.size());
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), id);
  // The number must be followed by a comma: `{"id":42}` and `{"id":42` both yield nothing; a
  // leading minus sign is accepted, so `{"id":-3,` yields -3.
  if (error != std::errc() || end == body.data() + body.size() || *end != ',') return std::nullopt;
  return id;
}

}  // namespace

PageBridge::PageBridge(commands::Dispatcher& dispatcher, const plugins::Router& router)
    : dispatcher_(dispatcher), router_(router) {}

void PageBridge::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  // view_ is set first so the new document starts a fresh generation with no listeners.
  page_replaced();
  g_signal_connect(content, ("script-message-received::" + std::string(scripts::channel)).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
                     auto* bridge = static_cast<PageBridge*>(self);
                     JSCValue* value = webkit_javascript_result_get_js_value(message);
                     // Non-string messages are dropped without any answer.
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     // jsc_value_to_string returns newly allocated memory; the text is copied
                     // before g_free releases it.
                     const std::string body(text);
                     g_free(text);
                     // The bridge's current view is passed, not the view the message came from;
                     // receive reads the sender's address from it.
                     bridge->receive(bridge->view_, body);
                   }),
                   this);
  // Only the top document's relay, in a world of its own, reaches the channel.
  const std::string world(scripts::world);
  // Registering the handler in the named world means only scripts running in that world can post
  // to the channel.
  webkit_user_content_manager_register_script_message_handler_in_world(content, std::string(scripts::channel).c_str(),
                                                                       world.c_str());
  const std::string relay = scripts::relay_script();
  WebKitUserScript* relay_script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay_script);
  // The content manager keeps its own reference once the script is added, so this drops only ours.
  webkit_user_script_unref(relay_script);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* changed, WebKitLoadEvent event, gpointer self) {
                     auto* bridge = static_cast<PageBridge*>(self);
                     // Only commits of the attached view count; a view replaced by a later attach
                     // no longer changes the generation.
                     if (event == WEBKIT_LOAD_COMMITTED && changed == bridge->view_) bridge->page_replaced();
                   }),
                   this);
}

void PageBridge::page_replaced() {
  ++generation_;
  listeners_.clear();
}

void PageBridge::receive(WebKitWebView* view, std::string_view body) {
  // The message carries no origin of its own: the page that sent it is the one
  // the view shows, and only our own page may reach the native side.
  const char* uri = view == nullptr ? nullptr : webkit_web_view_get_uri(view);
  // A view without an address or showing a non-local page gets no answer at all.
  if (uri == nullptr || !page_origin::is_local(uri)) return;

  auto request = bridge_request::read(body);
  if (!request) {
    // An unreadable request is still answered with the read error, but only when leading_id can
    // find its id.
    if (const auto id = leading_id(body)) answer(generation_, *id, std::unexpected(request.error()));
    return;
  }
  // Captured now so that a reply arriving after the page changed carries the old generation and is
  // dropped in answer.
  const std::uint64_t generation = generation_;
  auto reply = [this, generation, id = request->id](auto result) {
    // Routers and command bodies may call reply on any thread; wrapping the result as an Answer
    // and posting it keeps view_ and generation_ touched only on the main thread.
    post_to_main([this, generation, id, result = plugins::Answer(std::move(result))]() mutable {
      answer(generation, std::move(id), std::move(result));
    });
  };
  if (request->cmd.starts_with("plugin:")) {
    router_.route(request->cmd, request->args, plugins::Caller{}, reply);
    return;
  }
  // dispatch returning false means the command name is unknown; the page then gets that as an
  // error instead of waiting forever.
  if (!dispatcher_.dispatch(request->cmd, std::move(request->args), reply)) {
    reply(plugins::Answer(std::unexpected(commands::unknown_command_text(request->cmd))));
  }
}

void PageBridge::answer(std::uint64_t generation, nlohmann::json id, plugins::Answer result) {
  // An id that is not an integer, such as a string, is never answered.
  if (generation != generation_ || view_ == nullptr || !id.is_number_integer()) return;
  const std::string value = result ? script_json(*result) : script_json(result.error());
  const std::string script = scripts::answer_call(id.get<std::int64_t>(), result.has_value(), value);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void PageBridge::emit(std::string name, nlohmann::ordered_json payload) {
  post_to_main([this, name = std::move(name), payload = std::move(payload)] {
    const auto found = listeners_.find(name);
    // Nothing is evaluated when the event has no listener or only an emptied set; one script per
    // emit carries the event to every listener of the page.
    if (view_ == nullptr || found == listeners_.end() || found->second.empty()) return;
    const std::string script = scripts::deliver_event(script_json({{"event", name}, {"payload", payload}}));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// A set, so listening twice with the same handler number keeps a single entry.
void PageBridge::listen(std::string event, std::int64_t handler) { listeners_[std::move(event)].insert(handler); }

void PageBridge::unlisten(std::string_view event, std::int64_t handler) {
  // Unlistening an unknown event does nothing; an emptied set stays in the map and emit treats it
  // as having no listener.
  if (const auto found = listeners_.find(event); found != listeners_.end()) found->second.erase(handler);
}

}  // namespace qvx::shell
