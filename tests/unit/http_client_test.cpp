// The one-shot HTTPS client against a real TLS server on loopback.
#include "core/http.hpp"
#include "http_raw_tls_server.hpp"
#include "test_support.hpp"
#include "tls_service.hpp"

namespace qvx::http {
namespace {

using namespace std::chrono_literals;

// A cap no answer in these tests comes near, where the cap is not what is tested.
constexpr std::size_t ample = 1 << 20;

class HttpClient : public qvx::testing::TlsServiceTest {
 protected:

  std::expected<Response, std::string> send(Request request, std::chrono::milliseconds limit = 10s) {
    auto client = Client::build(limit);
    if (!client) return std::unexpected(client.error());
    return std::move(*client).send(request);
  }

};

TEST_F(HttpClient, HandsOverStatusAndHeadersBeforeTheBody) {
  service->server().Get("/r", [](const httplib::Request&, httplib::Response& response) {
    response.status = 202;
    response.set_header("X-Thing", "value");
    response.set_content("caf\xE9", "text/plain; charset=latin1");
  });
  service->start();
  auto response = send({.method = "GET", .url = service->base_address() + "/r"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 202);
  EXPECT_EQ(response->header("x-thing"), "value");
  EXPECT_EQ(response->header("X-Missing"), std::nullopt);
  EXPECT_EQ(std::move(*response).text(ample), "caf\xC3\xA9");
}

TEST_F(HttpClient, RequestsThatCannotBeBuiltAreRefusedBeforeAnythingIsSent) {
  service->start();
  const std::string url = service->base_address() + "/r";
  const std::string refused = "builder error for url (" + url + ")";
  EXPECT_EQ(send({.method = "GET", .url = url, .headers = {{"X-Auth", "a\r\nX-Injected: 1"}}}).error(), refused);
  EXPECT_EQ(send({.method = "GET", .url = url, .headers = {{"X-Auth", std::string("a\0b", 3)}}}).error(), refused);
  EXPECT_EQ(send({.method = "GET", .url = url, .headers = {{"Bad Name", "v"}}}).error(), refused);
  EXPECT_EQ(send({.method = "GET", .url = "https://exa mple.com/"}).error(),
            "builder error for url (https://exa mple.com/)");
  EXPECT_TRUE(service->requests().empty());
}

// Before, a redirect to another host took the request's headers and body along.
TEST_F(HttpClient, ARedirectLeavesTheRequestsOriginOnlyWhenAllowedTo) {
  qvx::testing::TlsService other(service->ca());
  other.server().Post("/landed", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("other origin", "text/plain");
  });
  service->server().Post("/landed", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("own origin", "text/plain");
  });
  service->server().Post(R"(/go/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
    const std::string targets[] = {service->base_address() + "/landed", "/landed", other.base_address() + "/landed",
                                   "https://localhost:" + std::to_string(service->port()) + "/landed"};
    response.set_redirect(targets[std::stoi(request.matches[1])], 307);
  });
  service->start();
  other.start();
  const std::string own = service->base_address();

  struct Case {
    int target;
    Redirects redirects;
    std::string landed;  // empty: refused
  };
  const Case cases[] = {
      {0, Redirects::same_origin, "own origin"},     {1, Redirects::same_origin, "own origin"},
      {2, Redirects::same_origin, ""},               {3, Redirects::same_origin, ""},
      {2, Redirects::anywhere, "other origin"},      {0, Redirects::anywhere, "own origin"},
  };
  for (const auto& c : cases) {
    const std::string url = own + "/go/" + std::to_string(c.target);
    SCOPED_TRACE(url + (c.redirects == Redirects::anywhere ? " (anywhere)" : ""));
    auto response = send({.method = "POST",
                          .url = url,
                          .headers = {{"X-Auth", "session-token"}},
                          .body = "password",
                          .redirects = c.redirects});
    if (c.landed.empty()) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), "error following redirect for url (" + url + ")");
    } else {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(std::move(*response).text(ample), c.landed);
    }
  }
  // The other origin saw only the request that was allowed to go there.
  const auto seen = other.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("x-auth"), "session-token");
  EXPECT_EQ(service->requests_to("/landed").size(), 3u);
  other.stop();
}

// Before, the origin check read the Location lines its own way while the library
// followed another one: behind "Location : <own>" or an empty "Location:" the
// request, token and body included, went to the origin of the next Location line.
TEST_F(HttpClient, ARedirectIsJudgedByTheAddressTheLibraryReads) {
  qvx::testing::TlsService other(service->ca());
  const auto stolen = [](const httplib::Request&, httplib::Response& response) {
    response.set_content("other origin", "text/plain");
  };
  other.server().Post("/stolen", stolen);
  other.server().Get("/stolen", stolen);
  other.start();

  enum class Outcome { refused, kept_post, turned_get, not_a_redirect };
  struct Case {
    int status;
    std::vector<std::string> lines;  // OWN and OTHER stand for the two origins' addresses
    Outcome outcome;
  };
  const Case cases[] = {
      {307, {"Location : OWN/landed", "Location: OTHER/stolen"}, Outcome::refused},
      {307, {"Location:", "Location: OTHER/stolen"}, Outcome::refused},
      {308, {"Location: \t", "Location: OTHER/stolen"}, Outcome::refused},
      {307, {"Location: OTHER/stolen", "Location: OWN/landed"}, Outcome::refused},
      {302, {"lOcAtIoN: OTHER/stolen", "Location: OWN/landed"}, Outcome::refused},
      {307, {"Location: OWN/landed", "Location: OTHER/stolen"}, Outcome::kept_post},
      {308, {"Location : OTHER/stolen", "Location: /landed"}, Outcome::kept_post},
      {303, {"LOCATION: OWN/landed", "location: OTHER/stolen"}, Outcome::turned_get},
      {301, {"Location:", "location:OWN/landed"}, Outcome::turned_get},
      {302, {"Location : OTHER/stolen"}, Outcome::not_a_redirect},
  };
  qvx::testing::RawTlsServer own(service->ca(), [&](const qvx::testing::SeenRequest& request,
                                                     const std::string& own_address) {
    if (request.path == "/landed") return qvx::testing::raw_answer(200, {"Content-Type: text/plain"}, "own origin");
    const auto& c = cases[std::stoul(request.path.substr(std::string_view("/case/").size()))];
    std::vector<std::string> lines;
    for (const auto& line : c.lines) {
      lines.push_back(qvx::testing::replace_all(qvx::testing::replace_all(line, "OTHER", other.base_address()), "OWN",
                                                own_address));
    }
    // A body of its own, read and dropped when the redirect is followed.
    return qvx::testing::raw_answer(c.status, lines, "moved");
  });

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const std::string url = own.base_address() + "/case/" + std::to_string(k);
    std::string spelled;
    for (const auto& line : c.lines) spelled += " [" + line + "]";
    SCOPED_TRACE(std::to_string(c.status) + spelled);
    const auto before = own.requests().size();
    const auto leaked_before = other.requests().size();
    auto response =
        send({.method = "POST", .url = url, .headers = {{"X-Auth", "session-token"}}, .body = "password"});
    EXPECT_EQ(other.requests().size(), leaked_before) << "the token and the body reached the other origin";
    const auto seen = own.requests();
    if (c.outcome == Outcome::refused) {
      EXPECT_EQ(response ? "an answer" : response.error(), "error following redirect for url (" + url + ")");
      EXPECT_EQ(seen.size(), before + 1);
    } else if (c.outcome == Outcome::not_a_redirect) {
      EXPECT_EQ(response ? response->status() : 0, c.status);
      if (response) {
        EXPECT_EQ(std::move(*response).text(ample), "moved");
      }
      EXPECT_EQ(seen.size(), before + 1);
    } else {
      // The library's own rules for the method: a 307 or 308 repeats the POST with
      // its body, a 301, 302 or 303 asks again with a GET and no body.
      EXPECT_EQ(response ? std::move(*response).text(ample) : std::unexpected(response.error()), "own origin");
      if (seen.size() != before + 2) {
        ADD_FAILURE() << "the redirect was not followed home";
        continue;
      }
      const bool kept = c.outcome == Outcome::kept_post;
      EXPECT_EQ(seen.back().path, "/landed");
      EXPECT_EQ(seen.back().method, kept ? "POST" : "GET");
      EXPECT_EQ(seen.back().body, kept ? "password" : "");
      EXPECT_EQ(seen.back().headers.at("x-auth"), "session-token");
    }
  }
  other.stop();
}

// Before, a 3xx answer's body was taken in whole before the answer was judged, so
// an answer that redirected with a body of gigabytes filled the memory, past every
// cap the caller sets on the final answer's body. A redirect's body is never
// used: one of a few kilobytes, as servers send, goes unnoticed; a far larger one
// ends the request once a few dozen kilobytes are in, whether the redirect leads
// home, leads where it may not go, or is no redirect after all.
TEST_F(HttpClient, ALargeBodyOfA3xxAnswerIsNotTakenIn) {
  qvx::testing::TlsService other(service->ca());
  other.server().Get("/landed", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("other origin", "text/plain");
  });
  other.start();

  const std::string small(8 * 1024, 'm');
  const std::string large(8 * 1024 * 1024, 'M');
  struct Case {
    std::string line;  // OWN and OTHER stand for the two origins' addresses
    const std::string* body;
    Redirects redirects;
    std::string landed;  // empty: the request fails
  };
  const Case cases[] = {
      {"Location: OWN/landed", &small, Redirects::same_origin, "own origin"},
      {"Location: OTHER/landed", &small, Redirects::anywhere, "other origin"},
      {"Location: OWN/landed", &large, Redirects::same_origin, ""},
      {"Location: OTHER/landed", &large, Redirects::anywhere, ""},
      {"Location: OTHER/landed", &large, Redirects::same_origin, ""},
      {"Location : OTHER/landed", &large, Redirects::same_origin, ""},
  };
  qvx::testing::RawTlsServer own(service->ca(), [&](const qvx::testing::SeenRequest& request,
                                                     const std::string& own_address) {
    if (request.path == "/landed") return qvx::testing::raw_answer(200, {"Content-Type: text/plain"}, "own origin");
    const auto& c = cases[std::stoul(request.path.substr(std::string_view("/case/").size()))];
    const std::string line =
        qvx::testing::replace_all(qvx::testing::replace_all(c.line, "OTHER", other.base_address()), "OWN", own_address);
    return qvx::testing::raw_answer(302, {line, "Content-Type: text/html"}, *c.body);
  });

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const std::string url = own.base_address() + "/case/" + std::to_string(k);
    SCOPED_TRACE("[" + c.line + "] with a body of " + std::to_string(c.body->size()) + " bytes" +
                 (c.redirects == Redirects::anywhere ? " (anywhere)" : ""));
    const auto own_before = own.requests().size();
    const auto other_before = other.requests().size();
    auto response = send({.method = "GET", .url = url, .redirects = c.redirects});
    if (c.landed.empty()) {
      EXPECT_EQ(response ? "an answer with status " + std::to_string(response->status()) : response.error(),
                "error sending request for url (" + url + ")");
      // Nothing was asked after the 3xx answer.
      EXPECT_EQ(own.requests().size(), own_before + 1);
      EXPECT_EQ(other.requests().size(), other_before);
    } else {
      EXPECT_EQ(response ? std::move(*response).text(ample) : std::unexpected(response.error()), c.landed);
    }
  }
  other.stop();
}

// Before, text() took in the whole body however large it was: a sign-in answered
// with 256 MiB grew the process by over a gigabyte. The cap holds for the body as
// sent, in one piece or many, with its length announced or not, and for the body
// of a final 3xx answer, which is in before text() is asked. Past the cap the
// transfer ends at once: the server sees the client hang up long before it has
// sent a far larger body.
TEST_F(HttpClient, TextTakesTheBodyOnlyUpToItsCap) {
  constexpr std::size_t cap = 64 * 1024;
  constexpr std::size_t huge = 128 * 1024 * 1024;
  struct Case {
    int status;
    std::size_t size;
    bool chunked;
    std::size_t cap;
    bool fits;
  };
  const Case cases[] = {
      {200, cap, false, cap, true},
      {200, cap, true, cap, true},
      {200, cap + 1, false, cap, false},
      {200, cap + 1, true, cap, false},
      {200, huge, false, cap, false},
      {200, huge, true, cap, false},
      {302, 8 * 1024, false, 8 * 1024, true},
      {302, 8 * 1024, false, 8 * 1024 - 1, false},
  };
  std::atomic<bool> sent_whole[std::size(cases)] = {};
  service->server().Get(R"(/body/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
    const auto k = std::stoul(request.matches[1]);
    response.status = cases[k].status;  // a 302 without a Location is final
    qvx::testing::stream_body(response, cases[k].size, cases[k].chunked, sent_whole[k]);
  });
  service->start();

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const std::string url = service->base_address() + "/body/" + std::to_string(k);
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.size) + " bytes" +
                 (c.chunked ? " in chunks" : "") + ", cap " + std::to_string(c.cap));
    auto response = send({.method = "GET", .url = url});
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(response->status(), c.status);
    const auto body = std::move(*response).text(c.cap);
    if (c.fits) {
      EXPECT_EQ(body, std::string(c.size, 'x'));
    } else {
      EXPECT_EQ(body ? "a body of " + std::to_string(body->size()) + " bytes" : body.error(),
                "response body larger than " + std::to_string(c.cap) + " bytes for url (" + url + ")");
    }
  }
  service->stop();  // every answer has been written, or given up on, by now
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    if (cases[k].size == huge) {
      EXPECT_FALSE(sent_whole[k]) << "case " << k << ": the whole body was downloaded";
    }
  }
}

TEST_F(HttpClient, RedirectsEndAfterAFewHops) {
  service->server().Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect("/hop/" + std::to_string(std::stoi(request.matches[1]) + 1), 302);
  });
  service->start();
  const std::string url = service->base_address() + "/hop/0";
  EXPECT_EQ(send({.method = "GET", .url = url}).error(), "error following redirect for url (" + url + ")");
  const auto hops = service->requests().size();
  EXPECT_GE(hops, 2u);
  EXPECT_LE(hops, 6u);
}

// Redirects are followed one exchange after another; the limit still holds for
// the chain as a whole, not for each exchange.
TEST_F(HttpClient, TheLimitCoversEveryRedirect) {
  service->server().Get(R"(/slow/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    std::this_thread::sleep_for(400ms);
    const int hop = std::stoi(request.matches[1]);
    if (hop < 5) {
      response.set_redirect("/slow/" + std::to_string(hop + 1), 302);
    } else {
      response.set_content("arrived", "text/plain");
    }
  });
  service->start();
  const std::string url = service->base_address() + "/slow/0";
  const auto started = std::chrono::steady_clock::now();
  auto response = send({.method = "GET", .url = url}, 1500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response ? "an answer" : response.error(), "error sending request for url (" + url + ")");
  EXPECT_LT(took, 2200ms);
  EXPECT_LT(service->requests().size(), 6u);
}

TEST_F(HttpClient, TheLimitCoversTheWholeExchange) {
  service->server().Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("a", 1);
      service->stall();
      return false;
    });
  });
  service->start();
  auto response = send({.method = "GET", .url = service->base_address() + "/trickle"}, 1500ms);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200);
  const auto body = std::move(*response).text(ample);
  EXPECT_FALSE(body);
}

TEST_F(HttpClient, StreamsTheBodyAsItArrivesAndStopsWhenTheSinkRefuses) {
  service->server().Get("/pieces", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 40000) {
        sink.done();
        return true;
      }
      const std::string piece(10000, static_cast<char>('a' + offset / 10000));
      return sink.write(piece.data(), piece.size());
    });
  });
  service->start();
  const std::string url = service->base_address() + "/pieces";

  std::string received;
  std::size_t calls = 0;
  auto response = send({.method = "GET", .url = url});
  ASSERT_TRUE(response) << response.error();
  ASSERT_TRUE(std::move(*response).stream([&](std::string_view piece) -> std::expected<void, std::string> {
    received += piece;
    ++calls;
    return {};
  }));
  EXPECT_EQ(received, std::string(10000, 'a') + std::string(10000, 'b') + std::string(10000, 'c') +
                          std::string(10000, 'd'));
  EXPECT_GT(calls, 1u);

  std::size_t taken = 0;
  response = send({.method = "GET", .url = url});
  ASSERT_TRUE(response);
  const auto refused = std::move(*response).stream([&](std::string_view piece) -> std::expected<void, std::string> {
    taken += piece.size();
    if (taken > 15000) return std::unexpected(std::string("enough"));
    return {};
  });
  EXPECT_EQ(refused, std::unexpected(std::string("enough")));
  EXPECT_LT(taken, 40000u);
}

}  // namespace
}  // namespace qvx::http
