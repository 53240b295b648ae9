/*
 * Gives tests a unique temporary folder, whole-file binary reads and writes, and the TempHome
 * fixture. TempHome::SetUp points HOME and the XDG data, config and cache variables at fresh
 * folders under one root, so anything that reads them must run after it; TearDown removes the
 * root. data_dir is derived from the data folder, not read back from the environment.
 */
#pragma once
// Shared fixtures: every test gets its own HOME and XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvx::testing {

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvx-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  // trunc replaces earlier content; binary keeps the bytes unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Points HOME and the XDG folders at a fresh temporary folder for one test.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir();
    home = root / "home";
    data = root / "data";
    // Only home is created; the data, config and cache folders are left for the code under test,
    // so a test can check whether anything was written.
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are added back first so remove_all can enter folders a test made
    // read-only; errors are ignored so teardown never throws.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root, ignored);
  }

  std::filesystem::path data_dir() const { return data / "QVXVelmoraCloud"; }

  std::filesystem::path root, home, data;
};

}  // namespace qvx::testing
