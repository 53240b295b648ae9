#pragma once
// A private D-Bus session bus for one test, with or without a keyring of its own.
// The storage-credential entry is one per installation: tests that empty it or
// write it must own the whole store, or they would race with tests running
// beside them on the shared session keyring.
#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/process.hpp"
#include "test_support.hpp"

namespace qvx::testing {

class PrivateBus : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const auto runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto daemon = process::spawn(
        {.program = "dbus-daemon",
         .args = {"--config-file=" QVX_SOURCE_DIR "/tests/session/bus.conf", "--nofork", "--print-address=1"},
         .out = process::Stdio::piped,
         .err = process::Stdio::null});
    ASSERT_TRUE(daemon) << daemon.error();
    bus.emplace(std::move(*daemon));
    const auto first = bus->next();
    const auto* line = std::get_if<process::event::Line>(&first);
    ASSERT_NE(line, nullptr) << "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line->text.c_str(), 1);
  }

  void TearDown() override {
    stop_keyring();
    if (bus) {
      ::kill(bus->pid(), SIGTERM);
      (void)bus->wait();
    }
    TempHome::TearDown();
  }

  // An unlocked login keyring as the default collection, like a desktop session's.
  void start_keyring() {
    auto daemon = process::spawn({.program = "gnome-keyring-daemon",
                                  .args = {"--foreground", "--unlock", "--components=secrets"},
                                  .out = process::Stdio::null,
                                  .err = process::Stdio::null,
                                  .input = "qvx-private-keyring"});
    ASSERT_TRUE(daemon) << daemon.error();
    keyring.emplace(std::move(*daemon));
    auto wait = process::spawn({.program = "gdbus",
                                .args = {"wait", "--session", "--timeout", "30", "org.freedesktop.secrets"},
                                .out = process::Stdio::null,
                                .err = process::Stdio::null});
    ASSERT_TRUE(wait) << wait.error();
    const auto status = wait->wait();
    ASSERT_TRUE(status && status->success()) << "the keyring did not come up on the private bus";
  }

  void stop_keyring() {
    if (!keyring) return;
    ::kill(keyring->pid(), SIGTERM);
    (void)keyring->wait();
    keyring.reset();
  }

  std::optional<process::Child> bus;
  std::optional<process::Child> keyring;
};

class PrivateKeyring : public PrivateBus {
 protected:
  void SetUp() override {
    PrivateBus::SetUp();
    if (HasFatalFailure()) return;
    start_keyring();
  }
};

}  // namespace qvx::testing
