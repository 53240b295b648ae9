#pragma once
// The scripts the window runs in every document before the page's own script:
// the global interfaces that build the page's bridge, then the service scripts
// (alerts as message boxes, links that leave the window).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::shell::scripts {

// The name of the script message channel the bridge posts its requests on, and
// the script world, apart from the page's, that alone has it.
inline constexpr std::string_view channel = "qvx";
inline constexpr std::string_view world = "qvx-bridge";

// Runs in that world of the top document only: hands the bridge's requests to the channel.
std::string relay_script();

// The interfaces named by the configuration, in its order; an unknown name is an error.
std::expected<std::vector<std::string>, std::string> global_interfaces(const std::vector<std::string>& names);

// The service page scripts: dialog, shell, opener.
std::vector<std::string> service_scripts();

// What the native side runs in the page to settle call `id`, and to deliver an event.
std::string answer_call(long long id, bool ok, std::string_view value_json);
std::string deliver_event(std::string_view event_json);

}  // namespace qvx::shell::scripts
