// Real syncs: the client's engine, started through start_sync on the test
// bridge, runs the real rclone against real WebDAV servers over TLS on loopback
// (tests/webdav/serve): rclone's own, Apache mod_dav, nginx and lighttpd.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cut_transfers.hpp"
#include "core/process.hpp"
#include "engine_support.hpp"
#include "loop_disk.hpp"
#include "small_disk.hpp"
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
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                std::chrono::seconds limit = 90s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(payloads_); });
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
    if (without_dressing && (name == ".qvxcloud.ico" || name == "desktop.ini" || name == ".hidden")) continue;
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

// The WebDAV servers the real syncs run against, each with its own quirks.
enum class Server { rclone, apache, nginx, lighttpd };

std::string kind_of(Server server) {
  switch (server) {
    case Server::rclone: return "rclone";
    case Server::apache: return "apache";
    case Server::nginx: return "nginx";
    case Server::lighttpd: return "lighttpd";
  }
  return "rclone";
}

// Names a conflict leaves behind ("NAME.conflict1", "NAME.conflict2").
bool holds_conflict_copy(const std::map<std::string, std::string>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const auto& file) { return file.first.find(".conflict") != std::string::npos; });
}

// Bytes that no two runs and no two positions share, so that a file cut short
// or put together from pieces can never pass for the whole.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 generator(std::random_device{}());
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + at, &word, 8);
  }
  return bytes;
}

// The folders under `folder` (relative names), empty or not.
std::set<std::string> folders(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory()) names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

// How far the rclone that syncs `folder` has read or written a file of its
// choice. The process is found once and then only its own descriptors are
// looked at: fast enough to catch a transfer of tens of megabytes under way.
struct Reader {
  pid_t pid = 0;
  long long position = 0;
};
class TransferWatch {
 public:
  explicit TransferWatch(fs::path folder) : folder_(std::move(folder)) {}

  // The file `wanted` picks among those the rclone has open, with its position; none when it has none open.
  std::optional<Reader> reader_of(const std::function<bool(const fs::path&)>& wanted) {
    std::error_code error;
    if (pid_ == 0 || !fs::exists(fs::path("/proc") / std::to_string(pid_), error)) pid_ = find_rclone();
    if (pid_ == 0) return std::nullopt;
    const fs::path process = fs::path("/proc") / std::to_string(pid_);
    for (const auto& descriptor : fs::directory_iterator(process / "fd", error)) {
      std::error_code link_error;
      if (!wanted(fs::read_symlink(descriptor.path(), link_error))) continue;
      std::ifstream info(process / "fdinfo" / descriptor.path().filename());
      for (std::string key; info >> key;) {
        if (key == "pos:") {
          Reader reader{pid_, 0};
          info >> reader.position;
          return reader;
        }
      }
    }
    return std::nullopt;
  }

 private:
  pid_t find_rclone() const {
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
      const std::string name = process.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_file(process.path() / "comm") != "rclone\n") continue;
      std::string command_line = read_file(process.path() / "cmdline");
      std::replace(command_line.begin(), command_line.end(), '\0', '\n');
      // The client hands rclone the folder open, at descriptor 3.
      if (command_line.find("\nbisync\n/proc/self/fd/3\n") == std::string::npos) continue;
      std::error_code link_error;
      if (fs::read_symlink(process.path() / "fd" / "3", link_error) == folder_) return std::stoi(name);
    }
    return 0;
  }

  fs::path folder_;
  pid_t pid_ = 0;
};

class RealSyncBase : public qvx::testing::TempHome {
 protected:
  explicit RealSyncBase(Server server) : server_kind(server) {}

  void SetUp() override {
    TempHome::SetUp();
    remote = root / "remote" / "QVX-CLOUD-TEST";
    local = home / "QVX Velmora Cloud";
    full_flag = root / "disk-full";
    no_downloads_flag = root / "no-downloads";
    fs::create_directories(remote);
    fs::create_directories(local);
  }

  void TearDown() override {
    stop_client();
    server.stop();
    TempHome::TearDown();
  }

  // The server over TLS on loopback, serving root/remote at "/dav"; on the
  // port it had before when it is started again.
  void serve() {
    if (ca.ca_cert.empty()) {
      ca = qvx::testing::make_test_ca(root / "ca");
      ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    }
    std::vector<std::string> args = {kind_of(server_kind), (root / "remote").string(), "--cert",
                                     ca.server_cert.string(), "--key", ca.server_key.string(), "--user", "alice",
                                     "--pass", password, "--full-flag", full_flag.string(), "--no-downloads-flag",
                                     no_downloads_flag.string(), "--rclone",
                                     qvx::testing::real_rclone().string()};
    if (service_port != 0) args.insert(args.end(), {"--port", std::to_string(service_port)});
    service_port = port_after(server.start({.program = (fs::path(QVX_SOURCE_DIR) / "tests/webdav/serve").string(),
                                            .args = args,
                                            .out = qvx::process::Stdio::piped},
                                           "serving https://127.0.0.1:"),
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
    fs::create_directories(root / "hold");
    ::setenv("QVX_RCLONE_HOLD", (root / "hold").c_str(), 1);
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

  void pause() {
    ASSERT_EQ(invoke("pause_sync")["ok"], true);
    ASSERT_TRUE(events->wait_for([](const auto& payloads) { return payloads.back()["status"] == "paused"; }));
  }
  void resume() { ASSERT_EQ(invoke("resume_sync")["ok"], true); }

  // Waits until a pass has succeeded and left both sides holding `files` (the
  // local side without its dressing), then for one more pass, which must change nothing.
  void expect_converged(const std::map<std::string, std::string>& files, std::chrono::seconds limit = 90s) {
    expect_converged(files, files, limit);
  }
  // The same, for files that rclone names otherwise on each side.
  void expect_converged(const std::map<std::string, std::string>& here, const std::map<std::string, std::string>& there,
                        std::chrono::seconds limit = 90s) {
    const auto both_hold = [&] { return tree(local, true) == here && tree(remote) == there; };
    const bool converged = events->wait_for([&](const auto& payloads) {
      return !payloads.empty() && payloads.back()["status"] == "synced" && both_hold();
    }, limit);
    const auto payloads = events->payloads().size();
    ASSERT_TRUE(converged) << "the sides did not converge\nlocal:  " << names(tree(local, true))
                           << "\nserver: " << names(tree(remote)) << "\n" << read_file(data_dir() / "sync.log");
    ASSERT_TRUE(events->wait_for([&](const auto& all) {
      return count_status({all.begin() + static_cast<std::ptrdiff_t>(payloads), all.end()}, "synced") >= 1;
    })) << "no pass succeeded after the sides converged:\n" << read_file(data_dir() / "sync.log");
    EXPECT_EQ(tree(local, true), here);
    EXPECT_EQ(tree(remote), there);
  }

  static std::string names(const std::map<std::string, std::string>& files) {
    std::string text;
    for (const auto& [name, content] : files) text += name + " (" + std::to_string(content.size()) + " bytes) ";
    return text;
  }

  // Waits until `count` passes have failed since the payload numbered `since`.
  std::vector<nlohmann::json> wait_for_failures(std::size_t since, std::size_t count) {
    const auto failures = [since](const std::vector<nlohmann::json>& payloads) {
      std::vector<nlohmann::json> failed;
      for (auto p = payloads.begin() + static_cast<std::ptrdiff_t>(std::min(since, payloads.size()));
           p != payloads.end(); ++p) {
        if ((*p)["status"] == "error" || (*p)["status"] == "offline") failed.push_back(*p);
      }
      return failed;
    };
    events->wait_for([&](const auto& payloads) { return failures(payloads).size() >= count; });
    return failures(events->payloads());
  }

  // Waits, from the payload numbered `since`, for the pass that uploads `name`
  // and the one that follows it at once.
  void wait_for_the_pass_after_the_upload(std::size_t since, const std::string& name) {
    ASSERT_TRUE(events->wait_for([&](const auto& payloads) {
      int passes_since_upload = 0;
      for (auto p = payloads.begin() + static_cast<std::ptrdiff_t>(since); p != payloads.end(); ++p) {
        if ((*p)["status"] != "synced") continue;
        if (passes_since_upload > 0 ||
            has((*p)["recent_activity"].template get<std::vector<std::string>>(), "Added: " + name)) {
          ++passes_since_upload;
        }
      }
      return passes_since_upload >= 2;
    })) << read_file(data_dir() / "sync.log");
  }

  // The next pass's rclone waits, once the client has started it, until
  // release_pass() (the recorder beside the bridge holds it). One hold at a
  // time: the next may be asked for while one is held.
  void hold_next_pass() { write_file(root / "hold" / "hold", ""); }
  void wait_until_held() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(root / "hold" / "held") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(fs::exists(root / "hold" / "held")) << read_file(data_dir() / "sync.log");
  }
  // Returns once the held pass has gone on to rclone, so that "held" is the next hold's.
  void release_pass() {
    write_file(root / "hold" / "release", "");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fs::exists(root / "hold" / "release") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(fs::exists(root / "hold" / "release")) << "no pass was held";
  }

  // Waits (at most 60 s) until the rclone that syncs the folder has sent 8 MiB of `file`.
  std::optional<Reader> upload_under_way(const fs::path& file) {
    TransferWatch watch(local);
    std::optional<Reader> reader;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      reader = watch.reader_of([&](const fs::path& open) { return open == file; });
      if (reader && reader->position >= (8 << 20)) break;
      std::this_thread::sleep_for(1ms);
    }
    return reader;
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
    ASSERT_TRUE(done && done->status / 100 == 2) << name << ": " << (done ? done->status : -1);
  }
  void make_folder(const std::string& name) {
    const auto done = webdav()->send([&] {
      httplib::Request request;
      request.method = "MKCOL";
      request.path = "/dav/QVX-CLOUD-TEST/" + name + "/";
      return request;
    }());
    ASSERT_TRUE(done && done->status / 100 == 2) << name << ": " << (done ? done->status : -1);
  }
  void remove(const std::string& name) {
    const auto done = webdav()->Delete("/dav/QVX-CLOUD-TEST/" + name);
    ASSERT_TRUE(done && done->status / 100 == 2) << name << ": " << (done ? done->status : -1);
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
  void expect_no_resync_after(std::size_t calls_before) {
    const auto calls = bisync_calls();
    for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(std::min(calls_before, calls.size()));
         call != calls.end(); ++call) {
      EXPECT_THAT(*call, ::testing::Not(::testing::HasSubstr("--resync"))) << *call;
    }
  }

  // Files on the server side, made older than anything the test writes later,
  // whatever the server's time resolution.
  void put_old_files_on_server(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
      fs::create_directories((remote / name).parent_path());
      write_file(remote / name, content);
      fs::last_write_time(remote / name, fs::file_time_type::clock::now() - 1h);
    }
  }

  const Server server_kind;
  const std::string password = "s3cret pass";
  qvx::testing::TestCa ca;
  fs::path remote, local, full_flag, no_downloads_flag;
  int service_port = 0;
  Service server, bridge;
  std::unique_ptr<EventStream> events;
  int bridge_port = 0;
};

class RealSync : public RealSyncBase, public ::testing::WithParamInterface<Server> {
 protected:
  RealSync() : RealSyncBase(GetParam()) {}
};

TEST_P(RealSync, FilesTravelBothWaysAndThePageIsTold) {
  write_file(remote / "server_before.txt", "from the server\n");
  write_file(local / "local_before.txt", "from this computer\n");
  serve();
  start_client();

  start_sync();
  EXPECT_EQ(read_file(local / "server_before.txt"), "from the server\n");
  EXPECT_EQ(read_file(remote / "local_before.txt"), "from this computer\n");
  EXPECT_NE(read_file(data_dir() / "rclone.conf").find("\nvendor = other\n"), std::string::npos);

  // Both sides change while the engine is paused, so that the next pass sees both changes whole.
  pause();
  write_file(local / "new_local.txt", "made here\n");
  put("from_server.txt", "made there\n");
  resume();

  ASSERT_TRUE(events->wait_for([](const auto& payloads) {
    if (payloads.back()["status"] != "synced") return false;
    const auto activity = payloads.back()["recent_activity"].template get<std::vector<std::string>>();
    return has(activity, "Added: new_local.txt") && has(activity, "Added: from_server.txt");
  })) << "the changes did not travel:\n" << read_file(data_dir() / "sync.log");
  EXPECT_EQ(read_file(remote / "new_local.txt"), "made here\n");
  EXPECT_EQ(read_file(local / "from_server.txt"), "made there\n");

  // An upload is followed at once by a pass that settles the server's times: ask between passes.
  nlohmann::json status;
  for (int attempt = 0; attempt < 500; ++attempt) {
    status = invoke("get_sync_status");
    if (status["value"]["status"] == "synced") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["value"]["status"], "synced");
  EXPECT_EQ(status["value"]["last_message"], "Synced");
  EXPECT_TRUE(status["value"]["last_sync_at"].is_number_unsigned());
  const auto payloads = events->payloads();
  EXPECT_EQ(payloads.front()["status"], "syncing");
  EXPECT_EQ(payloads.front()["last_message"], "Syncing...");
  const auto log = read_file(data_dir() / "sync.log");
  EXPECT_NE(log.find("[stderr] "), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "terminal codes in the log";
}

// The first sync of a folder pair: rclone has no listings yet, asks for a
// resync, and the loop's retry gives it one.
struct FirstSyncCase {
  std::string name;
  std::map<std::string, std::string> local, remote;
};

class FirstSync : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, FirstSyncCase>> {
 protected:
  FirstSync() : RealSyncBase(std::get<0>(GetParam())) {}
  const FirstSyncCase& first() const { return std::get<1>(GetParam()); }
};

TEST_P(FirstSync, EndsWithBothSidesEqualThroughRclonesRequestForAResync) {
  for (const auto& [name, content] : first().local) write_file(local / name, content);
  for (const auto& [name, content] : first().remote) write_file(remote / name, content);
  auto all = first().local;
  all.insert(first().remote.begin(), first().remote.end());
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

TEST_P(RealSync, ARestartCarriesTheChangesMadeWhileStoppedAndNeverResyncs) {
  std::map<std::string, std::string> first;
  for (const char* name : {"server_edit.txt", "local_edit.txt", "server_delete.txt", "local_delete.txt", "kept.txt"}) {
    first[name] = std::string("first ") + name + "\n";
  }
  put_old_files_on_server(first);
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
  expect_converged({
      {"kept.txt", "first kept.txt\n"},
      {"local_edit.txt", "edited here\n"},
      {"local_new.txt", "new here\n"},
      {"server_edit.txt", "edited on the server\n"},
      {"server_new.txt", "new on the server\n"},
  });
  expect_no_resync_after(calls_before);
}

TEST_P(RealSync, TheDressingStaysOnThisComputerAndIsNotRewritten) {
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

// An edit that keeps the file's size, made on one side between two passes.
enum class Side { here, server };

class SameSizeEdit : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, Side>> {
 protected:
  SameSizeEdit() : RealSyncBase(std::get<0>(GetParam())) {}
};

TEST_P(SameSizeEdit, ArrivesOnTheOtherSide) {
  put_old_files_on_server({{"notes.txt", "version one\n"}, {"other.txt", "untouched\n"}});
  serve();
  start_client();
  start_sync();
  expect_converged({{"notes.txt", "version one\n"}, {"other.txt", "untouched\n"}});

  pause();
  if (std::get<1>(GetParam()) == Side::here) {
    write_file(local / "notes.txt", "version two\n");
  } else {
    put("notes.txt", "version two\n");  // as another device of the user saves it
  }
  const auto calls_before = bisync_calls().size();
  resume();
  expect_converged({{"notes.txt", "version two\n"}, {"other.txt", "untouched\n"}});
  expect_no_resync_after(calls_before);
}

// The first sync finds one name on both sides with different contents: the
// newer copy is the user's latest word, on whichever side it is.
struct BothSidesCase {
  std::string name;
  std::string local, remote;
  Side newer;
};

class NameOnBothSides : public RealSyncBase,
                        public ::testing::WithParamInterface<std::tuple<Server, BothSidesCase>> {
 protected:
  NameOnBothSides() : RealSyncBase(std::get<0>(GetParam())) {}
};

TEST_P(NameOnBothSides, TheFirstSyncKeepsTheNewerCopyOnBothSidesWithoutAConflictCopy) {
  const auto& both = std::get<1>(GetParam());
  const auto now = fs::file_time_type::clock::now();
  write_file(local / "plan.txt", both.local);
  write_file(remote / "plan.txt", both.remote);
  put_old_files_on_server({{"other.txt", "untouched\n"}});
  fs::last_write_time(local / "plan.txt", both.newer == Side::here ? now - 1min : now - 2h);
  fs::last_write_time(remote / "plan.txt", both.newer == Side::server ? now - 1min : now - 2h);
  serve();
  start_client();
  start_sync();
  expect_converged({{"plan.txt", both.newer == Side::here ? both.local : both.remote}, {"other.txt", "untouched\n"}});
}

// rclone refuses a pass in which every file of a side has changed (a guard
// against clock changes): with a single file in the folder, that is any edit.
TEST_P(RealSync, AnEditOfTheOnlyFileInTheFolderArrives) {
  put_old_files_on_server({{"only.txt", "the only file\n"}});
  serve();
  start_client();
  start_sync(2);

  pause();
  write_file(local / "only.txt", "the only file, edited\n");
  const auto calls_before = bisync_calls().size();
  resume();
  expect_converged({{"only.txt", "the only file, edited\n"}});
  expect_no_resync_after(calls_before);
}

// A file saved again a moment after its upload, before the next regular pass:
// the server's own time for the upload must not make that save a conflict. The
// pass that follows an upload at once takes that time over; a save that lands
// within that pass itself is the one moment left.
TEST_P(RealSync, AFileSavedAgainJustAfterItsUploadGetsNoConflictCopy) {
  put_old_files_on_server({{"other.txt", "untouched\n"}});
  serve();
  start_client();
  start_sync();

  pause();
  write_file(local / "draft.txt", "first draft\n");
  // Saved a while before the pass that uploads it, as most files are.
  fs::last_write_time(local / "draft.txt", fs::file_time_type::clock::now() - 10min);
  const auto before = events->payloads().size();
  resume();
  wait_for_the_pass_after_the_upload(before, "draft.txt");
  write_file(local / "draft.txt", "second save\n");

  expect_converged({{"draft.txt", "second save\n"}, {"other.txt", "untouched\n"}});
  EXPECT_FALSE(holds_conflict_copy(tree(local, true)));
}

// A fault that makes every pass fail while it lasts, with changes made on both
// sides meanwhile: no deletion is undone, no edit reverted or turned into a
// conflict, and once the fault ends both sides converge without a resync. The
// fault comes at the worst moments: the pass right after the first sync (which
// follows it at once), and the pass right after one that copied a file.
enum class Fault { refused_file, disk_full };
enum class Moment { after_first_sync, after_copying_pass };

struct FaultCase {
  std::string name;
  Fault fault;
  Moment moment;
};

class LastingFault : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, FaultCase>> {
 protected:
  LastingFault() : RealSyncBase(std::get<0>(GetParam())) {}
};

TEST_P(LastingFault, FailsEachPassUndoesNothingAndRecoversWhenItEnds) {
  const Fault fault = std::get<1>(GetParam()).fault;
  const Moment moment = std::get<1>(GetParam()).moment;
  put_old_files_on_server({{"local_delete.txt", "one\n"},
                           {"server_delete.txt", "two\n"},
                           {"local_edit.txt", "three\n"},
                           {"server_edit.txt", "four\n"},
                           {"kept.txt", "five\n"}});
  serve();
  start_client();
  // The first sync, and for the second moment also the pass that follows it at once.
  start_sync(moment == Moment::after_first_sync ? 1 : 2);
  if (moment == Moment::after_copying_pass) {
    pause();
    write_file(local / "copied.txt", "copied up\n");
    const auto before = events->payloads().size();
    resume();
    // On a server that keeps its own times the pass after the upload fetches
    // the file back: a pass that copied too. (A deletion before that pass has
    // listed the folder is undone: a known limit.)
    wait_for_the_pass_after_the_upload(before, "copied.txt");
  }
  const auto calls_before = bisync_calls().size();

  // At once, while the pass that follows may already run: the changes on the
  // server (before it is full), the fault, then the changes here.
  remove("server_delete.txt");
  put("server_edit.txt", "four, edited on the server\n");
  // Named with rclone's own words about missing listings, which rclone puts in its lines about them.
  const std::string refused = "Empty prior Path1 listing, refused.txt";
  const std::string uploaded = "cannot find prior Path1 or Path2 listings.txt";
  if (fault == Fault::refused_file) {
    write_file(local / refused, "the server will not take this\n");
    write_file(local / uploaded, "taken by the server in a failing pass\n");
  } else {
    write_file(full_flag, "");
    write_file(local / "new.txt", "made during the outage\n");
  }
  fs::remove(local / "local_delete.txt");
  write_file(local / "local_edit.txt", "three, edited here\n");
  if (moment == Moment::after_copying_pass) fs::remove(local / "copied.txt");
  const auto since = events->payloads().size();

  const auto failures = wait_for_failures(since, 3);
  ASSERT_GE(failures.size(), 3u) << read_file(data_dir() / "sync.log");
  for (const auto& failure : failures) {
    EXPECT_TRUE((failure["status"] == "error" && failure["last_message"] == "Sync error \u2014 retrying") ||
                (failure["status"] == "offline" && failure["last_message"] == "Offline \u2014 will retry"))
        << failure.dump();
  }
  // While it lasts: what was deleted stays deleted, and each edit stays where it was made.
  EXPECT_FALSE(fs::exists(local / "local_delete.txt"));
  EXPECT_FALSE(fs::exists(remote / "server_delete.txt"));
  EXPECT_FALSE(fs::exists(local / "copied.txt"));
  EXPECT_EQ(read_file(local / "local_edit.txt"), "three, edited here\n");
  EXPECT_EQ(read_file(remote / "server_edit.txt"), "four, edited on the server\n");
  EXPECT_FALSE(fs::exists(remote / refused));
  EXPECT_FALSE(fs::exists(remote / "new.txt"));

  std::map<std::string, std::string> expected = {{"local_edit.txt", "three, edited here\n"},
                                                 {"server_edit.txt", "four, edited on the server\n"},
                                                 {"kept.txt", "five\n"}};
  if (fault == Fault::refused_file) {
    // A file that a failing pass did carry over, deleted by the user afterwards: it stays deleted.
    EXPECT_EQ(read_file(remote / uploaded), "taken by the server in a failing pass\n");
    fs::remove(local / uploaded);
    const auto after_delete = events->payloads().size();
    ASSERT_GE(wait_for_failures(after_delete, 1).size(), 1u) << read_file(data_dir() / "sync.log");
    EXPECT_FALSE(fs::exists(local / uploaded)) << read_file(data_dir() / "sync.log");
    fs::rename(local / refused, local / "accepted.txt");  // what a user does about the refusal
    expected["accepted.txt"] = "the server will not take this\n";
  } else {
    fs::remove(full_flag);
    expected["new.txt"] = "made during the outage\n";
  }
  expect_converged(expected);
  expect_no_resync_after(calls_before);
}

// A large upload cut short: rclone ended by a signal, or the server gone.
enum class Cut { rclone_terminated, rclone_killed, server_stopped };

class CutUpload : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, Cut>> {
 protected:
  CutUpload() : RealSyncBase(std::get<0>(GetParam())) {}
};

TEST_P(CutUpload, LeavesNoPartialFileAndRecoversWithoutAResync) {
  const Cut cut = std::get<1>(GetParam());
  if (server_kind == Server::rclone && cut == Cut::rclone_killed) {
    // rclone's own server writes an upload in place: a killed upload leaves the
    // file cut short on it, and the two differing copies end as conflict copies.
    GTEST_SKIP() << "rclone serve webdav keeps a cut upload's partial file";
  }
  put_old_files_on_server({{"kept.txt", "kept\n"}});
  serve();
  start_client();
  start_sync(2);
  const auto calls_before = bisync_calls().size();

  pause();
  const std::string large = random_bytes(64u << 20);
  write_file(local / "large.bin", large);
  const auto since = events->payloads().size();
  resume();

  // Cut once rclone has sent some of the file, long before all of it.
  const auto reader = upload_under_way(local / "large.bin");
  ASSERT_TRUE(reader && reader->position >= (8 << 20)) << "the upload was not seen under way";
  ASSERT_LT(reader->position, static_cast<long long>(large.size())) << "the upload ended before the cut";
  if (cut == Cut::server_stopped) {
    server.stop();
    // rclone retries each request for a while before it gives a pass up; the
    // server comes back (on the same port) within that while or after it.
    std::this_thread::sleep_for(3s);
    serve();
  } else {
    ::kill(reader->pid, cut == Cut::rclone_killed ? SIGKILL : SIGTERM);
    // On SIGTERM rclone finishes what it has started and may end the pass well.
    if (cut == Cut::rclone_killed) {
      const auto failures = wait_for_failures(since, 1);
      ASSERT_FALSE(failures.empty()) << read_file(data_dir() / "sync.log");
    }
  }
  // Whole files only, on both sides: no piece of the cut upload, no temporary file
  // of either end. The lock a killed rclone leaves holds nothing up: well within
  // the two minutes it would last, the sync has carried on.
  expect_converged({{"kept.txt", "kept\n"}, {"large.bin", large}}, 90s);
  expect_no_resync_after(calls_before);
}

// Whether rclone's log (its JSON records) says that it copied `name`.
bool logged_copy(const std::string& log, const std::string& name) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("msg", "") == "Copied (new)" && record.value("object", "") == name) return true;
  }
  return false;
}

// A file changed on both sides whose name leaves no room for its conflict
// copy's ending: rclone cannot rename it here and every pass fails. The page
// and the activity log name the file and say what to do; no resync runs; once
// the user gives it a shorter name, syncing goes on and both edits are kept.
class LongName : public RealSyncBase, public ::testing::WithParamInterface<Server> {
 protected:
  LongName() : RealSyncBase(GetParam()) {}
};

TEST_P(LongName, ChangedOnBothSidesItIsNamedUntilTheUserShortensIt) {
  const std::string name = std::string(246, 'a') + ".txt";  // 250 bytes: ".conflict1" takes it past 255
  put_old_files_on_server({{"kept.txt", "kept\n"}, {name, "first\n"}});
  serve();
  start_client();
  start_sync(2);
  const auto calls_before = bisync_calls().size();

  pause();
  put(name, "edited on the server\n");
  write_file(local / name, "edited here, longer\n");
  const auto since = events->payloads().size();
  resume();
  const auto failures = wait_for_failures(since, 2);
  ASSERT_GE(failures.size(), 2u) << read_file(data_dir() / "sync.log");
  const std::string status = "Can't keep both copies of \u201c" + name + "\u201d: its name is too long \u2014 give it a shorter name";
  for (const auto& failure : failures) {
    EXPECT_EQ(failure["status"], "error");
    EXPECT_EQ(failure["last_message"], status);
  }
  EXPECT_THAT(read_file(data_dir() / "sync.log"),
              ::testing::HasSubstr("] bisync pass failed: \u201c" + name +
                                   "\u201d was changed both here and on the server, and its name is too long to keep "
                                   "both copies (each gets an ending such as \".conflict1\"): give it a shorter name "
                                   "here and syncing goes on\n"));

  fs::rename(local / name, local / "short.txt");
  expect_converged({{"kept.txt", "kept\n"}, {name, "edited on the server\n"}, {"short.txt", "edited here, longer\n"}});
  expect_no_resync_after(calls_before);
}

// The client ends in the middle of a pass (the session ends: the client and
// its rclone with it), just after one file arrived and while another is on its
// way. While it is not running the user deletes the file that arrived, and the
// other is renamed on the server. The next start carries on at once (the lock
// of the cut pass holds nothing up), the deletion is not undone, and once the
// sync is quiet no piece of the cut download is left in the folder: that piece
// never reached the server, and the user's own files that merely end like it
// travel and stay.
TEST_P(RealSync, AClientEndedMidPassCarriesOnAtOnceFromWhatThePassDid) {
  put_old_files_on_server({{"kept.txt", "kept\n"}, {"sub/draft.v2.qvx-partial", "the user's draft\n"}});
  write_file(local / "thesis.qvx-partial", "the user's thesis\n");
  serve();
  start_client();
  start_sync(2);

  pause();
  const std::string large = random_bytes(64u << 20);
  put("arrived.txt", "arrived\n");
  put("large.bin", large);
  resume();

  TransferWatch watch(local);
  std::optional<Reader> download;
  fs::path leftover;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    download = watch.reader_of([&](const fs::path& open) {
      if (open.parent_path() != local || !open.filename().string().starts_with("large.bin.")) return false;
      leftover = open;
      return true;
    });
    // rclone's own log of the pass, which the next start reads, not the activity
    // log, which the client fills from it a little later.
    if (download && download->position >= (8 << 20) && fs::exists(local / "arrived.txt") &&
        logged_copy(read_file(data_dir() / "bisync-before-pass" / "rclone.log"), "arrived.txt")) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(download && download->position >= (8 << 20)) << "the download was not seen under way";
  ASSERT_LT(download->position, static_cast<long long>(large.size())) << "the download ended before the cut";
  ASSERT_TRUE(fs::exists(local / "arrived.txt")) << read_file(data_dir() / "sync.log");
  bridge.stop();
  ::kill(download->pid, SIGKILL);
  events->close();
  bridge_port = 0;
  ASSERT_TRUE(fs::is_regular_file(leftover)) << leftover;
  EXPECT_TRUE(qvx::cut_transfers::is_partial_name(leftover.filename().string())) << leftover;

  fs::remove(local / "arrived.txt");
  const auto moved = webdav()->send([&] {
    httplib::Request request;
    request.method = "MOVE";
    request.path = "/dav/QVX-CLOUD-TEST/large.bin";
    request.set_header("Destination",
                       "https://127.0.0.1:" + std::to_string(service_port) + "/dav/QVX-CLOUD-TEST/moved.bin");
    return request;
  }());
  ASSERT_TRUE(moved && moved->status / 100 == 2) << (moved ? moved->status : -1);
  const auto calls_before = bisync_calls().size();

  start_client();
  start_sync();
  // Well within the two minutes a lock of the cut pass would hold passes off.
  expect_converged({{"kept.txt", "kept\n"},
                    {"moved.bin", large},
                    {"sub/draft.v2.qvx-partial", "the user's draft\n"},
                    {"thesis.qvx-partial", "the user's thesis\n"}},
                   60s);
  expect_no_resync_after(calls_before);
  // Named once in the log, where it was removed: no pass ever listed or copied it.
  const auto log = read_file(data_dir() / "sync.log");
  const std::string removed = "] removed a cut download's leftover: " + leftover.string() + "\n";
  EXPECT_THAT(log, ::testing::HasSubstr(removed));
  std::size_t mentions = 0;
  for (auto at = log.find(leftover.filename().string()); at != std::string::npos;
       at = log.find(leftover.filename().string(), at + 1)) {
    ++mentions;
  }
  EXPECT_EQ(mentions, 1u) << log;
}

// An install before this one kept rclone's listings in rclone's own folder: the
// first start after the update carries on from them with a normal pass.
TEST_P(RealSync, TheFirstStartAfterAnUpdateCarriesOnFromTheEarlierListings) {
  put_old_files_on_server({{"kept.txt", "kept\n"}, {"deleted_here.txt", "gone soon\n"}});
  serve();
  start_client();
  start_sync(2);
  stop_client();
  // Where that install's rclone kept them.
  const fs::path earlier = root / "cache" / "rclone" / "bisync";
  fs::create_directories(earlier.parent_path());
  fs::rename(data_dir() / "bisync", earlier);
  fs::remove_all(data_dir() / "bisync-before-pass");

  fs::remove(local / "deleted_here.txt");
  const auto calls_before = bisync_calls().size();
  start_client();
  start_sync();
  expect_converged({{"kept.txt", "kept\n"}});
  expect_no_resync_after(calls_before);
}

// An install before this one handed rclone the folder's path, and rclone named
// the listings after it: the first start after the update carries on from them
// with a normal pass, so a deletion made meanwhile carries.
TEST_P(RealSync, TheFirstStartAfterAnUpdateCarriesOnFromListingsNamedAfterTheFolder) {
  put_old_files_on_server({{"kept.txt", "kept\n"}, {"deleted_here.txt", "gone soon\n"}});
  serve();
  start_client();
  start_sync(2);
  stop_client();
  // That install's listings, as rclone itself names them when given the path.
  const auto calls = bisync_calls();
  ASSERT_FALSE(calls.empty());
  std::vector<std::string> args;
  std::istringstream words(calls.back());
  for (std::string word; words >> word;) args.push_back(word == "/proc/self/fd/3" ? local.string() : word);
  ASSERT_NE(std::find(args.begin(), args.end(), local.string()), args.end()) << calls.back();
  fs::remove_all(data_dir() / "bisync");
  fs::remove_all(data_dir() / "bisync-before-pass");
  // Listings made from both sides, then a pass that takes over the times a
  // server that ignores the sent ones reports: that install at rest.
  for (const bool resync : {true, false}) {
    auto pass_args = args;
    if (resync) pass_args.emplace_back("--resync");
    auto old_pass = qvx::process::spawn({.program = qvx::testing::real_rclone().string(), .args = pass_args,
                                         .out = qvx::process::Stdio::null, .err = qvx::process::Stdio::null});
    ASSERT_TRUE(old_pass);
    const auto ended = old_pass->wait();
    ASSERT_TRUE(ended && ended->success());
  }
  const auto listed = [&](std::string_view start) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data_dir() / "bisync", error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(start) && name.ends_with(".path1.lst")) return true;
    }
    return false;
  };
  // rclone's name for the folder: its path without the first slash, with slashes and blanks as '_'.
  std::string named_after_folder = local.string().substr(1);
  std::replace(named_after_folder.begin(), named_after_folder.end(), '/', '_');
  std::replace(named_after_folder.begin(), named_after_folder.end(), ' ', '_');
  named_after_folder += "..qvx_cloud_QVX-CLOUD-TEST";
  ASSERT_TRUE(listed(named_after_folder)) << "rclone named the listings after the folder";

  fs::remove(local / "deleted_here.txt");
  const auto calls_before = bisync_calls().size();
  start_client();
  start_sync();
  expect_converged({{"kept.txt", "kept\n"}});
  expect_no_resync_after(calls_before);
  EXPECT_FALSE(listed(named_after_folder));
  EXPECT_TRUE(listed("proc_self_fd_3..qvx_cloud_QVX-CLOUD-TEST"));
}

// Measured before: rclone, handed the folder's path, looked it up again when
// it listed, so a folder swapped in while a pass started was what it synced:
// the server's files deleted for a new folder, the home folder uploaded for a
// link to it. The pass works on the folder that was checked; the next one
// finds the swap.
enum class Replacement { new_folder_with_a_file, link_to_home };

class SwappedMidPass : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, Replacement>> {
 protected:
  SwappedMidPass() : RealSyncBase(std::get<0>(GetParam())) {}
};

TEST_P(SwappedMidPass, ThePassSyncsTheCheckedFolderAndTheNextReportsTheSwap) {
  const Replacement replacement = std::get<1>(GetParam());
  std::map<std::string, std::string> six;
  for (int n = 1; n <= 6; ++n) six["server" + std::to_string(n) + ".txt"] = "on the server " + std::to_string(n) + "\n";
  put_old_files_on_server(six);
  fs::create_directories(home / ".ssh");
  write_file(home / ".ssh" / "id_ed25519", "a private key");
  serve();
  start_client();
  start_sync();
  expect_converged(six);

  // The next pass's rclone is held after the client has started it.
  hold_next_pass();
  wait_until_held();
  const auto since = events->payloads().size();
  const fs::path moved = home / "Moved away";
  fs::rename(local, moved);
  std::string error;
  if (replacement == Replacement::new_folder_with_a_file) {
    fs::create_directory(local);
    write_file(local / "newcomer.txt", "in the new folder\n");
    error = "The sync folder is no longer the folder that was set up for syncing: " + local.string();
  } else {
    fs::create_directory_symlink(home, local);
    error = "The sync folder cannot be used: the home folder itself cannot be the sync folder";
  }
  release_pass();

  const auto failures = wait_for_failures(since, 1);
  ASSERT_FALSE(failures.empty()) << read_file(data_dir() / "sync.log");
  EXPECT_EQ(failures.front()["last_message"], "Sync error \u2014 retrying");
  const auto payloads = events->payloads();
  EXPECT_GE(count_status({payloads.begin() + static_cast<std::ptrdiff_t>(since), payloads.end()}, "synced"), 1u)
      << "the held pass ended well, on the folder it was given";
  EXPECT_THAT(read_file(data_dir() / "sync.log"), ::testing::HasSubstr("bisync pass failed: " + error + "\n"));
  stop_client();

  EXPECT_EQ(tree(remote), six);
  EXPECT_EQ(tree(moved, true), six);
  if (replacement == Replacement::new_folder_with_a_file) {
    EXPECT_EQ(tree(local), (std::map<std::string, std::string>{{"newcomer.txt", "in the new folder\n"}}));
  }
  EXPECT_EQ(read_file(home / ".ssh" / "id_ed25519"), "a private key");
}

// Every folder's listings carry one name, so only the record of the folder
// they describe tells whose they are, whatever order engines start and end in.
class FolderChosenAgain : public RealSyncBase, public ::testing::WithParamInterface<Server> {
 protected:
  FolderChosenAgain() : RealSyncBase(GetParam()) {}

  // The page's choice of folder, then start_sync, which answers once the new engine is in place.
  void choose_and_start(const fs::path& folder) {
    const nlohmann::json ok{{"ok", true}, {"value", nullptr}};
    ASSERT_EQ(invoke("choose_sync_folder", {{"path", folder.string()}}), ok);
    ASSERT_EQ(invoke("start_sync", {{"webdavUser", "alice"}, {"webdavPass", password}}), ok);
  }
};

// Measured before: folder B synced, the user chose folder A, whose resync ran,
// then B again, and A again while B's resync ran. The engine replaced on A
// recorded, once its resync had ended, that A's listings were whole, so A's
// next engine ran a normal pass on the listings that B's resync had just
// written: the file made only in B was deleted on the server, and the edit
// made in B undone.
TEST_P(FolderChosenAgain, ListingsWrittenForOneFolderNeverBecomeTheBaseOfAnother) {
  std::map<std::string, std::string> files;
  // Enough that one deletion stays below rclone's guard against mass deletion.
  for (int n = 1; n <= 6; ++n) files["kept" + std::to_string(n) + ".txt"] = "kept " + std::to_string(n) + "\n";
  files["shared.txt"] = "shared, first version\n";
  put_old_files_on_server(files);
  const fs::path folder_a = home / "Folder A", folder_b = local;
  fs::create_directories(folder_a);
  write_file(folder_a / "a-only.txt", "made in A\n");
  serve();
  start_client();
  ASSERT_NO_FATAL_FAILURE(choose_and_start(folder_b));
  expect_converged(files);

  // Paused, so that no pass of B's engine takes the hold meant for A's resync.
  pause();
  hold_next_pass();
  ASSERT_NO_FATAL_FAILURE(choose_and_start(folder_a));
  wait_until_held();

  write_file(folder_b / "b-only.txt", "made in B\n");
  write_file(folder_b / "shared.txt", "shared, edited in B\n");
  hold_next_pass();
  ASSERT_NO_FATAL_FAILURE(choose_and_start(folder_b));
  // A's resync runs to its end; B's engine starts its resync only once A's engine has ended.
  release_pass();
  wait_until_held();
  ASSERT_NO_FATAL_FAILURE(choose_and_start(folder_a));
  release_pass();

  files["a-only.txt"] = "made in A\n";
  files["b-only.txt"] = "made in B\n";
  files["shared.txt"] = "shared, edited in B\n";
  local = folder_a;
  expect_converged(files);
}

// Measured before, on a disk whose filesystem keeps no birth time: the user
// paused, removed the sync folder, made it again with a note in it and
// resumed. The new folder got the old one's inode number, so it was taken for
// the old one and the next pass deleted the server's files. The same after a
// sign-out and a new start instead of the pause.
enum class Return { resumed, signed_in_again };

class FolderMadeAgain : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, Return>> {
 protected:
  FolderMadeAgain() : RealSyncBase(std::get<0>(GetParam())) {}
};

TEST_P(FolderMadeAgain, OnADiskWithoutBirthTimesIsNotTakenForTheOldOne) {
  const Return how = std::get<1>(GetParam());
  fs::create_directories(root / "empty");
  const auto made = qvx::testing::make_ext2_image(root / "disk.img", root / "empty");
  ASSERT_TRUE(made) << made.error();
  const fs::path disk_folder = root / "disk";
  fs::create_directories(disk_folder);
  qvx::testing::LoopDisk disk(root / "disk.img", disk_folder);
  if (!disk) GTEST_SKIP() << disk.refused;
  std::map<std::string, std::string> six;
  for (int n = 1; n <= 6; ++n) six["server" + std::to_string(n) + ".txt"] = "on the server " + std::to_string(n) + "\n";
  put_old_files_on_server(six);
  local = disk_folder / "Sync";
  serve();
  start_client();
  ASSERT_EQ(invoke("choose_sync_folder", {{"path", local.string()}}), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  start_sync();
  expect_converged(six);
  const auto synced = qvx::folder::identify(local);
  ASSERT_TRUE(synced) << synced.error();
  ASSERT_EQ(synced->born, 0) << "the filesystem keeps birth times: the case is not shown";

  const auto since = events->payloads().size();
  if (how == Return::resumed) {
    pause();
  } else {
    ASSERT_EQ(invoke("logout")["ok"], true);
  }
  fs::remove_all(local);
  fs::create_directory(local);
  write_file(local / "notes.txt", "\n");

  if (how == Return::resumed) {
    resume();
    ASSERT_FALSE(wait_for_failures(since, 1).empty()) << read_file(data_dir() / "sync.log");
    EXPECT_THAT(read_file(data_dir() / "sync.log"),
                ::testing::HasSubstr("bisync pass failed: The sync folder is no longer the folder that was set up "
                                     "for syncing: " + local.string() + "\n"));
    // Before the disk goes: the client holds a folder on it.
    stop_client();
    EXPECT_EQ(tree(remote), six);
    EXPECT_EQ(tree(local), (std::map<std::string, std::string>{{"notes.txt", "\n"}}));
  } else {
    // A new folder: its first pass merges both sides and deletes nothing.
    start_sync();
    auto both = six;
    both["notes.txt"] = "\n";
    expect_converged(both);
    stop_client();
  }
}

// Folders are the user's data too: an empty one travels, and one removed or
// renamed leaves no empty copy behind.
class Folders : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, Side>> {
 protected:
  Folders() : RealSyncBase(std::get<0>(GetParam())) {}

  void make(const std::string& name) {
    if (std::get<1>(GetParam()) == Side::here) {
      fs::create_directories(local / name);
    } else {
      make_folder(name);
    }
  }
  void move(const std::string& from, const std::string& to) {
    if (std::get<1>(GetParam()) == Side::here) {
      fs::rename(local / from, local / to);
    } else {
      httplib::Request request;
      request.method = "MOVE";
      request.path = "/dav/QVX-CLOUD-TEST/" + from + "/";
      request.set_header("Destination", "https://127.0.0.1:" + std::to_string(service_port) +
                                            "/dav/QVX-CLOUD-TEST/" + to + "/");
      const auto done = webdav()->send(request);
      ASSERT_TRUE(done && done->status / 100 == 2) << from << ": " << (done ? done->status : -1);
    }
  }
  void remove_folder(const std::string& name) {
    if (std::get<1>(GetParam()) == Side::here) {
      fs::remove_all(local / name);
    } else {
      remove(name + "/");
    }
  }
  // Waits until a pass has left both sides with exactly these folders.
  void expect_folders(const std::set<std::string>& expected) {
    const bool same = events->wait_for([&](const auto& payloads) {
      return payloads.back()["status"] == "synced" && folders(local) == expected && folders(remote) == expected;
    });
    EXPECT_TRUE(same) << "local: " << ::testing::PrintToString(folders(local))
                      << "\nserver: " << ::testing::PrintToString(folders(remote)) << "\n"
                      << read_file(data_dir() / "sync.log");
  }
};

TEST_P(Folders, AnEmptyFolderTravelsAndARemovedOrRenamedOneLeavesNoCopy) {
  // Enough else in the folder that a rename stays below rclone's guard against mass deletion.
  std::map<std::string, std::string> others;
  for (int n = 0; n < 6; ++n) others["other" + std::to_string(n) + ".txt"] = "other\n";
  put_old_files_on_server(others);
  put_old_files_on_server({{"full/inside.txt", "inside\n"}});
  serve();
  start_client();
  start_sync();

  pause();
  make("empty");
  resume();
  expect_folders({"empty", "full"});

  pause();
  move("full", "renamed");
  remove_folder("empty");
  resume();
  expect_folders({"renamed"});
  others["renamed/inside.txt"] = "inside\n";
  expect_converged(others);
}

// A pass that fails on a file the server refuses does other work first, each
// part of which a successful pass records in both listings. While the fault
// lasts the user removes what that work made here: it stays removed, nothing
// splits into conflict copies, and the sync is whole once the fault ends.
struct FailedPassCase {
  std::string name;
  std::map<std::string, std::string> before_here, before_there;  // written just before the failing pass
  std::string removed_here;                                      // by the user, after it
  std::map<std::string, std::string> expected;                   // on both sides in the end
  std::set<std::string> expected_folders{};
  bool name_not_utf8 = false;
};

class FailedPass : public RealSyncBase, public ::testing::WithParamInterface<std::tuple<Server, FailedPassCase>> {
 protected:
  FailedPass() : RealSyncBase(std::get<0>(GetParam())) {}
};

TEST_P(FailedPass, WhatItDidIsRecordedAsAGoodPassWouldRecordIt) {
  const auto& the_case = std::get<1>(GetParam());
  if (the_case.name_not_utf8 && server_kind == Server::nginx) {
    // nginx lists such a name as its raw bytes, which no XML reader takes:
    // once the file is there, rclone cannot list the server at all.
    GTEST_SKIP() << "nginx's listing of a name that is not UTF-8 is not XML";
  }
  put_old_files_on_server({{"kept.txt", "kept\n"}, {"notes.md", "notes\n"}});
  serve();
  start_client();
  start_sync(2);
  const auto calls_before = bisync_calls().size();

  pause();
  // Through the server, so that a server that caches its listings sees it.
  for (const auto& [name, content] : the_case.before_there) {
    if (name.ends_with("/")) {
      make_folder(name.substr(0, name.size() - 1));
    } else {
      put(name, content);
    }
  }
  for (const auto& [name, content] : the_case.before_here) {
    if (name.ends_with("/")) {
      fs::create_directories(local / name);
      continue;
    }
    write_file(local / name, content);
    // The same bytes on both sides then have the same time, whatever time the server keeps.
    if (the_case.before_there.contains(name)) {
      fs::last_write_time(local / name, std::chrono::floor<std::chrono::seconds>(fs::last_write_time(remote / name)));
    }
  }
  write_file(local / "refused.txt", "the server will not take this\n");
  const auto since = events->payloads().size();
  resume();
  // The failing pass, and the one run at once after it takes over the times of
  // a server that ignores those it is sent (before that, a deletion can be
  // undone: a known limit).
  ASSERT_GE(wait_for_failures(since, 2).size(), 2u) << read_file(data_dir() / "sync.log");

  ASSERT_TRUE(fs::exists(local / the_case.removed_here)) << names(tree(local)) << "\n" << read_file(data_dir() / "sync.log");
  fs::remove_all(local / the_case.removed_here);
  // Pass after pass while the fault lasts.
  const auto after_removal = events->payloads().size();
  ASSERT_GE(wait_for_failures(after_removal, 2).size(), 2u) << read_file(data_dir() / "sync.log");
  EXPECT_FALSE(fs::exists(local / the_case.removed_here)) << read_file(data_dir() / "sync.log");

  fs::rename(local / "refused.txt", local / "accepted.txt");
  auto expected = the_case.expected;
  expected["kept.txt"] = "kept\n";
  expected["accepted.txt"] = "the server will not take this\n";
  expect_converged(expected);
  EXPECT_EQ(folders(local), the_case.expected_folders);
  EXPECT_EQ(folders(remote), the_case.expected_folders);
  expect_no_resync_after(calls_before);
}

const auto failed_pass_cases = ::testing::Values(
    FailedPassCase{"AConflictSetAside",
                   {{"notes.md", "notes, edited here\n"}},
                   {{"notes.md", "notes, edited on the server\n"}},
                   "notes.md.conflict1",
                   {{"notes.md.conflict2", "notes, edited on the server\n"}}},
    FailedPassCase{"AFileFoundEqualOnBothSides",
                   {{"IMG_0001.jpg", "the same photo\n"}},
                   {{"IMG_0001.jpg", "the same photo\n"}},
                   "IMG_0001.jpg",
                   {{"notes.md", "notes\n"}}},
    FailedPassCase{"ANameThatIsNotUtf8",
                   {{"Rapport \xe9t\xe9.txt", "rapport\n"}},
                   {},
                   "Rapport \xe9t\xe9.txt",
                   {{"notes.md", "notes\n"}},
                   {},
                   true},
    // Made here by the pass's copies to this side, which come before those to the server.
    FailedPassCase{"AFolderMade", {}, {{"new folder/", ""}}, "new folder", {{"notes.md", "notes\n"}}},
    // Made here while the pass fetched a file into it.
    FailedPassCase{"AFolderMadeForAFileFetched",
                   {},
                   {{"Photos/", ""}, {"Photos/1.jpg", "photo\n"}},
                   "Photos",
                   {{"notes.md", "notes\n"}}});

// rclone's text log holds, as they are, the names the server lists and the
// bodies of its error answers: either can write a line of its own that reads
// like a copy rclone made. A failing pass records only what rclone did, so no
// such line turns into a deletion on the next pass.

// Passes (from the payload numbered `since`) that have ended, well or not.
std::size_t passes_ended(const std::vector<nlohmann::json>& payloads, std::size_t since) {
  return static_cast<std::size_t>(
      std::count_if(payloads.begin() + static_cast<std::ptrdiff_t>(std::min(since, payloads.size())), payloads.end(),
                    [](const nlohmann::json& p) { return p["status"] != "syncing" && p["status"] != "paused"; }));
}

TEST_P(RealSync, ANameOnTheServerThatHoldsALogLineIsNoCopyMade) {
  if (server_kind == Server::rclone) {
    // Its server lists a line feed in a name as the symbol U+240A: the name never breaks a line.
    GTEST_SKIP() << "rclone's server lists a line feed in a name as the symbol U+240A";
  }
  if (server_kind == Server::lighttpd) {
    GTEST_SKIP() << "lighttpd answers 400 Bad Request to a path that holds a line feed";
  }
  put_old_files_on_server({{"kept.txt", "kept\n"}});
  serve();
  start_client();
  start_sync(2);
  const auto calls_before = bisync_calls().size();

  pause();
  // The pass that first sees them fails, and rclone's error about the odd file names it.
  write_file(no_downloads_flag, "");
  const std::string odd = "odd\n2026/01/01 00:00:00 INFO  : victim.doc: Copied (new)\nend.txt";
  fs::create_directories((remote / odd).parent_path());
  write_file(remote / odd, "odd\n");
  write_file(remote / "victim.doc", "the victim\n");
  const auto since = events->payloads().size();
  resume();
  ASSERT_GE(wait_for_failures(since, 2).size(), 2u) << read_file(data_dir() / "sync.log");
  EXPECT_FALSE(fs::exists(local / "victim.doc")) << "a download came through while they were refused";
  fs::remove(no_downloads_flag);

  // rclone lists this computer's line feeds as U+240A, and so the odd file goes
  // back to the server under that name, in place of the one it came as.
  std::string odd_there = odd;
  for (auto at = odd_there.find('\n'); at != std::string::npos; at = odd_there.find('\n', at)) {
    odd_there.replace(at, 1, "\u240a");
  }
  expect_converged({{"kept.txt", "kept\n"}, {"victim.doc", "the victim\n"}, {odd, "odd\n"}},
                   {{"kept.txt", "kept\n"}, {"victim.doc", "the victim\n"}, {odd_there, "odd\n"}});
  expect_no_resync_after(calls_before);
}

TEST_P(RealSync, AnErrorAnswerThatHoldsALogLineIsNoCopyMade) {
  put_old_files_on_server({{"kept.txt", "kept\n"}});
  serve();
  start_client();
  start_sync(2);
  const auto calls_before = bisync_calls().size();

  pause();
  // The server's answer to its upload holds the line of a copy of this very file (tests/webdav/serve).
  write_file(local / "refused thesis.odt", "the only copy\n");
  const auto since = events->payloads().size();
  resume();
  ASSERT_GE(wait_for_failures(since, 1).size(), 1u) << read_file(data_dir() / "sync.log");
  // Two passes more: the one run at once after the failing pass, and the next.
  const auto after_failure = events->payloads().size();
  ASSERT_TRUE(events->wait_for([&](const auto& payloads) { return passes_ended(payloads, after_failure) >= 2; }))
      << read_file(data_dir() / "sync.log");
  ASSERT_TRUE(fs::exists(local / "refused thesis.odt")) << "the user's only copy was deleted\n"
                                                          << read_file(data_dir() / "sync.log");

  fs::rename(local / "refused thesis.odt", local / "accepted thesis.odt");
  expect_converged({{"kept.txt", "kept\n"}, {"accepted thesis.odt", "the only copy\n"}});
  expect_no_resync_after(calls_before);
}

// The client ends at once (the tray's Quit) while its rclone uploads an edit;
// that rclone is left running, as the client never ends it. It finishes its
// pass, and the next start goes on from what it did: the user's next edit of
// the file is an edit, not a conflict.
TEST_P(RealSync, AnRcloneLeftRunningByAnEndedClientFinishesItsPass) {
  if (server_kind != Server::rclone) {
    // Such a server shows the upload's own time as an edit made there, which
    // only the pass right after the upload takes over: with the client ended,
    // the user's next save meets it as a conflict (a known limit).
    GTEST_SKIP() << "the server ignores the time an upload is sent with";
  }
  put_old_files_on_server({{"kept.txt", "kept\n"}, {"doc.bin", "first version\n"}});
  serve();
  start_client();
  start_sync(2);

  pause();
  const std::string edited = random_bytes(64u << 20);
  write_file(local / "doc.bin", edited);
  resume();
  const auto upload = upload_under_way(local / "doc.bin");
  ASSERT_TRUE(upload && upload->position >= (8 << 20)) << "the upload was not seen under way";
  ASSERT_LT(upload->position, static_cast<long long>(edited.size())) << "the upload ended before the client";
  bridge.stop();
  events->close();
  bridge_port = 0;
  // The rclone the client left behind runs to its end.
  const auto rclone_ended = std::chrono::steady_clock::now() + 120s;
  while (::kill(upload->pid, 0) == 0 && std::chrono::steady_clock::now() < rclone_ended) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(::kill(upload->pid, 0), 0) << "rclone did not end";
  EXPECT_EQ(read_file(remote / "doc.bin"), edited);

  write_file(local / "doc.bin", "third version\n");
  const auto calls_before = bisync_calls().size();
  start_client();
  start_sync();
  expect_converged({{"kept.txt", "kept\n"}, {"doc.bin", "third version\n"}});
  expect_no_resync_after(calls_before);
}

// The client ends after it has started its pass's rclone and before that
// rclone has taken its own lock; it is started again at once. While the
// rclone of the ended client runs, the new start neither puts the listings
// right, nor sets them aside, nor starts an rclone: each of its passes fails
// and is tried again. Once that rclone has uploaded the user's edit and failed
// on a refused file, the new start carries on from what it did, and the
// user's next save of the file is an edit, not a conflict.
TEST_P(RealSync, AStartLeavesThePassOfAnEndedClientsRcloneAloneUntilItHasEnded) {
  put_old_files_on_server({{"kept.txt", "kept\n"}, {"doc.txt", "first version\n"}});
  serve();
  start_client();
  start_sync(2);

  pause();
  write_file(local / "doc.txt", "second version, edited here\n");
  write_file(local / "refused.txt", "the server will not take this\n");
  hold_next_pass();
  resume();
  // The pass's rclone has started (the client's part is done), and has not yet taken its own lock.
  wait_until_held();
  const auto held = TransferWatch(local).reader_of([](const fs::path&) { return true; });
  ASSERT_TRUE(held) << "the held rclone was not found";
  const fs::path saved = data_dir() / "bisync-before-pass";
  const auto set_aside = tree(saved);
  ASSERT_TRUE(set_aside.contains("rclone.log")) << names(set_aside);
  const auto log_file = fs::path("/proc") / std::to_string(held->pid) / "fd" / "2";
  ASSERT_EQ(fs::read_symlink(log_file), saved / "rclone.log");
  const auto calls_held = bisync_calls().size();
  bridge.stop();
  // The held rclone keeps the ended client's end of this stream open (the test
  // bridge's connections are not closed on exec): it is closed once that rclone has ended.
  auto ended_client_events = std::move(events);
  bridge_port = 0;

  start_client();
  const auto since = events->payloads().size();
  ASSERT_EQ(invoke("start_sync", {{"webdavUser", "alice"}, {"webdavPass", password}}),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  const auto failures = wait_for_failures(since, 3);
  ASSERT_GE(failures.size(), 3u) << read_file(data_dir() / "sync.log");
  for (const auto& failure : failures) EXPECT_EQ(failure["last_message"], "Sync error \u2014 retrying");
  EXPECT_THAT(read_file(data_dir() / "sync.log"),
              ::testing::HasSubstr("bisync pass failed: the previous pass's rclone is still running\n"));
  // The ended client's rclone still writes to the log it was given, and the listings it began from are kept.
  EXPECT_EQ(fs::read_symlink(log_file), saved / "rclone.log");
  EXPECT_EQ(tree(saved), set_aside);
  EXPECT_EQ(bisync_calls().size(), calls_held);
  EXPECT_EQ(read_file(remote / "doc.txt"), "first version\n");

  release_pass();
  const auto rclone_ended = std::chrono::steady_clock::now() + 120s;
  while (::kill(held->pid, 0) == 0 && std::chrono::steady_clock::now() < rclone_ended) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(::kill(held->pid, 0), 0) << "rclone did not end";
  ended_client_events->close();
  EXPECT_EQ(read_file(remote / "doc.txt"), "second version, edited here\n");
  EXPECT_FALSE(fs::exists(remote / "refused.txt"));

  fs::rename(local / "refused.txt", local / "accepted.txt");
  expect_converged({{"kept.txt", "kept\n"},
                    {"doc.txt", "second version, edited here\n"},
                    {"accepted.txt", "the server will not take this\n"}});
  write_file(local / "doc.txt", "third version\n");
  expect_converged({{"kept.txt", "kept\n"},
                    {"doc.txt", "third version\n"},
                    {"accepted.txt", "the server will not take this\n"}});
  expect_no_resync_after(calls_held);
}

// The data folder is on a small disk. A failing pass fetched a file; then the
// disk is full for a while (the user's own copy of something), so the listings
// of the last good pass cannot be put back. No pass runs on listings that could
// not be put right, and once there is room again the user's deletion of the
// fetched file carries.
TEST_P(RealSync, ADiskTooFullToPutTheListingsBackHoldsThePassesUntilThereIsRoom) {
  qvx::testing::SmallDisk disk(data, 32);
  if (!disk) GTEST_SKIP() << disk.refused;
  put_old_files_on_server({{"kept.txt", "kept\n"}});
  serve();
  start_client();
  start_sync(2);
  const auto calls_before = bisync_calls().size();

  pause();
  put("fresh.txt", "fetched by a failing pass\n");
  write_file(local / "refused.txt", "the server will not take this\n");
  hold_next_pass();
  const auto since = events->payloads().size();
  resume();
  // Paused while the failing pass runs, so that the pass which would follow it
  // at once (and put the listings right first) waits until the disk is full.
  wait_until_held();
  ASSERT_EQ(invoke("pause_sync")["ok"], true);
  release_pass();
  ASSERT_GE(wait_for_failures(since, 1).size(), 1u);
  ASSERT_TRUE(events->wait_for([](const auto& payloads) { return payloads.back()["status"] == "paused"; }));
  ASSERT_EQ(read_file(local / "fresh.txt"), "fetched by a failing pass\n");

  disk.fill();
  const auto while_full = events->payloads().size();
  resume();
  ASSERT_GE(wait_for_failures(while_full, 3).size(), 3u);
  fs::remove(local / "fresh.txt");
  disk.free();

  fs::rename(local / "refused.txt", local / "accepted.txt");
  expect_converged({{"kept.txt", "kept\n"}, {"accepted.txt", "the server will not take this\n"}});
  expect_no_resync_after(calls_before);
}

std::string side_name(Side side) { return side == Side::here ? "Here" : "OnTheServer"; }
std::string cut_name(Cut cut) {
  switch (cut) {
    case Cut::rclone_terminated: return "RcloneTerminated";
    case Cut::rclone_killed: return "RcloneKilled";
    case Cut::server_stopped: return "ServerStopped";
  }
  return "";
}

const auto first_sync_cases =
    ::testing::Values(FirstSyncCase{"EmptyLocalFolder", {}, {{"a.txt", "server a\n"}, {"b.txt", "server b\n"}}},
                      FirstSyncCase{"EmptyRemoteFolder", {{"c.txt", "local c\n"}, {"d.txt", "local d\n"}}, {}});
const auto fault_cases = ::testing::Values(
    FaultCase{"RefusedFileRightAfterTheFirstSync", Fault::refused_file, Moment::after_first_sync},
    FaultCase{"RefusedFileRightAfterAPassThatCopied", Fault::refused_file, Moment::after_copying_pass},
    FaultCase{"DiskFullRightAfterTheFirstSync", Fault::disk_full, Moment::after_first_sync},
    FaultCase{"DiskFullRightAfterAPassThatCopied", Fault::disk_full, Moment::after_copying_pass});
const auto both_sides_cases = ::testing::Values(
    BothSidesCase{"NewerHereSameSize", "local copy\n", "other copy\n", Side::here},
    BothSidesCase{"NewerOnTheServerSameSize", "local copy\n", "other copy\n", Side::server},
    BothSidesCase{"NewerOnTheServerShorter", "a longer local copy\n", "server copy\n", Side::server});

// Every suite on one server, its tests named "Apache/SUITE.TEST/CASE".
#define QVX_SYNC_TESTS_ON(Name, on)                                                                          \
  INSTANTIATE_TEST_SUITE_P(Name, RealSync, ::testing::Values(on),                                           \
                           [](const auto& info) { return kind_of(info.param); });                              \
  INSTANTIATE_TEST_SUITE_P(Name, FirstSync, ::testing::Combine(::testing::Values(on), first_sync_cases),    \
                           [](const auto& info) { return std::get<1>(info.param).name; });                     \
  INSTANTIATE_TEST_SUITE_P(Name, SameSizeEdit,                                                                  \
                           ::testing::Combine(::testing::Values(on), ::testing::Values(Side::here, Side::server)), \
                           [](const auto& info) { return "Made" + side_name(std::get<1>(info.param)); });      \
  INSTANTIATE_TEST_SUITE_P(Name, NameOnBothSides,                                                               \
                           ::testing::Combine(::testing::Values(on), both_sides_cases),                    \
                           [](const auto& info) { return std::get<1>(info.param).name; });                     \
  INSTANTIATE_TEST_SUITE_P(Name, LastingFault,                                                                  \
                           ::testing::Combine(::testing::Values(on), fault_cases),                             \
                           [](const auto& info) { return std::get<1>(info.param).name; });                     \
  INSTANTIATE_TEST_SUITE_P(Name, CutUpload,                                                                     \
                           ::testing::Combine(::testing::Values(on),                                       \
                                              ::testing::Values(Cut::rclone_terminated, Cut::rclone_killed,    \
                                                                Cut::server_stopped)),                         \
                           [](const auto& info) { return cut_name(std::get<1>(info.param)); });                \
  INSTANTIATE_TEST_SUITE_P(Name, FailedPass, ::testing::Combine(::testing::Values(on), failed_pass_cases),    \
                           [](const auto& info) { return std::get<1>(info.param).name; });                     \
  INSTANTIATE_TEST_SUITE_P(Name, Folders,                                                                       \
                           ::testing::Combine(::testing::Values(on), ::testing::Values(Side::here, Side::server)), \
                           [](const auto& info) { return "Made" + side_name(std::get<1>(info.param)); });      \
  INSTANTIATE_TEST_SUITE_P(Name, SwappedMidPass,                                                                \
                           ::testing::Combine(::testing::Values(on),                                       \
                                              ::testing::Values(Replacement::new_folder_with_a_file,           \
                                                                Replacement::link_to_home)),                   \
                           [](const auto& info) {                                                              \
                             return std::get<1>(info.param) == Replacement::link_to_home ? "ALinkToHome"      \
                                                                                          : "ANewFolderWithAFile"; \
                           })

// What these show is the client's own: two servers are enough.
INSTANTIATE_TEST_SUITE_P(Rclone, LongName, ::testing::Values(Server::rclone),
                         [](const auto& info) { return kind_of(info.param); });
INSTANTIATE_TEST_SUITE_P(Apache, LongName, ::testing::Values(Server::apache),
                         [](const auto& info) { return kind_of(info.param); });

INSTANTIATE_TEST_SUITE_P(Rclone, FolderChosenAgain, ::testing::Values(Server::rclone),
                         [](const auto& info) { return kind_of(info.param); });
INSTANTIATE_TEST_SUITE_P(Apache, FolderChosenAgain, ::testing::Values(Server::apache),
                         [](const auto& info) { return kind_of(info.param); });

INSTANTIATE_TEST_SUITE_P(Rclone, FolderMadeAgain,
                         ::testing::Combine(::testing::Values(Server::rclone),
                                            ::testing::Values(Return::resumed, Return::signed_in_again)),
                         [](const auto& info) {
                           return std::get<1>(info.param) == Return::resumed ? "Resumed" : "SignedInAgain";
                         });
INSTANTIATE_TEST_SUITE_P(Apache, FolderMadeAgain,
                         ::testing::Combine(::testing::Values(Server::apache),
                                            ::testing::Values(Return::resumed, Return::signed_in_again)),
                         [](const auto& info) {
                           return std::get<1>(info.param) == Return::resumed ? "Resumed" : "SignedInAgain";
                         });

QVX_SYNC_TESTS_ON(Rclone, Server::rclone);
QVX_SYNC_TESTS_ON(Apache, Server::apache);
QVX_SYNC_TESTS_ON(Nginx, Server::nginx);
QVX_SYNC_TESTS_ON(Lighttpd, Server::lighttpd);

}  // namespace
