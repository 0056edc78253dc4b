/*
 * Checks the terminal log functions by the exact bytes they write to stderr, escape sequences
 * included. capture_stderr redirects fd 2 into a pipe around a call, and VerbosityGuard restores
 * the global level that the tests change. At level 2 everything tried here prints, at level 1 just
 * warnings and errors. Counted carries a global counter into the formatter, which shows whether a
 * suppressed line still formatted its arguments.
 */
#include "core/terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

// Counts how often a line's argument is formatted.
struct Counted {
    int value;
};
inline int g_formatted = 0;

// Inherits parsing from the int formatter, so a spec such as {:02} works on Counted and gives 07
// for 7. The counter is global because format() is const.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++g_formatted;
        return fmt::formatter<int>::format(c.value, ctx);
    }
};

namespace {
namespace t = zolt::core::terminal;

// Captures everything written to fd 2 while fn runs.
template <class F>
std::string capture_stderr(F fn) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    int saved = dup(2);
    dup2(pipefd[1], 2);
    // Leaves fd 2 as the only write end of the pipe. Nothing is read until fn returns, so its
    // output has to fit into the pipe's buffer, or the write would block.
    close(pipefd[1]);
    fn();
    // Replacing fd 2 closes the last write end. Only then can the read loop below see end of file;
    // if this came after it, read() would wait forever.
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    return out;
}

// Saves the level when constructed, so it must be declared before a test assigns VERBOSITY. The
// destructor also runs when an ASSERT leaves the test early.
struct VerbosityGuard {
    uint8_t saved = t::VERBOSITY.load();
    ~VerbosityGuard() { t::VERBOSITY = saved; }
};

TEST(Terminal, LinesAreByteExact) {
    VerbosityGuard g;
    t::VERBOSITY = 2;
    struct Case {
        void (*fn)();
        std::string expected;
    };
    // The tag is padded on the left to ten characters: "Info" gets six spaces, and the twelve
    // characters of "VeryLongTagX" are kept whole. The five letters of the umlaut tag take seven
    // bytes but still get five spaces. A newline inside a message does not repeat the label.
    const std::vector<Case> cases = {
        {[] { t::log_info("hello"); }, "\x1b[1m\x1b[36m[      Info]\x1b[0m\x1b[22m hello\n"},
        {[] { t::log_success("ok"); }, "\x1b[1m\x1b[32m[     Saved]\x1b[0m\x1b[22m ok\n"},
        {[] { t::log_warn("w"); }, "\x1b[1m\x1b[33m[   Warning]\x1b[0m\x1b[22m w\n"},
        {[] { t::log_error("e"); }, "\x1b[1m\x1b[31m[     Error]\x1b[0m\x1b[22m e\n"},
        {[] { t::log_step("Clipboard", "x"); }, "\x1b[1m[ Clipboard]\x1b[22m x\n"},
        {[] { t::log_step("VeryLongTagX", "x"); }, "\x1b[1m[VeryLongTagX]\x1b[22m x\n"},
        // The field is ten characters wide, not ten bytes.
        {[] { t::log_step("Gr\u00f6\u00dfe", "x"); }, "\x1b[1m[     Gr\u00f6\u00dfe]\x1b[22m x\n"},
        {[] { t::log_plain("#FF0000"); }, "\x1b[1m[     Color]\x1b[22m #FF0000\n"},
        {[] { t::log_info(""); }, "\x1b[1m\x1b[36m[      Info]\x1b[0m\x1b[22m \n"},
        {[] { t::log_info("a\nb"); }, "\x1b[1m\x1b[36m[      Info]\x1b[0m\x1b[22m a\nb\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(capture_stderr(c.fn), c.expected);
}

TEST(Terminal, AReasonSplitsAtItsFirstColonSpace) {
    VerbosityGuard g;
    t::VERBOSITY = 2;
    const std::string info = "\x1b[1m\x1b[36m[      Info]\x1b[0m\x1b[22m ";
    struct Case {
        const char* reason;
        const char* indent;
        std::vector<std::string> lines;
    };
    // The first part keeps its colon, the space after it is dropped, and each part becomes an info
    // line with the indent. Later colon-space pairs stay in the second part, an empty first part
    // prints no line, and a colon without a space does not split.
    const std::vector<Case> cases = {
        {"org.kde.Error: no such output: HDMI-2", "   ", {"   org.kde.Error:", "   no such output: HDMI-2"}},
        {"timed out", "   ", {"   timed out"}},
        {": bare detail", "", {"bare detail"}},
        {"a:b", "", {"a:b"}},
    };
    for (const auto& c : cases) {
        std::string want;
        for (const auto& l : c.lines) want += info + l + "\n";
        EXPECT_EQ(capture_stderr([&] { t::log_reason(c.reason, c.indent); }), want) << c.reason;
    }
    t::VERBOSITY = 1;
    EXPECT_EQ(capture_stderr([] { t::log_reason("x: y", ""); }), "");
}

TEST(Terminal, QuietPrintsOnlyWarningsAndErrors) {
    VerbosityGuard g;
    t::VERBOSITY = 1;
    std::string out = capture_stderr([] {
        t::log_info("i");
        t::log_step("Config", "s");
        t::log_success("s");
        t::log_plain("p");
        t::print_logo();
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(capture_stderr([] { t::log_warn("w"); }), "\x1b[1m\x1b[33m[   Warning]\x1b[0m\x1b[22m w\n");
    EXPECT_EQ(capture_stderr([] { t::log_error("e"); }), "\x1b[1m\x1b[31m[     Error]\x1b[0m\x1b[22m e\n");
}

// What the platform layer reports reaches the terminal as labelled lines, at every verbosity.
TEST(Terminal, PlatformLogsBecomeLabelledLines) {
    VerbosityGuard g;
    t::VERBOSITY = 1;
    t::install_platform_log_sink();
    std::string out = capture_stderr([] {
        zolt::platform::log_warn("D-Bus connection lost: {}", "reset");
        zolt::platform::log_error("Run-time task failed");
    });
    // Removes the process-wide sink so that platform messages from later tests are not sent
    // through it.
    zolt::platform::set_log_sink(nullptr);
    EXPECT_EQ(out,
              "\x1b[1m\x1b[33m[   Warning]\x1b[0m\x1b[22m D-Bus connection lost: reset\n"
              "\x1b[1m\x1b[31m[     Error]\x1b[0m\x1b[22m Run-time task failed\n");
}

// A level that does not print never formats its arguments; one that prints
// gives the same bytes as a finished message.
TEST(Terminal, FormatsOnlyLinesThatPrint) {
    VerbosityGuard g;
    const Counted c{7};
    auto all_levels = [&] {
        t::log_info("n={}", c);
        t::log_step("Perf", "{}ms", c);
        t::log_success("saved {}", c);
        t::log_plain("#{:02}", c);
        t::log_warn("w{}", c);
        t::log_error("e{}", c);
    };
    const std::string warn_error =
        "\x1b[1m\x1b[33m[   Warning]\x1b[0m\x1b[22m w7\n"
        "\x1b[1m\x1b[31m[     Error]\x1b[0m\x1b[22m e7\n";

    t::VERBOSITY = 1;
    g_formatted = 0;
    EXPECT_EQ(capture_stderr(all_levels), warn_error);
    // Counts the warning and the error; the other four calls must return before formatting. At
    // level 2 all six count.
    EXPECT_EQ(g_formatted, 2);

    t::VERBOSITY = 2;
    g_formatted = 0;
    EXPECT_EQ(capture_stderr(all_levels),
              "\x1b[1m\x1b[36m[      Info]\x1b[0m\x1b[22m n=7\n"
              "\x1b[1m[      Perf]\x1b[22m 7ms\n"
              "\x1b[1m\x1b[32m[     Saved]\x1b[0m\x1b[22m saved 7\n"
              "\x1b[1m[     Color]\x1b[22m #07\n" +
                  warn_error);
    EXPECT_EQ(g_formatted, 6);
}

// A finished message is printed as it is, braces included.
TEST(Terminal, FinishedMessagesAreNotFormatStrings) {
    VerbosityGuard g;
    t::VERBOSITY = 2;
    // Without further arguments the text must bypass the formatter, which would reject {x} and {}
    // as fields with no value.
    const std::string text = "key {x} = {}";
    EXPECT_EQ(capture_stderr([&] {
                  t::log_info("a {} b");
                  t::log_step("Config", text);
              }),
              "\x1b[1m\x1b[36m[      Info]\x1b[0m\x1b[22m a {} b\n"
              "\x1b[1m[    Config]\x1b[22m key {x} = {}\n");
}

TEST(Terminal, BannerShape) {
    VerbosityGuard g;
    t::VERBOSITY = 2;
    std::string out = capture_stderr([] { t::print_logo(); });
    const std::string open = "\x1b[1m\x1b[36m", close = "\x1b[0m\x1b[22m\n";
    auto blocks_end = out.find("\n\n\x1b[1m[     Hello]");
    ASSERT_NE(blocks_end, std::string::npos);
    EXPECT_TRUE(out.ends_with(
        "\n\x1b[1m[     Hello]\x1b[22m \x1b[1m\x1b[32mTintavo\x1b[0m\x1b[22m \x1b[90m0.1.3\x1b[0m\n"));
    // Two colored blocks: 4 lines of 38-39 columns, then 5 lines of 47-62 columns.
    std::vector<std::vector<std::string>> blocks;
    size_t pos = 0;
    for (int b = 0; b < 2; ++b) {
        // The first block must start the output, and the second must follow directly after the
        // closing sequence and newline of the first, because pos moves just past them.
        ASSERT_EQ(out.compare(pos, open.size(), open), 0);
        size_t body = pos + open.size();
        size_t end = out.find(close, body);
        ASSERT_NE(end, std::string::npos);
        std::vector<std::string> lines;
        std::string text = out.substr(body, end - body);
        size_t s = 0;
        for (size_t nl; (nl = text.find('\n', s)) != std::string::npos; s = nl + 1)
            lines.push_back(text.substr(s, nl - s));
        // The last line of a block has no newline of its own, so the loop above leaves it over.
        lines.push_back(text.substr(s));
        blocks.push_back(lines);
        pos = end + close.size();
    }
    ASSERT_EQ(blocks[0].size(), 4u);
    for (auto& l : blocks[0]) EXPECT_TRUE(l.size() >= 38 && l.size() <= 39) << l;
    ASSERT_EQ(blocks[1].size(), 5u);
    for (auto& l : blocks[1]) EXPECT_TRUE(l.size() >= 47 && l.size() <= 62) << l;
    EXPECT_EQ(blocks[1][4].find_first_not_of(" |_"), std::string::npos);
}
}  // namespace
