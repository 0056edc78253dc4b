#pragma once
// The error value every fallible operation returns: a message and the causes
// beneath it, outermost first. The main routine prints it as "Error: ...".
// An error that came from a system call also keeps its errno.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zolt {

struct Error {
    std::string message;
    std::vector<std::string> causes;
    // The errno of the system call the failure came from; 0 when there was none.
    int code = 0;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // Wraps this error under a new outer message; the old message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) && {
        Error e(std::move(outer));
        e.code = code;
        e.causes.reserve(causes.size() + 1);
        e.causes.push_back(std::move(message));
        for (auto& c : causes) e.causes.push_back(std::move(c));
        return e;
    }
};

template <class T = void>
using Result = std::expected<T, Error>;

template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The system's text for an errno value, such as "Bad file descriptor" (safe on any thread).
inline std::string errno_text(int err) { return std::system_category().message(err); }

// "<what>: <the system's text for err>", keeping err. Pass errno as the first
// argument, read right after the failing call: formatting may change it.
template <class... Args>
[[nodiscard]] Error errno_error(int err, fmt::format_string<Args...> f, Args&&... args) {
    Error e(fmt::format("{}: {}", fmt::format(f, std::forward<Args>(args)...), errno_text(err)));
    e.code = err;
    return e;
}

// Only the system's text for err, for callers that add their own context.
[[nodiscard]] inline Error errno_error(int err) {
    Error e(errno_text(err));
    e.code = err;
    return e;
}

template <class... Args>
[[nodiscard]] std::unexpected<Error> fail_errno(int err, fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(errno_error(err, f, std::forward<Args>(args)...));
}

[[nodiscard]] inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(errno_error(err)); }

}  // namespace zolt
