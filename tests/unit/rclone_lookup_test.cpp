// Which rclone an installed program starts: the one in the program's own folder,
// found through the launcher symlink on the search path, else the search path's.
#include <gtest/gtest.h>

#include "bridge_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

class RcloneLookup : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    put_recording_rclone(path_rclone());
    ::setenv("PATH", (path_rclone().parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  }

  fs::path prefix() const { return root / "prefix"; }
  fs::path path_rclone() const { return root / "path-bin/rclone"; }

  // An rclone that notes which copy of it ran, and for what.
  void put_recording_rclone(const fs::path& file) {
    fs::create_directories(file.parent_path());
    write_file(file, "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$1\" >> '" + (root / "runs").string() +
                         "'\n[ \"$1\" = obscure ] && cat > /dev/null && echo obscured\nexit 0\n");
    fs::permissions(file, fs::perms::owner_all);
  }

  // The program in its own folder and the launcher that names it, as an install lays them out.
  fs::path install_bridge() {
    fs::create_directories(prefix() / "lib/qvx-velmora-cloud");
    fs::create_directories(prefix() / "bin");
    fs::copy_file(QVX_TEST_BRIDGE_PATH, prefix() / "lib/qvx-velmora-cloud/qvx_velmora_cloud");
    fs::create_symlink("../lib/qvx-velmora-cloud/qvx_velmora_cloud", prefix() / "bin/qvx-velmora-cloud");
    return prefix() / "bin/qvx-velmora-cloud";
  }

  // The first rclone run that start_sync makes, which obscures the password.
  std::string first_run_after_start(const fs::path& launcher) {
    qvx::testing::BridgeProcess bridge({}, launcher.string());
    const auto answer = bridge.invoke("start_sync", {{"webdavUser", "alice"}, {"webdavPass", "pw"}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    const std::string runs = read_file(root / "runs");
    return runs.substr(0, runs.find('\n'));
  }

};

TEST_F(RcloneLookup, TheLauncherFindsTheRcloneBesideTheProgramItLinksTo) {
  const auto launcher = install_bridge();
  put_recording_rclone(prefix() / "lib/qvx-velmora-cloud/rclone");

  EXPECT_EQ(first_run_after_start(launcher), (prefix() / "lib/qvx-velmora-cloud/rclone").string() + " obscure");
}

TEST_F(RcloneLookup, AnRcloneBesideTheLauncherOnlyIsNotTheProgramsOwn) {
  const auto launcher = install_bridge();
  put_recording_rclone(prefix() / "bin/rclone");

  // Found on the search path by name: the shell gives "$0" as the path it ran.
  EXPECT_EQ(first_run_after_start(launcher), path_rclone().string() + " obscure");
}

}  // namespace
