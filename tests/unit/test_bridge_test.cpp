// The test bridge tool, started as its own process and driven over HTTP.
#include "bridge_process.hpp"
#include "test_support.hpp"

namespace {

// Starts a bridge process after TempHome::SetUp, so its settings fall under the temporary home, as
// the sync_folder check relies on.
class TestBridge : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    bridge.emplace(std::vector<std::string>{"--service", "https://127.0.0.1:9"});
  }
  void TearDown() override {
    // Destroys the bridge before the temporary folders it uses are removed.
    bridge.reset();
    TempHome::TearDown();
  }

  nlohmann::json invoke(const nlohmann::json& request) { return bridge->post("/invoke", request); }

  // Optional so the bridge is built and destroyed at a chosen point around the TempHome steps.
  std::optional<qvx::testing::BridgeProcess> bridge;
};

TEST_F(TestBridge, AnswersCommandsOverHttp) {
  // With an empty args object, get_settings answers with defaults: the sync folder inside the
  // temporary home and autostart on.
  const auto settings = invoke({{"cmd", "get_settings"}, {"args", nlohmann::json::object()}});
  EXPECT_EQ(settings["ok"], true);
  EXPECT_EQ(settings["value"]["sync_folder"], (home / "QVX Velmora Cloud").string());
  EXPECT_EQ(settings["value"]["autostart_enabled"], true);

  // Names match case-sensitively; an unknown one is refused with an error naming it, even with no
  // args given.
  const auto unknown = invoke({{"cmd", "Get_settings"}});
  EXPECT_EQ(unknown, (nlohmann::json{{"ok", false}, {"error", "Unknown command: Get_settings"}}));

  // A number where a string is required is refused, naming both the command and the argument.
  const auto bad = invoke({{"cmd", "remember_user"}, {"args", {{"username", 3}}}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "Command remember_user needs the argument username as a string");
}

TEST_F(TestBridge, RefusesUnboundedRequestsAndKeepsServing) {
  auto client = bridge->client();
  // Posts a raw body so malformed JSON can be sent; parsing without exceptions turns a bad body
  // into a discarded value, and no response at all gives status 0.
  const auto send = [&](const std::string& body) {
    const auto response = client.Post("/invoke", body, "application/json");
    return response ? std::make_pair(response->status, nlohmann::json::parse(response->body, nullptr, false))
                    : std::make_pair(0, nlohmann::json());
  };

  // Before its reader was bounded, copying these arguments overflowed the bridge's stack.
  const std::string deep = R"({"cmd":"get_settings","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // 100000 nested brackets are far past the 64-level limit, so the request is refused with 400
  // before the arguments are copied.
  EXPECT_EQ(send(deep), std::make_pair(400, nlohmann::json{{"ok", false}, {"error", "the request nests deeper than 64 levels"}}));

  // 50 << 20 is 52428800 bytes of 'u', well above the 1048576-byte limit, so the answer is 413.
  const std::string huge = R"({"cmd":"remember_user","args":{"username":")" + std::string(50 << 20, 'u') + "\"}}";
  const auto [status, answer] = send(huge);
  EXPECT_EQ(status, 413);
  EXPECT_EQ(answer, (nlohmann::json{{"ok", false}, {"error", "the request is larger than 1048576 bytes"}}));

  // A NUL byte and more text after the object make the body fail the request-shape check.
  const auto trailing = send(std::string(R"({"cmd":"get_settings"})") + '\0' + "x");
  EXPECT_EQ(trailing.first, 400);
  EXPECT_EQ(trailing.second["error"], R"(the request must be {"cmd": NAME, "args": {...}})");

  // 257 bytes is one past the 256-byte limit on command names.
  const auto long_name = send(R"({"cmd":")" + std::string(257, 'n') + "\"}");
  EXPECT_EQ(long_name.second["error"], "the command name is longer than 256 bytes");

  // The bridge still answers after every refusal, and no settings file appeared, so the refused
  // remember_user wrote nothing.
  EXPECT_EQ(invoke({{"cmd", "get_settings"}})["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "settings.json"));
}

// Before, a page of any origin could post a "simple" request (text/plain, no
// permission asked) to /invoke, and a name rebound to 127.0.0.1 could read the answers.
TEST_F(TestBridge, ServesOnlyItsOwnOrigin) {
  const std::string own_host = "127.0.0.1:" + std::to_string(bridge->port());
  const std::string own_origin = "http://" + own_host;
  const std::string body = R"({"cmd":"remember_user","args":{"username":"mallory"}})";
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  // Each case differs from the own origin in one part: port, host name, scheme, an opaque origin,
  // a foreign Host header, localhost in both headers, or a matching Origin sent alongside a second
  // one.
  const Case cases[] = {
      {"another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"another host", {{"Origin", "http://localhost:" + std::to_string(bridge->port())}}, 403},
      {"https", {{"Origin", "https://" + own_host}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
      {"a rebound name", {{"Host", "attacker.example:" + std::to_string(bridge->port())}}, 403},
      {"localhost",
       {{"Host", "localhost:" + std::to_string(bridge->port())},
        {"Origin", "http://localhost:" + std::to_string(bridge->port())}},
       403},
      {"two origins", {{"Origin", own_origin}, {"Origin", "http://127.0.0.1:1"}}, 403},
  };
  auto client = bridge->client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // text/plain makes this the kind of request a page can send without a permission check.
    const auto response = client.Post("/invoke", c.headers, body, "text/plain");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(nlohmann::json::parse(response->body, nullptr, false),
              (nlohmann::json{{"ok", false}, {"error", "the test bridge serves only its own origin, " + own_origin}}));
    // Without this header a page cannot read even the refusal.
    EXPECT_FALSE(response->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "settings.json"));
  // The event stream never ends by itself: only its status is looked at.
  int events_status = 0;
  (void)client.Get(
      "/events", {{"Origin", "http://127.0.0.1:1"}},
      [&](const httplib::Response& response) {
        // Records the status and returns false to stop reading, since the stream would otherwise
        // keep the call open.
        events_status = response.status;
        return false;
      },
      [](const char*, std::size_t) { return false; });
  EXPECT_EQ(events_status, 403);

  // Its own page, and clients that send no origin, are served.
  for (const httplib::Headers& headers : {httplib::Headers{{"Origin", own_origin}}, httplib::Headers{}}) {
    // Both the own origin and a request with no Origin header get 200.
    const auto response = client.Post("/invoke", headers, body, "text/plain");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(nlohmann::json::parse(response->body)["ok"], true);
  }
  // The accepted posts stored the username, which get_settings now reports.
  EXPECT_EQ(invoke({{"cmd", "get_settings"}})["value"]["remembered_username"], "mallory");
}

}  // namespace
