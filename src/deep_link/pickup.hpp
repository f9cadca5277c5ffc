#pragma once
// The pickup record of a "run" link: what the sidecar fetched, plus the link's own database
// hints, as the page and the pending buffer read and write it.
#include "json/json.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>

namespace deep_link {

struct PickupPayload {
    std::string generation_id;
    std::string api_type;
    std::string table_name;
    std::string artifact_path;
    std::string pickup_dir;
    std::optional<std::map<std::string, std::string>> db_hint;

    bool operator==(const PickupPayload&) const = default;
};

// Compact JSON in field order, db_hint last and only when present.
std::string write_pickup_payload(const PickupPayload& p);
// Reads the sidecar's reply; the error text names what was expected.
std::expected<PickupPayload, std::string> read_pickup_payload(const Json& value);
// For log lines: PickupPayload { generation_id: "..", ..., db_hint: None }.
std::string debug_text(const PickupPayload& p);

}  // namespace deep_link
