/*
 * Converts a PickupPayload to and from JSON, and to a one-line text for logs. The reader is strict
 * about the five string fields, which must all be present, and lenient about members it does not
 * know, which it skips. Both writers pass strings through the same JSON quoting.
 */
#include "deep_link/pickup.hpp"

#include "text/value_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace deep_link {

namespace {

// Must hold the same names as string_field: the reader uses a name's position here as an index
// into `seen`, so a name known only there would index past the end. The order also decides which
// missing field is reported first.
constexpr std::array<std::string_view, 5> kStringFields = {"generation_id", "api_type", "table_name", "artifact_path",
                                                           "pickup_dir"};

std::string* string_field(PickupPayload& p, std::string_view name) {
    if (name == "generation_id") return &p.generation_id;
    if (name == "api_type") return &p.api_type;
    if (name == "table_name") return &p.table_name;
    if (name == "artifact_path") return &p.artifact_path;
    if (name == "pickup_dir") return &p.pickup_dir;
    return nullptr;
}

std::string quoted(const std::string& s) { return json_text(Json(s)); }

}  // namespace

std::string write_pickup_payload(const PickupPayload& p) {
    // Joined by hand to fix the member order. The doubled brace prints a single one, and the
    // closing brace is added last so that db_hint can still be appended.
    std::string out =
        fmt::format(R"({{"generation_id":{},"api_type":{},"table_name":{},"artifact_path":{},"pickup_dir":{})",
                    quoted(p.generation_id), quoted(p.api_type), quoted(p.table_name), quoted(p.artifact_path),
                    quoted(p.pickup_dir));
    if (p.db_hint) {
        Json hints = Json::object();
        for (const auto& [k, v] : *p.db_hint) hints[k] = v;
        out += ",\"db_hint\":" + json_text(hints);
    }
    return out + "}";
}

std::expected<PickupPayload, std::string> read_pickup_payload(const Json& value) {
    if (!value.is_object()) return std::unexpected(text::invalid_type(value, "struct PickupPayload"));
    PickupPayload p;
    std::array<bool, kStringFields.size()> seen{};
    // Members are read in the object's order, so the first ill-typed one is the one reported.
    for (const auto& [name, member] : value.items()) {
        if (std::string* field = string_field(p, name)) {
            if (!member.is_string()) return std::unexpected(text::invalid_type(member, "a string"));
            *field = member.get<std::string>();
            seen[std::find(kStringFields.begin(), kStringFields.end(), name) - kStringFields.begin()] = true;
        } else if (name == "db_hint") {
            // Null means no hints, the same as leaving the member out; an empty object gives a
            // present but empty map.
            if (member.is_null()) continue;
            if (!member.is_object()) return std::unexpected(text::invalid_type(member, "a map"));
            std::map<std::string, std::string> hints;
            for (const auto& [k, v] : member.items()) {
                if (!v.is_string()) return std::unexpected(text::invalid_type(v, "a string"));
                hints[k] = v.get<std::string>();
            }
            p.db_hint = std::move(hints);
        }
    }
    // Runs after all members are read, so an ill-typed member is reported ahead of a missing one.
    for (std::size_t i = 0; i < kStringFields.size(); ++i)
        if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kStringFields[i]));
    return p;
}

// A hint map prints as Some({"dbHost": "h"}), in key order.
std::string debug_text(const PickupPayload& p) {
    std::string hints = "None";
    if (p.db_hint) {
        std::string members;
        for (const auto& [k, v] : *p.db_hint) members += (members.empty() ? "" : ", ") + quoted(k) + ": " + quoted(v);
        hints = "Some({" + members + "})";
    }
    return fmt::format(
        "PickupPayload {{ generation_id: {}, api_type: {}, table_name: {}, artifact_path: {}, pickup_dir: {}, db_hint: "
        "{} }}",
        quoted(p.generation_id), quoted(p.api_type), quoted(p.table_name), quoted(p.artifact_path),
        quoted(p.pickup_dir), hints);
}

}  // namespace deep_link
