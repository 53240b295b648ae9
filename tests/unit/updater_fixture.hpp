#pragma once
// An update service on loopback TLS (manifest and release file), a throwaway
// minisign key pair, and a copy of an executable in a folder of its own for
// the updater to replace.
#include <sodium.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "core/process.hpp"
#include "core/updater.hpp"
#include "tls_service.hpp"

namespace qvx::testing {

// A minisign key pair made by the minisign tool, without a password.
struct SigningKey {
  std::filesystem::path public_file, secret_file;

  static SigningKey make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    SigningKey key{dir / "key.pub", dir / "key.sec"};
    run_minisign({"-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    return key;
  }

  // The Base64 of the public-key file, as the build setting holds it.
  std::string public_base64() const { return base64(read_file(public_file)); }

  // The text of a signature file for `content`; "ED" (hashed) unless `legacy` ("Ed").
  // The trusted comment names the release as the release tool does.
  std::string sign(const std::string& content, bool legacy = false,
                   const std::string& trusted_comment = "qvx-velmora-cloud 9.9.9 linux-x86_64") const {
    const auto file = secret_file.parent_path() / "to-sign";
    const auto signature = secret_file.parent_path() / "to-sign.minisig";
    write_file(file, content);
    std::vector<std::string> args = {"-S", "-s", secret_file.string(), "-m", file.string(), "-x", signature.string(),
                                     "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return read_file(signature);
  }

  static std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
  }

 private:
  static void run_minisign(const std::vector<std::string>& args) {
    auto child = process::spawn(
        {.program = "minisign", .args = args, .out = process::Stdio::null, .err = process::Stdio::null});
    if (!child) throw std::runtime_error("minisign: " + child.error());
    const auto status = child->wait();
    if (!status || !status->success()) throw std::runtime_error("minisign failed");
  }
};

class UpdaterTest : public TlsServiceTest {
 protected:
  static constexpr std::string_view old_program = "#!/bin/sh\necho old program\n";
  static constexpr std::string_view new_program = "#!/bin/sh\necho new program, version 9.9.9\n";

  void SetUp() override {
    TlsServiceTest::SetUp();
    key = SigningKey::make(root / "keys");
    app_dir = root / "app";
    std::filesystem::create_directories(app_dir);
    executable = app_dir / "qvx_velmora_cloud";
    write_file(executable, old_program);
    ::chmod(executable.c_str(), 0751);

    service->server().Get("/download/updater/latest.json", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mutex);
      r.status = manifest_status;
      r.set_content(manifest, "application/json");
    });
    service->server().Get("/release/qvx_velmora_cloud", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lock(mutex);
      r.set_content(release, "application/octet-stream");
    });
    service->start();
    offer_release(std::string(new_program), key.sign(std::string(new_program)));
  }

  // The manifest offers version `version` of `content` with `signature`.
  void offer_release(std::string content, std::string signature, std::string version = "9.9.9") {
    std::lock_guard lock(mutex);
    release = std::move(content);
    manifest = nlohmann::json{{"version", version},
                              {"notes", "Faster sync."},
                              {"pub_date", "2026-12-01T10:00:00Z"},
                              {"platforms",
                               {{"linux-x86_64",
                                 {{"url", service->base_address() + "/release/qvx_velmora_cloud"},
                                  {"signature", std::move(signature)}}}}}}
                   .dump();
    manifest_status = 200;
  }

  void serve_manifest(std::string body, int status = 200) {
    std::lock_guard lock(mutex);
    manifest = std::move(body);
    manifest_status = status;
  }

  updater::Settings settings() const {
    return {.endpoint = service->base_address() + "/download/updater/latest.json",
            .public_key = key.public_base64(),
            .current_version = "0.1.6",
            .executable = executable};
  }

  // What the executable's folder holds: the executable alone unless something was left behind.
  std::vector<std::string> app_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(app_dir)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  unsigned mode_of(const std::filesystem::path& path) const {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  SigningKey key;
  std::filesystem::path app_dir, executable;
  std::mutex mutex;
  std::string manifest, release;
  int manifest_status = 200;
};

}  // namespace qvx::testing
