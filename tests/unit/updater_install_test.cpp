// Downloading, verifying and installing an offered release: a throwaway key
// pair, real TLS on loopback, and a copy of an executable in a folder of its own.
#include <sodium.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/updater.hpp"
#include "updater_fixture.hpp"

namespace qvx::updater {
namespace {

using Base = qvx::testing::UpdaterTest;
using qvx::testing::read_file;
using qvx::testing::SigningKey;

// The output buffer is as long as the text, which is always enough because Base64 decodes to fewer
// bytes. `length` receives the decoded count, and the string is cut to it.
std::string decode64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

// getline drops each newline, so a minisign file yields its comment lines and Base64 lines without
// terminators.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Puts a newline after every line, so text that ended in one comes back byte for byte.
std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The signature with the key id bytes taken from `key_id_source` (a public-key file's or a signature's second line).
std::string with_key_id(const std::string& signature, const std::string& key_id_source_line) {
  auto lines = lines_of(signature);
  auto bytes = decode64(lines[1]);
  bytes.replace(2, 8, decode64(key_id_source_line).substr(2, 8));
  lines[1] = SigningKey::base64(bytes);
  return join(lines);
}

class UpdaterInstall : public Base {
 protected:
  // Check errors get a "check: " prefix so a case can tell a refused manifest from a refused
  // download or install. "no offer" covers a check that succeeded but found nothing newer.
  std::expected<void, std::string> update(Updater& updater) {
    auto offer = updater.check();
    if (!offer) return std::unexpected("check: " + offer.error());
    if (!*offer) return std::unexpected(std::string("no offer"));
    return updater.download_and_install((*offer)->rid);
  }

  // An offer made while the folder can be written.
  struct MadeOffer {
    std::unique_ptr<Updater> updater;
    std::uint64_t rid;
  };
  // The offer must be made before a test makes the folder read-only, because check offers nothing
  // for a folder it cannot write.
  MadeOffer updater_offer() {
    auto updater = std::make_unique<Updater>(settings());
    auto offer = updater->check();
    if (!offer || !*offer) throw std::runtime_error("no offer was made");
    return {std::move(updater), (*offer)->rid};
  }

  // The fixture wrote the old program with mode 0751. The folder listing reveals any staged or
  // temporary file left behind.
  void expect_unchanged() {
    EXPECT_EQ(read_file(executable), old_program);
    EXPECT_EQ(mode_of(executable), 0751u);
    EXPECT_EQ(app_folder(), std::vector<std::string>{"qvx_velmora_cloud"}) << "nothing is left behind";
  }
};

TEST_F(UpdaterInstall, OnlyAGoodSignatureInstalls) {
  const std::string content(new_program);
  const std::string good = key.sign(content);
  const auto other = SigningKey::make(root / "other-keys");
  const std::string our_key_line = lines_of(read_file(key.public_file))[1];
  auto tampered_comment = lines_of(good);
  tampered_comment[2] = "trusted comment: release 10.0.0";
  const std::string refused = "The update's signature did not verify: ";
  // The offer is 9.9.9 for this platform; the signature vouches for what its trusted comment names.
  const auto for_another = [](const std::string& named) {
    return "The update's signature is for another release: it names \"" + named +
           "\", the offer is \"qvx-velmora-cloud 9.9.9 linux-x86_64\"";
  };

  struct Case {
    std::string name, served, signature, error;  // no error: it installs
  };
  // The two "another key" cases show the order of the checks. With our key id but a different key,
  // verification goes on and the signature fails against the file. With our key but a different
  // id, it stops at the key id. The trusted comment must equal "<program> <offered version>
  // <platform>" as a whole string, so a suffix, or a version that only begins with 9.9.9, is
  // refused.
  const Case cases[] = {
      {"good, hashed (ED)", content, good, ""},
      {"good, legacy (Ed)", content, key.sign(content, true), ""},
      {"good, as Base64", content, SigningKey::base64(good), ""},
      {"another key under our key id", content, with_key_id(other.sign(content), our_key_line),
       refused + "the file does not match the signature"},
      {"another key id", content, other.sign(content), refused + "the signature was made with another key"},
      {"our key, key id changed", content, with_key_id(good, lines_of(other.sign(content))[1]),
       refused + "the signature was made with another key"},
      {"tampered file", content + "rm -rf ~\n", good, refused + "the file does not match the signature"},
      {"tampered trusted comment", content, join(tampered_comment),
       refused + "the trusted comment does not match the signature"},
      {"truncated signature", content, good.substr(0, good.size() / 2),
       refused + "the signature is not in minisign's format"},
      {"garbage Base64", content, "%%%%not*base64%%%%", refused + "the signature is not in minisign's format"},
      // A release without a signature is not offered at all.
      {"empty", content, "", "check: The update manifest has an empty \"signature\" for linux-x86_64"},
      // Before, any file the key had signed went in: an old release offered as a new one rolled the client back.
      {"an older release offered as this one", content,
       key.sign(content, false, "qvx-velmora-cloud 0.1.5 linux-x86_64"),
       for_another("qvx-velmora-cloud 0.1.5 linux-x86_64")},
      {"another platform's release", content, key.sign(content, false, "qvx-velmora-cloud 9.9.9 linux-aarch64"),
       for_another("qvx-velmora-cloud 9.9.9 linux-aarch64")},
      {"another program", content, key.sign(content, false, "other-tool 9.9.9 linux-x86_64"),
       for_another("other-tool 9.9.9 linux-x86_64")},
      {"more after the platform", content, key.sign(content, false, "qvx-velmora-cloud 9.9.9 linux-x86_64 test"),
       for_another("qvx-velmora-cloud 9.9.9 linux-x86_64 test")},
      {"a version that only begins alike", content,
       key.sign(content, false, "qvx-velmora-cloud 9.9.9-rc.1 linux-x86_64"),
       for_another("qvx-velmora-cloud 9.9.9-rc.1 linux-x86_64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A success in an earlier case replaced the executable, so each case starts again from the old
    // program and its mode.
    qvx::testing::write_file(executable, old_program);
    ::chmod(executable.c_str(), 0751);
    // Replaces both the served release and the manifest's signature, and sets the manifest status
    // back to 200.
    offer_release(c.served, c.signature);
    Updater updater(settings());
    const auto result = update(updater);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(executable), new_program);
      EXPECT_EQ(mode_of(executable), 0751u);
      EXPECT_EQ(app_folder(), std::vector<std::string>{"qvx_velmora_cloud"});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      expect_unchanged();
    }
  }
}

TEST_F(UpdaterInstall, ReplacesTheExecutableWholeKeepingItsModeAndReportsProgress) {
  // Large enough to arrive in many pieces.
  std::string content(new_program);
  while (content.size() < 3 * 1024 * 1024) content += "# padding to make the release several pieces long\n";
  // The executable gets 0700 here, unlike the fixture's 0751, so the test shows the installed file
  // takes whatever mode the old file had.
  offer_release(content, key.sign(content));
  ::chmod(executable.c_str(), 0700);
  // A process that still has the old file open keeps reading the old file.
  std::ifstream running(executable);

  // Each report keeps the bytes received so far and the total, which is known only when the server
  // announces a length.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  Updater updater(settings(), [&](std::uint64_t, std::uint64_t received, std::optional<std::uint64_t> total) {
    progress.emplace_back(received, total);
  });
  auto offer = updater.check();
  ASSERT_TRUE(offer && *offer);
  // download fetches and verifies but installs nothing. The verified file waits beside the
  // executable, hence two entries in the folder.
  ASSERT_TRUE(updater.download((*offer)->rid));
  // Downloaded and verified, not yet installed: it waits beside the executable.
  EXPECT_EQ(read_file(executable), old_program);
  EXPECT_EQ(app_folder().size(), 2u);

  ASSERT_TRUE(updater.install((*offer)->rid));
  EXPECT_EQ(read_file(executable), content);
  EXPECT_EQ(mode_of(executable), 0700u);
  EXPECT_EQ(app_folder(), std::vector<std::string>{"qvx_velmora_cloud"});
  // The stream opened before install still reads the old program. So the install must put a new
  // file under the name; it cannot write over the old file's contents.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(running), {}), old_program);

  ASSERT_GE(progress.size(), 2u);
  // Pairs sort by the received count first, so this holds only if that count never goes down
  // between reports.
  EXPECT_TRUE(std::ranges::is_sorted(progress));
  // In the last report, received equals the full size and the total is known, because the release
  // was served with its length.
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{content.size()}, std::optional<std::uint64_t>(content.size())));
}

// The updater carries no credential, so its requests may be sent to another
// origin (a mirror or a file host), unlike those of sign-in.
TEST_F(UpdaterInstall, ManifestAndReleaseFollowRedirectsToAnotherOrigin) {
  // The mirror has a certificate from the same authority, so the updater trusts it as it trusts
  // the fixture's service.
  qvx::testing::TlsService mirror(service->ca());
  mirror.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& r) {
    // The manifest is redirected with 302 and the release with 307, both to the fixture's service.
    r.set_redirect(service->base_address() + "/download/updater/latest.json", 302);
  });
  mirror.server().Get("/release", [this](const httplib::Request&, httplib::Response& r) {
    r.set_redirect(service->base_address() + "/release/qvx_velmora_cloud", 307);
  });
  mirror.start();
  // Starts from the manifest the fixture serves, with its good signature, and points only the
  // download at the mirror.
  auto manifest = nlohmann::json::parse(this->manifest);
  manifest["platforms"]["linux-x86_64"]["url"] = mirror.base_address() + "/release";
  serve_manifest(manifest.dump());
  auto redirected = settings();
  redirected.endpoint = mirror.base_address() + "/latest.json";
  Updater updater(redirected);
  ASSERT_TRUE(update(updater));
  EXPECT_EQ(read_file(executable), new_program);
  // The mirror sees one request for the manifest and one for the release; after the redirects
  // nothing else goes to it.
  EXPECT_EQ(mirror.requests().size(), 2u);
  mirror.stop();
}

TEST_F(UpdaterInstall, StepsOutOfOrderAreClearErrors) {
  Updater updater(settings());
  // 42 is an id that no check on this updater has issued.
  EXPECT_EQ(updater.download(42).error(), "There is no update offer with the id 42");
  EXPECT_EQ(updater.download_and_install(42).error(), "There is no update offer with the id 42");
  auto offer = updater.check();
  ASSERT_TRUE(offer && *offer);
  // install needs a download of the same offer first; without one it refuses and leaves the folder
  // alone.
  EXPECT_EQ(updater.install((*offer)->rid).error(), "The update has not been downloaded yet");
  expect_unchanged();

  // A download not installed goes with the updater.
  {
    // `other` is destroyed at the end of this block, which removes its staged download;
    // expect_unchanged then confirms it.
    Updater other(settings());
    auto pending = other.check();
    ASSERT_TRUE(pending && *pending);
    ASSERT_TRUE(other.download((*pending)->rid));
    EXPECT_EQ(app_folder().size(), 2u);
  }
  expect_unchanged();
}

TEST_F(UpdaterInstall, AFailedDownloadLeavesNoPartialFile) {
  std::string large(new_program);
  // 64 KiB, four times the capped limit set below.
  large.resize(64 * 1024, '#');
  service->server().Get("/cut-short", [&](const httplib::Request&, httplib::Response& response) {
    // Announces the whole file, sends part of it, then drops the connection.
    response.set_content_provider(large.size(), "application/octet-stream",
                                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // The first call writes half of the announced length. The next
                                    // call comes at a nonzero offset and returns false, which
                                    // closes the connection with the body short.
                                    if (offset > 0) return false;
                                    sink.write(large.data(), large.size() / 2);
                                    return true;
                                  });
  });
  service->server().Get("/no-length", [&](const httplib::Request&, httplib::Response& response) {
    // Sends 4096 bytes per call with no length. 65536 is sixteen such pieces, so the last write
    // ends exactly at the end.
    response.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= large.size()) {
        sink.done();
        return true;
      }
      sink.write(large.data() + offset, 4096);
      return true;
    });
  });
  service->server().Get("/missing", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });

  const std::string base = service->base_address();
  auto capped = settings();
  // 16 * 1024 = 16384, the number that appears in the size errors.
  capped.size_limit = 16 * 1024;
  struct Case {
    std::string name, path;
    Settings settings;
    std::string error;
  };
  // The release route answers with a length of 65536, so that case can be refused from the
  // announcement alone. The chunked route gives no length, so it is refused once more than 16384
  // bytes have arrived.
  const Case cases[] = {
      {"cut short", "/cut-short", settings(), "error decoding response body for url (" + base + "/cut-short)"},
      {"not found", "/missing", settings(), "The update service answered 404 Not Found for url (" + base + "/missing)"},
      {"announced as too large", "/release/qvx_velmora_cloud", capped, "The update is larger than 16384 bytes"},
      {"too large, unannounced", "/no-length", capped, "The update is larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large file is signed with our key, so each case can fail only through its transport or
    // its size.
    offer_release(large, key.sign(large));
    {
      // This is the lock the server's handlers take, since they read the manifest on another
      // thread.
      std::lock_guard lock(mutex);
      auto manifest = nlohmann::json::parse(this->manifest);
      manifest["platforms"]["linux-x86_64"]["url"] = base + c.path;
      this->manifest = manifest.dump();
    }
    Updater updater(c.settings);
    const auto result = update(updater);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    expect_unchanged();
  }
}

// As root, switches to an unprivileged effective user for a while, so that
// the folder's permissions bind even in a test run as root.
class UnprivilegedWhileRoot {
 public:
  // root_ records whether the process started as root. Only then is the effective user changed,
  // and a failed change throws so the test does not go on running as root.
  UnprivilegedWhileRoot() : root_(::geteuid() == 0) {
    if (root_ && ::seteuid(65534) != 0) throw std::runtime_error("seteuid failed");
  }
  ~UnprivilegedWhileRoot() { restore(); }
  // Only the effective user changes while the real user stays root, which is why seteuid(0) can
  // switch back. Clearing root_ makes a later call, such as the destructor's, do nothing.
  void restore() {
    if (root_) (void)::seteuid(0);
    root_ = false;
  }

 private:
  bool root_;
};

TEST_F(UpdaterInstall, AFolderThatTurnsUnwritableAfterTheOfferIsLeftAsItWas) {
  // The offer is made while the folder is still writable; otherwise check would make none.
  auto offer = updater_offer();
  // Root writes anywhere: as root, the updater runs as an unprivileged user
  // (who can still read the test's certificate authority and the folders).
  ::chmod(root.c_str(), 0755);
  ::chmod(app_dir.c_str(), 0555);
  UnprivilegedWhileRoot unprivileged;
  // download_and_install stops at the folder before fetching anything, so the release route must
  // see no request.
  const auto result = offer.updater->download_and_install(offer.rid);
  // Restored at once, so the assertions and the chmod below run as root again.
  unprivileged.restore();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot install the update: the program's folder " + app_dir.string() +
                                " is not writable (an install for the whole system is updated by its package manager)");
  ::chmod(app_dir.c_str(), 0755);
  expect_unchanged();
  EXPECT_TRUE(service->requests_to("/release/qvx_velmora_cloud").empty());
}

TEST_F(UpdaterInstall, AnUpdateThatCouldNeverInstallIsNotOffered) {
  ::chmod(root.c_str(), 0755);
  ::chmod(app_dir.c_str(), 0555);
  // The unprivileged user may write the activity log, as the user of an installed client can.
  const auto log_folder = config::app_data_dir();
  // As root, the log folder is handed to the same user id the guard switches to, so check can
  // write its entry there.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(log_folder.c_str(), 65534, 65534), 0);
  }
  UnprivilegedWhileRoot unprivileged;
  Updater updater(settings());
  const auto first = updater.check();
  // Called twice to show the refusal is logged once, not once per check.
  const auto second = updater.check();
  unprivileged.restore();
  ::chmod(app_dir.c_str(), 0755);

  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Both checks succeed with no offer; neither fails.
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  // Nobody was asked, and the reason is in the log once.
  EXPECT_TRUE(service->requests_to("/download/updater/latest.json").empty());
  const auto log = read_file(log_folder / "sync.log");
  const std::string reason = "] No update is offered: Cannot install the update: the program's folder " +
                             app_dir.string() +
                             " is not writable (an install for the whole system is updated by its package manager)\n";
  EXPECT_TRUE(log.ends_with(reason)) << log;
  // Exactly one newline in the whole log, meaning a single entry for the two checks.
  EXPECT_EQ(std::ranges::count(log, '\n'), 1) << log;
  expect_unchanged();
}

}  // namespace
}  // namespace qvx::updater
