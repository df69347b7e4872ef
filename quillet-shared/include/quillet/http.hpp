#pragma once
// The one HTTP client of quillet, a small wrapper over libcurl. Blocking; one request
// per call. Passwords and Authorization headers never reach a log line or an error.

#include <quillet/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::http {

// The most a reply body may hold once decompressed; a longer one fails the request
// (or, with Request::keep_partial_reply, ends its body with `body_error`).
inline constexpr std::size_t max_reply_bytes = std::size_t{64} << 20;

struct BasicAuth {
    std::string username;
    std::string password;
};

struct Request {
    std::string method = "GET";  // any token: PROPFIND, REPORT, PUT, POST, ...
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::string body;
    std::optional<BasicAuth> auth;  // sent on the first request, not after a 401
    std::optional<std::chrono::milliseconds> connect_timeout;  // none: no limit
    std::optional<std::chrono::milliseconds> total_timeout;    // none: no limit
    long max_redirects = 0;         // 0: redirects are not followed
    bool proxy_from_env = false;    // HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY (any case)
    bool accept_gzip = false;
    // When set, a reply whose status line and headers arrived but whose body then broke
    // off comes back as a Response with `body_error` set, not as an error.
    bool keep_partial_reply = false;
    std::string user_agent;  // empty: no User-Agent header
    // When set, the request is given up (an error) once the flag turns true: within
    // about a second, also while the server is still thinking.
    const std::atomic<bool>* abandon = nullptr;
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // raw bytes, decompressed when gzip was accepted
    std::optional<Error> body_error;  // only with Request::keep_partial_reply
    // The value of the first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Transport failures (connection refused, time-out, TLS, a body over the cap) are
// errors; any HTTP status, 4xx and 5xx included, is a Response. Path, query and
// fragment of the URL are percent-encoded as a URL parser would before it is sent.
Result<Response> perform(const Request& request);

// "{code} {reason}" with the registered reason phrase, or "<unknown status code>".
std::string status_text(long status);

}  // namespace quillet::http
