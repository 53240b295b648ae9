// The account commands as the page reaches them: through the test bridge, a
// process of its own, against the HTTPS service and a keyring of the test's own.
#include "account_settings.hpp"
#include "bridge_process.hpp"
#include "keyring_fixture.hpp"
#include "tls_service.hpp"

namespace {

// The setup order is the keyring first, then the HTTPS service with its CA under root / "ca", then
// the bridge pointed at that service.
class AccountThroughBridge : public qvx::testing::PrivateKeyring {
 protected:
  void SetUp() override {
    PrivateKeyring::SetUp();
    // A fatal failure in the keyring setup stops here, before any service starts.
    if (HasFatalFailure()) return;
    service.emplace(root / "ca");
    // The sign-in stub returns the token only for the password "right"; any other password gets
    // 403.
    service->server().Post("/api/login", [](const httplib::Request& request, httplib::Response& response) {
      if (nlohmann::json::parse(request.body)["password"] == "right") {
        response.set_content("bridge-token", "text/plain");
      } else {
        response.status = 403;
      }
    });
    // The resource listing answers 200 only when X-Auth carries the token from sign-in, and 401
    // otherwise.
    service->server().Get("/api/resources/", [](const httplib::Request& request, httplib::Response& response) {
      response.status = request.get_header_value("X-Auth") == "bridge-token" ? 200 : 401;
    });
    service->start();
    // The bridge starts after the service, because it needs the service's base address.
    bridge.emplace(std::vector<std::string>{"--service", service->base_address()});
  }
  void TearDown() override {
    // Teardown runs in reverse order, so the bridge stops before the service and both stop before
    // the keyring.
    bridge.reset();
    service.reset();
    PrivateKeyring::TearDown();
  }

  nlohmann::json invoke(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return bridge->invoke(command, args);
  }

  std::optional<qvx::testing::TlsService> service;
  std::optional<qvx::testing::BridgeProcess> bridge;
};

TEST_F(AccountThroughBridge, SignInRememberResumeAndStorageCredential) {
  // With nobody remembered yet, the session check succeeds with a null value.
  EXPECT_EQ(invoke("check_existing_session"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // The outcome of the sign-in is itself inside "value", with its own ok, error and username.
  EXPECT_EQ(invoke("login", {{"username", "Pat@example.com"}, {"password", "wrong"}})["value"],
            (nlohmann::json{{"ok", false}, {"error", "Incorrect email or password."}, {"username", nullptr}}));
  EXPECT_EQ(invoke("login", {{"username", "Pat@example.com"}, {"password", "right"}})["value"],
            (nlohmann::json{{"ok", true}, {"error", nullptr}, {"username", "Pat@example.com"}}));
  // Only after remember_user does the session check return the username.
  EXPECT_EQ(invoke("remember_user", {{"username", "Pat@example.com"}})["ok"], true);
  EXPECT_EQ(invoke("check_existing_session"), (nlohmann::json{{"ok", true}, {"value", "Pat@example.com"}}));

  // The storage credential is the default pair, and a second call returns the same answer.
  const auto credential = invoke("get_storage_credential");
  EXPECT_EQ(credential["value"], (nlohmann::json{{"user", qvx::account_settings::default_storage_user},
                                                 {"pass", qvx::account_settings::default_storage_password}}));
  EXPECT_EQ(invoke("get_storage_credential"), credential);
}

}  // namespace
