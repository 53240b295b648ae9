// Real syncs: the client's engine, started through start_sync on the test
// bridge, runs the real rclone against a real WebDAV server over TLS on loopback.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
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

// The set of files under a folder, each with its content; the dressing at the
// top of the local folder is left out when `without_dressing` is set.
std::map<std::string, std::string> tree(const fs::path& folder, bool without_dressing = false) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), folder).string();
    if (without_dressing && (name == ".qvxcloud.ico" || name == "desktop.ini")) continue;
    files[name] = read_file(entry.path());
  }
  return files;
}

// Nanoseconds, so that a failure shows numbers.
long long modified(const fs::path& path) { return fs::last_write_time(path).time_since_epoch().count(); }

std::size_t count_status(const std::vector<nlohmann::json>& payloads, std::string_view status) {
  return static_cast<std::size_t>(
      std::count_if(payloads.begin(), payloads.end(), [&](const nlohmann::json& p) { return p["status"] == status; }));
}

class RealSync : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    remote = root / "remote" / "QVX-CLOUD-TEST";
    local = home / "QVX Velmora Cloud";
    fs::create_directories(remote);
    fs::create_directories(local);
  }

  void TearDown() override {
    stop_client();
    server.stop();
    TempHome::TearDown();
  }

  // A real WebDAV server over TLS on loopback, serving root/remote at "/dav".
  void serve() {
    ca = qvx::testing::make_test_ca(root / "ca");
    ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    service_port = port_after(
        server.start({.program = qvx::testing::real_rclone().string(),
                      .args = {"serve", "webdav", (root / "remote").string(), "--addr", "127.0.0.1:0", "--baseurl",
                               "/dav", "--cert", ca.server_cert.string(), "--key", ca.server_key.string(),
                               "--dir-cache-time", "1s", "--user", "alice", "--pass", password},
                      .out = qvx::process::Stdio::null,
                      .err = qvx::process::Stdio::piped},
                     "WebDav Server started on"),
        "https://127.0.0.1:");
  }

  // Starts the client's native side (the test bridge) and listens to its events.
  void start_client() {
    // The bridge runs from a folder of its own with the real rclone (through a
    // recorder of its arguments) beside it, which is where the client looks first.
    const fs::path bin = root / "bin";
    if (!fs::exists(bin)) {
      fs::create_directories(bin);
      fs::copy_file(QVX_TEST_BRIDGE_PATH, bin / "qvx_test_bridge");
      fs::copy_file(qvx::testing::engine_fixture("rclone-recorder"), bin / "rclone");
    }
    ::setenv("QVX_TEST_ENGINE_TICK_MS", "20", 1);
    ::setenv("QVX_RCLONE_CALLS", (root / "rclone-calls").c_str(), 1);
    ::setenv("QVX_REAL_RCLONE", qvx::testing::real_rclone().c_str(), 1);
    bridge_port = port_after(bridge.start({.program = (bin / "qvx_test_bridge").string(),
                                           .args = {"--service", "https://127.0.0.1:" + std::to_string(service_port)},
                                           .out = qvx::process::Stdio::piped},
                                          "listening on"),
                             "http://127.0.0.1:");
    events = std::make_unique<EventStream>();
    events->open(bridge_port);
  }

  // Ends the client as a quit does, between two passes: paused first, so no rclone is left behind.
  void stop_client() {
    if (bridge_port != 0 && events && invoke("pause_sync")["ok"] == true) {
      events->wait_for([](const auto& payloads) { return !payloads.empty() && payloads.back()["status"] == "paused"; });
    }
    bridge.stop();
    if (events) events->close();
    bridge_port = 0;
  }

  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    httplib::Client client("127.0.0.1", bridge_port);
    client.set_read_timeout(60s);
    const auto response = client.Post("/invoke", nlohmann::json{{"cmd", name}, {"args", args}}.dump(),
                                      "application/json");
    return response ? nlohmann::json::parse(response->body) : nlohmann::json();
  }

  // start_sync as the page calls it, then waits until `passes` passes of the new engine have succeeded.
  void start_sync(std::size_t passes = 1) {
    const auto before = events->payloads().size();
    ASSERT_EQ(invoke("start_sync", {{"webdavUser", "alice"}, {"webdavPass", password}}),
              (nlohmann::json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(events->wait_for([&](const auto& payloads) {
      return count_status({payloads.begin() + static_cast<std::ptrdiff_t>(before), payloads.end()}, "synced") >= passes;
    })) << "no successful pass:\n" << read_file(data_dir() / "sync.log");
  }

  // A WebDAV client of the server, as another device of the user would be.
  std::unique_ptr<httplib::SSLClient> webdav() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", service_port);
    client->set_ca_cert_path(ca.ca_cert.c_str());
    client->enable_server_certificate_verification(true);
    client->set_basic_auth("alice", password);
    return client;
  }
  void put(const std::string& name, const std::string& content) {
    const auto done = webdav()->Put("/dav/QVX-CLOUD-TEST/" + name, content, "text/plain");
    ASSERT_TRUE(done && done->status / 100 == 2) << name;
  }
  void remove(const std::string& name) {
    const auto done = webdav()->Delete("/dav/QVX-CLOUD-TEST/" + name);
    ASSERT_TRUE(done && done->status / 100 == 2) << name;
  }

  // The argument lists of the bisync passes run so far, one text each.
  std::vector<std::string> bisync_calls() {
    std::vector<std::string> calls;
    std::istringstream in(read_file(root / "rclone-calls"));
    for (std::string line; std::getline(in, line);) {
      if (line.find(" bisync ") != std::string::npos) calls.push_back(line);
    }
    return calls;
  }

  const std::string password = "s3cret pass";
  qvx::testing::TestCa ca;
  fs::path remote, local;
  int service_port = 0;
  Service server, bridge;
  std::unique_ptr<EventStream> events;
  int bridge_port = 0;
};

TEST_F(RealSync, FilesTravelBothWaysAndThePageIsTold) {
  write_file(remote / "server_before.txt", "from the server\n");
  write_file(local / "local_before.txt", "from this computer\n");
  serve();
  start_client();

  start_sync();
  EXPECT_EQ(read_file(local / "server_before.txt"), "from the server\n");
  EXPECT_EQ(read_file(remote / "local_before.txt"), "from this computer\n");
  EXPECT_NE(read_file(data_dir() / "rclone.conf").find("\nvendor = other\n"), std::string::npos);

  // Both sides change while the engine is paused, so that the next pass sees both changes whole.
  ASSERT_EQ(invoke("pause_sync")["ok"], true);
  ASSERT_TRUE(events->wait_for([](const auto& payloads) { return payloads.back()["status"] == "paused"; }));
  write_file(local / "new_local.txt", "made here\n");
  put("from_server.txt", "made there\n");
  ASSERT_EQ(invoke("resume_sync")["ok"], true);

  ASSERT_TRUE(events->wait_for([](const auto& payloads) {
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
  const auto payloads = events->payloads();
  EXPECT_EQ(payloads.front()["status"], "syncing");
  EXPECT_EQ(payloads.front()["last_message"], "Syncing...");
  EXPECT_NE(read_file(data_dir() / "sync.log").find("[stderr] "), std::string::npos);
}

// The first sync of a folder pair: rclone has no listings yet, asks for a
// resync, and the loop's retry gives it one.
struct FirstSyncCase {
  std::string name;
  std::map<std::string, std::string> local, remote;
};

class FirstSync : public RealSync, public ::testing::WithParamInterface<FirstSyncCase> {};

TEST_P(FirstSync, EndsWithBothSidesEqualThroughRclonesRequestForAResync) {
  for (const auto& [name, content] : GetParam().local) write_file(local / name, content);
  for (const auto& [name, content] : GetParam().remote) write_file(remote / name, content);
  auto all = GetParam().local;
  all.insert(GetParam().remote.begin(), GetParam().remote.end());
  serve();
  start_client();

  start_sync();
  EXPECT_EQ(tree(local, true), all);
  EXPECT_EQ(tree(remote), all);

  const auto calls = bisync_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(calls[0], ::testing::Not(::testing::HasSubstr("--resync")));
  EXPECT_THAT(calls[1], ::testing::EndsWith(" --resync-mode=newer --resync"));
  const auto payloads = events->payloads();
  EXPECT_TRUE(std::any_of(payloads.begin(), payloads.end(), [](const nlohmann::json& p) {
    return p["status"] == "connecting" && p["last_message"] == "Setting up your folder\u2026";
  }));
  EXPECT_THAT(read_file(data_dir() / "sync.log"),
              ::testing::HasSubstr("] bisync needs --resync (attempt 1/3) \u2014 retrying after a short pause\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FirstSync,
    ::testing::Values(FirstSyncCase{"EmptyLocalFolder", {}, {{"a.txt", "server a\n"}, {"b.txt", "server b\n"}}},
                      FirstSyncCase{"EmptyRemoteFolder", {{"c.txt", "local c\n"}, {"d.txt", "local d\n"}}, {}}),
    [](const ::testing::TestParamInfo<FirstSyncCase>& info) { return info.param.name; });

TEST_F(RealSync, ARestartCarriesTheChangesMadeWhileStoppedAndNeverResyncs) {
  for (const char* name : {"server_edit.txt", "local_edit.txt", "server_delete.txt", "local_delete.txt", "kept.txt"}) {
    write_file(remote / name, std::string("first ") + name + "\n");
    // Older than anything the test writes later, whatever the server's time resolution.
    fs::last_write_time(remote / name, fs::file_time_type::clock::now() - 1h);
  }
  serve();
  start_client();
  start_sync();
  ASSERT_EQ(tree(local, true), tree(remote));
  stop_client();

  // While the client is not running: a change of each kind on each side.
  put("server_edit.txt", "edited on the server\n");
  remove("server_delete.txt");
  put("server_new.txt", "new on the server\n");
  write_file(local / "local_edit.txt", "edited here\n");
  fs::remove(local / "local_delete.txt");
  write_file(local / "local_new.txt", "new here\n");
  const auto calls_before = bisync_calls().size();

  start_client();
  start_sync(2);
  const std::map<std::string, std::string> expected = {
      {"kept.txt", "first kept.txt\n"},
      {"local_edit.txt", "edited here\n"},
      {"local_new.txt", "new here\n"},
      {"server_edit.txt", "edited on the server\n"},
      {"server_new.txt", "new on the server\n"},
  };
  EXPECT_EQ(tree(local, true), expected);
  EXPECT_EQ(tree(remote), expected);
  const auto calls = bisync_calls();
  ASSERT_GE(calls.size(), calls_before + 2);
  for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(calls_before); call != calls.end(); ++call) {
    EXPECT_THAT(*call, ::testing::Not(::testing::HasSubstr("--resync"))) << *call;
  }
}

TEST_F(RealSync, TheDressingStaysOnThisComputerAndIsNotRewritten) {
  // The same names deeper down are the user's own files and travel.
  fs::create_directories(local / "sub");
  write_file(local / "sub" / "desktop.ini", "the user's own\n");
  write_file(local / "sub" / ".qvxcloud.ico", "also the user's\n");
  serve();
  start_client();

  start_sync();
  ASSERT_TRUE(fs::exists(local / ".qvxcloud.ico"));
  ASSERT_TRUE(fs::exists(local / "desktop.ini"));
  EXPECT_EQ(tree(remote), (std::map<std::string, std::string>{{"sub/.qvxcloud.ico", "also the user's\n"},
                                                              {"sub/desktop.ini", "the user's own\n"}}));

  // A time the dressing could not have been given by a write during the test.
  const auto long_ago = fs::file_time_type::clock::now() - 24h;
  fs::last_write_time(local / ".qvxcloud.ico", long_ago);
  fs::last_write_time(local / "desktop.ini", long_ago);
  start_sync(2);
  EXPECT_EQ(modified(local / ".qvxcloud.ico"), long_ago.time_since_epoch().count());
  EXPECT_EQ(modified(local / "desktop.ini"), long_ago.time_since_epoch().count());
  EXPECT_FALSE(fs::exists(remote / ".qvxcloud.ico"));
  EXPECT_FALSE(fs::exists(remote / "desktop.ini"));
}

}  // namespace
