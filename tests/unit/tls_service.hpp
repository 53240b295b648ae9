#pragma once
// A real HTTPS server on 127.0.0.1 with a certificate from the test authority,
// which the client trusts through SSL_CERT_FILE. It records every request.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.hpp"
#include "test_support.hpp"

namespace qvx::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TlsService {
 public:
  explicit TlsService(const std::filesystem::path& dir) : TlsService(make_test_ca(dir)) {}
  // A second service with the same authority: another origin the client trusts alike.
  explicit TlsService(const TestCa& ca) : ca_(ca), server_(ca_.server_cert.c_str(), ca_.server_key.c_str()) {
    ::setenv("SSL_CERT_FILE", ca_.ca_cert.c_str(), 1);
    server_.set_logger([this](const httplib::Request& request, const httplib::Response&) { record(request); });
  }
  TlsService(const TlsService&) = delete;
  TlsService& operator=(const TlsService&) = delete;
  ~TlsService() { stop(); }

  httplib::SSLServer& server() { return server_; }
  const TestCa& ca() const { return ca_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until_running(server_);
  }

  // A stop() that comes before the server runs is lost, and the server then runs on.
  static void wait_until_running(httplib::Server& server) {
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    release();
    if (serving_.joinable()) {
      server_.stop();
      serving_.join();
    }
  }

  int port() const { return port_; }
  std::string base_address() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Holds a handler as a slow service would, until the test ends.
  void stall() {
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<SeenRequest> requests_to(std::string_view path) {
    std::vector<SeenRequest> found;
    for (auto& request : requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

 private:
  void record(const httplib::Request& request) {
    SeenRequest seen{request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) {
      // The server library files the peer's addresses among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[lower] = value;
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  TestCa ca_;
  httplib::SSLServer server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<SeenRequest> seen_;
};

// Answers with a body of `size` bytes of `fill`, written piece by piece as the
// client takes them, its length announced or sent in chunks. `sent_whole` is set
// once the last piece went out: still unset after the server has stopped, it
// shows that the client hung up before the end.
inline void stream_body(httplib::Response& response, std::size_t size, bool chunked, std::atomic<bool>& sent_whole,
                        char fill = 'x') {
  const auto write_piece = [size, fill, &sent_whole](std::size_t offset, httplib::DataSink& sink) {
    const std::string piece(std::min<std::size_t>(16 * 1024, size - offset), fill);
    if (!sink.write(piece.data(), piece.size())) return false;
    if (offset + piece.size() == size) sent_whole = true;
    return true;
  };
  if (chunked) {
    response.set_chunked_content_provider("text/plain", [=](std::size_t offset, httplib::DataSink& sink) {
      if (offset < size) return write_piece(offset, sink);
      sink.done();
      return true;
    });
  } else {
    response.set_content_provider(size, "text/plain", [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      return write_piece(offset, sink);
    });
  }
}

// A test with its own HOME and an HTTPS service of its own.
class TlsServiceTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    service.emplace(root / "ca");
  }
  void TearDown() override {
    service.reset();
    TempHome::TearDown();
  }

  std::optional<TlsService> service;
};

// A loopback port on which nothing listens.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace qvx::testing
