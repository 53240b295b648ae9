#pragma once
// Which service commands ("plugin:" + service + "|" + command) the page may call,
// and the addresses the opener may open for it. The program's own commands are
// outside these rules.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvx::access {

// Where the calling page came from: the embedded page is local content.
struct Origin {
  bool local = true;
  std::string url{};  // the page's address, for remote content
};

struct Grant {
  // None: local content only; otherwise a remote page whose address matches this pattern.
  std::optional<std::string> remote_url{};
  std::vector<std::string> windows{};   // glob patterns over the whole window label
  std::vector<std::string> webviews{};  // glob patterns over the whole web view label
  std::optional<std::uint64_t> scope{};

  bool operator==(const Grant&) const = default;
};

struct Scope {
  std::vector<nlohmann::json> allow{};
  std::vector<nlohmann::json> deny{};
};

struct Rules {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed{};
  std::map<std::string, std::vector<Grant>, std::less<>> denied{};
  std::map<std::uint64_t, Scope> command_scopes{};
  std::map<std::string, Scope, std::less<>> global_scopes{};  // by service, as in command names
  bool own_commands = false;                                   // the rules name none of the program's commands
};

// The command by which the page collects what a command sends over a channel
// (the updater's progress); like the program's own commands it is not checked.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

// The rules the client is built with: window "main", local content, the default
// command set of every service the shell offers the page, nothing denied.
Rules build_rules();

// "*" stands for any run of characters; everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The grants that apply to one call, or the refusal text for the page. Names that
// are not service commands (the program's own) answer an empty list: not checked.
std::expected<std::vector<Grant>, std::string> check(const Rules& rules, std::string_view command,
                                                     std::string_view window, std::string_view webview,
                                                     const Origin& origin);

// Whether the opener may open `url` for the page; the error is the opener's refusal.
std::expected<void, std::string> check_open_url(const Rules& rules, std::string_view url);

}  // namespace qvx::access
