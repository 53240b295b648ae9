// Figures for the sync engine; nothing is asserted.
//
//   1. rclone output lines processed per second by one pass (summarising and
//      logging), for a pass that prints 100,000 lines.
//   2. The wall time of one no-change pass over 1,000 and 10,000 files run by
//      the engine, beside the same bisync command run alone on listings of its
//      own, as the median of the ratios of alternating pairs.
//
// Usage: qvx_engine_bench [lines|files|all]   (all by default)
// Everything happens under a temporary HOME; the project's rclone (the one
// scripts/setup fetches) serves, and syncs for the engine and alone alike.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/bisync_pair_names.hpp"
#include "core/config.hpp"
#include "core/process.hpp"
#include "core/rclone_manager.hpp"
#include "core/unique_fd.hpp"
#include "test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qvx::rclone_manager::RcloneManager;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "qvx-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The rclone the client is made for, which scripts/setup puts into the project.
fs::path real_rclone() { return fs::path(QVX_SOURCE_DIR) / "deps/rclone/usr/bin/rclone"; }

// Puts `program` first on the search path as "rclone".
void put_rclone_first(const fs::path& bin, const fs::path& program) {
  fs::create_directories(bin);
  fs::copy_file(program, bin / "rclone", fs::copy_options::overwrite_existing);
  fs::permissions(bin / "rclone", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

struct Home {
  fs::path root = make_temp_dir();
  Home() {
    for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(root / sub);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The value at fraction q of the sorted values (the nearest rank).
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

void bench_lines() {
  constexpr int line_count = 100000;
  Home home;
  const fs::path lines = home.root / "lines.txt";
  {
    // What a busy bisync pass says, one file in four being copied.
    std::ofstream out(lines);
    for (int k = 0; k < line_count; ++k) {
      if (k % 4 == 0) {
        out << "2026/12/13 18:27:10 INFO  : folder/file" << k << ".txt: Copied (new)\n";
      } else {
        out << "2026/12/13 18:27:10 INFO  : - Path1    File is new                         - folder/file" << k
            << ".txt\n";
      }
    }
  }
  const fs::path script = home.root / "print-lines";
  write_file(script, "#!/bin/sh\ncat '" + lines.string() + "' >&2\nexit 0\n");
  put_rclone_first(home.root / "bin", script);

  std::vector<double> rates;
  for (int run = 0; run < 3; ++run) {
    fs::remove(qvx::config::log_path());
    auto engine = RcloneManager::create(home.root / "local", "QVX-CLOUD-TEST");
    const auto start = Clock::now();
    auto outcome = engine->run_one_pass(false);
    const double elapsed = seconds_since(start);
    if (!outcome) throw std::runtime_error(outcome.error());
    rates.push_back(line_count / elapsed);
    std::printf("  run %d: %d lines in %.3f s, %zu activity texts\n", run + 1, line_count, elapsed, outcome->size());
  }
  std::printf("lines processed per second (one pass of %d standard-error lines, summarised and logged): %.0f "
              "(median of 3)\n",
              line_count, median(rates));
}

// `rclone serve webdav` over TLS on loopback, stopped when let go.
class WebDavServer {
 public:
  WebDavServer(const fs::path& folder, const qvx::testing::TestCa& ca) {
    auto child = qvx::process::spawn(
        {.program = real_rclone().string(),
         .args = {"serve", "webdav", folder.string(), "--addr", "127.0.0.1:0", "--baseurl", "/dav", "--cert",
                  ca.server_cert.string(), "--key", ca.server_key.string(), "--user", "bench", "--pass", "bench"},
         .out = qvx::process::Stdio::null,
         .err = qvx::process::Stdio::piped});
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    const std::string prefix = "https://127.0.0.1:";
    for (;;) {
      auto event = child_->next();
      if (auto* line = std::get_if<qvx::process::event::Line>(&event)) {
        const auto at = line->text.find(prefix);
        if (line->text.find("WebDav Server started on") != std::string::npos && at != std::string::npos) {
          port = std::stoi(line->text.substr(at + prefix.size()));
          break;
        }
      } else if (std::holds_alternative<qvx::process::event::Exit>(event)) {
        throw std::runtime_error("rclone serve webdav ended");
      }
    }
    drain_ = std::thread([this] {
      while (!std::holds_alternative<qvx::process::event::Exit>(child_->next())) {
      }
    });
  }
  ~WebDavServer() {
    ::kill(child_->pid(), SIGTERM);
    drain_.join();
  }
  int port = 0;

 private:
  std::optional<qvx::process::Child> child_;
  std::thread drain_;
};

// The project's rclone, as the engine runs it: the same binary on both sides
// of a ratio. `folder`, when given, is handed down as the engine hands it.
double bare_pass(const std::vector<std::string>& args, int folder = -1) {
  const auto start = Clock::now();
  qvx::process::Command command{.program = real_rclone().string(),
                                .args = args,
                                .out = qvx::process::Stdio::null,
                                .err = qvx::process::Stdio::null};
  if (folder >= 0) command.descriptors = {{folder, qvx::rclone_manager::pinned_folder_descriptor}};
  auto child = qvx::process::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  const auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error("bare bisync failed");
  return seconds_since(start);
}

// Runs `first` and `second` in alternating pairs, each pair's order flipped in
// turn, so that a slow spell of a shared machine weighs on both sides of a ratio
// alike; the median of the pairwise ratios then shows a difference of a few percent.
struct PairedTimes {
  std::vector<double> first, second, ratios;
};
PairedTimes alternate(int pairs, const std::function<double()>& first, const std::function<double()>& second) {
  PairedTimes times;
  for (int pair = 0; pair < pairs; ++pair) {
    double a = 0, b = 0;
    if (pair % 2 == 0) {
      a = first();
      b = second();
    } else {
      b = second();
      a = first();
    }
    times.first.push_back(a);
    times.second.push_back(b);
    times.ratios.push_back(a / b);
  }
  return times;
}

// The bisync command of a pass, with listings in `workdir`, their first
// resync run at once: a side that switched listings would count changes.
// `local` is the folder's path, or the engine's name for the folder it hands
// down open (`folder`).
std::vector<std::string> with_own_listings(const fs::path& local, const fs::path& workdir,
                                           const std::function<bool(const std::string&)>& keep, int folder = -1) {
  const auto only_kept = [&](std::vector<std::string> args) {
    std::erase_if(args, [&](const std::string& arg) { return !keep(arg); });
    return args;
  };
  const auto config = qvx::config::rclone_config_path();
  bare_pass(only_kept(qvx::rclone_manager::bisync_arguments(config, local, "QVX-CLOUD-TEST", workdir, true)), folder);
  return only_kept(qvx::rclone_manager::bisync_arguments(config, local, "QVX-CLOUD-TEST", workdir, false));
}

const auto every_argument = [](const std::string&) { return true; };

// What rclone itself spends on reaching the folder through the handle the
// engine gives it rather than by its path: the bare pass both ways.
void bench_folder_handle(const fs::path& root, const fs::path& local) {
  const qvx::UniqueFd folder(::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw std::runtime_error("couldn't open the folder");
  const auto by_handle = with_own_listings(qvx::rclone_manager::pinned_folder_path(), root / "listings-handle",
                                           every_argument, folder.get());
  const auto by_path = with_own_listings(local, root / "listings-path", every_argument);
  const auto times =
      alternate(9, [&] { return bare_pass(by_handle, folder.get()); }, [&] { return bare_pass(by_path); });
  std::printf("  of which rclone reaching the folder through its handle: %.3f s through it, %.3f s by path "
              "(medians), ratio %.3f (quartiles %.3f to %.3f)\n",
              median(times.first), median(times.second), median(times.ratios), quantile(times.ratios, 0.25),
              quantile(times.ratios, 0.75));
}

// What the server's times and the folders cost in a no-change pass: the bisync
// pass as the engine builds it, against the same pass without the vendor
// override and the folder handling (the server's times unknown, folders not
// listed).
void bench_sync_options(const fs::path& root, const fs::path& local) {
  const auto full = with_own_listings(local, root / "listings-full", every_argument);
  const auto plain = with_own_listings(local, root / "listings-plain", [](const std::string& arg) {
    return arg != "--webdav-vendor=rclone" && arg != "--create-empty-src-dirs";
  });
  const auto times = alternate(9, [&] { return bare_pass(full); }, [&] { return bare_pass(plain); });
  std::printf("  of which the server's times and folders: %.3f s with, %.3f s without (medians), "
              "ratio %.3f (quartiles %.3f to %.3f)\n",
              median(times.first), median(times.second), median(times.ratios), quantile(times.ratios, 0.25),
              quantile(times.ratios, 0.75));
}

void bench_files(int file_count) {
  Home home;
  const auto ca = qvx::testing::make_test_ca(home.root / "ca");
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  // The engine finds "rclone" on the search path: the project's own, which the bare passes run too.
  ::setenv("PATH", (real_rclone().parent_path().string() + ":" + std::getenv("PATH")).c_str(), 1);

  // The same 1 KiB files with the same times on both sides: the first resync has nothing to copy.
  const fs::path local = home.root / "local", remote = home.root / "remote" / "QVX-CLOUD-TEST";
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto when = std::chrono::time_point_cast<std::chrono::seconds>(stamp);
  for (int k = 0; k < file_count; ++k) {
    const fs::path name = fs::path("dir" + std::to_string(k / 100)) / ("file" + std::to_string(k) + ".bin");
    const std::string content(1024, static_cast<char>('a' + k % 26));
    for (const auto& side : {local, remote}) {
      fs::create_directories((side / name).parent_path());
      write_file(side / name, content);
      fs::last_write_time(side / name, when);
    }
  }

  WebDavServer server(home.root / "remote", ca);
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port) + "/dav";
  if (auto written = qvx::rclone_manager::configure_remote(endpoint, "bench", "bench"); !written) {
    throw std::runtime_error(written.error());
  }
  auto engine = RcloneManager::create(local, "QVX-CLOUD-TEST");
  if (auto first = engine->run_one_pass(true); !first) throw std::runtime_error("resync: " + first.error());

  // The engine's command line, but for the folder named by its path (the
  // engine hands rclone the folder it holds open, which is part of what is
  // measured) and listings of its own, so that only the engine's own work differs.
  const auto bare_args = with_own_listings(local, home.root / "listings-bare", every_argument);
  // More pairs than for the figures below: the ratio to be read is within a
  // few percent of one, and a shared machine's slow spells reach a few percent.
  constexpr int pairs = 15;
  const auto by_engine = [&] {
    const auto start = Clock::now();
    auto outcome = engine->run_one_pass(false);
    if (!outcome) throw std::runtime_error(outcome.error());
    return seconds_since(start);
  };
  const auto times = alternate(pairs, by_engine, [&] { return bare_pass(bare_args); });
  std::printf("no-change pass over %6d files: engine %.3f s, bare rclone bisync %.3f s (medians), "
              "ratio %.3f (median of %d alternating pairs; quartiles %.3f to %.3f)\n",
              file_count, median(times.first), median(times.second), median(times.ratios), pairs,
              quantile(times.ratios, 0.25), quantile(times.ratios, 0.75));
  bench_folder_handle(home.root, local);
  bench_sync_options(home.root, local);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  try {
    if (which == "lines" || which == "all") bench_lines();
    if (which == "files" || which == "all") {
      bench_files(1000);
      bench_files(10000);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
