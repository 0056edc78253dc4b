#pragma once
// A value read from a file, kept between reads and read again only when the
// file at the path is another one than at the last reading: another inode
// (a rename over it), size or modification or change time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fs.hpp"

namespace zolt::daemon {

template <class T>
class FileBacked {
  public:
    using Clock = std::chrono::system_clock;

    // `path` names the file at every read (it follows the environment);
    // `load` reads it. Timestamps are only as fine as the file system keeps
    // them (ext4 with small inodes: 1 s, FAT: 2 s), so a rewrite in place of
    // the same size within the tick of the last change could keep the
    // identity: until the last change is `settle` old, every read loads.
    FileBacked(std::function<std::filesystem::path()> path, std::function<T()> load,
               std::chrono::nanoseconds settle = std::chrono::seconds(3))
        : path_(std::move(path)), load_(std::move(load)), settle_(settle) {}

    // Concurrent readers wait for one load.
    T get() {
        const std::filesystem::path path = path_();
        // Taken before the file is looked at: a change after this moment
        // carries a change time of this moment or later.
        const int64_t now_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        auto identity = platform::file_identity(path);
        std::lock_guard lock(mu_);
        if (value_ && settled_ && path == last_path_ && identity == last_identity_) return *value_;
        value_ = load_();
        last_path_ = path;
        // A missing file stays missing until something appears, which has an
        // identity.
        settled_ = !identity || identity->ctime_ns < now_ns - settle_.count();
        last_identity_ = std::move(identity);
        return *value_;
    }

  private:
    std::function<std::filesystem::path()> path_;
    std::function<T()> load_;
    std::chrono::nanoseconds settle_;
    std::mutex mu_;
    std::optional<T> value_;
    bool settled_ = false;
    std::filesystem::path last_path_;
    platform::FsResult<platform::FileIdentity> last_identity_;
};

}  // namespace zolt::daemon
