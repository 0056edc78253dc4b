#pragma once
// A small command-line lexer. It splits arguments into short options, long
// options and positional values, and hands out option values on request. Its
// error texts reach the user unchanged.
//
// Rules:
//   --name          long option; --name=value carries an attached value.
//   -x              short option; clusters like -qs are -q -s. An option that
//                   takes a value takes the rest of the cluster (-fhex) or else
//                   the next argument, even one that begins with a dash. An
//                   attached short value written as -f=hex means "hex": the
//                   "=" only separates, as it does for long options.
//   --              ends option parsing; every later argument is positional.
//   -               a lone dash is positional.
//
// Texts shown in messages are quoted with platform::debug_quote.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zolt::platform {

class ArgLexer {
  public:
    enum class Kind { Short, Long, Positional };
    struct Arg {
        Kind kind;
        std::string text;  // short: the character; long: the name; positional: the value
        // The option as the user wrote it, with its dashes: "-f", "--format".
        std::string display() const;
    };

    explicit ArgLexer(std::vector<std::string> args) : args_(std::move(args)) {}

    // The next item, std::nullopt at the end, or an error (a flag given an
    // attached value, e.g. --pick=1).
    Result<std::optional<Arg>> next();

    // The value of the option just returned by next(); errors when none is left
    // or when it is not valid UTF-8.
    Result<std::string> value();

  private:
    std::vector<std::string> args_;
    size_t index_ = 0;
    bool options_done_ = false;
    // Rest of a short cluster still to be read, e.g. "s" after "-q" of "-qs".
    std::string cluster_;
    // Value attached to the long option just read with "=", not yet taken.
    std::optional<std::string> attached_;
    std::optional<Arg> last_;
};

}  // namespace zolt::platform
