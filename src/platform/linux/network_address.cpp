/*
 * Finds the machine's address on the local network by joining two system lists: the interfaces
 * with a default route, read from /proc/net/route, and the IPv4 address of each interface, from
 * getifaddrs. The choice is a function of its arguments alone, so it can be tested without a
 * network.
 */
#include "platform/network_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// Interfaces of /proc/net/route whose destination is 0.0.0.0.
std::vector<std::string> default_route_interfaces() {
    std::vector<std::string> out;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (!(fields >> iface >> destination)) continue;
        // An interface with several default routes is listed once.
        if (destination == "00000000" && std::find(out.begin(), out.end(), iface) == out.end()) out.push_back(iface);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ipv4_addresses() {
    std::vector<std::pair<std::string, std::string>> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Some interfaces have no address at all, so the pointer is checked before the family is
        // read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(a->ifa_name, text);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

std::optional<std::string> pick_lan_address(const std::vector<std::string>& default_route_interfaces,
                                            const std::vector<std::pair<std::string, std::string>>& addresses) {
    // The order of the addresses decides, not that of the routes: with routes {wlan0, eth0} and
    // addresses listed for lo, eth0, wlan0, the one of eth0 is returned.
    for (const auto& [iface, address] : addresses) {
        if (std::find(default_route_interfaces.begin(), default_route_interfaces.end(), iface) !=
            default_route_interfaces.end())
            return address;
    }
    return std::nullopt;
}

std::optional<std::string> lan_address_text() {
    auto routes = default_route_interfaces();
    if (routes.empty()) return std::nullopt;
    return pick_lan_address(routes, ipv4_addresses());
}

}  // namespace platform
