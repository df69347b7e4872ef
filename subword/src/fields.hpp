#pragma once
// Reading one JSON object of a tokenizer.json component: typed look-ups with messages
// that name the component, and a final check that no option was left unread, so a
// file that asks for something this library does not know fails to load.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <subword/tokenizer.hpp>

namespace subword {

using Json = nlohmann::json;
using Status = Result<void>;

class Fields {
public:
    // Fails unless value is a JSON object; what names it in messages ("pre_tokenizer `Split`").
    static Result<Fields> of(const Json& value, std::string what);

    const std::string& what() const { return what_; }
    // The value under key, or nullptr when the key is absent; the key counts as read.
    const Json* find(std::string_view key);
    Result<const Json*> require(std::string_view key);

    Result<std::string> string(std::string_view key);
    Result<std::optional<std::string>> optional_string(std::string_view key);  // null or absent
    Result<bool> boolean(std::string_view key, bool fallback);
    Result<std::uint64_t> count(std::string_view key);
    Result<std::optional<std::uint64_t>> optional_count(std::string_view key);
    Result<double> number(std::string_view key);

    // Fails naming the first option that was never read.
    Status finish() const;

    std::string error(std::string_view message) const;

private:
    Fields(const Json& object, std::string what) : object_(&object), what_(std::move(what)) {}
    const Json* object_;
    std::string what_;
    std::vector<std::string> read_;
};

// Joins message parts (kinder to the optimiser's overlap checks than chains of +).
std::string cat(std::initializer_list<std::string_view> parts);

// Reads an unsigned 32-bit id out of a JSON value.
Result<std::uint32_t> read_id(const Json& value, std::string_view what);

}  // namespace subword
