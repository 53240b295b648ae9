// The page's access rules: which service commands it may call, from where, and
// which addresses the opener may open for it.
#include "core/access.hpp"

#include "bridge_process.hpp"
#include "test_support.hpp"

namespace {

using qvx::access::check;
using qvx::access::Grant;
using qvx::access::Origin;
using qvx::access::Rules;

// Local content carries no address. The remote origin shows that foreign content is refused even
// for commands the page may call.
const Origin local{.local = true};
const Origin remote{.local = false, .url = "https://evil.example/index.html"};

TEST(AccessRules, GrantEveryDefaultCommandOnceToTheLocalMainWindow) {
  const Rules rules = qvx::access::build_rules();
  // 107 is the sum of the per-service counts in `expected` below (8 + 3 + 3 + … + 28).
  ASSERT_EQ(rules.allowed.size(), 107u);
  // Every default command carries exactly this one grant: the window "main" only, with no remote
  // address, web view or scope.
  const Grant only{.remote_url = std::nullopt, .windows = {"main"}, .webviews = {}, .scope = std::nullopt};
  std::map<std::string, int> per_service;
  for (const auto& [name, grants] : rules.allowed) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // The service is the text between the 7-byte "plugin:" prefix and the '|'. For example,
    // "plugin:window|title" counts toward "window".
    ++per_service[name.substr(7, name.find('|') - 7)];
    EXPECT_EQ(grants, std::vector<Grant>{only}) << name;
  }
  const std::map<std::string, int> expected{{"app", 8},   {"autostart", 3}, {"dialog", 3},    {"event", 4},
                                            {"image", 5}, {"menu", 22},     {"opener", 2},    {"path", 8},
                                            {"process", 2}, {"resources", 1}, {"shell", 1},   {"tray", 12},
                                            {"updater", 4}, {"webview", 4},   {"window", 28}};
  EXPECT_EQ(per_service, expected);
  EXPECT_TRUE(rules.denied.empty());
  EXPECT_TRUE(rules.command_scopes.empty());
  EXPECT_FALSE(rules.own_commands);

  // The opener scope is the only global scope; its four URL patterns decide what check_open_url
  // lets through.
  ASSERT_EQ(rules.global_scopes.size(), 1u);
  const auto& opener = rules.global_scopes.at("opener");
  const std::vector<nlohmann::json> urls{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(opener.allow, urls);
  EXPECT_TRUE(opener.deny.empty());
}

// A row names only what differs from a call by local content in window "main" and web view "main".
struct Call {
  std::string_view command;
  bool allowed;
  std::string_view window = "main";
  std::string_view webview = "main";
  const Origin* origin = &local;
};

TEST(AccessRules, DecideEachCall) {
  const Rules rules = qvx::access::build_rules();
  // Names are compared byte for byte, so a trailing space or upper case makes an otherwise allowed
  // command unknown.
  const Call calls[] = {
      // What the page itself calls.
      {"plugin:event|listen", true},
      {"plugin:updater|check", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:process|restart", true},
      {"plugin:dialog|message", true},
      // The opener opens web addresses but no local path.
      {"plugin:opener|open_url", true},
      {"plugin:opener|reveal_item_in_dir", true},
      {"plugin:opener|open_path", false},
      // The system shell opens, and runs nothing.
      {"plugin:shell|open", true},
      {"plugin:shell|execute", false},
      {"plugin:shell|spawn", false},
      {"plugin:shell|kill", false},
      {"plugin:shell|stdin_write", false},
      // Windows can be asked about, not changed.
      {"plugin:window|title", true},
      {"plugin:window|is_visible", true},
      {"plugin:window|hide", false},
      {"plugin:window|close", false},
      {"plugin:window|set_title", false},
      // Not in the table at all.
      {"plugin:dialog|confirm", false},
      {"plugin:app|app_hide", false},
      {"plugin:made_up|thing", false},
      {"plugin:updater|check ", false},
      {"plugin:UPDATER|check", false},
      {"plugin:", false},
      // Only the window "main" and only local content; the web view's label does not matter.
      {"plugin:updater|check", false, "settings"},
      {"plugin:updater|check", false, "mainwindow"},
      {"plugin:updater|check", false, ""},
      {"plugin:updater|check", true, "main", "other"},
      {"plugin:updater|check", false, "main", "main", &remote},
      {"plugin:event|listen", false, "main", "main", &remote},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(std::string(call.command) + " from " + std::string(call.window));
    const auto decision = check(rules, call.command, call.window, call.webview, *call.origin);
    if (call.allowed) {
      ASSERT_TRUE(decision) << decision.error();
      // A granted call returns the command's whole grant list from the table.
      EXPECT_EQ(*decision, rules.allowed.at(std::string(call.command)));
    } else {
      ASSERT_FALSE(decision);
      // Unknown commands, excluded windows and remote origins all get the same refusal text.
      EXPECT_EQ(decision.error(), "Command " + std::string(call.command) + " not allowed by ACL");
    }
  }
}

// Names without the "plugin:" prefix pass with an empty grant list from any window or origin, even
// when empty or unknown.
TEST(AccessRules, LeaveTheProgramsOwnCommandsUnchecked) {
  const Rules rules = qvx::access::build_rules();
  for (const auto name : {"get_settings", "login", "start_sync", "no_such_command", "LOGIN", ""}) {
    for (const auto* origin : {&local, &remote}) {
      const auto decision = check(rules, name, "settings", "settings", *origin);
      ASSERT_TRUE(decision) << name;
      EXPECT_TRUE(decision->empty()) << name;
    }
  }
  // Nor is the command that collects what a channel carries.
  EXPECT_TRUE(check(rules, qvx::access::channel_fetch_command, "main", "main", local));
}

// These hand-built rules cover a remote-address grant, a web-view grant, two grants on one
// command, and a denied entry.
TEST(AccessRules, ApplyRemoteWebviewAndDeniedEntriesOfOtherRules) {
  Rules rules;
  rules.allowed["plugin:x|remote"] = {Grant{.remote_url = "https://app.example/*", .windows = {"main"}}};
  rules.allowed["plugin:x|panel"] = {Grant{.webviews = {"panel-*"}}};
  rules.allowed["plugin:x|both"] = {Grant{.windows = {"main"}}, Grant{.windows = {"*"}}};
  rules.allowed["plugin:x|denied"] = {Grant{.windows = {"main"}}};
  rules.denied["plugin:x|denied"] = {Grant{.windows = {"other"}}};
  const Origin app_page{.local = false, .url = "https://app.example/page"};

  // A grant with a remote_url matches only a remote origin whose address fits the glob, so local
  // content fails it as well.
  EXPECT_TRUE(check(rules, "plugin:x|remote", "main", "", app_page));
  EXPECT_FALSE(check(rules, "plugin:x|remote", "main", "", remote));
  EXPECT_FALSE(check(rules, "plugin:x|remote", "main", "", local));
  // A web-view grant is matched against the web view label, not the window label.
  EXPECT_TRUE(check(rules, "plugin:x|panel", "any", "panel-1", local));
  EXPECT_FALSE(check(rules, "plugin:x|panel", "panel-1", "main", local));
  // Both grants fit window "main", so both come back; "tool" fits only the "*" grant.
  const auto both = check(rules, "plugin:x|both", "main", "", local);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  const auto one = check(rules, "plugin:x|both", "tool", "", local);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<Grant>{Grant{.windows = {"*"}}});
  // Here a denied entry refuses the command from "main" even though the denied grant names only
  // the window "other".
  EXPECT_EQ(check(rules, "plugin:x|denied", "main", "", local).error(), "Command plugin:x|denied not allowed by ACL");
}

TEST(AccessRules, OpenerOpensMailPhoneAndWebAddressesOnly) {
  const Rules rules = qvx::access::build_rules();
  const std::pair<std::string_view, bool> cases[] = {
      {"https://cloud.qvx-velmora.example/files?x=1#y", true},
      {"https://", true},
      {"http://localhost:8080/a/b", true},
      {"mailto:someone@example.org", true},
      {"tel:+4312345678", true},
      {"file:///etc/passwd", false},
      {"/home/user/QVX Velmora Cloud", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/", false},
      {"HTTPS://example.org/", false},
      {" https://example.org/", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    const auto decision = qvx::access::check_open_url(rules, url);
    EXPECT_EQ(decision.has_value(), allowed) << url;
    if (!allowed) {
      EXPECT_EQ(decision.error(), "Not allowed to open url " + std::string(url));
    }
  }
}

// A match must cover the whole text, so "*.example" fails against "x.example.org" when anything is
// left over after ".example".
TEST(AccessRules, GlobsMatchTheWholeText) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"main", "main", true},      {"main", "mainx", false},    {"main", "mai", false},
      {"main", "", false},         {"", "", true},              {"*", "", true},
      {"*", "anything/at all", true}, {"a*c", "abbbc", true},   {"a*c", "abbbd", false},
      {"a*b*c", "aXbYbZc", true},  {"a*b*c", "acb", false},     {"https://*", "https://a/b?c", true},
      {"*.example", "x.example.org", false}, {"**", "x", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(qvx::access::glob_match(pattern, text), expected) << pattern << " ~ " << text;
  }
}

// The test bridge puts service commands through the same check before anything else.
class TestBridgeAccess : public qvx::testing::TempHome {};

TEST_F(TestBridgeAccess, RefusesWhatThePageMayNotCall) {
  const qvx::testing::BridgeProcess bridge({"--service", "https://127.0.0.1:9"});
  const auto invoke = [&](std::string_view name) { return bridge.post("/invoke", {{"cmd", name}}); };

  // A command refused by the rules gets the access text. "plugin:menu|new" passes the check but is
  // not provided by this bridge, so its error differs.
  EXPECT_EQ(invoke("plugin:shell|execute"),
            (nlohmann::json{{"ok", false}, {"error", "Command plugin:shell|execute not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:made_up|thing"),
            (nlohmann::json{{"ok", false}, {"error", "Command plugin:made_up|thing not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:menu|new"),
            (nlohmann::json{{"ok", false}, {"error", "QVX Velmora Cloud does not provide plugin:menu|new"}}));
  // The services that need no display answer here as they do in the window.
  EXPECT_EQ(invoke("plugin:app|name"), (nlohmann::json{{"ok", true}, {"value", "QVX Velmora Cloud"}}));
  // An own command such as get_settings passes unchecked.
  EXPECT_EQ(invoke("get_settings")["ok"], true);
}

}  // namespace
