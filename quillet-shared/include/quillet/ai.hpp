#pragma once
// Tier 3: a language model behind an Ollama server, asked over HTTP for a type, a
// cleaned-up text and a confidence, which refine the result of the earlier tiers.
// Log target "quillet_shared::ai".

#include <quillet/config.hpp>
#include <quillet/parser.hpp>

#include <atomic>
#include <string>
#include <string_view>

namespace quillet {

struct OllamaClient {
    std::string endpoint;  // without any trailing "/"
    std::string model;
    const std::atomic<bool>* abandon = nullptr;  // see http::Request::abandon

    // Never fails; the endpoint is not checked here.
    static OllamaClient make(const OllamaConfig& config);

    // `text` as typed (not trimmed), `so_far` the result of Tiers 1 and 2. Never fails:
    // any failure is logged as a warning and answered with `so_far` unchanged. One
    // blocking request on the caller's thread, bounded to 30 s to connect and 120 s
    // in all.
    ParsedNote classify(std::string_view text, const ParsedNote& so_far) const;
};

// The prompt for `text` (inserted as it is, quotes and all) and the compact request
// body around it; exposed for tests.
std::string ollama_prompt(std::string_view text);
std::string ollama_request_body(std::string_view model, std::string_view prompt);

}  // namespace quillet
