#include "support/rig.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace zolt::test {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void ignore_sigpipe_once() {
    static const bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

std::string env_lookup(const std::vector<std::string>& envp, std::string_view key) {
    for (const auto& kv : envp) {
        if (kv.size() > key.size() && kv.compare(0, key.size(), key) == 0 && kv[key.size()] == '=')
            return kv.substr(key.size() + 1);
    }
    return {};
}

// posix_spawn does no PATH search in the child's environment, so do it here.
std::string resolve_program(const std::string& name, const std::vector<std::string>& envp) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = env_lookup(envp, "PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::string_view rest = path;
    while (true) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return name;
}

struct Child {
    pid_t pid = -1;
    Fd in, out, err;
};

// Spawns argv in a process group of its own, with a clean signal mask, default signal
// dispositions, only stdin/stdout/stderr open, and exactly the environment envp.
Result<Child> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& envp) {
    if (argv.empty()) return fail("empty command");
    ignore_sigpipe_once();
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    if (!in || !out || !err) return fail("cannot create pipes");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in->read.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> env;
    for (const auto& kv : envp)
        if (!kv.starts_with("LD_LIBRARY_PATH=")) env.push_back(kv);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    std::string program = resolve_program(argv[0], env);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("cannot start {}: {}", argv[0], std::strerror(rc));

    Child c;
    c.pid = pid;
    c.in = std::move(in->write);
    c.out = std::move(out->read);
    c.err = std::move(err->read);
    return c;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for pid until the deadline; kills its process group past it. Returns the status.
int reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) break;
        ::usleep(2000);
    }
    timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return decode_status(status);
}

std::string rig_env_path() {
    if (const char* d = std::getenv("ZOLT_RIG_DIR"); d && *d) return std::string(d) + "/env";
    return std::string(ZOLT_BINARY_DIR) + "/rig/env";
}

}  // namespace

std::string RunResult::describe() const {
    if (timed_out) return fmt::format("timed out; stdout: {}; stderr: {}", out, err);
    return fmt::format("exit {}; stdout: {}; stderr: {}", exit_code, out, err);
}

RunResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                      const RunOptions& opts) {
    RunResult res;
    auto deadline = Clock::now() + opts.timeout;
    auto child = spawn_child(argv, envp);
    if (!child) {
        res.exit_code = 127;
        res.err = child.error().message;
        return res;
    }
    set_nonblocking(child->in.get());
    set_nonblocking(child->out.get());
    set_nonblocking(child->err.get());
    std::size_t written = 0;
    if (opts.input.empty()) child->in.reset();

    while (child->out || child->err) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd[3] = {
            {child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}, {child->in.get(), POLLOUT, 0}};
        int n = ::poll(pfd, 3, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buf[8192];
        Fd* fds[2] = {&child->out, &child->err};
        std::string* sinks[2] = {&res.out, &res.err};
        for (int i = 0; i < 2; ++i) {
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fds[i]->get(), buf, sizeof buf);
            if (r > 0)
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                fds[i]->reset();
        }
        if (pfd[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t w = ::write(child->in.get(), opts.input.data() + written, opts.input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) child->in.reset();
            if (written >= opts.input.size()) child->in.reset();
        }
    }
    child->in.reset();
    res.exit_code = reap(child->pid, deadline, res.timed_out);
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
    auto w = number(), h = number(), maxval = number();
    if (!w || !h || !maxval || *w <= 0 || *h <= 0 || *w > 65536 || *h > 65536 || *maxval != 255)
        return fail("unexpected PPM header");
    ++pos;  // the single whitespace byte after maxval
    const std::size_t count = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h);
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
    if (ec != std::errc() || p != text.data() + 7) return fail("bad color '{}'", text);
    return v;
}

Result<Rig> Rig::load() {
    std::ifstream in(rig_env_path());
    if (!in) return fail("rig not running: tests/rig/rig.sh start");
    Rig rig;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        rig.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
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

std::vector<std::string> Rig::environment(const std::vector<std::string>& extra) const {
    std::map<std::string, std::string, std::less<>> merged;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        merged[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    merged.erase("LD_LIBRARY_PATH");
    for (const auto& [k, v] : values_) merged[k] = v;
    for (const auto& kv : extra) {
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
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

Result<Image> Rig::grim_region(int x, int y, int width, int height) const {
    auto r = run({"grim", "-g", fmt::format("{},{} {}x{}", x, y, width, height), "-t", "ppm", "-"});
    if (!r.ok()) return fail("grim failed: {}", r.describe());
    return decode_ppm(r.out);
}

Result<std::uint32_t> Rig::x_pixel(int x, int y, bool depth16) const {
    std::string display = depth16 ? get("DISPLAY16") : get("DISPLAY");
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
    if (!result_.ok()) restore_.clear();
}

ScopedSway::~ScopedSway() {
    if (restore_.empty()) return;
    auto r = rig_.swaymsg(restore_);
    if (!r.ok()) ADD_FAILURE() << "sway did not take back a test's change: " << r.describe();
}

ScopedSway scoped_scale(const Rig& rig, const std::string& output, std::string_view scale) {
    return ScopedSway(rig, {"output", output, "scale", std::string(scale)}, {"output", output, "scale", "1"});
}

ScopedSway scoped_transform(const Rig& rig, const std::string& output, std::string_view transform) {
    return ScopedSway(rig, {"output", output, "transform", std::string(transform)},
                      {"output", output, "transform", "normal"});
}

ScopedSway scoped_visible_cursor(const Rig& rig) {
    return ScopedSway(rig, {"seat", "seat0", "hide_cursor", "0"}, {"seat", "seat0", "hide_cursor", "100"});
}

struct VInput::Impl {
    Child child;
    std::string out_buf, err_buf;
};

VInput::VInput(const Rig& rig) : impl_(std::make_unique<Impl>()) {
    auto child = spawn_child({Rig::tool("vinput")}, rig.environment());
    if (!child) {
        ADD_FAILURE() << "vinput: " << child.error().message;
        return;
    }
    impl_->child = std::move(*child);
    set_nonblocking(impl_->child.out.get());
    set_nonblocking(impl_->child.err.get());
    // Ready once its pointer and keyboard exist: seat changes made before that (such as
    // hide_cursor) can be undone by the compositor setting up the new devices.
    if (auto ready = command("sync"); !ready) ADD_FAILURE() << ready.error().message;
}

VInput::~VInput() {
    auto& c = impl_->child;
    if (c.pid <= 0) return;
    c.in.reset();  // EOF on stdin ends the tool
    bool timed_out = false;
    reap(c.pid, Clock::now() + std::chrono::seconds(2), timed_out);
}

bool VInput::running() const {
    auto& c = impl_->child;
    return c.pid > 0 && ::waitpid(c.pid, nullptr, WNOHANG) == 0;
}

Result<> VInput::command(std::string_view line, std::chrono::milliseconds timeout) {
    auto& c = impl_->child;
    if (c.pid <= 0 || !c.in) return fail("vinput is not running");
    std::string msg = std::string(line) + "\n";
    if (::write(c.in.get(), msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
        return fail("vinput: write failed: {} ({})", std::strerror(errno), impl_->err_buf);
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto nl = impl_->out_buf.find('\n'); nl != std::string::npos) {
            std::string reply = impl_->out_buf.substr(0, nl);
            impl_->out_buf.erase(0, nl + 1);
            if (reply == "ok") return {};
            return fail("vinput: '{}' answered '{}' ({})", line, reply, impl_->err_buf);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !c.out) return fail("vinput: no answer to '{}' ({})", line, impl_->err_buf);
        pollfd pfd[2] = {{c.out.get(), POLLIN, 0}, {c.err ? c.err.get() : -1, POLLIN, 0}};
        int n = ::poll(pfd, 2, static_cast<int>(left));
        if (n < 0 && errno != EINTR) return fail("vinput: poll: {}", std::strerror(errno));
        char buf[4096];
        if (pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::read(c.err.get(), buf, sizeof buf);
            if (r > 0)
                impl_->err_buf.append(buf, static_cast<std::size_t>(r));
            else if (r == 0)
                c.err.reset();
        }
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::read(c.out.get(), buf, sizeof buf);
            if (r > 0)
                impl_->out_buf.append(buf, static_cast<std::size_t>(r));
            else if (r == 0)
                c.out.reset();
        }
    }
}

Result<> VInput::move_abs(int x, int y) { return command(fmt::format("move-abs {} {}", x, y)); }
Result<> VInput::click(std::string_view button) { return command(fmt::format("click {}", button)); }
Result<> VInput::key(std::string_view name) { return command(fmt::format("key {}", name)); }

void RigTest::SetUp() {
    auto rig = Rig::load();
    ASSERT_TRUE(rig.has_value()) << rig.error().message;
    rig_ = std::move(*rig);
}

}  // namespace zolt::test
