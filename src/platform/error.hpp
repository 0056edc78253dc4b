#pragma once
// The error value every fallible operation returns: a message and the causes
// beneath it, outermost first. The main routine prints it as "Error: ...".

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zolt {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // Wraps this error under a new outer message; the old message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) && {
        Error e(std::move(outer));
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

}  // namespace zolt
