#pragma once
// Which generated servers are meant for this machine only and which for the local network.
// Managed state `registry` of the server commands. Entries are only recorded and reported:
// nothing here opens a listener.
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace commands {

enum class ExposureMode { local, lan };

// "local" or "lan".
std::string_view exposure_mode_text(ExposureMode mode);

// Accepts "local", "lan", {"local": null} or {"lan": null}; otherwise the reader's reason
// ("unknown variant `x`, expected `local` or `lan`", "invalid type: ..., expected string or map", ...).
std::expected<ExposureMode, std::string> exposure_mode_from_json(const Json& value);

struct ExposureEntry {
    std::optional<std::string> lan_ip;  // only in mode lan, when the lookup found one
    std::uint16_t upstream_port = 0;
    std::uint16_t public_port = 0;
    ExposureMode mode = ExposureMode::local;
    bool operator==(const ExposureEntry&) const = default;
};

class ExposureRegistry {
public:
    using AddressLookup = std::function<std::optional<std::string>()>;

    // Looks the local network address up with the platform's routing table.
    ExposureRegistry();
    explicit ExposureRegistry(AddressLookup lookup);

    // Replaces the key's entry as a whole; for lan the address is looked up anew, before locking.
    void set(std::string key, std::uint16_t port, ExposureMode mode);
    std::optional<ExposureEntry> get(std::string_view key) const;

private:
    AddressLookup lookup_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ExposureEntry> entries_;
};

}  // namespace commands
