// One real sync: the client's engine, started through start_sync on the test
// bridge, runs the real rclone against a real WebDAV server over TLS on loopback.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "engine_support.hpp"
#include "test_ca.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

// A long-running child whose output is read (and dropped) on a thread of its own,
// after the first line that contains `marker` has been handed to the caller.
class Service {
 public:
  std::string start(qvx::process::Command command, std::string_view marker) {
    auto child = qvx::process::spawn(command);
    if (!child) throw std::runtime_error(command.program + ": " + child.error());
    child_.emplace(std::move(*child));
    std::string found;
    for (;;) {
      auto event = child_->next();
      if (auto* line = std::get_if<qvx::process::event::Line>(&event)) {
        if (line->text.find(marker) != std::string::npos) {
          found = line->text;
          break;
        }
      } else if (std::holds_alternative<qvx::process::event::Exit>(event)) {
        throw std::runtime_error(command.program + " ended before it was ready");
      }
    }
    drain_ = std::thread([this] {
      while (!std::holds_alternative<qvx::process::event::Exit>(child_->next())) {
      }
    });
    return found;
  }

  void stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    drain_.join();
    child_.reset();
  }
  ~Service() { stop(); }

 private:
  std::optional<qvx::process::Child> child_;
  std::thread drain_;
};

int port_after(const std::string& line, std::string_view prefix) {
  const auto at = line.find(prefix);
  if (at == std::string::npos) throw std::runtime_error("no port in: " + line);
  return std::stoi(line.substr(at + prefix.size()));
}

// Collects the payloads of "sync-status-changed" from the bridge's event stream.
class EventStream {
 public:
  void open(int port) {
    reader_ = std::thread([this, port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(120s);
      std::string buffer;
      client.Get("/events", [&](const char* data, std::size_t length) {
        buffer.append(data, length);
        for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
          const std::string message = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          std::lock_guard lock(mutex_);
          connected_ = true;
          if (message.starts_with("data: ")) {
            const auto event = nlohmann::json::parse(message.substr(6));
            if (event["event"] == "sync-status-changed") payloads_.push_back(event["payload"]);
          }
        }
        changed_.notify_all();
        return !closing_.load();
      });
    });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [this] { return connected_; })) throw std::runtime_error("no event stream");
  }

  // Waits (at most 90 s) until `done` holds for the payloads received so far.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 90s, [&] { return done(payloads_); });
  }

  std::vector<nlohmann::json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

  void close() {
    closing_ = true;
    if (reader_.joinable()) reader_.join();
  }
  ~EventStream() { close(); }

 private:
  std::thread reader_;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::vector<nlohmann::json> payloads_;
};

bool has(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

class RealSync : public qvx::testing::TempHome {
 protected:
  void TearDown() override {
    // Paused, no pass is running when the bridge goes: no rclone is left behind.
    if (bridge_port != 0 && invoke("pause_sync")["ok"] == true) {
      events.wait_for([](const auto& payloads) { return !payloads.empty() && payloads.back()["status"] == "paused"; });
    }
    bridge.stop();
    events.close();
    server.stop();
    TempHome::TearDown();
  }

  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    httplib::Client client("127.0.0.1", bridge_port);
    client.set_read_timeout(60s);
    const auto response = client.Post("/invoke", nlohmann::json{{"cmd", name}, {"args", args}}.dump(),
                                      "application/json");
    return response ? nlohmann::json::parse(response->body) : nlohmann::json();
  }

  Service server, bridge;
  EventStream events;
  int bridge_port = 0;
};

TEST_F(RealSync, FilesTravelBothWaysAndThePageIsTold) {
  const auto ca = qvx::testing::make_test_ca(root / "ca");
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  const fs::path remote = root / "remote" / "QVX-CLOUD-TEST";
  const fs::path local = home / "QVX Velmora Cloud";
  fs::create_directories(remote);
  fs::create_directories(local);
  write_file(remote / "server_before.txt", "from the server\n");
  write_file(local / "local_before.txt", "from this computer\n");

  const std::string password = "s3cret pass";
  const int service_port = port_after(
      server.start({.program = "/usr/bin/rclone",
                    .args = {"serve", "webdav", (root / "remote").string(), "--addr", "127.0.0.1:0", "--baseurl",
                             "/dav", "--cert", ca.server_cert.string(), "--key", ca.server_key.string(),
                             "--dir-cache-time", "1s", "--user", "alice", "--pass", password},
                    .out = qvx::process::Stdio::null,
                    .err = qvx::process::Stdio::piped},
                   "WebDav Server started on"),
      "https://127.0.0.1:");

  // The bridge runs from a folder of its own with the wrapper beside it, which
  // is where the client looks for rclone first.
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::copy_file(QVX_TEST_BRIDGE_PATH, bin / "qvx_test_bridge");
  fs::copy_file(qvx::testing::engine_fixture("rclone-wrapper"), bin / "rclone");
  ::setenv("QVX_TEST_ENGINE_TICK_MS", "20", 1);
  bridge_port = port_after(bridge.start({.program = (bin / "qvx_test_bridge").string(),
                                         .args = {"--service", "https://127.0.0.1:" + std::to_string(service_port)},
                                         .out = qvx::process::Stdio::piped},
                                        "listening on"),
                           "http://127.0.0.1:");
  events.open(bridge_port);

  ASSERT_EQ(invoke("start_sync", {{"webdavUser", "alice"}, {"webdavPass", password}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(events.wait_for([](const auto& payloads) {
    return !payloads.empty() && payloads.back()["status"] == "synced";
  })) << "the first pass did not succeed:\n" << read_file(data_dir() / "sync.log");
  EXPECT_EQ(read_file(local / "server_before.txt"), "from the server\n");
  EXPECT_EQ(read_file(remote / "local_before.txt"), "from this computer\n");
  EXPECT_NE(read_file(data_dir() / "rclone.conf").find("\nvendor = other\n"), std::string::npos);

  // Both sides change while the engine is paused, so that the next pass sees both changes whole.
  ASSERT_EQ(invoke("pause_sync")["ok"], true);
  ASSERT_TRUE(events.wait_for([](const auto& payloads) { return payloads.back()["status"] == "paused"; }));
  write_file(local / "new_local.txt", "made here\n");
  httplib::SSLClient webdav("127.0.0.1", service_port);
  webdav.set_ca_cert_path(ca.ca_cert.c_str());
  webdav.enable_server_certificate_verification(true);
  webdav.set_basic_auth("alice", password);
  const auto put = webdav.Put("/dav/QVX-CLOUD-TEST/from_server.txt", "made there\n", "text/plain");
  ASSERT_TRUE(put && put->status / 100 == 2);
  ASSERT_EQ(invoke("resume_sync")["ok"], true);

  ASSERT_TRUE(events.wait_for([](const auto& payloads) {
    if (payloads.back()["status"] != "synced") return false;
    const auto activity = payloads.back()["recent_activity"].template get<std::vector<std::string>>();
    return has(activity, "Added: new_local.txt") && has(activity, "Added: from_server.txt");
  })) << "the changes did not travel:\n" << read_file(data_dir() / "sync.log");
  EXPECT_EQ(read_file(remote / "new_local.txt"), "made here\n");
  EXPECT_EQ(read_file(local / "from_server.txt"), "made there\n");

  const auto status = invoke("get_sync_status");
  EXPECT_EQ(status["value"]["status"], "synced");
  EXPECT_EQ(status["value"]["last_message"], "Synced");
  EXPECT_TRUE(status["value"]["last_sync_at"].is_number_unsigned());
  const auto payloads = events.payloads();
  EXPECT_EQ(payloads.front()["status"], "syncing");
  EXPECT_EQ(payloads.front()["last_message"], "Syncing...");
  EXPECT_NE(read_file(data_dir() / "sync.log").find("[stderr] "), std::string::npos);
}

}  // namespace
