#pragma once
// Plain files through file descriptors: every read and write of the note file, the
// settings file, the tokenizer and the user stylesheet goes through here, so that
// nothing the file system does can throw or hang.

#include <quillet/error.hpp>
#include <quillet/paths.hpp>

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quillet {

// An open file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    int get() const { return fd_; }
    // Closes now and reports what close says (a delayed write error shows here).
    Status close();

private:
    int fd_;
};

// Opens `path` (open(2) flags; `mode` when it creates) and insists on a regular file:
// a FIFO or a device would block the open or every read, so it fails with
// "{path} is not a regular file" without waiting, and a folder with "Is a directory
// (os error 21)". Other failures are the system's error.
Result<Fd> open_regular_file(const Path& path, int flags, mode_t mode = 0666);

// For a file that a library opens by its name (a model, a shared library): fails with
// "{path} is not a regular file" when `path` names something else, a FIFO, a device or
// a folder, which could block the library's open or read. A path whose status cannot be
// read passes; the library's own open reports it.
Status refuse_irregular_file(const Path& path);

// Where a file that is replaced by a rename must go so that symbolic links stay links:
// the end of the chain of links that `path` starts, which need not exist (a dangling
// link's target), or `path` itself when it is no link. A relative link is read from the
// folder of the link. Fails with "Too many levels of symbolic links (os error 40)" for
// a chain that does not end.
Result<Path> link_target(const Path& path);

// Up to `size` bytes into `buffer`; 0 at the end of the file.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);
// All of `bytes`, in as many writes as it takes.
Status write_all(int fd, std::string_view bytes);

// The whole regular file as UTF-8 text; "stream did not contain valid UTF-8" when it
// is not.
Result<std::string> read_text_file(const Path& path);
// The same for the rest of a file already open.
Result<std::string> read_text(int fd);

}  // namespace quillet
