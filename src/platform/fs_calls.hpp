#pragma once
// The system calls write_file_atomic flushes and renames with. Tests swap
// them to see that the temporary file is flushed before it replaces the
// target, and to make a step fail without filling a disk.

namespace zolt::platform::detail {

struct AtomicWriteCalls {
    int (*fsync)(int fd);
    int (*renameat)(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name);
};

// The calls in use; the system's own unless a test replaced them.
AtomicWriteCalls& atomic_write_calls();

}  // namespace zolt::platform::detail
