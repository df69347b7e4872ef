#include <quillet/ai.hpp>
#include <quillet/http.hpp>
#include <quillet/log.hpp>

#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace std::chrono_literals;
using quillet::NoteType;
using quillet::OllamaClient;
using quillet::OllamaConfig;
using quillet::ParsedNote;
using quillet::log::Level;
using quillet::log::Record;
using quillet::testing::HttpReply;
using quillet::testing::HttpServer;

constexpr const char* ai_target = "quillet_shared::ai";

// An Ollama reply envelope around the model's text.
HttpReply envelope(const std::string& response) {
    return HttpReply::json(R"({"model":"m","created_at":"2026-01-01T00:00:00Z","response":)" +
                           nlohmann::json(response).dump() + R"(,"done":true})");
}

OllamaClient client_for(const std::string& endpoint) {
    OllamaConfig config;
    config.endpoint = endpoint;
    return OllamaClient::make(config);
}

// A result so far with every field set, so that a change to any of them shows.
ParsedNote so_far(std::string body) {
    ParsedNote note;
    note.body = std::move(body);
    note.rrule = "RRULE:FREQ=WEEKLY;BYDAY=MO";
    note.type = NoteType::idea();
    note.time = quillet::Instant{} + 1'800'000'000s;
    note.confidence = 0.45f;
    return note;
}

TEST(OllamaClient, MakeRemovesEveryTrailingSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
        {"http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
        {"http://127.0.0.1:11434///", "http://127.0.0.1:11434"},
        {"http://h/base//", "http://h/base"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& [endpoint, expected] : cases) {
        OllamaConfig config;
        config.endpoint = endpoint;
        config.model = "qwen";
        OllamaClient client = OllamaClient::make(config);
        EXPECT_EQ(client.endpoint, expected);
        EXPECT_EQ(client.model, "qwen");
    }
}

TEST(OllamaClient, SendsTheExactRequestDirectlyWhateverTheProxySettings) {
    HttpServer server;
    HttpServer proxy;
    quillet::testing::ScopedEnv env{{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()},
                                    {"ALL_PROXY", proxy.url()}, {"NO_PROXY", std::nullopt},
                                    {"no_proxy", std::nullopt}};
    // A redirect first, to show it is followed (a 307 keeps the method and body).
    server.enqueue(HttpReply::with(307, "", {{"Location", "/api/generate"}}));
    server.enqueue(envelope(R"({"type": "todo"})"));

    const std::string text = "say \"hi\"\n\tnow \xc3\xbc";
    OllamaConfig config;
    config.endpoint = server.url() + "///";
    config.model = "fastflowlm";
    OllamaClient::make(config).classify(text, so_far(text));

    EXPECT_TRUE(proxy.requests().empty());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/generate");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
        EXPECT_EQ(request.body,
                  R"({"format":"json","model":"fastflowlm","prompt":"Classify the following note into exactly one type.\n)"
                  R"(Valid types: todo, reminder, idea, note, question.\n)"
                  R"(Note: \"say \"hi\"\n\tnow )" "\xc3\xbc" R"(\"\n)"
                  R"(Respond with JSON only, using this exact format: )"
                  R"({\"type\": \"TYPENAME\", \"body\": \"cleaned text\", \"confidence\": 0.0}","stream":false})");
    }
}

TEST(OllamaClient, MergesTheModelsAnswerIntoTheResultSoFar) {
    struct Case {
        std::string name;
        std::string text;      // as typed
        std::string body;      // of the result so far
        std::string response;  // the model's text
        NoteType type;
        float confidence;
        std::string merged_body;
    };
    const Case cases[] = {
        {"object among sentences", "buy milk", "buy milk", R"(Sure! {"type": "todo"} Hope that helps.)",
         NoteType::todo(), 0.75f, "buy milk"},
        {"other word becomes a lower-cased tag", "x", "x", R"({"type": "Task", "confidence": 0.9})",
         NoteType::tag("task"), 0.9f, "x"},
        {"no type keeps the type", "x", "x", R"({"confidence": 0.3, "extra": [1, {"a": 2}]})", NoteType::idea(),
         0.3f, "x"},
        {"confidence above 1", "x", "x", R"({"confidence": 1.7})", NoteType::idea(), 1.0f, "x"},
        {"confidence below 0", "x", "x", R"({"confidence": -0.2})", NoteType::idea(), 0.0f, "x"},
        {"integer confidence", "x", "x", R"({"confidence": 95})", NoteType::idea(), 1.0f, "x"},
        {"confidence beyond the float range", "x", "x", R"({"confidence": 1e39})", NoteType::idea(), 1.0f, "x"},
        {"null confidence", "x", "x", R"({"type": null, "confidence": null})", NoteType::idea(), 0.75f, "x"},
        {"body of spaces ignored", "x", "x", R"({"body": "  \t "})", NoteType::idea(), 0.75f, "x"},
        {"body taken when Tier 1 cut nothing", "call bob", "call bob",
         R"({"type": "todo", "body": " Call Bob about the invoice "})", NoteType::todo(), 0.75f,
         " Call Bob about the invoice "},
        {"body not taken after a trim", " call bob", "call bob", R"({"body": "Call Bob"})", NoteType::idea(),
         0.75f, "call bob"},
        {"body not taken after a cut", "td: call bob", "call bob", R"({"body": "Call Bob"})", NoteType::idea(),
         0.75f, "call bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.enqueue(envelope(c.response));
        quillet::log::Capture capture;
        ParsedNote before = so_far(c.body);
        ParsedNote after = client_for(server.url()).classify(c.text, before);

        ParsedNote expected = before;
        expected.type = c.type;
        expected.confidence = c.confidence;
        expected.body = c.merged_body;
        EXPECT_EQ(after, expected);
        auto lines = capture.of(ai_target);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Level::info);
    }
}

TEST(OllamaClient, LogsTheClassificationInDebugForm) {
    HttpServer server;
    server.enqueue(envelope(R"({"type": "Call\"Me", "confidence": 0.456})"));
    quillet::log::Capture capture;
    client_for(server.url()).classify("ring \"bob\"\n", so_far("ring"));
    EXPECT_EQ(capture.of(ai_target),
              (std::vector<Record>{{Level::info, ai_target,
                                    R"(Tier 3: classified "ring \"bob\"\n" as Tag("call\"me") (conf=0.46))"}}));
}

TEST(OllamaClient, EveryFailureLogsOnceAndReturnsTheResultSoFar) {
    HttpServer server;
    const std::string url = server.url();
    const std::string down = "http://127.0.0.1:" + std::to_string(HttpServer().port());
    const std::string head = "Tier 3 (Ollama) unavailable: ";
    const std::string tail = "; using Tier 2 result";
    const std::string no_object = head + "no JSON object found in response \u2014 raw: ";
    struct Case {
        std::string name;
        std::string endpoint;
        std::optional<HttpReply> reply;
        std::string message;  // exact, or the start of it when `contains` is set
        std::string contains;
    };
    const Case cases[] = {
        {"server down", down, std::nullopt, head + "Ollama HTTP error: POST " + down + "/api/generate: ", "onnect"},
        {"empty endpoint", "", std::nullopt, head + "Ollama HTTP error: POST /api/generate: invalid URL" + tail, ""},
        {"404", url, HttpReply::with(404, R"({"error":"model not found"})"),
         head + "Ollama HTTP error: POST " + url + "/api/generate: 404 Not Found" + tail, ""},
        {"500", url, HttpReply::with(500),
         head + "Ollama HTTP error: POST " + url + "/api/generate: 500 Internal Server Error" + tail, ""},
        {"not JSON", url, HttpReply::with(200, "<html>"), head + "deserialize Ollama envelope: ", ""},
        {"no done", url, HttpReply::json(R"({"response":"{}"})"), head + "deserialize Ollama envelope: ", "done"},
        {"done of the wrong kind", url, HttpReply::json(R"({"response":"{}","done":"yes"})"),
         head + "deserialize Ollama envelope: ", ""},
        {"response twice", url, HttpReply::json(R"({"response":"{}","response":"{}","done":true})"),
         head + "deserialize Ollama envelope: ", ""},
        {"wrong shape", url, HttpReply::json(R"(["response"])"), head + "deserialize Ollama envelope: ",
         "struct OllamaGenerateResponse"},
        {"trailing bytes", url, HttpReply::json(R"({"response":"{}","done":true} x)"),
         head + "deserialize Ollama envelope: ", ""},
        {"two objects", url, envelope(R"({"type": "todo"} {"type": "idea"})"),
         no_object + R"({"type": "todo"} {"type": "idea"})" + tail, ""},
        {"closing before opening", url, envelope("}{"), no_object + "}{" + tail, ""},
        {"no braces", url, envelope("I think it is a todo."), no_object + "I think it is a todo." + tail, ""},
        {"confidence as a string", url, envelope(R"({"confidence": "0.9"})"),
         no_object + R"({"confidence": "0.9"})" + tail, ""},
        {"type twice", url, envelope(R"({"type": "todo", "type": "idea"})"),
         no_object + R"({"type": "todo", "type": "idea"})" + tail, ""},
        {"body of the wrong kind", url, envelope(R"({"body": 3})"), no_object + R"({"body": 3})" + tail, ""},
        {"gzip bomb", url,
         HttpReply::with(200, quillet::testing::gzip_zeros(quillet::http::max_reply_bytes + (1 << 20)),
                         {{"Content-Encoding", "gzip"}}),
         head + "Ollama HTTP error: POST " + url + "/api/generate: reply body larger than 64 MiB" + tail, ""},
        {"password holding a slash", "http://user:Se/cret2@127.0.0.1:1", std::nullopt,
         head + "Ollama HTTP error: POST http://***@127.0.0.1:1/api/generate: invalid URL" + tail, ""},
        {"password holding a question mark", "http://user:Se?cret2@127.0.0.1:1", std::nullopt,
         head + "Ollama HTTP error: POST http://***@127.0.0.1:1/api/generate: invalid URL" + tail, ""},
        // Both parse, the first with its password cut at the "@", the second with none.
        {"password holding an at sign and a slash", "http://user:p@127.0.0.1:1/s3cret@127.0.0.1:1", std::nullopt,
         head + "Ollama HTTP error: POST http://***@127.0.0.1:1/api/generate: ", "onnect"},
        {"password after a slash", "http://127.0.0.1:1/er:s3cret@127.0.0.1:1", std::nullopt,
         head + "Ollama HTTP error: POST http://***@127.0.0.1:1/api/generate: ", "onnect"},
        // curl reads the host "ss" here, a piece of the password.
        {"password holding an at sign before a slash", "http://user:p@ss/word@127.0.0.1:1", std::nullopt,
         head + "Ollama HTTP error: POST http://***@127.0.0.1:1/api/generate: Couldn't resolve host name" + tail, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply) server.enqueue(*c.reply);
        quillet::log::Capture capture;
        ParsedNote before = so_far("buy milk");
        EXPECT_EQ(client_for(c.endpoint).classify("buy milk", before), before);

        auto lines = capture.of(ai_target);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Level::warn);
        const std::string& message = lines[0].message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        if (c.message.ends_with(tail)) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
            EXPECT_TRUE(message.ends_with(tail)) << message;
            EXPECT_NE(message.find(c.contains), std::string::npos) << message;
        }
    }
}

}  // namespace
