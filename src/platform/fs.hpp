#pragma once
// File-system operations the rest of the program builds on: atomic writes,
// renames that never replace, folder creation with a chosen mode, and reads
// that refuse symbolic links and files of other users where asked.
// Errors are system error codes; their message() is the system's text.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fd.hpp"

namespace zolt::platform {

template <class T = void>
using FsResult = std::expected<T, std::error_code>;

// Writes `data` to `target` so that no reader ever sees a partial file: a new
// temporary file beside the target (O_EXCL|O_NOFOLLOW), written whole, flushed,
// renamed over the target, then the folder flushed. An existing target keeps
// its permission bits; a new one gets 0666 less the umask. A symbolic link at
// the target is replaced, never followed.
FsResult<> write_file_atomic(const std::filesystem::path& target, std::string_view data);

// Renames `from` to `to` only when `to` does not exist (fails with EEXIST
// otherwise), atomically: two racing callers never overwrite each other.
FsResult<> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and every missing ancestor with `mode` (less the umask).
// Folders that already exist are left as they are.
FsResult<> create_directories(const std::filesystem::path& dir, mode_t mode);

struct ReadOptions {
    // false: a symbolic link as the last component fails with ELOOP.
    bool follow_symlinks = true;
    // true: a file owned by another user fails with foreign_owner_error().
    bool require_own_file = false;
};

// Reads a whole regular file. ENOENT means it does not exist; a folder at the
// path fails with EISDIR, anything else that is no regular file with
// not_regular_file_error() (a FIFO is opened without waiting for a writer).
FsResult<std::string> read_file(const std::filesystem::path& path, ReadOptions opts = {});

// A lock file names its holder: the holder replaces the file's content with its
// pid in decimal and a line feed. Readers get that pid, or 0 when the file holds
// none (a holder that writes no pid, or one that has not written it yet).
void write_pid_record(int fd);
[[nodiscard]] pid_t read_pid_record(int fd);

// What a process known by its pid is doing. Gone: no such process, or one that
// has ended and not been reaped; Stopped: stopped by a signal or a debugger, so
// it makes no progress until continued. A process of another user counts too.
enum class ProcessState : uint8_t { Gone, Running, Stopped };
[[nodiscard]] ProcessState process_state(pid_t pid);

// The name a process gives itself (its command name, as `ps -o comm` and
// `pkill -x` see it); "" when no such process can be read.
[[nodiscard]] std::string process_name(pid_t pid);

// An exclusive lock on a file of this user, held while the object lives: an
// open file description lock, so a second LockFile of the same path conflicts
// within one process as between processes, and no child inherits it.
class LockFile {
  public:
    // Opens the file at `path`, made 0600 when missing; a symbolic link there,
    // or a file that is not a regular file of this user, is refused.
    static FsResult<LockFile> open(const std::filesystem::path& path);

    // Takes the lock when it is free, without waiting, and writes this
    // process's pid into the file: true. False while another holds it.
    FsResult<bool> try_lock();
    [[nodiscard]] bool locked() const noexcept { return locked_; }
    // The pid the holder wrote into the file; 0 when unknown.
    [[nodiscard]] pid_t holder() const { return read_pid_record(fd_.get()); }
    // The process that holds the file with a lock of its process (lockf,
    // F_SETLK), which the kernel names; 0 when the lock is free or held through
    // an open file, as a LockFile holds it, whose holder only the file can name.
    [[nodiscard]] pid_t process_lock_holder() const;

  private:
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
    bool locked_ = false;
};

// What tells one state of a file from another without reading it. A rename
// over the path gives another inode, a write in place a new size or change
// time; the change time cannot be set back from user space, the modification
// time can.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` (symbolic links followed), or the error
// of stat: ENOENT when nothing is there.
FsResult<FileIdentity> file_identity(const std::filesystem::path& path);

// True when `dir` is a folder (not a link to one) owned by the effective user.
bool is_own_directory(const std::filesystem::path& dir);

// The error read_file gives for a file of another user.
std::error_code foreign_owner_error();

// The error read_file gives for a FIFO, device or socket: reading one could
// block for ever or never end.
std::error_code not_regular_file_error();

}  // namespace zolt::platform
