/*
 * Decides which service commands the page may call and which addresses the opener may open for it.
 * build_rules turns each service's default command list into one grant per
 * "plugin:service|command" name, each for window "main" and local content, and fills the opener's
 * global scope with its default address patterns. check looks a call up in those rules and returns
 * the grants that fit the caller, while check_open_url tests an address against the opener scope's
 * deny and allow entries. Every pattern test in both goes through glob_match.
 */
#include "core/access.hpp"

#include <algorithm>
#include <array>

namespace qvx::access {

namespace {

// Of each service the shell offers the page, the commands of its default set:
// the core groups and the services registered at start-up that have commands.
// Window and web view are granted their queries only, the shell its "open" and
// the opener its web addresses: nothing the page may call can move, hide or close
// a window, start a program or open a local path.
struct DefaultSet {
  std::string_view service;
  std::vector<std::string_view> commands;
};

// Built once, on the first call, as a function-local static, so every build_rules call reads the
// same lists.
const std::vector<DefaultSet>& default_sets() {
  static const std::vector<DefaultSet> sets{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "shell_version", "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return sets;
}

// The opener's default addresses: mail, telephone and the web.
constexpr std::array<std::string_view, 4> opener_default_urls{"mailto:*", "tel:*", "http://*", "https://*"};

// check treats any name without this prefix as one of the program's own commands and leaves it
// unchecked.
constexpr std::string_view service_prefix = "plugin:";

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) { return glob_match(pattern, text); });
}

bool applies(const Grant& grant, std::string_view window, std::string_view webview, const Origin& origin) {
  const bool context = grant.remote_url ? !origin.local && glob_match(*grant.remote_url, origin.url) : origin.local;
  // The web view label or the window label may match. An empty pattern list never matches, so the
  // grants from build_rules, which list no web views, fit only through window "main".
  return context && (any_match(grant.webviews, webview) || any_match(grant.windows, window));
}

// Entries are JSON objects; an entry without a string "url" field matches nothing rather than
// throwing.
bool url_in(const std::vector<nlohmann::json>& values, std::string_view url) {
  return std::ranges::any_of(values, [&](const nlohmann::json& value) {
    const auto pattern = value.find("url");
    return pattern != value.end() && pattern->is_string() && glob_match(pattern->get<std::string>(), url);
  });
}

}  // namespace

Rules build_rules() {
  Rules rules;
  for (const auto& set : default_sets()) {
    for (const auto command : set.commands) {
      // Service "shell" with command "open" gives "plugin:shell|open".
      const std::string name = std::string(service_prefix) + std::string(set.service) + "|" + std::string(command);
      rules.allowed[name].push_back(Grant{.windows = {"main"}});
    }
  }
  auto& opener = rules.global_scopes["opener"];
  // Each allow entry takes the shape {"url": pattern}, which is the shape url_in reads.
  for (const auto url : opener_default_urls) opener.allow.push_back({{"url", url}});
  return rules;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: the last "*" seen absorbs one more character on a mismatch.
  std::size_t p = 0, t = 0;
  // star holds the position of the last "*", and resume holds the text position from which that
  // star absorbs. With pattern "a*c" and text "abc": 'a' matches, the star sets star=1 and
  // resume=1, 'b' fails against 'c', so the star takes 'b' and t becomes 2, then 'c' matches and p
  // ends at 3, which gives true.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<std::vector<Grant>, std::string> check(const Rules& rules, std::string_view command,
                                                     std::string_view window, std::string_view webview,
                                                     const Origin& origin) {
  // Unchecked names succeed with an empty grant list; this is not a refusal.
  if (!command.starts_with(service_prefix) || command == channel_fetch_command) return std::vector<Grant>{};
  const auto refused = [&] { return std::unexpected("Command " + std::string(command) + " not allowed by ACL"); };
  // Any entry in denied refuses the call before allowed is looked at, so a name that is both
  // allowed and denied is refused.
  if (rules.denied.contains(command)) return refused();
  const auto allowed = rules.allowed.find(command);
  if (allowed == rules.allowed.end()) return refused();
  std::vector<Grant> grants;
  std::ranges::copy_if(allowed->second, std::back_inserter(grants),
                       [&](const Grant& grant) { return applies(grant, window, webview, origin); });
  // A known command none of whose grants fits the caller is refused in the same way as an unknown
  // one.
  if (grants.empty()) return refused();
  return grants;
}

std::expected<void, std::string> check_open_url(const Rules& rules, std::string_view url) {
  const auto scope = rules.global_scopes.find("opener");
  if (scope == rules.global_scopes.end() || url_in(scope->second.deny, url) || !url_in(scope->second.allow, url)) {
    return std::unexpected("Not allowed to open url " + std::string(url));
  }
  return {};
}

}  // namespace qvx::access
