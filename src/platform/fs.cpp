/*
 * Puts Linux file and process calls behind functions that hand failures back as error codes.
 * Replacing a file fills and flushes a randomly named temporary beside it, then renames that over
 * the target. Reading and locking open a descriptor first and check type and owner on it, so the
 * checks hold for the very file that is used. A lock file is opened, then locked, and only then
 * gets the pid record, whose pid process_state() and process_name() can look up in /proc.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd.hpp"
#include "platform/fs_calls.hpp"

namespace zolt::platform {
namespace fs = std::filesystem;

namespace {

// Has to run right after the failed call, before another call can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `data`, retrying short writes and interruptions.
FsResult<> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Maps each of eight bytes to one of 62 characters: byte 200 gives 200 % 62 = 14, the letter 'o'.
// The - 1 keeps the closing NUL of ALPHABET out of the name.
std::string random_suffix() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        // getrandom cannot fail on a sane kernel; mix in the pid and a counter
        // so the O_EXCL retry loop still makes progress.
        static unsigned counter = 0;
        unsigned v = static_cast<unsigned>(::getpid()) * 2654435761U + ++counter;
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v * 1103515245U + 12345U;
        }
    }
    std::string out;
    for (unsigned char b : bytes) out.push_back(ALPHABET[b % (sizeof ALPHABET - 1)]);
    return out;
}

}  // namespace

namespace {
// An error_code points to its category and compares it by address, so both functions below must
// share the one FS_CATEGORY object.
struct FsCategory : std::error_category {
    [[nodiscard]] const char* name() const noexcept override { return "zolt.fs"; }
    [[nodiscard]] std::string message(int code) const override {
        return code == 1 ? "file is owned by another user" : "not a regular file";
    }
};
const FsCategory FS_CATEGORY;
}  // namespace

std::error_code foreign_owner_error() { return {1, FS_CATEGORY}; }
std::error_code not_regular_file_error() { return {2, FS_CATEGORY}; }

detail::AtomicWriteCalls& detail::atomic_write_calls() {
    static AtomicWriteCalls calls{&::fsync, &::renameat};
    return calls;
}

// Each step after opening the folder names files relative to dirfd, so they stay in one folder
// even if its path is renamed meanwhile. The temporary file sits there too because a rename cannot
// cross file systems.
FsResult<> write_file_atomic(const fs::path& target, std::string_view data) {
    const detail::AtomicWriteCalls& calls = detail::atomic_write_calls();
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = target.filename().string();

    UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return std::unexpected(last_error());

    // Keep the permission bits of the file being replaced.
    struct stat old {};
    const bool had_target =
        ::fstatat(dirfd.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

    std::string tmp_name;
    UniqueFd fd;
    // Only a name already taken is worth another try; after 16 of them the caller gets EEXIST.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp_name = fmt::format(".{}.{}.tmp", base, random_suffix());
        fd = UniqueFd(::openat(dirfd.get(), tmp_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) return std::unexpected(last_error());
    }
    if (!fd) return std::unexpected(last_error());

    // The argument last_error() is evaluated before this body runs, so a failing unlinkat cannot
    // replace the error being reported.
    auto fail = [&](std::error_code ec) -> FsResult<> {
        ::unlinkat(dirfd.get(), tmp_name.c_str(), 0);
        return std::unexpected(ec);
    };

    // The umask does not apply to fchmod: an old mode of 0664 stays 0664 under umask 022, where
    // openat alone would give 0644.
    if (had_target && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(last_error());
    if (auto w = write_all(fd.get(), data); !w) return fail(w.error());
    // The data must be flushed before the rename, or a crash could leave the target's name on an
    // empty or partial file.
    if (calls.fsync(fd.get()) != 0) return fail(last_error());
    if (calls.renameat(dirfd.get(), tmp_name.c_str(), dirfd.get(), base.c_str()) != 0) {
        return fail(last_error());
    }
    // The rename is durable only once the folder is flushed; a failure here
    // leaves a complete file in place, so it is not an error of the write.
    calls.fsync(dirfd.get());
    return {};
}

// Joins seconds and nanoseconds: 5 s and 7 ns give 5'000'000'007. Errors here carry the system
// category, those of last_error() the generic one, so equal numbers from the two are unequal as
// codes.
FsResult<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

FsResult<> rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // A file system without RENAME_NOREPLACE: a hard link fails with EEXIST
    // just the same, and removing the old name completes the move.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    // Both names now lead to the same file. If the old one cannot be removed, the new one is taken
    // away again to restore the starting state.
    if (::unlink(from.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(to.c_str());
        return std::unexpected(ec);
    }
    return {};
}

// Recurses upwards first: for a/b/c with only a present, the call for a returns at stat, then b
// and c are made. An empty parent ends relative paths, parent == dir ends at the root.
FsResult<> create_directories(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto r = create_directories(parent, mode); !r) return r;
    }
    // EEXIST counts as success because another process may have made the folder since the stat.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
    return {};
}

FsResult<std::string> read_file(const fs::path& path, ReadOptions opts) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (!opts.follow_symlinks) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // Tested before the type, so another user's folder gives the owner error, not EISDIR.
    if (opts.require_own_file && st.st_uid != ::geteuid()) {
        return std::unexpected(foreign_owner_error());
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());

    std::string out;
    // The size is only a hint: files under /proc report 0 and a file may grow, so the loop reads
    // until read() returns 0.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

FsResult<LockFile> LockFile::open(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
    if (st.st_uid != ::geteuid()) return std::unexpected(foreign_owner_error());
    return LockFile(std::move(fd));
}

FsResult<bool> LockFile::try_lock() {
    if (locked_) return true;
    // Zeroed l_start and l_len cover the whole file however long it grows, and F_OFD_SETLK
    // requires the zeroed l_pid.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd_.get(), F_OFD_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) return false;
        return std::unexpected(last_error());
    }
    locked_ = true;
    write_pid_record(fd_.get());
    return true;
}

pid_t LockFile::process_lock_holder() const {
    // F_OFD_GETLK takes no lock: it overwrites this struct with a conflicting lock, or sets l_type
    // to F_UNLCK when there is none.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd_.get(), F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
    // -1 for a lock held through an open file; 0 for a process outside our pid namespace.
    return lock.l_pid > 0 ? lock.l_pid : 0;
}

// Without the truncation, writing "123\n" over "98765\n" would leave "123\n5\n" in the file.
void write_pid_record(int fd) {
    // Only the holder writes, so readers see an old pid, none, or this one.
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
}

// Stops at the first character that is no digit: "4321\n" gives 4321, text starting with a letter
// gives 0. Testing the limit at each digit keeps pid from overflowing.
pid_t read_pid_record(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > 4'194'304) return 0;  // beyond any pid the kernel hands out
    }
    return static_cast<pid_t>(pid);
}

ProcessState process_state(pid_t pid) {
    // kill() takes 0 and negative numbers as process groups, so they must not reach the fallback
    // below.
    if (pid <= 0) return ProcessState::Gone;
    // The state letter follows the last ')' of /proc/PID/stat (the name in
    // parentheses may hold any character, parentheses too).
    const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) {
        // Without /proc the signal check still tells a live process from none.
        if (::kill(pid, 0) == 0 || errno == EPERM) return ProcessState::Running;
        return ProcessState::Gone;
    }
    const auto close = stat->rfind(')');
    // In "42 (a) b) T 1" the last ')' is at index 8, so index 10 holds the state T. Text too short
    // for this counts as Running.
    if (close == std::string::npos || close + 2 >= stat->size()) return ProcessState::Running;
    switch ((*stat)[close + 2]) {
        case 'T':
        case 't':
            return ProcessState::Stopped;
        case 'Z':
        case 'X':
        case 'x':
            return ProcessState::Gone;
        default:
            return ProcessState::Running;
    }
}

std::string process_name(pid_t pid) {
    if (pid <= 0) return "";
    auto comm = read_file(fmt::format("/proc/{}/comm", pid));
    if (!comm) return "";
    if (comm->ends_with('\n')) comm->pop_back();
    return std::move(*comm);
}

// lstat looks at a link itself, so a link to a folder gives false, as does a failed lookup.
bool is_own_directory(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace zolt::platform
