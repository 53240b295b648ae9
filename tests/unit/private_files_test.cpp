// The data folder and the files in it that name the user's files or hold the
// storage credential are the user's alone, however they were left before.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/rclone_manager.hpp"
#include "engine_support.hpp"

namespace qvx::config {
namespace {

using qvx::testing::file_mode;

struct Before {
  std::string name;
  bool exists = false;  // the folder and all three files, open to everyone
};

class PrivateFiles : public qvx::testing::TempHome, public ::testing::WithParamInterface<Before> {};

TEST_P(PrivateFiles, TheClientsWritesLeaveOnlyTheOwnerIn) {
  qvx::testing::Standin standin(root);
  qvx::testing::write_file(standin.dir / "obscured", "OBSCURED\n");
  if (GetParam().exists) {
    std::filesystem::create_directories(data_dir());
    for (const char* name : {"sync.log", "settings.json", "rclone.conf"}) {
      qvx::testing::write_file(data_dir() / name, "left by an earlier run\n");
      ASSERT_EQ(::chmod((data_dir() / name).c_str(), 0666), 0);
    }
    ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
  }

  log::append("a.txt: Copied (new)");
  remember_user("alice@example.com");
  ASSERT_TRUE(rclone_manager::configure_remote("https://127.0.0.1/dav", "alice", "pw"));

  EXPECT_EQ(file_mode(data_dir()), 0700);
  for (const char* name : {"sync.log", "settings.json", "rclone.conf"}) {
    EXPECT_EQ(file_mode(data_dir() / name), 0600) << name;
  }
  // Tightening keeps what is there: the log goes on, the others are rewritten.
  EXPECT_EQ(Settings::load().remembered_username, "alice@example.com");
  EXPECT_EQ(qvx::testing::read_file(data_dir() / "sync.log").starts_with("left by an earlier run\n"),
            GetParam().exists);
}

INSTANTIATE_TEST_SUITE_P(DataFolder, PrivateFiles,
                         ::testing::Values(Before{"New", false}, Before{"LeftOpenToOthers", true}),
                         [](const ::testing::TestParamInfo<Before>& info) { return info.param.name; });

}  // namespace
}  // namespace qvx::config
