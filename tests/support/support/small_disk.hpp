#pragma once
// A full or read-only disk for one folder: a small tmpfs mounted over it (which takes
// root, as the tests run in CI), filled to the last page or remounted read-only, and
// gone with everything in it at the end of its life.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillet::testing {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` over `folder` (created when missing); `error` says why
    // it could not.
    SmallDisk(std::filesystem::path folder, std::size_t bytes, std::string& error) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) error = std::strerror(errno);
        else mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes every free page, so that any write that needs one fails with ENOSPC.
    void fill() {
        std::ofstream filler(folder_ / ".filler", std::ios::binary | std::ios::app);
        const std::string page(4096, 'x');
        while (filler.write(page.data(), page.size()) && filler.flush()) {}
        // What is left is less than a page: a byte at a time.
        filler.clear();
        while (filler.put('x') && filler.flush()) {}
    }
    void free_up() { std::filesystem::remove(folder_ / ".filler"); }
    // Read-only (or, with false, writable again): writes fail with EROFS.
    bool read_only(bool on) {
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

}  // namespace quillet::testing
