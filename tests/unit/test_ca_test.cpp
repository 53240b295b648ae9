#include "test_ca.hpp"

#include <httplib.h>

#include "test_support.hpp"

namespace {

// The test authority must be good enough for a real TLS handshake on loopback,
// and a client that does not trust it must refuse the server.
TEST(TestCa, LoopbackServerIsTrustedOnlyThroughTheTestAuthority) {
  const auto dir = qvx::testing::make_temp_dir();
  const auto ca = qvx::testing::make_test_ca(dir);
  httplib::SSLServer server(ca.server_cert.c_str(), ca.server_key.c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("hi", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  httplib::SSLClient trusting("127.0.0.1", port);
  trusting.set_ca_cert_path(ca.ca_cert.c_str());
  trusting.enable_server_certificate_verification(true);
  const auto good = trusting.Get("/");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "hi");

  httplib::SSLClient other("127.0.0.1", port);
  other.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
  other.enable_server_certificate_verification(true);
  EXPECT_FALSE(other.Get("/"));

  server.stop();
  serving.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
