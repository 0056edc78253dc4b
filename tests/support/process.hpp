#pragma once
// Runs a program to completion for tests: explicit argv and environment,
// optional standard input, captured standard output and error, bounded time.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zolt::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::map<std::string, std::string> env;  // the whole environment of the child
    std::optional<std::string> stdin_text;   // none: /dev/null
    std::chrono::milliseconds timeout{20000};
    std::string cwd;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// The runner under both run_process forms: the environment as KEY=VALUE strings,
// standard input from stdin_text (none: /dev/null). An exit code and a signal stay
// apart, so a child that exits 130 is not taken for one killed by SIGINT.
ProcessResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                          const std::optional<std::string>& stdin_text, std::chrono::milliseconds timeout);

// A minimal environment (PATH only) plus the given variables.
std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra = {});

// The built zolt executable.
std::string zolt_binary();

}  // namespace zolt::test
