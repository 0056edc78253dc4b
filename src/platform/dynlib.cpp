#include "platform/dynlib.hpp"

#include <dlfcn.h>
#include <unistd.h>

namespace zolt::platform::dynlib {

namespace {
std::string loader_reason() {
    const char* why = ::dlerror();
    return why != nullptr ? why : "unknown reason";
}
}  // namespace

Result<Library> Library::open(const char* soname) {
    // dlerror's text lives in thread-local state that the next failure
    // overwrites; reading it right after the call keeps it ours.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail("cannot load {}: {}", soname, loader_reason());
    return Library(handle, soname);
}

Result<void*> Library::symbol(const char* name) const {
    ::dlerror();
    void* found = ::dlsym(handle_, name);
    if (found == nullptr) return fail("cannot find {} in {}: {}", name, soname_, loader_reason());
    return found;
}

void report(const Error& error) {
    const std::string line = fmt::format("zolt: {}\n", error.message);
    // Best effort: nothing more can be done when stderr is gone.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zolt::platform::dynlib
