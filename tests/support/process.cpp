/*
 * Runs a child program to its end and turns the outcome into a ProcessResult. run_process flattens
 * its options to an argument list and KEY=VALUE strings for run_program, which spawns the child,
 * feeds and drains its pipes within the time limit and tells exit, signal, time-out and failed
 * start apart.
 */
#include "support/process.hpp"

#include <unistd.h>

#include "platform/spawn.hpp"

namespace zolt::test {

// Given variables win, so an extra PATH replaces the default one.
std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

std::string zolt_binary() { return std::string(ZOLT_BINARY_DIR) + "/zolt"; }

ProcessResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                          const std::optional<std::string>& stdin_text, std::chrono::milliseconds timeout) {
    ProcessResult result;
    auto child = platform::Child::spawn({.argv = argv,
                                         .env = envp,
                                         .stdin_mode = stdin_text ? platform::Stdio::Pipe : platform::Stdio::Null,
                                         .stdout_mode = platform::Stdio::Pipe,
                                         .stderr_mode = platform::Stdio::Pipe});
    if (!child) {
        result.err = child.error().message;
        return result;
    }
    auto out = child->communicate(stdin_text.value_or(""), timeout);
    // Only the message text tells a time-out from other failures, so the text searched for must
    // match the wording communicate uses.
    if (!out) {
        // A time-out (the child is killed and reaped by then) or a broken pipe.
        result.timed_out = out.error().message.find("did not exit within") != std::string::npos;
        result.err = out.error().message;
        return result;
    }
    result.out = std::move(out->out);
    result.err = std::move(out->err);
    result.signal = out->status.signal;
    result.exit_code = out->status.signal ? -1 : out->status.code;
    return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    std::vector<std::string> env;
    for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
    std::vector<std::string> args = argv;
    // env changes folder and then executes the program in its own place, so a relative program
    // path is resolved from cwd and the exit status is still the program's.
    if (!options.cwd.empty()) args.insert(args.begin(), {"/usr/bin/env", "-C", options.cwd});
    return run_program(args, env, options.stdin_text, options.timeout);
}

}  // namespace zolt::test
