#include <quillet/http.hpp>

#include "../src/curl_library.hpp"

#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quillet::http::perform;
using quillet::http::Request;
using quillet::testing::HttpReply;
using quillet::testing::HttpServer;
using quillet::testing::ScopedEnv;
using quillet::testing::gzip;

// A port on which nothing listens: bound once, then released.
int closed_port() {
    HttpServer server;
    return server.port();
}

TEST(Http, PostSendsExactlyTheHeadersAskedForAndTheBody) {
    HttpServer server;
    server.enqueue(HttpReply::json(R"({"ok":true})"));
    Request request;
    request.method = "POST";
    request.url = server.url() + "/api/generate";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string(2000, 'x');  // big enough that curl would ask for 100-continue
    request.user_agent = "quillet/test";
    request.accept_gzip = true;

    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"ok":true})");
    EXPECT_EQ(response->header("content-type"), "application/json");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::string port = std::to_string(server.port());
    std::string expected_head = "POST /api/generate HTTP/1.1\r\n"
                                "Host: 127.0.0.1:" + port + "\r\n"
                                "User-Agent: quillet/test\r\n"
                                "Accept: */*\r\n"
                                "Accept-Encoding: gzip\r\n"
                                "Content-Type: application/json\r\n"
                                "Content-Length: 2000\r\n\r\n";
    EXPECT_EQ(seen[0].raw, expected_head + request.body);
}

TEST(Http, CustomMethodsAndBareGets) {
    HttpServer server;
    server.set_handler([](const auto&) { return HttpReply::with(207, "<multi/>"); });

    Request propfind;
    propfind.method = "PROPFIND";
    propfind.url = server.url() + "/cal/";
    propfind.headers = {{"Depth", "0"}};
    propfind.body = "<propfind/>";
    auto response = perform(propfind);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 207);

    Request get;
    get.url = server.url() + "/plain";
    ASSERT_TRUE(perform(get));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PROPFIND");
    EXPECT_EQ(seen[0].body, "<propfind/>");
    EXPECT_EQ(seen[0].header("Depth"), "0");
    // No form Content-Type invented for a body sent without one.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[1].raw, "GET /plain HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\nAccept: */*\r\n\r\n");
}

TEST(Http, BasicAuthGoesOutWithTheFirstRequestEvenWhenEmpty) {
    struct Case {
        std::string username, password, header;
    };
    const Case cases[] = {
        {"alice", "s3cret", "Basic YWxpY2U6czNjcmV0"},
        {"", "", "Basic Og=="},
        {"j\xc3\xb6rg", "p:w", "Basic asO2cmc6cDp3"},
    };
    for (const auto& c : cases) {
        HttpServer server;
        server.enqueue(HttpReply::with(401));
        Request request;
        request.method = "PUT";
        request.url = server.url() + "/x.ics";
        request.auth = quillet::http::BasicAuth{c.username, c.password};
        auto response = perform(request);
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->status, 401);
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u) << "a 401 is not retried";
        EXPECT_EQ(seen[0].header("Authorization"), c.header) << c.username;
    }
}

TEST(Http, ErrorStatusesAreResponsesNotErrors) {
    HttpServer server;
    server.enqueue(HttpReply::with(404, "no such model"));
    server.enqueue(HttpReply::with(500));
    Request request;
    request.url = server.url();
    auto first = perform(request);
    auto second = perform(request);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 404);
    EXPECT_EQ(first->body, "no such model");
    EXPECT_EQ(second->status, 500);
}

TEST(Http, GzipRepliesAreDecodedOnlyWhenAccepted) {
    HttpServer server;
    const std::string text = R"({"response":"gzip"})";
    HttpReply zipped = HttpReply::with(200, gzip(text), {{"Content-Encoding", "gzip"}});
    server.enqueue(zipped);
    server.enqueue(zipped);
    Request request;
    request.url = server.url();
    request.accept_gzip = true;
    auto decoded = perform(request);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->body, text);

    request.accept_gzip = false;
    auto raw = perform(request);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->body, zipped.body);
    EXPECT_EQ(server.requests()[1].header("Accept-Encoding"), std::nullopt);
}

TEST(Http, RepliesOverTheCapFailOnceDecompressed) {
    using quillet::http::max_reply_bytes;
    HttpServer server;
    const std::string endless_head = "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n";
    struct Case {
        const char* name;
        HttpReply reply;
        bool keep_partial;
    };
    HttpReply endless = HttpReply::bytes(endless_head);
    endless.filler_bytes = max_reply_bytes + 1;
    const Case cases[] = {
        {"endless body", endless, false},
        {"endless body, partial reply kept", endless, true},
        // Some 65 KiB on the wire that unpack to a MiB more than the cap.
        {"gzip bomb",
         HttpReply::with(200, quillet::testing::gzip_zeros(max_reply_bytes + (1 << 20)), {{"Content-Encoding", "gzip"}}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        Request request;
        request.url = server.url() + "/big";
        request.accept_gzip = true;
        request.keep_partial_reply = c.keep_partial;
        auto response = perform(request);
        const std::string expected = "GET " + request.url + ": reply body larger than 64 MiB";
        if (c.keep_partial) {
            ASSERT_TRUE(response) << response.error().message();
            ASSERT_TRUE(response->body_error);
            EXPECT_EQ(response->body_error->message(), expected);
            EXPECT_LE(response->body.size(), max_reply_bytes);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().message(), expected);
        }
    }
    // A body of exactly the cap is still whole.
    server.enqueue(HttpReply::with(200, std::string(max_reply_bytes, 'y')));
    Request request;
    request.url = server.url();
    auto whole = perform(request);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->body.size(), max_reply_bytes);
}

TEST(Http, PathAndQueryArePercentEncodedAsAUrlParserWould) {
    HttpServer server;
    server.set_handler([](const auto&) { return HttpReply::with(207); });
    const std::pair<std::string, std::string> cases[] = {
        {"/my cal/x y.ics", "/my%20cal/x%20y.ics"},
        {"/caf\xc3\xa9/?q=\xc3\xa9t\xc3\xa9 1", "/caf%C3%A9/?q=%C3%A9t%C3%A9%201"},
        {"/a\"<>`{}|/?b\"<>'`", "/a%22%3C%3E%60%7B%7D|/?b%22%3C%3E%27`"},
        {"/kept%20as%2Fis/?x=%41", "/kept%20as%2Fis/?x=%41"},
        {"/tab\there/\r\nHost: evil", "/tab%09here/%0D%0AHost:%20evil"},
        {"/cal/#frag ment", "/cal/"},
    };
    for (const auto& [path, target] : cases) {
        Request request;
        request.method = "PROPFIND";
        request.url = server.url() + path;
        auto response = perform(request);
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(server.requests().back().target, target) << path;
    }
    Request padded;
    padded.url = "  " + server.url() + "/cal/ \n";
    ASSERT_TRUE(perform(padded));
    EXPECT_EQ(server.requests().back().target, "/cal/");

    // What no parser can read keeps its error.
    Request malformed;
    malformed.url = "http://my host/cal/";
    auto refused = perform(malformed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "GET http://my host/cal/: invalid URL");
}

TEST(Http, RedirectsAreFollowedUpToTheLimit) {
    HttpServer server;
    std::string location = server.url() + "/next";
    server.set_handler([&](const quillet::testing::HttpExchange& exchange) {
        if (exchange.target == "/final") return HttpReply::with(200, "done");
        return HttpReply::with(302, "", {{"Location", exchange.target == "/3" ? "/final" : location}});
    });

    Request request;
    request.url = server.url() + "/3";
    request.max_redirects = 5;
    auto followed = perform(request);
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->body, "done");

    request.max_redirects = 0;
    auto not_followed = perform(request);
    ASSERT_TRUE(not_followed);
    EXPECT_EQ(not_followed->status, 302);

    request.url = server.url() + "/loop";
    request.max_redirects = 2;
    request.keep_partial_reply = true;  // a redirect that gives up is still no answer
    auto looped = perform(request);
    ASSERT_FALSE(looped);
    EXPECT_NE(looped.error().message().find("redirect"), std::string::npos) << looped.error().message();
}

TEST(Http, TransportFailuresNameTheRequestButNoPassword) {
    int port = closed_port();
    Request request;
    request.method = "POST";
    request.url = "http://bob:hunter2@127.0.0.1:" + std::to_string(port) + "/api/generate";
    request.auth = quillet::http::BasicAuth{"bob", "hunter2"};
    auto response = perform(request);
    ASSERT_FALSE(response);
    const std::string& message = response.error().message();
    EXPECT_TRUE(message.starts_with("POST http://***@127.0.0.1:" + std::to_string(port) +
                                    "/api/generate: "))
        << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos);
}

// curl's own text names the host and port it read, and a "/", "?" or "#" in a password
// puts those inside the user part, where curl may also decode them or write them in
// punycode: nothing of that part shows, however curl reads it.
TEST(Http, TransportFailuresShowNothingOfTheUserPart) {
    const std::string port = std::to_string(closed_port());
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"user:p@ss/word", {"user", "ss", "word"}},  // curl's host: "ss"
        {"user:p@ss:99/word", {"ss", "99", "word"}},
        {"user:p@s%73/word", {"s%73", "ss"}},  // "ss" once decoded
        {"user:p@b%C3%BCcher.example/word", {"cher.example", "xn--bcher-kva"}},
        {"user:p@[::1]:9/word", {"::1", "port 9"}},
        {"user:p@SECRET?word", {"SECRET"}},
        {"alice/x:s3cret", {"alice", "s3cret"}},  // curl's host: "alice"
        {"alice:s3cret", {"alice", "s3cret"}},
    };
    for (const auto& [user_part, fragments] : cases) {
        Request request;
        request.url = "http://" + user_part + "@127.0.0.1:" + port + "/api/generate";
        request.connect_timeout = 10s;
        auto response = perform(request);
        ASSERT_FALSE(response) << user_part;
        const std::string& message = response.error().message();
        const std::string where = "GET http://***@127.0.0.1:" + port + "/api/generate: ";
        ASSERT_TRUE(message.starts_with(where)) << message;
        const std::string detail = message.substr(where.size());
        EXPECT_FALSE(detail.empty()) << user_part;
        for (const std::string& fragment : fragments)
            EXPECT_EQ(detail.find(fragment), std::string::npos) << user_part << ": " << message;
    }
    // A user part that curl reads as one keeps curl's text, which names the server.
    Request plain;
    plain.url = "http://alice:s3cret@127.0.0.1:" + port + "/api/generate";
    auto response = perform(plain);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message().find("127.0.0.1 port " + port), std::string::npos)
        << response.error().message();
}

TEST(Http, RequestsThatCannotBeFormedAreRefused) {
    struct Case {
        std::string method, url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string message;
    };
    const Case cases[] = {
        {"POST", "/api/generate", {}, "POST /api/generate: invalid URL"},
        {"GET", "", {}, "GET : invalid URL"},
        {"GET", "ftp://127.0.0.1/file", {}, "GET ftp://127.0.0.1/file: invalid URL"},
        {"GET", "file:///etc/passwd", {}, "GET file:///etc/passwd: invalid URL"},
        {"GET /x HTTP/1.1\r\n", "http://127.0.0.1/", {}, "invalid HTTP method \"GET /x HTTP/1.1\\r\\n\""},
        {"GET", "http://127.0.0.1/", {{"X-A", "1\r\nX-B: 2"}}, "GET http://127.0.0.1/: invalid HTTP header \"X-A\""},
        {"GET", "http://127.0.0.1/", {{"Bad Name", "1"}}, "GET http://127.0.0.1/: invalid HTTP header \"Bad Name\""},
    };
    for (const auto& c : cases) {
        Request request;
        request.method = c.method;
        request.url = c.url;
        request.headers = c.headers;
        auto response = perform(request);
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error().message(), c.message);
    }
}

TEST(Http, TotalTimeoutEndsAHungReply) {
    HttpServer server;
    server.enqueue(HttpReply::with(200).after(10s));
    Request request;
    request.url = server.url();
    request.total_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto response = perform(request);
    EXPECT_FALSE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Http, ProxyComesFromTheEnvironmentOnlyWhenAsked) {
    HttpServer target;
    HttpServer proxy;
    target.set_handler([](const auto&) { return HttpReply::with(200, "direct"); });
    proxy.set_handler([](const auto&) { return HttpReply::with(200, "proxied"); });
    const std::string proxy_url = proxy.url();
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        bool from_env;
        std::string expected;
    };
    const Case cases[] = {
        {{{"HTTP_PROXY", proxy_url}, {"http_proxy", proxy_url}, {"ALL_PROXY", proxy_url}}, false, "direct"},
        {{{"HTTP_PROXY", proxy_url}}, true, "proxied"},
        {{{"http_proxy", proxy_url}}, true, "proxied"},
        {{{"all_proxy", proxy_url}}, true, "proxied"},
        {{{"HTTPS_PROXY", proxy_url}}, true, "direct"},  // only for https URLs
        {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, true, "direct"},
        {{{"HTTP_PROXY", proxy_url}, {"no_proxy", "*"}}, true, "direct"},
    };
    const char* all[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                         "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
    for (const auto& c : cases) {
        ScopedEnv env;
        for (const char* name : all) env.set(name, std::nullopt);
        for (const auto& [name, value] : c.env) env.set(name, value);
        Request request;
        request.url = target.url() + "/x";
        request.proxy_from_env = c.from_env;
        auto response = perform(request);
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(response->body, c.expected) << c.env.front().first << " from_env=" << c.from_env;
    }
    // The proxy saw the absolute URL of the target.
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests()[0].target, target.url() + "/x");
}

TEST(Http, ABodyThatBreaksOffIsKeptOnlyWhenAsked) {
    HttpServer server;
    const std::string truncated = "HTTP/1.1 207 Multi-Status\r\nContent-Length: 100\r\n\r\n<partial";
    server.enqueue(HttpReply::bytes(truncated));
    server.enqueue(HttpReply::bytes(truncated));
    server.enqueue(HttpReply::hang_up());
    Request request;
    request.url = server.url();

    auto plain = perform(request);
    EXPECT_FALSE(plain);

    request.keep_partial_reply = true;
    auto kept = perform(request);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->status, 207);
    EXPECT_EQ(kept->body, "<partial");
    ASSERT_TRUE(kept->body_error);
    EXPECT_TRUE(kept->body_error->message().starts_with("GET " + server.url() + ": "));

    auto unanswered = perform(request);
    EXPECT_FALSE(unanswered) << "no status line is no reply";
}

// Starts a program; stopped and reaped when the holder goes.
struct Process {
    GSubprocess* handle = nullptr;
    explicit Process(const std::vector<std::string>& argv) {
        std::vector<const gchar*> args;
        for (const auto& arg : argv) args.push_back(arg.c_str());
        args.push_back(nullptr);
        handle = g_subprocess_newv(args.data(),
                                   GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                   nullptr);
    }
    bool wait_ok() { return handle && g_subprocess_wait_check(handle, nullptr, nullptr); }
    ~Process() {
        if (!handle) return;
        g_subprocess_force_exit(handle);
        g_subprocess_wait(handle, nullptr, nullptr);
        g_object_unref(handle);
    }
};

TEST(Http, TlsCertificatesAreVerified) {
    quillet::testing::TempDir dir;
    std::string key = (dir.path() / "key.pem").string();
    std::string cert = (dir.path() / "cert.pem").string();
    ASSERT_TRUE(Process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                         "-days", "1", "-keyout", key, "-out", cert})
                    .wait_ok());
    std::string port = std::to_string(closed_port());
    Process server({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + port, "-cert", cert,
                    "-key", key});
    ASSERT_NE(server.handle, nullptr);

    Request request;
    request.url = "https://127.0.0.1:" + port + "/";
    quillet::Result<quillet::http::Response> response = std::unexpected(quillet::Error("not tried"));
    for (int attempt = 0; attempt < 100; ++attempt) {
        response = perform(request);
        if (response || response.error().message().find("onnect") == std::string::npos) break;
        g_usleep(50'000);  // s_server is still starting
    }
    ASSERT_FALSE(response) << "a self-signed certificate must not be trusted";
    EXPECT_NE(response.error().message().find("certificate"), std::string::npos) << response.error().message();
}

TEST(Http, StatusTextUsesTheRegisteredPhrases) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {207, "207 Multi-Status"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {412, "412 Precondition Failed"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {422, "422 Unprocessable Entity"},
        {507, "507 Insufficient Storage"},
        {299, "299 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(quillet::http::status_text(status), text);
}

// libcurl is opened at the first request; a library that is missing or is not libcurl
// fails every request with an error that names the file.
TEST(HttpLibrary, OpensLibcurlAndNamesALibraryItCannotUse) {
    EXPECT_TRUE(quillet::http::open_curl_library(quillet::http::curl_library_name()).has_value());
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"libquillet-absent.so.4",
         "cannot load the HTTP library: libquillet-absent.so.4: cannot open shared object file: No such file or directory"},
        {"libz.so.1", "cannot load the HTTP library: libz.so.1 has no function curl_global_init"},
    };
    for (const auto& c : cases) {
        auto opened = quillet::http::open_curl_library(c.name);
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error().message(), c.message);
    }
}

}  // namespace
