/*
 * Reads an exposure mode from JSON and keeps one entry per key behind a mutex. Parsing and storing
 * are separate steps: set takes a mode that has already been read and replaces the whole entry,
 * and get hands out copies.
 */
#include "commands/exposure_registry.hpp"

#include "platform/network_address.hpp"
#include "text/value_text.hpp"

#include <fmt/format.h>

namespace commands {

std::string_view exposure_mode_text(ExposureMode mode) { return mode == ExposureMode::lan ? "lan" : "local"; }

namespace {

std::expected<ExposureMode, std::string> mode_from_name(const std::string& name) {
    if (name == "local") return ExposureMode::local;
    if (name == "lan") return ExposureMode::lan;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `local` or `lan`", name));
}

}  // namespace

// The object form is checked from the outside in: size, then key, then value. So {"lan": null}
// gives lan, {"lan": 1} fails on its value, and {"wan": 1} is reported as an unknown variant
// before its value is looked at.
std::expected<ExposureMode, std::string> exposure_mode_from_json(const Json& value) {
    if (value.is_string()) return mode_from_name(value.get<std::string>());
    if (!value.is_object()) return std::unexpected(text::invalid_type(value, "string or map"));
    if (value.size() != 1) return std::unexpected(text::invalid_value(value, "map with a single key"));
    auto member = value.begin();
    auto mode = mode_from_name(member.key());
    if (!mode) return mode;
    if (!member.value().is_null()) return std::unexpected(text::invalid_type(member.value(), "unit"));
    return mode;
}

ExposureRegistry::ExposureRegistry() : ExposureRegistry(platform::lan_address_text) {}

ExposureRegistry::ExposureRegistry(AddressLookup lookup) : lookup_(std::move(lookup)) {}

void ExposureRegistry::set(std::string key, std::uint16_t port, ExposureMode mode) {
    ExposureEntry entry{std::nullopt, port, port, mode};
    if (mode == ExposureMode::lan && lookup_) entry.lan_ip = lookup_();
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(key), std::move(entry));
}

// Returns a copy because a reference into the map could be changed by another thread's set once
// the lock is released.
std::optional<ExposureEntry> ExposureRegistry::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace commands
