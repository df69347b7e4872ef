#include <quillet/ai.hpp>
#include <quillet/http.hpp>
#include <quillet/json.hpp>
#include <quillet/log.hpp>
#include <quillet/text.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>

namespace quillet {
namespace {

using namespace std::chrono_literals;

constexpr const char* target = "quillet_shared::ai";

// What the model is asked to write inside the envelope's `response`.
struct Classification {
    std::optional<std::string> type;
    std::optional<std::string> body;
    std::optional<double> confidence;
};

Result<std::string> post_generate(const OllamaClient& client, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("{}/api/generate", client.endpoint);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.connect_timeout = 30s;
    // A model may think for a long time, but a hung server must not hang the save.
    request.total_timeout = 120s;
    request.max_redirects = 5;
    request.proxy_from_env = false;
    request.accept_gzip = true;
    request.user_agent = "quillet";
    request.abandon = client.abandon;
    auto response = http::perform(request);
    if (!response) return fail(fmt::format("Ollama HTTP error: {}", response.error().message()));
    if (response->status >= 400)
        return fail(fmt::format("Ollama HTTP error: POST {}: {}", text::redact_url(request.url),
                                http::status_text(response->status)));
    return std::move(response->body);
}

// One key of an object being read, with the reader of its value.
struct Field {
    std::string_view name;
    bool required;
    std::function<Status(json::Reader&)> read;
    bool seen = false;
};

// Reads one whole text as an object: each known key at most once, the others skipped,
// the required ones present, nothing after the closing brace.
Status read_object(std::string_view text, std::string_view expected, std::span<Field> fields) {
    json::Reader reader;
    reader.scan(text);
    if (auto begun = reader.begin_object(expected); !begun) return begun;
    while (true) {
        auto key = reader.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        auto field = std::ranges::find(fields, **key, &Field::name);
        if (field == fields.end()) {
            if (auto skipped = reader.skip(); !skipped) return skipped;
            continue;
        }
        if (field->seen) return fail(reader.error_after_last(fmt::format("duplicate field `{}`", field->name)));
        field->seen = true;
        if (auto read = field->read(reader); !read) return read;
    }
    for (const Field& field : fields)
        if (field.required && !field.seen)
            return fail(reader.error_after_last(fmt::format("missing field `{}`", field.name)));
    return reader.finish();
}

Field required_string(std::string_view name, std::string& out) {
    return {name, true, [&out](json::Reader& r) -> Status {
                auto value = r.string();
                if (!value) return fail(std::move(value.error()));
                out = std::move(*value);
                return {};
            }};
}

Field required_bool(std::string_view name, bool& out) {
    return {name, true, [&out](json::Reader& r) -> Status {
                auto value = r.boolean();
                if (!value) return fail(std::move(value.error()));
                out = *value;
                return {};
            }};
}

// Absent and null both leave `out` empty.
Field optional_string(std::string_view name, std::optional<std::string>& out) {
    return {name, false, [&out](json::Reader& r) -> Status {
                if (r.null()) return {};
                auto value = r.string();
                if (!value) return fail(std::move(value.error()));
                out = std::move(*value);
                return {};
            }};
}

Field optional_number(std::string_view name, std::optional<double>& out) {
    return {name, false, [&out](json::Reader& r) -> Status {
                if (r.null()) return {};
                auto value = r.number("f32");
                if (!value) return fail(std::move(value.error()));
                out = *value;
                return {};
            }};
}

Result<std::string> read_envelope(std::string_view reply) {
    std::string response;
    bool done = false;  // required, though nothing depends on it
    Field fields[] = {required_string("response", response), required_bool("done", done)};
    auto read = read_object(reply, "struct OllamaGenerateResponse", fields);
    if (!read) return fail(fmt::format("deserialize Ollama envelope: {}", read.error().message()));
    return response;
}

// The span from the first "{" to the last "}", read as one classification object.
std::optional<Classification> find_classification(std::string_view response) {
    std::size_t open = response.find('{');
    std::size_t close = response.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    Classification c;
    Field fields[] = {optional_string("type", c.type), optional_string("body", c.body),
                      optional_number("confidence", c.confidence)};
    if (!read_object(response.substr(open, close - open + 1), "struct OllamaClassification", fields))
        return std::nullopt;
    return c;
}

// The confidence as a 32-bit float limited to 0..1; a number beyond the float range
// becomes an infinity first, as a float conversion gives.
float unit_confidence(std::optional<double> confidence) {
    double value = confidence.value_or(0.75);
    constexpr float infinity = std::numeric_limits<float>::infinity();
    float single = std::fabs(value) > std::numeric_limits<float>::max() ? (value > 0 ? infinity : -infinity)
                                                                         : static_cast<float>(value);
    if (single < 0.0f) return 0.0f;
    if (single > 1.0f) return 1.0f;
    return single;
}

ParsedNote merge(std::string_view text, const ParsedNote& so_far, const Classification& c) {
    ParsedNote merged = so_far;
    if (c.type) merged.type = NoteType::parse(*c.type);
    merged.confidence = unit_confidence(c.confidence);
    // The model may reword only a text that Tier 1 left exactly as typed; a body that
    // Tier 1 cut a prefix, a time or a recurrence from stays Tier 1's.
    if (c.body && !text::trim(*c.body).empty() && so_far.body == text) merged.body = *c.body;
    return merged;
}

Result<ParsedNote> ask(const OllamaClient& client, std::string_view text, const ParsedNote& so_far) {
    auto reply = post_generate(client, ollama_request_body(client.model, ollama_prompt(text)));
    if (!reply) return fail(std::move(reply.error()));
    auto response = read_envelope(*reply);
    if (!response) return fail(std::move(response.error()));
    auto classification = find_classification(*response);
    if (!classification)
        return fail(fmt::format("no JSON object found in response \u2014 raw: {}", *response));
    return merge(text, so_far, *classification);
}

}  // namespace

OllamaClient OllamaClient::make(const OllamaConfig& config) {
    std::string_view endpoint = config.endpoint;
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    return OllamaClient{std::string(endpoint), config.model};
}

ParsedNote OllamaClient::classify(std::string_view text, const ParsedNote& so_far) const {
    auto merged = ask(*this, text, so_far);
    if (!merged) {
        // Given up by the caller (the process is ending): nothing is wrong with the server.
        if (abandon && abandon->load())
            log::debug(target, "Tier 3 (Ollama) request given up: {}; using Tier 2 result", merged.error().message());
        else log::warn(target, "Tier 3 (Ollama) unavailable: {}; using Tier 2 result", merged.error().message());
        return so_far;
    }
    log::info(target, "Tier 3: classified {} as {} (conf={:.2f})", text::debug_quoted(text), merged->type.debug_name(),
              merged->confidence);
    return std::move(*merged);
}

std::string ollama_prompt(std::string_view text) {
    return fmt::format(
        "Classify the following note into exactly one type.\n"
        "Valid types: todo, reminder, idea, note, question.\n"
        "Note: \"{}\"\n"
        "Respond with JSON only, using this exact format: "
        "{{\"type\": \"TYPENAME\", \"body\": \"cleaned text\", \"confidence\": 0.0}}",
        text);
}

std::string ollama_request_body(std::string_view model, std::string_view prompt) {
    std::string body = R"({"format":"json","model":)";
    json::append_string(body, model);
    body += R"(,"prompt":)";
    json::append_string(body, prompt);
    body += R"(,"stream":false})";
    return body;
}

}  // namespace quillet
