// The one-shot HTTPS client against a real TLS server on loopback.
#include "core/http.hpp"
#include "test_support.hpp"
#include "tls_service.hpp"

namespace qvx::http {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(std::move(*response).text(), "caf\xC3\xA9");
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
  const auto body = std::move(*response).text();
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
