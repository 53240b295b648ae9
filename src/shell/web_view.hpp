#pragma once
// The window's web content: one web context for the process, its settings for a
// small client, the custom scheme that serves the embedded page, the origin lock
// and the injected scripts.
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/built_in.hpp"
#include "core/page_files.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "shell/page_bridge.hpp"

namespace qvx::shell {

class WebContent {
 public:
  // The scripts are checked here, so a configuration naming an unknown
  // interface fails the shell's build.
  static std::expected<WebContent, std::string> create(const built_in::Config& config, bool allow_automation);

  // A new view with the scripts and the origin lock, served by `bridge`; it has
  // not loaded anything yet.
  WebKitWebView* new_view(PageBridge& bridge, bool controlled_by_automation) const;

  // Loads the configured page of the window into `view`.
  void load_page(WebKitWebView* view, const std::string& page) const;

  WebKitWebContext* context() const { return context_.get(); }

 private:
  WebContent(GObjectPtr<WebKitWebContext> context, std::vector<std::string> scripts);

  GObjectPtr<WebKitWebContext> context_;
  std::vector<std::string> scripts_;
};

}  // namespace qvx::shell
