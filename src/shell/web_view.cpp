/*
 * Sets up the WebKit context that serves the program's pages from its own URI scheme and builds
 * the views that show them. WebContent::create prepares the injected scripts, an ephemeral data
 * store and the scheme handler backed by a page_files::Provider, and new_view then makes views
 * that share that context. Every view injects the same scripts, refuses new windows and navigation
 * off the local origin, and is attached to a PageBridge; load_page points a view at a page under
 * the origin root.
 */
#include "shell/web_view.hpp"

#include <memory>

#include "shell/at_rest.hpp"
#include "shell/injected_scripts.hpp"
#include "shell/view_settings.hpp"
#include "core/page_origin.hpp"

namespace qvx::shell {

namespace {

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto& provider = *static_cast<const page_files::Provider*>(data);
  // A URI off the page origin gives no path, and either no path or no answer ends the request with
  // a not-found error.
  const auto path = page_origin::local_path(webkit_uri_scheme_request_get_uri(request));
  auto answer = path ? page_files::answer(provider, *path) : std::nullopt;
  if (!answer) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body moves to the heap so GBytes can own it; the free function deletes the string when the
  // last reference to the bytes goes.
  auto body = std::make_unique<std::string>(std::move(answer->body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer owned) { std::unique_ptr<std::string>(static_cast<std::string*>(owned)); },
                                             body.get());
  // Ownership now belongs to bytes, so the unique_ptr must not delete the string as well.
  body.release();
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes, so ours is dropped here.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only our own origin may load, at the top and in frames; nothing opens a window.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning TRUE marks the decision as taken; FALSE lets WebKit apply its default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request without a URI is treated like a foreign one and ignored.
    if (uri == nullptr || !page_origin::is_local(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Response decisions, and navigation to the local origin, keep WebKit's default.
  return FALSE;
}

}  // namespace

WebContent::WebContent(GObjectPtr<WebKitWebContext> context, std::vector<std::string> scripts)
    : context_(std::move(context)), scripts_(std::move(scripts)) {}

std::expected<WebContent, std::string> WebContent::create(const built_in::Config& config, bool allow_automation) {
  // A bad global interface list fails the whole setup with its error; otherwise service scripts
  // are added after the interface scripts, and all are injected in that order.
  auto interfaces = scripts::global_interfaces(config.global_interfaces);
  if (!interfaces) return std::unexpected(interfaces.error());
  auto all = std::move(*interfaces);
  for (auto& script : scripts::service_scripts()) all.push_back(std::move(script));

  at_rest::quiet_toolkit();
  const auto memory_pressure = at_rest::memory_pressure_settings();
  // The same memory-pressure settings go to the data manager (through this call) and to the
  // context created below.
  webkit_website_data_manager_set_memory_pressure_settings(memory_pressure.get());
  // Nothing of the page is kept on disk: no cookies, caches or storage to clean up.
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  GObjectPtr<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                                                       "memory-pressure-settings", memory_pressure.get(), nullptr)));
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  // The automation flag is also read back in new_view to decide whether console messages are
  // written to stdout.
  webkit_web_context_set_automation_allowed(context.get(), allow_automation);

  const std::string scheme(page_origin::scheme);
  // The provider lives as long as the context, which lives as long as the process.
  auto provider = std::make_unique<page_files::Provider>(config.pages);
  // The destroy callback deletes the provider only when the scheme registration goes away.
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve_page_file, provider.release(),
                                         [](gpointer owned) {
                                           std::unique_ptr<page_files::Provider>(static_cast<page_files::Provider*>(owned));
                                         });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // Marking the scheme secure lets the page be treated as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return WebContent(std::move(context), std::move(all));
}

WebKitWebView* WebContent::new_view(PageBridge& bridge, bool controlled_by_automation) const {
  // Every view gets a content manager of its own, carrying the same scripts.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& script : scripts_) {
    // Scripts run in the top frame only, before any of the page's own scripts.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                            content, "is-controlled-by-automation", controlled_by_automation, nullptr));
  g_object_unref(content);  // the view holds it
  apply_view_settings(view, webkit_web_context_is_automation_allowed(context_.get()));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // A "create" handler returning null means no new view is ever made for the page.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // The bridge receives both the view and its content manager.
  bridge.attach(view, content);
  return view;
}

void WebContent::load_page(WebKitWebView* view, const std::string& page) const {
  // The page name is appended straight onto the origin root, so it carries no scheme or host of
  // its own.
  webkit_web_view_load_uri(view, (std::string(page_origin::root) + page).c_str());
}

}  // namespace qvx::shell
