#pragma once
// The page's way to the native side: requests posted by the injected bridge are
// read, the fourteen commands go to the dispatcher and every "plugin:" call to
// the router; answers and events go back to the page on the main thread.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/commands.hpp"
#include "core/plugin_router.hpp"

namespace qvx::shell {

class PageBridge {
 public:
  PageBridge(commands::Dispatcher& dispatcher, const plugins::Router& router);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The bridge serves this view from now on (a test build may swap the window's view).
  void attach(WebKitWebView* view, WebKitUserContentManager* content);

  // Sends `{event, payload}` to every listener of `name` in the current page; any thread.
  void emit(std::string name, nlohmann::ordered_json payload);

  // The event service's side of a subscription (main thread).
  void listen(std::string event, std::int64_t handler);
  void unlisten(std::string_view event, std::int64_t handler);

 private:
  void receive(WebKitWebView* view, std::string_view body);
  void answer(std::uint64_t generation, nlohmann::json id, plugins::Answer result);
  void page_replaced();

  commands::Dispatcher& dispatcher_;
  const plugins::Router& router_;
  WebKitWebView* view_ = nullptr;
  // Counts the documents the view has shown: an answer meant for an earlier
  // document is dropped, and its subscriptions went with it.
  std::uint64_t generation_ = 0;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
};

}  // namespace qvx::shell
