/*
 * Fd owns a file descriptor and closes it on destruction or reassignment. open_regular_file opens
 * a path and refuses anything that is not a regular file. read_some and write_all retry on EINTR,
 * and write_all loops over partial writes. read_text reads to end of file and then requires valid
 * UTF-8. link_target follows a symlink chain by hand.
 */
#include <quillet/file.hpp>
#include <quillet/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>

namespace quillet {

// Closes this object's own descriptor before taking the other's. The source is left at -1, so it
// never closes the descriptor twice.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Status Fd::close() {
    // The descriptor is cleared before closing, so the destructor will not close it again. EINTR
    // counts as success because the descriptor is released either way.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return fail_os(errno);  // never retried: the fd is gone
    return {};
}

namespace {

std::unexpected<Error> not_regular(const Path& path) { return fail(fmt::format("{} is not a regular file", path)); }

}  // namespace

Result<Fd> open_regular_file(const Path& path, int flags, mode_t mode) {
    // Without O_NONBLOCK the open of a FIFO waits for its other end; with it, the open
    // returns at once and the check below turns the FIFO away.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A FIFO opened for writing without a reader.
        if (errno == ENXIO) return not_regular(path);
        return fail_os(errno);
    }
    Fd file(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0) return fail_os(errno);
    // A directory is reported as the OS error EISDIR. Other non-regular types get the "not a
    // regular file" message.
    if (S_ISDIR(info.st_mode)) return fail_os(EISDIR);
    if (!S_ISREG(info.st_mode)) return not_regular(path);
    // O_NONBLOCK is removed again only when the caller did not ask for it.
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return fail_os(errno);
    return file;
}

Status refuse_irregular_file(const Path& path) {
    struct stat info{};
    // stat follows symlinks. A missing path or a failed stat passes, so only an existing
    // non-regular target is refused.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return not_regular(path);
    return {};
}

Result<Path> link_target(const Path& path) {
    Path at = path;
    // If readlink fails, for example because the path is not a link or does not exist, the current
    // path is returned. A dangling link therefore yields its missing target.
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        char buffer[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), buffer, sizeof buffer);
        if (length < 0) return at;  // no link (or nothing there): the end of the chain
        // readlink does not null-terminate, so a full buffer may mean the target was truncated.
        if (static_cast<std::size_t>(length) == sizeof buffer) return fail_os(ENAMETOOLONG);
        const std::string_view link(buffer, static_cast<std::size_t>(length));
        const auto slash = at.rfind('/');
        // A relative target is resolved against the link's directory. If "/a/b" points to "c", the
        // result is "/a/c". If it points to "/x", the result is "/x".
        at = link.starts_with('/') || slash == Path::npos ? Path(link) : at.substr(0, slash + 1) + Path(link);
    }
    return fail_os(ELOOP);
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    while (true) {
        const ssize_t got = ::read(fd, buffer, size);
        // A result of zero means end of file.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail_os(errno);
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<std::string> read_text_file(const Path& path) {
    auto file = open_regular_file(path, O_RDONLY);
    if (!file) return fail(std::move(file.error()));
    return read_text(file->get());
}

Result<std::string> read_text(int fd) {
    std::string text;
    char buffer[8192];
    while (true) {
        const auto got = read_some(fd, buffer, sizeof buffer);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        text.append(buffer, *got);
    }
    // Checked only once the whole stream is read. On failure no partial text is returned.
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace quillet
