// Sign-in and the session check against a real HTTPS service on loopback, with
// tokens in the real credential store.
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/auth.hpp"
#include "core/commands.hpp"
#include "core/config.hpp"
#include "http_raw_tls_server.hpp"
#include "test_support.hpp"
#include "tls_service.hpp"

namespace qvx::auth {
namespace {

using namespace std::chrono_literals;

// Short enough that a stalled service does not hold the suite up, long enough
// for a TLS handshake on a busy machine.
constexpr auto short_limit = 1500ms;

// Prefix of every connection-level failure. The cause is appended and a final ")" closes this open
// parenthesis, as in cannot_reach + "error sending request for url (A/api/login))".
const std::string cannot_reach = "Can't reach QVX Velmora Cloud right now. Check your internet connection. (";

// Tests share the session keyring: each signs in under names of its own.
std::string unique_user(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@example.com";
}

class Account : public qvx::testing::TlsServiceTest {
 protected:

  // The service answers the sign-in with this status, body and media type.
  void answer_login(int status, std::string body, std::string content_type = "text/plain") {
    // Status, body and type are captured by copy because the handler runs after this call returns.
    service->server().Post("/api/login", [=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      // A body is set unless the answer is a 204 with an empty body, so an empty 200 still carries
      // a content type.
      if (!body.empty() || status != 204) response.set_content(body, content_type);
    });
  }
  // The path ends in a slash; the session check requests that exact path.
  void answer_resources(int status, std::string body = "") {
    service->server().Get("/api/resources/", [=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      if (!body.empty()) response.set_content(body, "application/json");
    });
  }
  std::string base() { return service->base_address(); }

  // check_existing_session starts from the remembered_username in saved settings. ASSERT_TRUE here
  // aborts only this helper, not the calling test.
  static void remember(const std::string& name) {
    auto settings = config::Settings::load();
    settings.remembered_username = name;
    ASSERT_TRUE(config::Settings::save(settings));
  }

};

// A failed result always has no user name; to_json turns that into null.
LoginResult failed(std::string error) { return {false, std::move(error), std::nullopt}; }

// The request body must equal the ordered dump exactly: username, password, then an empty
// recaptcha, in compact form. The header list must contain nothing beyond content-length,
// content-type and host.
TEST_F(Account, SignInSendsTheCredentialsAsCompactJsonWithNoHeaderOfItsOwn) {
  answer_login(200, "token-1");
  service->start();
  const std::string name = unique_user("Ann \"Q\"");
  const auto result = login(base(), name, "pä\\ss \"word\"");
  EXPECT_EQ(result, (LoginResult{true, std::nullopt, name}));

  const auto requests = service->requests_to("/api/login");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body,
            nlohmann::ordered_json({{"username", name}, {"password", "pä\\ss \"word\""}, {"recaptcha", ""}}).dump());
  // The name's quotes appear escaped in the raw body, and username is the first key.
  EXPECT_TRUE(requests[0].body.starts_with("{\"username\":\"Ann \\\"Q\\\"")) << requests[0].body;
  std::vector<std::string> names;
  for (const auto& [header, value] : requests[0].headers) names.push_back(header);
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");

  // On success the answer body is stored under the user name passed to login.
  EXPECT_EQ(get_stored_token(name), "token-1");
  EXPECT_TRUE(clear_token(name));
}

// Every status and body shape, with the answer and what ends up in the store.
TEST_F(Account, AnswersFollowTheStatusThenTheBody) {
  // error and stored are exclusive: a case either fails with that message or succeeds and leaves
  // that token.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::optional<std::string> error;     // none: success
    std::optional<std::string> stored{};  // the token kept, on success
  };
  // 12 bytes: a little-endian UTF-16 byte-order mark followed by the token in UTF-16, expected
  // back as the UTF-8 "tok-\xC3\xBC".
  const std::string utf16_body = std::string("\xFF\xFEt\0o\0k\0-\0\xFC\0", 12);
  // 401 and 403 mean wrong credentials. Any other non-2xx, including a 302 with no Location, gives
  // the status with its reason phrase ("<unknown status code>" for 599). A 204, or a 2xx body that
  // is empty or blank, is unexpected. Otherwise the body is kept untrimmed, with a UTF-8
  // byte-order mark removed and other charsets converted to UTF-8. Under an unknown charset the
  // bad byte becomes U+FFFD.
  const Case cases[] = {
      {401, "go away", "text/plain", "Incorrect email or password."},
      {403, "", "text/plain", "Incorrect email or password."},
      {400, "bad", "text/plain", "Server error (400 Bad Request). Please try again shortly."},
      {404, "", "text/plain", "Server error (404 Not Found). Please try again shortly."},
      {429, "", "text/plain", "Server error (429 Too Many Requests). Please try again shortly."},
      {500, "oops", "text/plain", "Server error (500 Internal Server Error). Please try again shortly."},
      {599, "", "text/plain", "Server error (599 <unknown status code>). Please try again shortly."},
      {302, "", "text/plain", "Server error (302 Found). Please try again shortly."},  // nowhere to go
      {204, "", "text/plain", "Unexpected response from server."},
      {200, "", "text/plain", "Unexpected response from server."},
      {200, " \r\n\t\n", "text/plain", "Unexpected response from server."},
      {200, "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", "text/plain", "Unexpected response from server."},
      {200, "tok\n", "text/plain", std::nullopt, "tok\n"},
      {201, "  spaced tok \t", "text/plain", std::nullopt, "  spaced tok \t"},
      {200, "\xEF\xBB\xBFtok-bom", "text/plain", std::nullopt, "tok-bom"},
      {200, utf16_body, "application/octet-stream", std::nullopt, "tok-\xC3\xBC"},
      {200, "caf\xE9", "text/plain; charset=ISO-8859-1", std::nullopt, "caf\xC3\xA9"},
      {200, "tok\xFF", "text/plain; charset=x-no-such-set", std::nullopt, "tok\xEF\xBF\xBD"},
  };
  // Every handler must be registered before start(), so each case gets its own path prefix
  // "/caseN" and its own user name.
  std::vector<std::string> users;
  for (const auto& c : cases) {
    const std::string path = "/case" + std::to_string(users.size());
    // Capturing c by reference is sound because cases outlives the server's use of the handler in
    // this test.
    service->server().Post(path + "/api/login", [&c](const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      if (c.status != 204) response.set_content(c.body, c.content_type);
    });
    users.push_back(unique_user("case"));
  }
  service->start();
  // k equals the users.size() used when the case's path was registered, so "/case" + k reaches
  // that case's handler.
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto result = login(base() + "/case" + std::to_string(k), users[k], "pw");
    if (c.error) {
      EXPECT_EQ(result, failed(*c.error));
      // The JSON form of a failure always has ok, error and a null username, in that order.
      EXPECT_EQ(to_json(result).dump(),
                nlohmann::ordered_json({{"ok", false}, {"error", *c.error}, {"username", nullptr}}).dump());
      // A failed sign-in stores nothing.
      EXPECT_EQ(get_stored_token(users[k]), std::nullopt);
    } else {
      EXPECT_EQ(result, (LoginResult{true, std::nullopt, users[k]}));
      EXPECT_EQ(get_stored_token(users[k]), c.stored);
      (void)clear_token(users[k]);
    }
  }
}

// The name is used exactly as typed, spaces and case included, both in the answer and as the store
// key.
TEST_F(Account, TheAnswerCarriesTheUserNameAsTyped) {
  answer_login(200, "tok");
  service->start();
  const std::string typed = "  " + unique_user("Mixed.Case") + " ";
  const auto result = login(base(), typed, "");
  EXPECT_EQ(to_json(result).dump(),
            nlohmann::ordered_json({{"ok", true}, {"error", nullptr}, {"username", typed}}).dump());
  EXPECT_EQ(get_stored_token(typed), "tok");
  // substr(2, size - 3) strips the two leading spaces and the one trailing space. Lowercasing then
  // gives the normalised form, which must find nothing.
  std::string folded = typed.substr(2, typed.size() - 3);
  for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(get_stored_token(folded), std::nullopt);
  (void)clear_token(typed);
}

// Nothing answers on the port from closed_port, so the connection fails and the error names the
// full sign-in URL.
TEST_F(Account, AnUnreachableServiceIsReportedWithTheSignInAddress) {
  const std::string address = "https://127.0.0.1:" + std::to_string(qvx::testing::closed_port());
  const std::string name = unique_user("gone");
  EXPECT_EQ(login(address, name, "pw"),
            failed(cannot_reach + "error sending request for url (" + address + "/api/login))"));
  EXPECT_EQ(get_stored_token(name), std::nullopt);
}

TEST_F(Account, AServiceWithACertificateNobodyVouchesForIsUnreachable) {
  answer_login(200, "tok");
  service->start();
  ::unsetenv("SSL_CERT_FILE");  // the system's roots only
  // The handshake fails before any request is made, so the error reads like an unreachable service
  // and the server records nothing.
  EXPECT_EQ(login(base(), unique_user("mitm"), "pw"),
            failed(cannot_reach + "error sending request for url (" + base() + "/api/login))"));
  EXPECT_TRUE(service->requests().empty());
}

// short_limit caps the whole exchange. Stalling before the headers counts as unreachable. Sending
// headers and "part", then stalling, counts as an unexpected answer.
TEST_F(Account, AnAnswerSlowerThanTheLimitIsUnreachableAndASlowBodyIsUnexpected) {
  service->server().Post("/slow/api/login", [this](const httplib::Request&, httplib::Response& response) {
    service->stall();
    response.set_content("late", "text/plain");
  });
  service->server().Post("/trickle/api/login", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
      // The first call writes 4 bytes. The next stalls and then returns false, which ends the
      // stream.
      if (offset == 0) return sink.write("part", 4);
      service->stall();
      return false;
    });
  });
  service->start();
  const std::string name = unique_user("slow");
  EXPECT_EQ(login(base() + "/slow", name, "pw", short_limit),
            failed(cannot_reach + "error sending request for url (" + base() + "/slow/api/login))"));
  EXPECT_EQ(login(base() + "/trickle", name, "pw", short_limit), failed("Unexpected response from server."));
  EXPECT_EQ(get_stored_token(name), std::nullopt);
}

// Before, the sign-in kept whatever body the service sent as the token: an answer
// of 256 MiB grew the process by over a gigabyte and went to the keyring whole,
// which then broke its connection. A token of up to 64 KiB is kept as before; a
// larger answer is refused as soon as the bytes past 64 KiB arrive (the service
// sees the client hang up long before its end) and nothing is stored.
TEST_F(Account, AnAnswerTooLargeForATokenIsRefusedAndNotReadOn) {
  // The cases sit on both sides of the cap: exactly 64 KiB, plain and chunked, must be kept. 64
  // KiB + 1 and 128 MiB chunked must be refused.
  constexpr std::size_t cap = 64 * 1024;
  struct Case {
    std::size_t size;
    bool chunked;
  };
  const Case cases[] = {{cap, false}, {cap, true}, {cap + 1, false}, {128 * 1024 * 1024, true}};
  // sent_whole[k] goes to stream_body for case k. Only the largest case's flag is checked once the
  // server has stopped.
  std::atomic<bool> sent_whole[std::size(cases)] = {};
  // The regex captures the case index from the path, so one handler serves all cases.
  service->server().Post(R"(/(\d+)/api/login)", [&](const httplib::Request& request, httplib::Response& response) {
    const auto k = std::stoul(request.matches[1]);
    qvx::testing::stream_body(response, cases[k].size, cases[k].chunked, sent_whole[k], 't');
  });
  service->start();

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(std::to_string(c.size) + " bytes" + (c.chunked ? " in chunks" : ""));
    const std::string name = unique_user("large");
    // For example, 65536 <= 65536 fits, while 65537 does not.
    const bool fits = c.size <= cap;
    // Both sides go through to_json so the comparison is of their JSON text.
    EXPECT_EQ(to_json(login(base() + "/" + std::to_string(k), name, "pw")).dump(),
              to_json(fits ? LoginResult{true, std::nullopt, name}
                           : failed("Unexpected response from server (larger than 64 KiB)."))
                  .dump());
    // Told in words: a failure must not print kilobytes of token.
    std::string stored = "nothing";
    // Reports the outcome as a short phrase so a mismatch never dumps the token into the log.
    if (const auto token = get_stored_token(name)) {
      stored = *token == std::string(c.size, 't') ? "the token as sent"
                                                  : "a token of " + std::to_string(token->size()) + " bytes";
    }
    EXPECT_EQ(stored, fits ? "the token as sent" : "nothing");
    (void)clear_token(name);
  }
  service->stop();  // every answer has been written, or given up on, by now
  // Index 3 is the 128 MiB case, which must not have been fully sent.
  EXPECT_FALSE(sent_whole[3]) << "the whole answer was downloaded";
}

// The 401 status alone decides. The body stalls after two bytes, and the result must still arrive
// within short_limit.
TEST_F(Account, AWrongPasswordIsReportedWithoutWaitingForTheBody) {
  service->server().Post("/api/login", [this](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    response.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("no", 2);
      service->stall();
      return false;
    });
  });
  service->start();
  EXPECT_EQ(login(base(), unique_user("wrong"), "pw", short_limit), failed("Incorrect email or password."));
}

// Pointing the session bus at a socket path under root that nothing serves makes the store
// unreachable after the service has answered.
TEST_F(Account, AStoreThatCannotBeReachedAfterAGoodAnswerFailsTheSignIn) {
  answer_login(200, "tok");
  service->start();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  const auto result = login(base(), "nobody@example.com", "pw");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.username, std::nullopt);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with(
      "Login succeeded but couldn't save session securely: Couldn't access platform secure storage: "))
      << *result.error;
  // The request reached the service once; only saving the token failed, and no user name is
  // returned.
  EXPECT_EQ(service->requests_to("/api/login").size(), 1u);
}

// A plain-HTTP server on loopback counts every request it receives through its logger. Any count
// above zero means the client followed the redirect to it.
TEST_F(Account, ARedirectIsFollowedOnlyToHttps) {
  httplib::Server plain;
  std::atomic<int> plain_requests{0};
  plain.set_logger([&](const httplib::Request&, const httplib::Response&) { ++plain_requests; });
  // bind_to_any_port returns the chosen port. listen_after_bind runs on its own thread, and
  // wait_until_running blocks until it serves.
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  qvx::testing::TlsService::wait_until_running(plain);

  service->server().Post("/moved/api/login", [](const httplib::Request&, httplib::Response& response) {
    // A 308 to a path on the same origin is followed with method and body kept, so the password
    // lands at /api/login.
    response.set_redirect("/api/login", 308);
  });
  service->server().Post("/clear/api/login", [&](const httplib::Request&, httplib::Response& response) {
    // A 307 to the plain-HTTP server must be refused, as the error text and the zero request count
    // show.
    response.set_redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/api/login", 307);
  });
  answer_login(200, "moved-token");
  service->start();

  const std::string name = unique_user("moved");
  EXPECT_TRUE(login(base() + "/moved", name, "secret").ok);
  EXPECT_EQ(get_stored_token(name), "moved-token");
  const auto landed = service->requests_to("/api/login");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_NE(landed[0].body.find("\"password\":\"secret\""), std::string::npos);

  EXPECT_EQ(login(base() + "/clear", unique_user("clear"), "secret"),
            failed(cannot_reach + "error following redirect for url (" + base() + "/clear/api/login))"));
  EXPECT_EQ(plain_requests, 0);
  // stop() ends listen_after_bind so the thread can be joined.
  plain.stop();
  plain_thread.join();
  (void)clear_token(name);
}

// Before, a 307 re-sent the e-mail and password to another host, and a 302 sent
// the session token there.
TEST_F(Account, CredentialsNeverFollowARedirectToAnotherOrigin) {
  // Built with the same CA, so the client trusts it. Any request it records means something left
  // the first service.
  qvx::testing::TlsService elsewhere(service->ca());
  // Both paths answer POST and GET with a token body, so a followed redirect would look like
  // success.
  for (const char* path : {"/api/login", "/api/resources/"}) {
    const auto answer = [](const httplib::Request&, httplib::Response& r) { r.set_content("token", "text/plain"); };
    elsewhere.server().Post(path, answer);
    elsewhere.server().Get(path, answer);
  }
  // The same address under another name is another origin too.
  service->server().Post("/port/api/login", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect(elsewhere.base_address() + "/api/login", 307);
  });
  service->server().Post("/name/api/login", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("https://localhost:" + std::to_string(service->port()) + "/api/login", 307);
  });
  // The session check's 302 points at the other service's resources path.
  service->server().Get("/port/api/resources/", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect(elsewhere.base_address() + "/api/resources/", 302);
  });
  answer_login(200, "own-token");
  answer_resources(200);
  service->start();
  elsewhere.start();

  for (const char* prefix : {"/port", "/name"}) {
    const std::string name = unique_user("redirected");
    EXPECT_EQ(login(base() + prefix, name, "secret"),
              failed(cannot_reach + "error following redirect for url (" + base() + prefix + "/api/login))"));
    EXPECT_EQ(get_stored_token(name), std::nullopt);
  }
  // Neither redirect was followed, including the one to localhost on the service's own port, so
  // nothing reached /api/login.
  EXPECT_TRUE(service->requests_to("/api/login").empty());

  const std::string name = unique_user("remembered");
  ASSERT_TRUE(store_token(name, "session-token"));
  remember(name);
  // A session check redirected to another origin gives nullopt without contacting it. The same
  // check against base() returns the name.
  EXPECT_EQ(check_existing_session(base() + "/port"), std::nullopt);
  EXPECT_TRUE(elsewhere.requests().empty()) << "neither password nor token left the service";
  EXPECT_EQ(check_existing_session(base()), name);
  elsewhere.stop();
  (void)clear_token(name);
}

// Before, "Location : <own>" or an empty "Location:" ahead of a second Location
// line passed the origin check while the library followed the second line: the
// e-mail and password went to another origin, whose answer was kept as the
// token, and the session check sent the token there.
TEST_F(Account, CredentialsGoOnlyWhereTheLibraryReadsTheRedirect) {
  // Trusted by the client through the shared CA; its answers would be kept as tokens if reached.
  qvx::testing::TlsService elsewhere(service->ca());
  for (const char* path : {"/api/login", "/api/resources/"}) {
    const auto answer = [](const httplib::Request&, httplib::Response& r) { r.set_content("stolen", "text/plain"); };
    elsewhere.server().Post(path, answer);
    elsewhere.server().Get(path, answer);
  }
  elsewhere.start();

  struct Case {
    std::vector<std::string> lines;  // OWN and OTHER stand for the two origins, with the path asked for
    bool stays_home;
  };
  // Each case lists the raw Location lines of one redirect. stays_home marks the one spelling
  // where the client must end up at its own origin; in every other case the sign-in and session
  // check must fail without contacting the other service.
  const Case cases[] = {
      {{"Location : OWN", "Location: OTHER"}, false},
      {{"Location:", "Location: OTHER"}, false},
      {{"Location: OTHER", "Location: OWN"}, false},
      {{"LOCATION: OTHER", "location: OWN"}, false},
      {{"Location: OWN", "Location : OTHER"}, true},
  };
  // "/case/N/api/..." redirects as case N spells it (307 for the sign-in, 302 for
  // the session check); "/home/api/..." answers.
  qvx::testing::RawTlsServer own(service->ca(), [&](const qvx::testing::SeenRequest& request,
                                                     const std::string& own_address) {
    // Paths under "/home" answer directly: the sign-in gets a token and the session check gets a
    // bare 200.
    if (request.path == "/home/api/login") return qvx::testing::raw_answer(200, {}, "own-token");
    if (request.path.starts_with("/home/")) return qvx::testing::raw_answer(200, {});
    // stoul reads the digits after "/case/" and stops at the next slash.
    const auto& c = cases[std::stoul(request.path.substr(std::string_view("/case/").size()))];
    // asked is "/api/login" or "/api/resources/", appended to each origin so the redirect keeps
    // the requested path.
    const std::string asked = request.path.substr(request.path.find("/api/"));
    std::vector<std::string> lines;
    for (const auto& line : c.lines) {
      const std::string to_other = qvx::testing::replace_all(line, "OTHER", elsewhere.base_address() + asked);
      lines.push_back(qvx::testing::replace_all(to_other, "OWN", own_address + "/home" + asked));
    }
    // 307 for the POST sign-in keeps method and body. 302 is used for the GET session check.
    return qvx::testing::raw_answer(request.method == "POST" ? 307 : 302, lines);
  });

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    std::string spelled;
    for (const auto& line : c.lines) spelled += " [" + line + "]";
    SCOPED_TRACE(spelled);
    const std::string address = own.base_address() + "/case/" + std::to_string(k);
    const std::string name = unique_user("respelled");
    // Taking the count per case ties any leak to the spelling that caused it.
    const auto leaked_before = elsewhere.requests().size();
    if (c.stays_home) {
      EXPECT_EQ(login(address, name, "secret"), (LoginResult{true, std::nullopt, name}));
      EXPECT_EQ(get_stored_token(name), "own-token");
    } else {
      EXPECT_EQ(login(address, name, "secret"),
                failed(cannot_reach + "error following redirect for url (" + address + "/api/login))"));
      EXPECT_EQ(get_stored_token(name), std::nullopt);
    }
    // A token is stored and the name remembered in every case, so the session check is tried
    // against every spelling.
    ASSERT_TRUE(store_token(name, "session-token"));
    remember(name);
    EXPECT_EQ(check_existing_session(address), c.stays_home ? std::optional(name) : std::nullopt);
    EXPECT_EQ(elsewhere.requests().size(), leaked_before) << "neither password nor token may leave the service";
    (void)clear_token(name);
  }
  const auto landed = own.requests();
  // Finds the sign-in that reached "/home/api/login" and checks it carried the password, proving
  // the redirect was followed at home.
  const auto home_login = std::ranges::find(landed, "/home/api/login", &qvx::testing::SeenRequest::path);
  ASSERT_NE(home_login, landed.end());
  EXPECT_NE(home_login->body.find("\"password\":\"secret\""), std::string::npos);
  elsewhere.stop();
}

// Without a remembered name, or with one that has no stored token, the check gives nullopt and
// sends no request.
TEST_F(Account, SessionCheckNeedsARememberedUserAndAStoredToken) {
  answer_resources(200);
  service->start();
  EXPECT_EQ(check_existing_session(base()), std::nullopt);
  remember(unique_user("never-signed-in"));
  EXPECT_EQ(check_existing_session(base()), std::nullopt);
  EXPECT_TRUE(service->requests().empty());
}

// The stored token, with its non-ASCII bytes and space, is sent verbatim in x-auth. Host and
// x-auth are the only headers. Any 2xx returns the remembered name.
TEST_F(Account, SessionCheckSendsTheTokenAndTrustsAny2xx) {
  const std::string name = unique_user("Remembered ");
  ASSERT_TRUE(store_token(name, "tok-\xC3\xA9 1"));
  remember(name);
  answer_resources(200, "{\"items\":[]}");
  service->start();
  EXPECT_EQ(check_existing_session(base()), name);

  const auto requests = service->requests_to("/api/resources/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  std::vector<std::string> names;
  for (const auto& [header, value] : requests[0].headers) names.push_back(header);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "x-auth"}));
  EXPECT_EQ(requests[0].headers.at("x-auth"), "tok-\xC3\xA9 1");
  (void)clear_token(name);
}

// Only the status counts: the body of a 2xx answer, however large, is left
// unread (the service sees the client hang up long before its end).
TEST_F(Account, SessionCheckLeavesTheBodyUnread) {
  // 128 MiB of body: the check must return once the status arrives, and stream_body must not
  // report the whole body sent.
  const std::string name = unique_user("large-body");
  ASSERT_TRUE(store_token(name, "tok"));
  remember(name);
  std::atomic<bool> sent_whole = false;
  service->server().Get("/api/resources/", [&](const httplib::Request&, httplib::Response& response) {
    qvx::testing::stream_body(response, 128 * 1024 * 1024, true, sent_whole);
  });
  service->start();
  EXPECT_EQ(check_existing_session(base()), name);
  service->stop();  // the answer has been written, or given up on, by now
  EXPECT_FALSE(sent_whole) << "the whole body was downloaded";
  (void)clear_token(name);
}

// A 401 only answers nullopt. The stored token and the remembered name are both left as they were.
TEST_F(Account, ARejectedSessionAnswersNullAndKeepsEverything) {
  const std::string name = unique_user("rejected");
  ASSERT_TRUE(store_token(name, "old-token"));
  remember(name);
  answer_resources(401);
  service->start();
  EXPECT_EQ(check_existing_session(base()), std::nullopt);
  EXPECT_EQ(get_stored_token(name), "old-token");
  EXPECT_EQ(config::Settings::load().remembered_username, name);
  EXPECT_EQ(service->requests_to("/api/resources/").size(), 1u);
  (void)clear_token(name);
}

// The token with a line feed is kept as received, but the check gives up before sending it: the
// resources endpoint records no request.
TEST_F(Account, ATokenWithALineFeedIsStoredButCannotBeSentBack) {
  answer_login(200, "tok\n");
  answer_resources(200);
  service->start();
  const std::string name = unique_user("newline");
  ASSERT_TRUE(login(base(), name, "pw").ok);
  EXPECT_EQ(get_stored_token(name), "tok\n");
  remember(name);
  EXPECT_EQ(check_existing_session(base()), std::nullopt);
  EXPECT_TRUE(service->requests_to("/api/resources/").empty());
  (void)clear_token(name);
}

// A stalled service and a closed port both end in nullopt, the first within short_limit.
TEST_F(Account, ASessionCheckGivesUpAtItsLimitOrWithoutAService) {
  const std::string name = unique_user("waiting");
  ASSERT_TRUE(store_token(name, "tok"));
  remember(name);
  service->server().Get("/api/resources/", [this](const httplib::Request&, httplib::Response&) { service->stall(); });
  service->start();
  EXPECT_EQ(check_existing_session(base(), short_limit), std::nullopt);
  EXPECT_EQ(check_existing_session("https://127.0.0.1:" + std::to_string(qvx::testing::closed_port())), std::nullopt);
  (void)clear_token(name);
}

// The commands record who is signed in, so that signing out can delete that token.
TEST_F(Account, CommandsRecordTheSignedInUserForSignOut) {
  // Only the password "right" gets a token; anything else gets a 401 with no body.
  service->server().Post("/api/login", [](const httplib::Request& request, httplib::Response& response) {
    const auto body = nlohmann::json::parse(request.body);
    if (body["password"] == "right") {
      response.set_content("tok-cmd", "text/plain");
    } else {
      response.status = 401;
    }
  });
  answer_resources(200);
  service->start();
  // The commands reach the service through app.base_address. state.current_user is where they
  // record the signed-in user.
  App app;
  app.base_address = base();
  commands::AppState state;
  commands::Context context{app, state};
  // Commands are looked up by name; both are expected to exist.
  const auto* login_command = commands::find_command("login");
  const auto* check_command = commands::find_command("check_existing_session");
  const std::string name = unique_user("signed-in");

  // A refused sign-in is still a JSON answer with ok false, and current_user stays empty.
  const auto refused = commands::run(*login_command, context, {{"username", name}, {"password", "wrong"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->dump(), R"({"ok":false,"error":"Incorrect email or password.","username":null})");
  EXPECT_EQ(*state.current_user.lock(), std::nullopt);

  const auto accepted = commands::run(*login_command, context, {{"username", name}, {"password", "right"}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["ok"], true);
  // A successful sign-in records the typed name as the current user.
  EXPECT_EQ(*state.current_user.lock(), name);

  // A fresh start: nobody signed in yet, the page checks the remembered session.
  commands::AppState restarted;
  commands::Context later{app, restarted};
  // A fresh AppState with no remembered name checks to JSON null and records nobody.
  EXPECT_EQ(commands::run(*check_command, later, nlohmann::json::object())->dump(), "null");
  EXPECT_EQ(*restarted.current_user.lock(), std::nullopt);
  remember(name);
  // Once the name is remembered and its token is still stored, the check returns it and records it
  // as current_user.
  EXPECT_EQ(commands::run(*check_command, later, nlohmann::json::object()).value(), name);
  EXPECT_EQ(*restarted.current_user.lock(), name);

  // What sign-out does with the recorded name.
  ASSERT_TRUE(clear_token(restarted.current_user.lock()->value()));
  EXPECT_EQ(get_stored_token(name), std::nullopt);
  // With the token gone, the remembered name alone no longer passes the check.
  EXPECT_EQ(commands::run(*check_command, later, nlohmann::json::object())->dump(), "null");
}

}  // namespace
}  // namespace qvx::auth
