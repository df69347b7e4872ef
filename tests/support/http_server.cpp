/*
 * Serves scripted HTTP/1.1 replies on loopback from one background thread that accepts and handles
 * a single connection at a time. handle reads until the head and a complete body are in, records
 * the exchange, takes a reply from the queue or the handler, and writes it. All state shared with
 * the test thread sits behind mutex_, and changed_ wakes both wait_for_requests and delayed
 * replies. Shutdown sets stopping_ and writes once to a pipe, which wakes every poll.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace quillet::testing {
namespace {

// Compares header names and values without regard to ASCII case, as HTTP wants for names and for
// tokens such as "chunked".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

const char* generic_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Used when a reply has no reason and its status is not listed, so the status line stays well
    // formed.
    default: return "Reason";
    }
}

// False when the client went away.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Parses the head (request line and headers) into `exchange`.
void parse_head(std::string_view head, HttpExchange& exchange) {
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t first = request_line.find(' ');
    // For "GET /a HTTP/1.1", first is 3 and second is 6, so target is "/a"; with no second space
    // the target runs to the end of the line.
    std::size_t second = request_line.find(' ', first + 1);
    exchange.method = std::string(request_line.substr(0, first));
    if (first != std::string_view::npos)
        exchange.target = std::string(request_line.substr(first + 1, second - first - 1));
    // The head arrives without its final blank line, so the last header has no CRLF after it and
    // is read up to the end; empty lines and lines without a colon are skipped.
    while (line_end != std::string_view::npos) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end - start);
        std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        exchange.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim_blanks(line.substr(colon + 1))));
    }
}

// Decodes a complete chunked body; none while it is still incomplete.
std::optional<std::string> dechunk(std::string_view data) {
    std::string body;
    while (true) {
        std::size_t line_end = data.find("\r\n");
        if (line_end == std::string_view::npos) return std::nullopt;
        // strtoul reads the hex size and stops at any chunk extension after it.
        std::size_t size = std::strtoul(std::string(data.substr(0, line_end)).c_str(), nullptr, 16);
        data.remove_prefix(line_end + 2);
        if (size == 0) {
            // For "5\r\nhello\r\n0\r\n\r\n", this appends "hello", then meets the zero chunk and
            // returns once a CRLF follows it; trailer headers are not parsed.
            if (data.find("\r\n") == std::string_view::npos) return std::nullopt;
            return body;
        }
        // The chunk's data and its CRLF must both have arrived before it counts.
        if (data.size() < size + 2) return std::nullopt;
        body.append(data.substr(0, size));
        data.remove_prefix(size + 2);
    }
}

}  // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

HttpReply HttpReply::with(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

HttpReply HttpReply::json(std::string body, int status) {
    return with(status, std::move(body), {{"Content-Type", "application/json"}});
}

HttpReply HttpReply::bytes(std::string raw) {
    HttpReply reply;
    reply.raw = std::move(raw);
    return reply;
}

HttpReply HttpReply::hang_up() {
    HttpReply reply;
    reply.close_without_reply = true;
    return reply;
}

HttpReply HttpReply::after(std::chrono::milliseconds wait) const {
    HttpReply reply = *this;
    reply.delay = wait;
    return reply;
}

HttpServer::HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The pipe exists only to wake the server thread's polls at shutdown.
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock before notifying, so a waiting predicate cannot miss it.
        stopping_ = true;
    }
    changed_.notify_all();
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::enqueue(HttpReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void HttpServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<HttpExchange> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    // A copy, so the test can read it while the server goes on recording.
    return exchanges_;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return exchanges_.size() >= count; });
}

void HttpServer::serve() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so a connection still pending at shutdown is left unserved.
        if (fds[1].revents != 0) return;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        handle(connection);
        ::close(connection);
    }
}

void HttpServer::handle(int connection) {
    std::string data;
    std::size_t head_end = std::string::npos;
    HttpExchange exchange;
    bool continued = false;
    while (true) {
        // The head is searched again after each read until its blank line shows up, then parsed
        // once.
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) parse_head(std::string_view(data).substr(0, head_end), exchange);
        }
        if (head_end != std::string::npos) {
            std::string_view rest = std::string_view(data).substr(head_end + 4);
            auto length = exchange.header("Content-Length");
            auto encoding = exchange.header("Transfer-Encoding");
            if (encoding && same_name(*encoding, "chunked")) {
                if (auto body = dechunk(rest)) {
                    exchange.body = *body;
                    break;
                }
            } else {
                // Without a length or chunking, the body is taken as empty.
                std::size_t wanted = length ? std::stoul(*length) : 0;
                if (rest.size() >= wanted) {
                    exchange.body = std::string(rest.substr(0, wanted));
                    break;
                }
            }
            auto expect = exchange.header("Expect");
            // Sent at most once, and only while the body is still incomplete, so a client that
            // waits for it before sending the body can go on.
            if (!continued && expect && same_name(*expect, "100-continue")) {
                send_all(connection, "HTTP/1.1 100 Continue\r\n\r\n");
                continued = true;
            }
        }
        pollfd fds[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A client that sends nothing for ten seconds, closes early, or is cut off by shutdown
        // leaves no recorded exchange and consumes no reply.
        if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents != 0) return;
        char buffer[16384];
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    // raw holds everything read on the connection, including any bytes past the parsed body.
    exchange.raw = data;
    HttpReply reply = next_reply(exchange);
    {
        std::lock_guard lock(mutex_);
        // Recorded before any delay or hang-up, so wait_for_requests sees the request even when
        // the reply is late or never sent.
        exchanges_.push_back(std::move(exchange));
    }
    changed_.notify_all();
    if (!sleep_unless_stopped(connection, reply.delay) || reply.close_without_reply) return;
    if (reply.raw) {
        send_reply(connection, reply, *reply.raw);
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? generic_reason(reply.status) : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // The server computes Content-Length from the body and always closes, which is how every
    // exchange ends.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    send_reply(connection, reply, out);
}

void HttpServer::send_reply(int connection, const HttpReply& reply, std::string_view bytes) {
    // Dripping pauses after every byte and stops as soon as the client leaves or the server stops.
    if (reply.drip.count() > 0) {
        for (char byte : bytes)
            if (!send_all(connection, std::string_view(&byte, 1)) || !sleep_unless_stopped(connection, reply.drip))
                return;
    } else if (!send_all(connection, bytes)) {
        return;
    }
    const std::string filler(64 * 1024, 'x');
    // Filler goes out in 64 KiB pieces, checking for shutdown between them; 150000 bytes go as
    // 65536, 65536 and 18928.
    for (std::size_t left = reply.filler_bytes; left > 0;) {
        const std::size_t take = std::min(left, filler.size());
        if (!send_all(connection, std::string_view(filler).substr(0, take))) return;
        left -= take;
        std::lock_guard lock(mutex_);
        if (stopping_) return;
    }
}

HttpReply HttpServer::next_reply(const HttpExchange& exchange) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            HttpReply reply = std::move(queue_.front());
            queue_.pop_front();
            return reply;
        }
        // The handler is copied and called outside the lock, so it may itself call enqueue or
        // requests without deadlocking on mutex_.
        handler = handler_;
    }
    if (handler) return handler(exchange);
    HttpReply missing;
    missing.status = 404;
    return missing;
}

bool HttpServer::sleep_unless_stopped(int connection, std::chrono::milliseconds delay) {
    // In short steps, so that a client that gave up frees the server for the next one.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (true) {
        const auto left = until - std::chrono::steady_clock::now();
        // A zero delay returns true at once, before any check of the client.
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        {
            std::unique_lock lock(mutex_);
            // A delay of 120 ms runs as steps of 50, 50 and 20 ms.
            const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
            if (changed_.wait_for(lock, step, [&] { return stopping_; })) return false;
        }
        char byte;
        const ssize_t got = ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A peek that reads zero means the peer closed; EAGAIN only means it sent nothing, so the
        // wait goes on.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
}

}  // namespace quillet::testing
