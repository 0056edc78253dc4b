/*
 * Gives tests access to a running desktop rig: it loads the rig's KEY=VALUE file, runs programs in
 * its environment, reads pixels back from screenshots and sends input. Rig holds the loaded
 * values; captures go from Rig::run through a screenshot tool to decode_ppm. ScopedSway changes a
 * compositor setting and puts it back on destruction. VInput keeps one helper process open and
 * exchanges a line and an answer per command. RigTest::SetUp loads the rig and waits a while for
 * the expected background colors before a test body runs.
 */
#include "support/rig.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/spawn.hpp"
#include "support/process.hpp"

namespace zolt::test {
namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string rig_env_path() {
    if (const char* d = std::getenv("ZOLT_RIG_DIR"); d && *d) return std::string(d) + "/env";
    return std::string(ZOLT_BINARY_DIR) + "/rig/env";
}

}  // namespace

std::string RunResult::describe() const {
    if (timed_out) return fmt::format("timed out; stdout: {}; stderr: {}", out, err);
    return fmt::format("exit {}; stdout: {}; stderr: {}", exit_code, out, err);
}

// Empty input counts as none, so the child reads /dev/null. A signal is folded into the exit code
// as shells do: SIGTERM, 15, gives 143. A time-out leaves -1.
RunResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                      const RunOptions& opts) {
    auto r =
        run_program(argv, envp, opts.input.empty() ? std::nullopt : std::optional(opts.input), opts.timeout);
    RunResult res;
    res.exit_code = r.signal != 0 ? 128 + r.signal : r.exit_code;
    res.timed_out = r.timed_out;
    res.out = std::move(r.out);
    res.err = std::move(r.err);
    return res;
}

Result<Image> decode_ppm(std::string_view data) {
    std::size_t pos = 0;
    auto skip_space = [&] {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
            } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
    };
    auto number = [&]() -> std::optional<int> {
        skip_space();
        int v = 0;
        auto [p, ec] = std::from_chars(data.data() + pos, data.data() + data.size(), v);
        if (ec != std::errc()) return std::nullopt;
        pos = static_cast<std::size_t>(p - data.data());
        return v;
    };
    if (!data.starts_with("P6")) return fail("not a binary PPM");
    pos = 2;
    // Each initializer is complete before the next begins, so the three calls read width, height
    // and maximum in that order.
    auto w = number(), h = number(), maxval = number();
    if (!w || !h || !maxval || *w <= 0 || *h <= 0 || *w > 65536 || *h > 65536 || *maxval != 255)
        return fail("unexpected PPM header");
    ++pos;  // the single whitespace byte after maxval
    const std::size_t count = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h);
    // pos can lie one past the end when the data stops right after maxval ("P6 1 1 255" has 10
    // bytes, pos is 11), so it is tested before the unsigned subtraction. Extra bytes after the
    // pixels are ignored.
    if (data.size() < pos || (data.size() - pos) / 3 < count) return fail("PPM too short");
    Image img;
    img.width = *w;
    img.height = *h;
    img.pixels.resize(count);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    for (std::size_t i = 0; i < count; ++i, p += 3)
        img.pixels[i] = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]};
    return img;
}

// Reads WIDTHxHEIGHT+X+Y and accepts nothing after it: "800x600+10+20" gives 800, 600, 10, 20.
// from_chars takes a minus but no plus, so a negative offset is written "+-10".
Result<Geometry> parse_geometry(std::string_view text) {
    Geometry g;
    int* parts[4] = {&g.width, &g.height, &g.x, &g.y};
    const char seps[4] = {'x', '+', '+', '\0'};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc()) return fail("bad geometry '{}'", text);
        p = next;
        if (i < 3) {
            if (p == end || *p != seps[i]) return fail("bad geometry '{}'", text);
            ++p;
        }
    }
    if (p != end) return fail("bad geometry '{}'", text);
    return g;
}

Result<std::uint32_t> parse_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return fail("bad color '{}'", text);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + 1, text.data() + 7, v, 16);
    // from_chars stops at the first character that is no hex digit, so "#12g456" parses as 0x12
    // and is caught by the end check.
    if (ec != std::errc() || p != text.data() + 7) return fail("bad color '{}'", text);
    return v;
}

Result<Rig> Rig::load_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return fail("cannot read {}", path);
    Rig rig;
    std::string line;
    while (std::getline(in, line)) {
        // The first '=' splits, so a value may hold more of them, as D-Bus addresses do. Quotes
        // are not removed, and a repeated key keeps its last value.
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        rig.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return rig;
}

Result<Rig> Rig::load_kde(std::string_view desk) {
    const char* d = std::getenv("ZOLT_KDE_DIR");
    const std::string dir = d && *d ? std::string(d) : std::string(ZOLT_BINARY_DIR) + "/kde";
    auto rig = load_file(fmt::format("{}/{}.env", dir, desk));
    if (!rig) return fail("KDE desktop {} not running: tests/rig/kde.sh start <build>", desk);
    // These are dropped from the inherited environment only; a value the file gives for one of
    // them is still set afterwards. Without this, variables of the session the test was started
    // from would reach the program.
    rig->unset_ = {"DISPLAY",       "WAYLAND_DISPLAY",  "SWAYSOCK",        "XDG_SESSION_TYPE",
                   "XDG_DATA_DIRS", "XDG_CONFIG_HOME",  "XDG_STATE_HOME",  "XDG_CACHE_HOME",
                   "XDG_DATA_HOME", "KDE_FULL_SESSION", "DESKTOP_SESSION", "HYPRLAND_INSTANCE_SIGNATURE",
                   "I3SOCK"};
    return rig;
}

// Stricter than load_kde: the listed keys must have a value, and signal 0, which delivers nothing,
// tests that the namespace process exists.
Result<Rig> Rig::load() {
    auto loaded = load_file(rig_env_path());
    if (!loaded) return fail("rig not running: tests/rig/rig.sh start");
    Rig rig = std::move(*loaded);
    for (auto key :
         {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "RIG_NS_PID"}) {
        if (rig.get(key).empty()) return fail("rig not running: tests/rig/rig.sh start ({} missing)", key);
    }
    // A pid file left over from a killed rig names a namespace holder that is gone.
    if (::kill(std::stoi(rig.get("RIG_NS_PID")), 0) != 0)
        return fail("rig not running: tests/rig/rig.sh start (stale env file)");
    return rig;
}

std::string Rig::get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

// Later layers win: the inherited environment minus unset_, then the rig's values, then extra. In
// extra, "A=1" sets A, "A=" sets it empty and a bare "A" removes it, even when the rig set it.
std::vector<std::string> Rig::environment(const std::vector<std::string>& extra) const {
    std::map<std::string, std::string, std::less<>> merged;
    for (const auto& kv : platform::child_environment()) {
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : unset_) merged.erase(k);
    for (const auto& [k, v] : values_) merged[k] = v;
    for (const auto& kv : extra) {
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        else
            merged.erase(kv);
    }
    std::vector<std::string> out;
    out.reserve(merged.size());
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

std::string Rig::output_name(int n) const { return get(fmt::format("RIG_OUTPUT{}_NAME", n)); }

Geometry Rig::output_geometry(int n) const {
    return parse_geometry(get(fmt::format("RIG_OUTPUT{}_GEOMETRY", n))).value_or(Geometry{});
}

// A missing or malformed entry reads as 0, the same as black.
std::uint32_t Rig::output_color(int n) const {
    return parse_color(get(fmt::format("RIG_OUTPUT{}_COLOR", n))).value_or(0);
}

Geometry Rig::x_geometry(std::string_view side) const {
    return parse_geometry(get(fmt::format("RIG_X_{}_GEOMETRY", side))).value_or(Geometry{});
}

std::uint32_t Rig::x_color(std::string_view side) const {
    return parse_color(get(fmt::format("RIG_X_{}_COLOR", side))).value_or(0);
}

RunResult Rig::run(const std::vector<std::string>& argv, const RunOptions& opts) const {
    auto env = environment(opts.extra_env);
    if (!opts.in_namespace) return run_process(argv, env, opts);
    char cwd[PATH_MAX];
    std::string wd = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    // Joins the mount namespace of the rig's process while keeping the caller's working directory;
    // the "--" leaves argv's own options to the program.
    std::vector<std::string> full = {"nsenter", "-t", get("RIG_NS_PID"), "-m", "--wd=" + wd, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_process(full, env, opts);
}

RunResult Rig::swaymsg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"swaymsg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

Result<std::uint32_t> Rig::grim_pixel(int x, int y) const {
    auto img = grim_region(x, y, 1, 1);
    if (!img) return std::unexpected(img.error());
    return img->at(0, 0);
}

// Takes up to 50 captures and returns the first that equals the last usable one. A capture is
// usable only if its first two pixels differ, which rules out a plain fill, so the expected
// picture must differ there too. Captures plain, A, B, B return at the fourth; a failed capture in
// between does not reset the comparison.
Result<Image> Rig::settled_output(const std::string& output) const {
    std::optional<Image> last;
    for (int i = 0; i < 50; ++i) {
        auto r = run({"grim", "-o", output, "-t", "ppm", "-"});
        if (r.ok()) {
            auto img = decode_ppm(r.out);
            if (img && img->pixels.size() > 1 && img->pixels[0] != img->pixels[1]) {
                if (last && last->pixels == img->pixels) return *img;
                last = std::move(*img);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("output {} never settled", output);
}

Result<Image> Rig::grim_region(int x, int y, int width, int height) const {
    auto r = run({"grim", "-g", fmt::format("{},{} {}x{}", x, y, width, height), "-t", "ppm", "-"});
    if (!r.ok()) return fail("grim failed: {}", r.describe());
    return decode_ppm(r.out);
}

Result<std::uint32_t> Rig::x_pixel(int x, int y, bool depth16) const {
    std::string display = depth16 ? get("DISPLAY16") : get("DISPLAY");
    // "-depth 8" makes import write samples up to 255, the only maximum decode_ppm accepts, also
    // for a 16-bit display.
    auto r = run({"import", "-display", display, "-window", "root", "-crop", fmt::format("1x1+{}+{}", x, y),
                  "-depth", "8", "ppm:-"});
    if (!r.ok()) return fail("import failed: {}", r.describe());
    auto img = decode_ppm(r.out);
    if (!img) return std::unexpected(img.error());
    return img->at(0, 0);
}

std::string Rig::tool(std::string_view name) { return fmt::format("{}/tools/{}", ZOLT_BINARY_DIR, name); }

std::string Rig::source_path(std::string_view rel) { return fmt::format("{}/{}", ZOLT_SOURCE_DIR, rel); }

ScopedSway::ScopedSway(const Rig& rig, std::vector<std::string> apply, std::vector<std::string> restore)
    : rig_(rig), restore_(std::move(restore)) {
    result_ = rig_.swaymsg(apply);
    // A refused change leaves nothing to undo, and an empty restore_ tells the destructor so.
    if (!result_.ok()) restore_.clear();
}

ScopedSway::~ScopedSway() {
    if (restore_.empty()) return;
    auto r = rig_.swaymsg(restore_);
    if (!r.ok()) ADD_FAILURE() << "sway did not take back a test's change: " << r.describe();
}

// The guard is built directly in the caller's variable and must be kept: a discarded result
// restores at once. It goes back to scale 1, whatever the scale was before.
ScopedSway scoped_scale(const Rig& rig, const std::string& output, std::string_view scale) {
    return ScopedSway(rig, {"output", output, "scale", std::string(scale)}, {"output", output, "scale", "1"});
}

ScopedSway scoped_transform(const Rig& rig, const std::string& output, std::string_view transform) {
    return ScopedSway(rig, {"output", output, "transform", std::string(transform)},
                      {"output", output, "transform", "normal"});
}

// hide_cursor counts milliseconds without pointer activity; 0 turns hiding off, and 100 is put
// back afterwards.
ScopedSway scoped_visible_cursor(const Rig& rig) {
    return ScopedSway(rig, {"seat", "seat0", "hide_cursor", "0"}, {"seat", "seat0", "hide_cursor", "100"});
}

// Carried over between commands: out_buf keeps what followed the last answer, and err_buf gathers
// the standard error read so far for use in messages.
struct VInput::Impl {
    std::optional<platform::Child> child;
    bool out_eof = false, err_eof = false;
    std::string out_buf, err_buf;
};

VInput::VInput(const Rig& rig) : VInput(rig, {Rig::tool("vinput")}) {}

// A failed start is recorded but does not throw; the child stays empty and later commands return
// errors.
VInput::VInput(const Rig& rig, std::vector<std::string> argv) : impl_(std::make_unique<Impl>()) {
    platform::SpawnOptions so;
    so.argv = std::move(argv);
    so.env = rig.environment();
    so.stdin_mode = so.stdout_mode = so.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(so);
    if (!child) {
        ADD_FAILURE() << "vinput: " << child.error().message;
        return;
    }
    impl_->child.emplace(std::move(*child));
    set_nonblocking(impl_->child->stdout_fd());
    set_nonblocking(impl_->child->stderr_fd());
    // Ready once its pointer and keyboard exist: seat changes made before that (such as
    // hide_cursor) can be undone by the compositor setting up the new devices.
    if (auto ready = command("sync"); !ready) ADD_FAILURE() << ready.error().message;
}

VInput::~VInput() {
    // EOF on stdin ends the tool; past the bound it is killed.
    if (impl_->child) (void)impl_->child->wait_for(std::chrono::seconds(2));
}

bool VInput::running() const {
    return impl_->child && impl_->child->pid() > 0 && ::waitpid(impl_->child->pid(), nullptr, WNOHANG) == 0;
}

// Sends one line and waits for one line back; only "ok" counts as success. The timeout bounds the
// wait for the answer as a whole, not each poll.
Result<> VInput::command(std::string_view line, std::chrono::milliseconds timeout) {
    auto& impl = *impl_;
    if (!impl.child || impl.child->pid() <= 0) return fail("vinput is not running");
    std::string msg = std::string(line) + "\n";
    if (::write(impl.child->stdin_fd(), msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
        return fail("vinput: write failed: {} ({})", std::strerror(errno), impl.err_buf);
    auto deadline = Clock::now() + timeout;
    while (true) {
        // Looked at before the time and end-of-file checks, so an answer that has arrived counts
        // even if the tool closed its output right after it.
        if (auto nl = impl.out_buf.find('\n'); nl != std::string::npos) {
            std::string reply = impl.out_buf.substr(0, nl);
            impl.out_buf.erase(0, nl + 1);
            if (reply == "ok") return {};
            return fail("vinput: '{}' answered '{}' ({})", line, reply, impl.err_buf);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || impl.out_eof) return fail("vinput: no answer to '{}' ({})", line, impl.err_buf);
        // poll skips a descriptor of -1. A closed stderr would otherwise report a hang-up at once
        // on each round and keep the loop spinning.
        pollfd pfd[2] = {{impl.child->stdout_fd(), POLLIN, 0},
                         {impl.err_eof ? -1 : impl.child->stderr_fd(), POLLIN, 0}};
        int n = ::poll(pfd, 2, static_cast<int>(left));
        if (n < 0 && errno != EINTR) return fail("vinput: poll: {}", std::strerror(errno));
        char buf[4096];
        // A hang-up is read too, since only a read of 0 bytes marks the end. stderr goes first;
        // its text is then in err_buf when the answer is judged on the next round.
        if (pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::read(impl.child->stderr_fd(), buf, sizeof buf);
            if (r > 0)
                impl.err_buf.append(buf, static_cast<std::size_t>(r));
            else if (r == 0)
                impl.err_eof = true;
        }
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::read(impl.child->stdout_fd(), buf, sizeof buf);
            if (r > 0)
                impl.out_buf.append(buf, static_cast<std::size_t>(r));
            else if (r == 0)
                impl.out_eof = true;
        }
    }
}

Result<> VInput::move_abs(int x, int y) { return command(fmt::format("move-abs {} {}", x, y)); }
Result<> VInput::click(std::string_view button) { return command(fmt::format("click {}", button)); }
Result<> VInput::key(std::string_view name) { return command(fmt::format("key {}", name)); }

// A failed ASSERT leaves SetUp, and gtest then skips the test body.
void RigTest::SetUp() {
    auto rig = Rig::load();
    ASSERT_TRUE(rig.has_value()) << rig.error().message;
    rig_ = std::move(*rig);
    // A test that changed an output's background restores it on the way out, but sway
    // shows a plain grey until the background client has restarted: start every test
    // from the known colors, waiting a bounded time for them to come back.
    for (int attempt = 0; attempt < 60; ++attempt) {
        bool settled = true;
        for (int n : {1, 2}) {
            // The center pixel stands for the whole output: 1920x1080+1920+0 is probed at (2880,
            // 540). A failed capture counts as not settled, and after 60 rounds the test starts
            // anyway.
            const Geometry g = rig_.output_geometry(n);
            auto px = rig_.grim_pixel(g.x + g.width / 2, g.y + g.height / 2);
            if (!px || *px != rig_.output_color(n)) settled = false;
        }
        if (settled) return;
        ::usleep(50000);
    }
}

}  // namespace zolt::test
