/*
 * Builds a per-user file storage and plain-text user list inside its temporary folder, then forks
 * a Radicale process against a generated config and polls the chosen loopback port until it
 * answers. A failed start leaves pid_ at -1, so the constructor retries on a new port up to five
 * times and throws if none works. The destructor sends SIGTERM and reaps the child before the
 * members are destroyed, so the server is down before dir_ removes its files.
 */
#pragma once
// A real Radicale CalDAV server on 127.0.0.1 for tests: a free port, basic
// authentication against a plain htpasswd file, file-system storage in a temporary
// folder with one empty calendar collection for its user. Stopped on destruction.

#include <support/temp_env.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testing {

class RadicaleServer {
public:
    explicit RadicaleServer(std::string user = "alice", std::string password = "s3cret:pass")
        : user_(std::move(user)), password_(std::move(password)) {
        // One "user:password" line, which is the format Radicale reads with htpasswd_encryption =
        // plain.
        dir_.write("users", user_ + ":" + password_ + "\n");
        // Writing the collection's properties file creates the calendar folder and makes Radicale
        // treat it as an existing calendar from the start.
        dir_.write("storage/collection-root/" + user_ + "/calendar/.Radicale.props",
                   R"({"C:calendar-description": "", "D:displayname": "quillet tests", "tag": "VCALENDAR"})");
        // free_port lets the port go before Radicale binds it, so another process can take it in
        // between; each attempt therefore picks a fresh port.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(free_port());
        // The log is opened for appending, so it holds the output of every failed attempt.
        if (pid_ <= 0) throw std::runtime_error("Radicale did not start; see " + (dir_.path() / "radicale.log").string());
    }

    // Reaping with waitpid keeps the stopped server from lingering as a zombie.
    ~RadicaleServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A copy would signal and wait for the same child a second time.
    RadicaleServer(const RadicaleServer&) = delete;
    RadicaleServer& operator=(const RadicaleServer&) = delete;

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The user's calendar collection, with its trailing "/".
    std::string calendar_url() const { return base_url() + "/" + user_ + "/calendar/"; }
    // Where Radicale keeps the collection's items, one .ics file per resource.
    std::filesystem::path calendar_folder() const {
        return dir_.path() / "storage" / "collection-root" / user_ / "calendar";
    }
    // The names of the stored items (".ics" files), sorted.
    std::vector<std::string> items() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(calendar_folder()))
            if (entry.path().extension() == ".ics") names.push_back(entry.path().filename().string());
        // Sorted because directory order is unspecified, so tests can compare against a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string item(const std::string& name) const { return read_file(calendar_folder() / name); }

    // A port on 127.0.0.1 that nothing listens on (bound for a moment, then let go).
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zero-initialised address has port 0, so bind lets the kernel choose a free port, and
        // getsockname reads it back.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no free port on 127.0.0.1");
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    void start(int port) {
        const std::string config = dir_.write(
            "config",
            "[server]\nhosts = 127.0.0.1:" + std::to_string(port) +
                "\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + (dir_.path() / "users").string() +
                "\nhtpasswd_encryption = plain\ndelay = 0\n"
                "[rights]\ntype = owner_only\n"
                "[storage]\nfilesystem_folder = " + (dir_.path() / "storage").string() +
                "\n[web]\ntype = none\n[logging]\nlevel = warning\nmask_passwords = True\n");
        const std::string log = (dir_.path() / "radicale.log").string();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        // In the child, stdout and stderr go to the log; execl returns only on failure, and
        // _exit(127) then leaves without running the parent's cleanup in the forked copy.
        if (pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl("/usr/bin/radicale", "radicale", "--config", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls every 50 ms for at most 20 seconds, about 400 checks; on timeout the child is
        // killed with SIGKILL and reaped, and pid_ stays unset.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // A child that exits before accepting connections could not serve the port, so this
            // attempt fails and the constructor tries another one.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // ended: the port was taken
            if (accepts(port)) {
                // pid_ and port_ are set only here, once a connection succeeds.
                pid_ = pid;
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // Connecting on loopback succeeds only while something listens on the port; the socket is
    // closed at once.
    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    std::string user_;
    std::string password_;
    TempDir dir_;
    // Stays -1 until start succeeds; the constructor and destructor both test for a positive
    // value.
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace quillet::testing
