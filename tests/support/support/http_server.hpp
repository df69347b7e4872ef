#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it listens on a free port in a thread
// of its own, records every request byte for byte and answers each with the next
// scripted reply (or with what a handler returns). One connection at a time; every
// reply closes its connection.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillet::testing {

struct HttpExchange {
    std::string raw;     // the request exactly as received: head and body
    std::string method;  // from the request line
    std::string target;  // e.g. "/api/generate"
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;    // by Content-Length, or chunks joined
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string reason;  // empty: a generic phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;    // sent with its Content-Length
    // When set, these bytes are sent instead of a reply built from the fields above
    // (a broken reply, a body shorter than announced, ...).
    std::optional<std::string> raw;
    std::chrono::milliseconds delay{0};  // waited before anything is sent
    bool close_without_reply = false;    // hang up after reading the request
    // When set, the reply goes out one byte at a time with this pause between bytes.
    std::chrono::milliseconds drip{0};
    // This many filler bytes ("x") after the reply, for a body that seems not to end.
    std::size_t filler_bytes = 0;

    static HttpReply with(int status, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {});
    static HttpReply json(std::string body, int status = 200);
    static HttpReply bytes(std::string raw);
    static HttpReply hang_up();
    // This reply, sent only after `wait`.
    HttpReply after(std::chrono::milliseconds wait) const;
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpExchange&)>;

    HttpServer();  // listening when constructed
    ~HttpServer();  // stops at once, also while a delayed reply waits
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string url() const;

    // Replies used in order, one per request; when none is queued the handler
    // answers, and without a handler a 404 with an empty body.
    void enqueue(HttpReply reply);
    void set_handler(Handler handler);

    // Every request received so far, in order of arrival.
    std::vector<HttpExchange> requests() const;
    // Waits until at least `count` requests arrived (or the wait ran out).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void serve();
    void handle(int connection);
    HttpReply next_reply(const HttpExchange& exchange);
    bool sleep_unless_stopped(int connection, std::chrono::milliseconds delay);
    void send_reply(int connection, const HttpReply& reply, std::string_view bytes);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<HttpReply> queue_;
    Handler handler_;
    std::vector<HttpExchange> exchanges_;
    std::thread thread_;
};

}  // namespace quillet::testing
