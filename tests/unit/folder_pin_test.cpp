// The pin: the folder's line in GTK's bookmarks file.
#include <glib.h>
#include <gmock/gmock.h>

#include "core/folder.hpp"
#include "core/text.hpp"
#include "test_support.hpp"

namespace qvx::folder {
namespace {

using ::testing::Each;

class Pin : public qvx::testing::TempHome {
 protected:
  std::filesystem::path bookmarks() const { return root / "config" / "gtk-3.0" / "bookmarks"; }

  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    std::istringstream lines(qvx::testing::read_file(data_dir() / "sync.log"));
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(22));
    return messages;
  }
};

TEST_F(Pin, AddsTheFolderOnceAndKeepsTheOtherLines) {
  // The last line has no line feed: the new line must not run into it.
  const std::string others = "file:///srv/media Media\nsftp://host/share\n\nfile:///tmp/last";
  std::filesystem::create_directories(bookmarks().parent_path());
  qvx::testing::write_file(bookmarks(), others);
  const auto folder = home / "Team's Files \xff";  // a quote, blanks and a byte that is not UTF-8
  std::filesystem::create_directories(folder);

  pin_to_explorer(folder.string());
  pin_to_explorer(folder.string());

  const std::string line = "file://" + home.string() + "/Team's%20Files%20%FF";
  EXPECT_EQ(qvx::testing::read_file(bookmarks()), others + "\n" + line + "\n");
  // The line leads back to exactly this folder.
  gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), folder.string());
  g_free(path);
  EXPECT_EQ(logged(), std::vector<std::string>(2, "pin_to_explorer: OK"));
}

TEST_F(Pin, KnowsItsFolderHoweverTheLineOrThePathIsWritten) {
  const auto folder = home / "Team's Files";
  std::filesystem::create_directories(folder);
  const std::string folder_uri = "file://" + home.string() + "/Team's%20Files";
  struct Case {
    std::string existing;
    std::string pinned;
  };
  const Case cases[] = {
      {folder_uri + "\n", folder.string()},
      {"file://" + home.string() + "/Team%27s%20Files/ Shared work\n", folder.string()},
      {folder_uri + " Label\n", folder.string() + "/"},
      {folder_uri + "\n", (home / "." / "x" / ".." / "Team's Files").string()},
  };
  std::filesystem::create_directories(bookmarks().parent_path());
  for (const auto& c : cases) {
    qvx::testing::write_file(bookmarks(), c.existing);
    pin_to_explorer(c.pinned);
    EXPECT_EQ(qvx::testing::read_file(bookmarks()), c.existing) << c.pinned;
  }
  EXPECT_THAT(logged(), Each(std::string("pin_to_explorer: OK")));
}

TEST_F(Pin, CreatesTheFileUnderTheHomeConfigFolderWithoutXdgConfigHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  const auto folder = home / "Sync";
  pin_to_explorer(folder.string());
  EXPECT_EQ(qvx::testing::read_file(home / ".config" / "gtk-3.0" / "bookmarks"), "file://" + folder.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(bookmarks()));
}

TEST_F(Pin, AFileThatCannotBeWrittenIsLoggedWithItsError) {
  std::filesystem::create_directories(root / "config");
  qvx::testing::write_file(root / "config" / "gtk-3.0", "a file where the folder goes");
  pin_to_explorer((home / "Sync").string());
  EXPECT_EQ(logged(),
            std::vector<std::string>{"pin_to_explorer: failed to run powershell: " + text::os_error_text(ENOTDIR)});
}

}  // namespace
}  // namespace qvx::folder
