#pragma once
// The machine's local network address, as reported for servers exposed to the local network.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The first IPv4 address (dotted decimal) of an interface that carries an IPv4 default route;
// nothing when the lookup fails or no such interface has an address.
std::optional<std::string> lan_address_text();

// The choice itself, from the interfaces carrying a default route and the interfaces' IPv4
// addresses in the order the system lists them.
std::optional<std::string> pick_lan_address(const std::vector<std::string>& default_route_interfaces,
                                            const std::vector<std::pair<std::string, std::string>>& addresses);

}  // namespace platform
