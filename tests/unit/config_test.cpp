/*
 * Checks the settings store against real files in the SettingsFile fixture: the first start, where
 * the data folder lands, how strictly a stored record is read back, the exact text a save writes,
 * that a save swaps in a new file, and how remember_user rewrites it. Reading is all-or-nothing:
 * any rejected text makes Settings::load answer Settings::defaults(), never a partly filled
 * record. Tests that put their own settings.json in place create data_dir() first, because nothing
 * has made it yet.
 */
#include "core/config.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "test_support.hpp"

namespace qvx::config {
namespace {

// Adds nothing to TempHome, whose `home` and `root` paths the expectations build on; it gives
// these tests a suite of their own.
class SettingsFile : public qvx::testing::TempHome {};
using namespace std::string_view_literals;
using qvx::testing::read_file;
using qvx::testing::write_file;

TEST_F(SettingsFile, FirstStartCreatesTheDataFolderAndAnswersDefaultsWithoutWriting) {
  const auto answer = get_settings();
  // The expected text fixes the key order, the sync folder under `home`, and remembered_username
  // starting as null.
  EXPECT_EQ(answer.dump(), R"({"remembered_username":null,"sync_folder":")" + home.string() +
                               R"(/QVX Velmora Cloud","remote_subpath":"QVX-CLOUD-TEST","paused":false,)"
                               R"("autostart_enabled":true,"folder_confirmed":false})");
  // The folder exists after the call but settings.json does not: answering the defaults never
  // writes them.
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "settings.json"));
}

TEST_F(SettingsFile, NoDataOrProfileFolderFromTheSystem) {
  ::unsetenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset, the folder comes from the home folder alone.
  EXPECT_EQ(app_data_dir(), home / ".local/share/QVXVelmoraCloud");
}

// One stored text and whether load must take it; `name` becomes the test's name through the
// generator below.
struct LoadCase {
  const char* name;
  std::string_view text;
  bool accepted;
};

class LoadCases : public SettingsFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadCases, StrictReading) {
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() / "settings.json", GetParam().text);
  const Settings loaded = Settings::load();
  if (GetParam().accepted) {
    // Accepted texts carry remote_subpath "sub" and paused true, both unlike the defaults
    // ("QVX-CLOUD-TEST", false), so seeing them proves the file was read and not replaced by
    // defaults.
    EXPECT_EQ(loaded.remote_subpath, "sub");
    EXPECT_TRUE(loaded.paused);
  } else {
    EXPECT_EQ(loaded, Settings::defaults());
  }
}

// The four keys the cases show to be required, each set away from its default; the two optional
// texts are left out.
constexpr const char* four = R"("remote_subpath":"sub","paused":true,"autostart_enabled":false,"folder_confirmed":true)";

// Accepted: any key order, white space around the object, null optional texts, and unknown keys
// whatever they hold, even repeated keys inside them. Rejected: a missing required key, other
// letter case, a repeated top-level key, a byte order mark, trailing text or NULs, wrong value
// types, a null subpath, the array form, bytes that are not UTF-8, and empty text. The `sv`
// literals keep the embedded NUL, which a plain char pointer would stop at.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoadCases,
    ::testing::Values(
        LoadCase{"all_six", R"({"remembered_username":"a","sync_folder":"/f","remote_subpath":"sub","paused":true,"autostart_enabled":false,"folder_confirmed":true})", true},
        LoadCase{"any_order_and_white_space_after", " {\"folder_confirmed\":true,\"paused\":true,\"autostart_enabled\":false,\"remote_subpath\":\"sub\"}\r\n\t ", true},
        LoadCase{"optional_texts_null", R"({"remembered_username":null,"sync_folder":null,"remote_subpath":"sub","paused":true,"autostart_enabled":false,"folder_confirmed":true})", true},
        LoadCase{"extra_key_skipped", R"({"x":{"y":[1,{"y":2,"y":3}]},"remote_subpath":"sub","paused":true,"autostart_enabled":false,"folder_confirmed":true})", true},
        LoadCase{"missing_folder_confirmed", R"({"remembered_username":"a","remote_subpath":"sub","paused":true,"autostart_enabled":false})", false},
        LoadCase{"other_letter_case", R"({"Paused":true,"remote_subpath":"sub","autostart_enabled":false,"folder_confirmed":true})", false},
        LoadCase{"repeated_key", R"({"paused":false,"remote_subpath":"sub","paused":true,"autostart_enabled":false,"folder_confirmed":true})", false},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"remote_subpath\":\"sub\",\"paused\":true,\"autostart_enabled\":false,\"folder_confirmed\":true}", false},
        LoadCase{"text_after_value", R"({"remote_subpath":"sub","paused":true,"autostart_enabled":false,"folder_confirmed":true} x)", false},
        LoadCase{"number_for_bool", R"({"remote_subpath":"sub","paused":1,"autostart_enabled":false,"folder_confirmed":true})", false},
        LoadCase{"number_for_optional_text", R"({"sync_folder":5,"remote_subpath":"sub","paused":true,"autostart_enabled":false,"folder_confirmed":true})", false},
        LoadCase{"null_subpath", R"({"remote_subpath":null,"paused":true,"autostart_enabled":false,"folder_confirmed":true})", false},
        LoadCase{"array_form", R"([null,null,"sub",true,false,true])", false},
        LoadCase{"not_utf8", "{\"remembered_username\":\"\xFF\",\"remote_subpath\":\"sub\",\"paused\":true,\"autostart_enabled\":false,\"folder_confirmed\":true}", false},
        LoadCase{"nul_then_more", "{\"remote_subpath\":\"sub\",\"paused\":true,\"autostart_enabled\":false,\"folder_confirmed\":true}\0x"sv, false},
        LoadCase{"nul_at_the_end", "{\"remote_subpath\":\"sub\",\"paused\":true,\"autostart_enabled\":false,\"folder_confirmed\":true}\0"sv, false},
        LoadCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, OptionalTextsAbsentCountAsNone) {
  // parse takes the text itself, with no file; absent optional texts come back as nullopt, not as
  // empty strings.
  const auto parsed = parse(std::string("{") + four + "}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->remembered_username, std::nullopt);
  EXPECT_EQ(parsed->sync_folder, std::nullopt);
}

TEST_F(SettingsFile, SaveWritesTheTwoSpaceFormWithoutFinalLineBreak) {
  Settings settings = Settings::defaults();
  settings.remembered_username = "say \"hi\"";
  // Quotes, backslashes and a non-ASCII letter check the escaping: the expected text escapes the
  // first two and writes the letter as it is.
  settings.sync_folder = "C:\\Users\\Zoë\\QVX Velmora Cloud";
  ASSERT_TRUE(Settings::save(settings));
  EXPECT_EQ(read_file(data_dir() / "settings.json"),
            "{\n"
            "  \"remembered_username\": \"say \\\"hi\\\"\",\n"
            "  \"sync_folder\": \"C:\\\\Users\\\\Zoë\\\\QVX Velmora Cloud\",\n"
            "  \"remote_subpath\": \"QVX-CLOUD-TEST\",\n"
            "  \"paused\": false,\n"
            "  \"autostart_enabled\": true,\n"
            "  \"folder_confirmed\": false\n"
            "}");
  // What save writes loads back equal, so the format and the reader agree.
  EXPECT_EQ(Settings::load(), settings);
}

TEST_F(SettingsFile, SaveReplacesTheFileWholeOwnerOnlyAndLeavesNothingBeside) {
  std::filesystem::create_directories(data_dir());
  const auto path = data_dir() / "settings.json";
  // 4096 bytes, far longer than the new record, so a write into the old file that did not cut it
  // short would leave x's behind.
  write_file(path, std::string(4096, 'x'));
  // The old mode is 0640 and the new one must be 0600: the mode is not taken over from the
  // replaced file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // A new file takes the name: a hard link to the old one keeps the old bytes.
  std::filesystem::create_hard_link(path, root / "link");

  ASSERT_TRUE(Settings::save(Settings::defaults()));

  EXPECT_EQ(read_file(path), to_file_text(Settings::defaults()));
  EXPECT_EQ(read_file(root / "link"), std::string(4096, 'x'));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  // Only settings.json may remain: no temporary file is left next to it.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// Before saves replaced the file whole, a load during a save found it cut short
// and answered the defaults: the remembered user and the confirmed folder were gone.
TEST_F(SettingsFile, LoadsDuringConcurrentSavesAlwaysSeeAWholeRecord) {
  const auto record = [](char letter) {
    Settings settings = Settings::defaults();
    // 256 KiB names make each save slow enough that loads land in the middle of one.
    settings.remembered_username = std::string(256 * 1024, letter);
    settings.folder_confirmed = true;
    return settings;
  };
  const Settings a = record('a'), b = record('b');
  ASSERT_TRUE(Settings::save(a));

  // The watcher sets `done` only after both writers have ended, so the main thread keeps loading
  // through every save.
  std::atomic<bool> done{false};
  std::atomic<int> failed_saves{0};
  const auto writer = [&](const Settings& settings) {
    for (int k = 0; k < 150; ++k) {
      if (!Settings::save(settings)) ++failed_saves;
    }
  };
  int loads = 0, torn = 0;
  // std::cref makes each thread use `a` or `b` itself rather than a copy; the two writers
  // alternate different records 150 times each.
  std::thread first(writer, std::cref(a)), second(writer, std::cref(b));
  std::thread watcher([&] {
    first.join();
    second.join();
    done = true;
  });
  while (!done) {
    const Settings loaded = Settings::load();
    ++loads;
    // Any answer equal to neither record counts as torn, including the defaults answered for a
    // cut-short file.
    if (loaded != a && loaded != b) ++torn;
  }
  watcher.join();
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(torn, 0) << "of " << loads << " loads";
  const Settings last = Settings::load();
  // After all saves the file holds whichever writer finished last.
  EXPECT_TRUE(last == a || last == b);
}

TEST_F(SettingsFile, SaveReturnsTheFileError) {
  // A folder in the file's place makes the save fail; the error carries the system's description,
  // and loading still answers the defaults.
  std::filesystem::create_directories(data_dir() / "settings.json");
  const auto saved = Settings::save(Settings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(Settings::load(), Settings::defaults());
}

TEST_F(SettingsFile, RememberUserReplacesAMalformedFileAndKeepsTheNameExact) {
  std::filesystem::create_directories(data_dir());
  // The text is cut short, so load rejects it: remember_user starts from the defaults and
  // folder_confirmed true from the broken file is not kept.
  write_file(data_dir() / "settings.json", R"({"remembered_username":"old","folder_confirmed":true,)");
  // Leading and trailing spaces, a backslash and quotes must all survive unchanged.
  remember_user(" back\\slash \"quote\" ");
  const Settings loaded = Settings::load();
  Settings expected = Settings::defaults();
  expected.remembered_username = " back\\slash \"quote\" ";
  EXPECT_EQ(loaded, expected);
}

// "Remember me" unticked: the page remembers an empty name, which leaves no
// user to resume, also when another was remembered before; the rest stays.
TEST_F(SettingsFile, RememberingAnEmptyNameLeavesNoneRemembered) {
  Settings earlier = Settings::defaults();
  earlier.remembered_username = "earlier@example.com";
  earlier.sync_folder = "/chosen";
  earlier.folder_confirmed = true;
  ASSERT_TRUE(Settings::save(earlier));
  remember_user("");
  Settings expected = earlier;
  expected.remembered_username.reset();
  EXPECT_EQ(Settings::load(), expected);
  // The saved text shows an explicit null for the name rather than dropping the key.
  EXPECT_NE(read_file(data_dir() / "settings.json").find("\"remembered_username\": null"), std::string::npos);
}

TEST_F(SettingsFile, ExtraKeysAreDroppedByTheNextSave) {
  std::filesystem::create_directories(data_dir());
  // load accepts the unknown key, but the rewrite after remember_user holds only the known ones,
  // while folder_confirmed from the file survives.
  write_file(data_dir() / "settings.json", std::string("{\"extra\":1,") + four + "}");
  remember_user("u");
  EXPECT_EQ(read_file(data_dir() / "settings.json").find("extra"), std::string::npos);
  EXPECT_TRUE(Settings::load().folder_confirmed);
}

}  // namespace
}  // namespace qvx::config
