/*
 * Wraps one JSON object with a label for messages and records every key that a look-up asks for,
 * whether or not the key exists or its value passes the type check. The typed getters all go
 * through find, either directly for the optional kinds or through require for the mandatory ones,
 * and every failure message starts with the label. Once a reader has asked for each key it knows,
 * finish walks the object and rejects the first key that was never asked for.
 */
#include "fields.hpp"

#include <algorithm>
#include <limits>

namespace subword {

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

Result<Fields> Fields::of(const Json& value, std::string what) {
    if (!value.is_object()) return std::unexpected(what + " must be a JSON object");
    return Fields(value, std::move(what));
}

std::string Fields::error(std::string_view message) const { return what_ + ": " + std::string(message); }

const Json* Fields::find(std::string_view key) {
    // Recorded before the look-up, so a key that is absent or later fails its type check still
    // counts as read; asking for a key twice stores it twice, which finish tolerates.
    read_.emplace_back(key);
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

Result<const Json*> Fields::require(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return std::unexpected(error("missing `" + std::string(key) + "`"));
    return value;
}

Result<std::string> Fields::string(std::string_view key) {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(error(cat({"`", key, "` must be a string"})));
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> Fields::optional_string(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(error(cat({"`", key, "` must be a string"})));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> Fields::boolean(std::string_view key, bool fallback) {
    const Json* value = find(key);
    // An absent key gives fallback, but null is not treated as absent here and fails the type
    // check.
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) return std::unexpected(error(cat({"`", key, "` must be true or false"})));
    return value->get<bool>();
}

Result<std::optional<std::uint64_t>> Fields::optional_count(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
    // Negative or fractional numbers fail, e.g. -1 or 2.5.
    if (!value->is_number_unsigned())
        return std::unexpected(error(cat({"`", key, "` must be an unsigned integer"})));
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<std::uint64_t> Fields::count(std::string_view key) {
    // Built on optional_count, so a null value is reported as missing rather than as mistyped.
    auto value = optional_count(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(error("missing `" + std::string(key) + "`"));
    return **value;
}

Result<double> Fields::number(std::string_view key) {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_number()) return std::unexpected(error(cat({"`", key, "` must be a number"})));
    return (*value)->get<double>();
}

Status Fields::finish() const {
    // Keys come in the object's own order, and with nlohmann::json's default sorted map the one
    // reported is the alphabetically first unread key.
    for (const auto& [key, value] : object_->items()) {
        if (std::find(read_.begin(), read_.end(), key) == read_.end())
            return std::unexpected("unsupported " + what_ + " option `" + key + "`");
    }
    return {};
}

Result<std::uint32_t> read_id(const Json& value, std::string_view what) {
    // The 64-bit read runs only after the unsigned check passes; 4294967296 and above fail.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string(what) + " must be an unsigned 32-bit id");
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

}  // namespace subword
