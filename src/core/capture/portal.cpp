/*
 * Captures the whole screen, first from KWin over D-Bus and otherwise through the desktop portal,
 * and delivers it as one image, as output tiles or as window canvases. The public functions pass
 * two callbacks to one shared routine: one takes KWin's raw pixels, the other decodes the portal's
 * PNG bytes. On the portal path the calling thread blocks on a coroutine that subscribes, sends
 * the request and waits for the answer; the file it names is then read, decoded and deleted back
 * on the calling thread. Portal requests share one connection and one running flag, so a second
 * concurrent request fails at once instead of queuing.
 */
#include "core/capture/portal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>

#include "core/capture/kwin.hpp"
#include "core/capture/tiers.hpp"
#include "core/capture/window.hpp"
#include "core/terminal.hpp"
#include "platform/escape.hpp"
#include "platform/fd.hpp"
#include "platform/png.hpp"
#include "platform/runtime.hpp"

namespace zolt::core::capture::portal {

namespace {

namespace dbus = platform::dbus;
namespace rt = platform::runtime;
namespace png = platform::png;
namespace term = core::terminal;
using Clock = std::chrono::steady_clock;

constexpr const char* PORTAL_DEST = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREENSHOT_IFACE = "org.freedesktop.portal.Screenshot";
constexpr const char* REQUEST_IFACE = "org.freedesktop.portal.Request";
// Serves as bus name and as interface name in the calls to the store, so both uses change
// together.
constexpr const char* STORE_DEST = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* STORE_PATH = "/org/freedesktop/impl/portal/PermissionStore";
// Bounds only the method reply that names the request object. The picture itself comes later in a
// Response signal, which has its own wait.
constexpr std::chrono::milliseconds METHOD_BOUND{25'000};
// The permission store and the bus daemon answer at once; the store may be started first.
constexpr std::chrono::milliseconds QUERY_BOUND{3'000};

// Elapsed time in whole milliseconds, rounded down: 1.9 ms gives 1. A negative difference becomes
// 0, since the cast to unsigned would turn it into a huge number.
uint64_t whole_ms(Clock::time_point since) {
    auto d = Clock::now() - since;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The token becomes the last element of the request's object path, where D-Bus permits only
// letters, digits and underscores. The prefix and the alphabet keep to that set.
std::string random_token() {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t rnd[10] = {};
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
        // Uniqueness per connection is all the portal needs; fall back to a counter.
        static std::atomic<uint64_t> counter{0};
        uint64_t c = counter.fetch_add(1) ^ static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        for (auto& b : rnd) b = static_cast<uint8_t>(c >>= 6);
    }
    std::string t = "zolt_";
    // The alphabet has 26 + 26 + 10 = 62 characters, so the remainder is a valid index for every
    // byte: 200 % 62 = 14 picks 'O'.
    for (uint8_t b : rnd) t += ALPHABET[b % 62];
    return t;
}

// The portal client's own connection: opened by the first request, reopened
// only when it has broken, otherwise kept for the life of the process.
Result<dbus::Connection> portal_connection() {
    // The lock covers both the check and the reopening, so two threads that find the connection
    // broken do not each open a new one.
    static std::mutex m;
    static dbus::Connection conn;
    std::lock_guard g(m);
    if (conn.connected() && conn.is_open()) return conn;
    auto c = dbus::Connection::open_session();
    if (!c) return std::unexpected(c.error());
    // Reached only once the new session is open; a failed attempt leaves the old value in place
    // and the next request tries again.
    conn = *c;
    return conn;
}

// Only one portal request at a time drives the shared connection.
std::atomic<bool> g_request_running{false};

// Claims the running flag for the length of a scope. The exchange returns the old value, so
// exactly one of several simultaneous claimants sees false and becomes the owner.
struct RunningFlag {
    bool owned = false;
    RunningFlag() { owned = !g_request_running.exchange(true); }
    ~RunningFlag() {
        // A refused claimant must leave the flag alone, or it would release the request that is
        // still running.
        if (owned) g_request_running = false;
    }
};

// One Response signal, copied out of its message. Code 0 is the only one treated as success, 1 is
// a cancellation, and 2 makes the caller look up the stored permission.
struct Response {
    std::string sender;
    std::string path;
    uint32_t code = 2;
    dbus::Dict results;
};

// Responses seen on the request path, kept until the portal's own name is known.
struct Mailbox {
    std::mutex m;
    std::vector<Response> received;
    // The bell of the current wait, replaced on each pass of the waiting loop. It is null until
    // the first pass, and an answer posted before then is simply kept in the list.
    std::shared_ptr<rt::Oneshot<bool>> bell;

    void post(Response r) {
        std::shared_ptr<rt::Oneshot<bool>> b;
        {
            std::lock_guard g(m);
            received.push_back(std::move(r));
            b = bell;
        }
        // Rung after the lock is released, so whoever wakes up can enter find() without running
        // into a mutex still held here. The local shared pointer keeps the bell alive even if the
        // loop replaces it meanwhile.
        if (b) b->set(true);
    }

    // Both sender and path must match: the path alone would accept a signal from a peer other than
    // the one that took the request. Returns a copy and leaves the entry in the list.
    std::optional<Response> find(const std::string& sender, const std::string& path) {
        std::lock_guard g(m);
        for (auto& r : received) {
            if (r.sender == sender && r.path == path) return r;
        }
        return std::nullopt;
    }
};

// Looks at the last path component only, so a dot in a directory name does not count.
// "/tmp/shot.tar.png" gives "png"; "/a.b/shot", "/tmp/.png" and "/tmp/shot." all give an empty
// result.
std::string extension_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot + 1);
}

// Changes ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale.
std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Image formats we recognise but do not decode.
const char* other_format_name(const std::string& ext) {
    static const std::pair<const char*, const char*> KNOWN[] = {
        {"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"jfif", "JPEG"},   {"gif", "GIF"},   {"webp", "WebP"},
        {"bmp", "BMP"},  {"ico", "ICO"},   {"tif", "TIFF"},    {"tiff", "TIFF"}, {"tga", "TGA"},
        {"dds", "DDS"},  {"hdr", "HDR"},   {"exr", "OpenEXR"}, {"pbm", "PNM"},   {"pgm", "PNM"},
        {"ppm", "PNM"},  {"pam", "PNM"},   {"ff", "farbfeld"}, {"qoi", "QOI"},   {"avif", "AVIF"},
    };
    for (const auto& [e, n] : KNOWN) {
        if (ext == e) return n;
    }
    return nullptr;
}

// Decodes the portal's file into whatever the caller builds from it.
using Decode = std::function<Result<void>(std::span<const uint8_t> png)>;

// Opens the file once and takes its type, size and identity from that descriptor, so the checks
// and the read concern the same file even if the name is pointed elsewhere meanwhile. The file is
// deleted only after a successful decode; any earlier failure leaves it on disk.
Result<void> read_and_decode(const std::string& path, const Decode& decode) {
    // The portal names the file; a symlink in its place is not followed.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail("{} ({})", errno_text(errno), path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("{} ({})", errno_text(errno), path);
    if (!S_ISREG(st.st_mode)) return fail("Not a regular file ({})", path);

    const std::string ext = lower(extension_of(path));
    if (ext.empty()) return fail("The image format could not be determined");
    if (ext != "png" && ext != "apng") {
        if (const char* name = other_format_name(ext))
            return fail("The image format {} is not supported", name);
        return fail("The file extension {} was not recognized as an image format", ext);
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory. The limit for
    // decoded data is applied here to the compressed size.
    if (static_cast<uint64_t>(st.st_size) > png::MAX_DECODED_BYTES) return fail("Memory limit exceeded");

    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return less than was asked for, so the loop goes on until the size from fstat is
    // reached. A signal restarts the read, and an early end of file leaves the loop.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("{} ({})", errno_text(errno), path);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Drops the unread tail if the file shrank after fstat; otherwise the decoder would see zero
    // bytes that were never in the file.
    bytes.resize(got);
    if (auto decoded = decode(bytes); !decoded) return decoded;

    // Remove the file only while its name still refers to what was decoded.
    struct stat named {};
    // Device and inode together identify a file. lstat looks at the name itself, so a symlink put
    // there since then does not match and stays, as does a new file under the same name.
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        (void)::unlink(path.c_str());
    }
    return {};
}

// Recognises bus errors that mean nobody serves the interface. The colon belongs to each prefix,
// so only the complete error name matches and not a longer one that begins the same way.
bool is_missing_frontend(const std::string& msg) {
    for (const char* name :
         {"org.freedesktop.DBus.Error.ServiceUnknown:", "org.freedesktop.DBus.Error.UnknownMethod:",
          "org.freedesktop.DBus.Error.UnknownInterface:", "org.freedesktop.DBus.Error.UnknownObject:",
          "org.freedesktop.DBus.Error.NameHasNoOwner:"}) {
        if (msg.starts_with(name)) return true;
    }
    return false;
}

// An error reply of the portal itself, rather than of the bus or the transport.
bool is_portal_error(const std::string& msg) {
    if (msg.starts_with("org.freedesktop.DBus.Error.")) return false;
    // The text before the first ": " counts as an error name if it has a dot and no space.
    // "org.freedesktop.portal.Error.Failed: x" passes, while "Connection lost: x" does not.
    const auto colon = msg.find(": ");
    if (colon == std::string::npos) return false;
    const std::string name = msg.substr(0, colon);
    return name.find('.') != std::string::npos && name.find(' ') == std::string::npos;
}

// What the permission store holds for unsandboxed applications' screenshots.
enum class Permission { Granted, Denied, Unasked, Unknown };

// A bus query of our own on the portal's connection, bounded like every wait on a peer.
rt::Task<Result<dbus::Message>> ask(dbus::Connection conn, std::string_view dest, std::string_view path,
                                    std::string_view iface, std::string_view member,
                                    const std::vector<std::string>& args) {
    // The arguments come by reference and are read inside the task, so the caller must keep the
    // vector alive until the task is done. The callers here hold it in a named local of their own
    // coroutine.
    auto call = conn.new_method_call(dest, path, iface, member);
    if (!call) co_return std::unexpected(call.error());
    for (const auto& a : args) call->append(a);
    co_return co_await rt::call(conn, *call, QUERY_BOUND);
}

// The stored answer to the screenshot question (the table and id the portal keeps it
// under; "" is the id of every unsandboxed application).
rt::Task<Permission> screenshot_permission(dbus::Connection conn) {
    // gcc 12 cannot keep a braced list alive across a suspension.
    const std::vector<std::string> args{"screenshot", "screenshot"};
    auto reply = co_await ask(conn, STORE_DEST, STORE_PATH, STORE_DEST, "Lookup", args);
    if (!reply) {
        // NotFound means the store has no such record, so the user has not been asked yet. Any
        // other failure says nothing about the permission and is reported as Unknown.
        co_return reply.error().message.starts_with("org.freedesktop.portal.Error.NotFound")
            ? Permission::Unasked
            : Permission::Unknown;
    }
    // The first value of the reply maps application ids to lists of strings. The loop enters one
    // entry at a time and must leave it again before it looks at the next.
    if (!reply->enter_container('a', "{sas}")) co_return Permission::Unknown;
    for (;;) {
        auto next = reply->peek_type();
        if (!next || next->first != 'e') break;
        if (!reply->enter_container('e', "sas")) break;
        auto app = reply->read_string();
        auto values = reply->read_strings();
        if (!app || !values || !reply->exit_container()) break;
        // Skips entries of named applications and entries without a value. Values other than "yes"
        // and "no" are passed over too, and the search then ends as Unasked.
        if (!app->empty() || values->empty()) continue;
        if (values->front() == "yes") co_return Permission::Granted;
        if (values->front() == "no") co_return Permission::Denied;
    }
    co_return Permission::Unasked;
}

// Asks the bus daemon whether some connection holds the name. A failed query or an unreadable
// reply counts as no owner.
rt::Task<bool> name_has_owner(dbus::Connection conn, std::string name) {
    const std::vector<std::string> args{std::move(name)};
    auto reply = co_await ask(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", args);
    if (!reply) co_return false;
    auto has = reply->read_bool();
    co_return has&&* has;
}

// The variable may list several names, so a case-insensitive substring search is used:
// "ubuntu:GNOME" matches as well as "GNOME". An unset variable means no.
bool gnome_desktop() {
    const char* d = std::getenv("XDG_CURRENT_DESKTOP");
    return d && lower(d).find("gnome") != std::string::npos;
}

// GNOME's portal takes its pictures through gnome-shell; under mutter alone
// (or a shell that lost the service) it never answers.
rt::Task<bool> gnome_without_shell_screenshot(dbus::Connection conn) {
    if (!gnome_desktop()) co_return false;
    // Awaited into locals: gcc 12 miscompiles an await inside a condition.
    const bool mutter = co_await name_has_owner(conn, "org.gnome.Mutter.DisplayConfig");
    if (!mutter) co_return false;
    const bool shell = co_await name_has_owner(conn, "org.gnome.Shell.Screenshot");
    co_return !shell;
}

// Whole seconds print as seconds and anything else as milliseconds, so nothing is rounded away:
// 15000 gives "15 s" and 1500 gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

constexpr const char* DIALOG = "\"Allow Applications to Take Screenshots?\"";

std::string allow_command() {
    return fmt::format(
        "gdbus call --session --dest {0} --object-path {1} --method {0}.SetPermission screenshot true "
        "screenshot '' \"['yes']\"",
        STORE_DEST, STORE_PATH);
}

// A refusal, with what the user can do about it.
Error refused(uint32_t code, Permission stored) {
    if (code == 1) {
        Error e("Portal request didn't succeed: Cancelled");
        e.causes.push_back("the screenshot was cancelled or denied in the portal's dialog");
        return e;
    }
    if (stored == Permission::Denied) {
        Error e("Portal request didn't succeed: Denied");
        e.causes.push_back(fmt::format(
            "screenshots are denied to this application: the permission store keeps \"no\" for it (a Deny "
            "answer to {} is remembered)",
            DIALOG));
        e.causes.push_back(fmt::format("to allow them: {}", allow_command()));
        return e;
    }
    return Error("Portal request didn't succeed: Other");
}

// The file the portal wrote its screenshot to.
rt::Task<Result<std::string>> capture_via_portal(PortalWait wait) {
    // Lives in the coroutine's frame, so the claim lasts across every suspension and ends on
    // whichever return is taken.
    RunningFlag running;
    if (!running.owned) co_return fail("A portal screenshot request is already running");

    // read() leaves the token in place, so a later request can still use it.
    std::optional<std::string> token = LAST_ACTIVATION_TOKEN.read();
    if (token) term::log_step("Portal", "Using activation token: {}", platform::escape_controls(*token));

    auto conn = portal_connection();
    if (!conn) co_return std::unexpected(conn.error());
    rt::Runtime* runtime = rt::Runtime::current();
    if (!runtime) co_return fail("No async run time to drive the portal request");
    rt::BusDriver driver(*runtime, *conn);

    const std::string handle_token = random_token();
    std::string sender = conn->unique_name();
    if (sender.starts_with(':')) sender.erase(0, 1);
    for (auto& c : sender) {
        if (c == '.') c = '_';
    }
    // Predicts the request object from our own bus name and the token: ":1.42" becomes "1_42",
    // giving ".../request/1_42/zolt_..." as the path. Knowing it in advance is what allows the
    // subscription to precede the call.
    const std::string expected_path = fmt::format("{}/request/{}/{}", PORTAL_PATH, sender, handle_token);

    // Shared with the signal handlers, which hold their own reference, so the mailbox stays valid
    // for as long as a handler exists.
    auto mailbox = std::make_shared<Mailbox>();
    auto subscribe = [&](const std::string& path) {
        return conn->add_match(
            fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='Response'", PORTAL_DEST,
                        path, REQUEST_IFACE),
            [mailbox](dbus::Message& m) {
                if (!m.is_signal() || m.interface() != REQUEST_IFACE || m.member() != "Response")
                    return false;
                Response r;
                // The match rule names the portal's well-known name, but a delivered message
                // carries the sender's unique name. It is stored here and compared later with the
                // sender of the method reply.
                r.sender = m.sender();
                r.path = m.path();
                auto code = m.read_uint32();
                if (!code) return false;
                r.code = *code;
                // Results that cannot be read leave the dictionary empty and the answer is still
                // posted. The wait then ends at once, and a success without a URI is reported
                // further down.
                if (auto d = m.read_dict()) r.results = std::move(*d);
                mailbox->post(std::move(r));
                return true;
            });
    };
    // Subscribed before the call, so an immediate answer is not missed.
    auto match = subscribe(expected_path);
    if (!match) co_return std::unexpected(match.error());

    auto call = conn->new_method_call(PORTAL_DEST, PORTAL_PATH, SCREENSHOT_IFACE, "Screenshot");
    if (!call) co_return std::unexpected(call.error());
    call->append(token ? "wayland:" + *token : std::string());
    call->append_dict({{"handle_token", handle_token}, {"interactive", false}});
    auto reply = co_await rt::call(*conn, *call, METHOD_BOUND);
    if (!reply) {
        const std::string& msg = reply.error().message;
        if (is_missing_frontend(msg)) {
            co_return fail("A portal frontend implementing `{}` was not found", SCREENSHOT_IFACE);
        }
        if (is_portal_error(msg)) co_return fail("Portal request failed: {}", msg);
        co_return std::unexpected(reply.error());
    }
    // The answer must come from the portal that took the request, on the
    // request object it named.
    const std::string portal_name = reply->sender();
    auto handle = reply->read_object_path();
    if (!handle) co_return std::unexpected(handle.error());
    // Declared outside the branch so that the second subscription lasts through the wait instead
    // of ending with the block. It is needed only when the portal names another object than the
    // predicted one.
    std::optional<dbus::Slot> second_match;
    if (handle->value != expected_path) {
        auto m2 = subscribe(handle->value);
        if (!m2) co_return std::unexpected(m2.error());
        second_match = std::move(*m2);
    }
    auto give_up = [&] {
        // Let the portal drop the request (and close any dialog it still shows).
        if (auto close = conn->new_method_call(portal_name, handle->value, REQUEST_IFACE, "Close")) {
            (void)conn->send(*close);
        }
    };

    // A portal answers at once when it may take the picture; a later answer
    // means a dialog asks the user, and that wait is the user's, up to the
    // longer bound. Why it is slow is asked only once it is.
    const auto start = Clock::now();
    auto deadline = start + wait.undecided;
    bool noticed = false;
    Permission stored = Permission::Unknown;
    std::optional<Response> response;
    for (;;) {
        // The order matters: first the new bell is installed, then the mailbox is searched. An
        // answer that came earlier is found by the search, and one that comes afterwards rings
        // this bell, so none slips through before the wait.
        auto bell = rt::Oneshot<bool>::make(runtime->executor());
        {
            std::lock_guard g(mailbox->m);
            mailbox->bell = bell;
        }
        response = mailbox->find(portal_name, handle->value);
        if (response) break;
        const auto now = Clock::now();
        // Runs at most once per request, because noticed is set before the first await. The
        // queries below take time themselves, during which an answer can still arrive in the
        // mailbox.
        if (!noticed && now >= start + wait.notice) {
            noticed = true;
            const bool hopeless = co_await gnome_without_shell_screenshot(*conn);
            if (hopeless) {
                give_up();
                co_return fail(
                    "The screenshot portal cannot answer: GNOME's portal takes screenshots through "
                    "gnome-shell, and gnome-shell's screenshot service (org.gnome.Shell.Screenshot) is not "
                    "running (mutter alone offers no way to capture the screen)");
            }
            stored = co_await screenshot_permission(*conn);
            if (stored == Permission::Granted) {
                // Counted from the start of the wait and not from now. With a notice after 2 s and
                // a granted bound of 8 s, 6 s remain from the notice, less the time the queries
                // took.
                deadline = start + wait.granted;
                term::log_warn(
                    "Still waiting for the screenshot portal after {}, although screenshots are "
                    "allowed; giving up after {}.",
                    seconds_text(wait.notice), seconds_text(wait.granted));
            } else {
                term::log_warn(
                    "Still waiting for the screenshot portal after {}: it may be showing a "
                    "permission dialog ({} on GNOME); answer it to go on. Giving up after {}.",
                    seconds_text(wait.notice), DIALOG, seconds_text(wait.undecided));
            }
            // Starts another pass so that the mailbox is searched again before the deadline is
            // tested; an answer that arrived during the queries is then used even if the deadline
            // has passed.
            continue;
        }
        if (now >= deadline) break;
        // The first sleep ends at the notice time at the latest, later ones at the deadline. The
        // result of the wait is ignored, since the next pass checks both the mailbox and the
        // clock.
        const auto until = noticed ? deadline : std::min(deadline, start + wait.notice);
        (void)co_await bell->wait(until - now);
    }
    if (!response) {
        give_up();
        const auto waited = stored == Permission::Granted ? wait.granted : wait.undecided;
        term::log_warn("The screenshot portal gave no answer within {}; giving up.", seconds_text(waited));
        if (stored == Permission::Granted) {
            co_return fail(
                "Portal request timed out after {}: screenshots are allowed, yet the portal gave no "
                "picture; it cannot take screenshots on this desktop",
                seconds_text(waited));
        }
        co_return fail(
            "Portal request timed out after {}: no answer to the portal's permission dialog ({} on GNOME; "
            "run again and choose Allow), or the portal cannot take screenshots on this desktop",
            seconds_text(waited), DIALOG);
    }
    if (response->code != 0) {
        // Asked afresh because a quick refusal arrives before the notice, when stored is still
        // Unknown, and because the user may have answered a dialog since the earlier lookup.
        if (response->code == 2) stored = co_await screenshot_permission(*conn);
        co_return std::unexpected(refused(response->code, stored));
    }
    auto it = response->results.find("uri");
    // The value must also hold a string; another type yields null and is treated like a missing
    // entry.
    const std::string* uri = it == response->results.end() ? nullptr : std::get_if<std::string>(&it->second);
    if (!uri) co_return fail("The portal's answer carries no image URI");
    co_return file_uri_to_path(*uri);
}

// The portal's screenshot, decoded by `decode` (see detail::portal_capture).
Result<void> portal_capture_with(PortalWait wait, const Decode& decode) {
    // Refuses a worker thread, because blocking there would hold up a thread that the run time
    // needs for its tasks, possibly this very one.
    rt::Runtime* runtime = rt::Runtime::current();
    if (!runtime || runtime->on_worker()) {
        return fail("The portal capture needs a thread that has entered the run time");
    }
    // The task bounds its own waits; this outer bound only guards against a
    // run time that no longer runs tasks.
    const auto longest = std::max(wait.granted, wait.undecided) + 4 * QUERY_BOUND;
    auto done = runtime->block_on(capture_via_portal(wait), longest + METHOD_BOUND + std::chrono::seconds(5));
    // Two layers are unpacked: the outer one is empty if the task did not finish in time, the
    // inner one carries the task's own error or the path.
    if (!done) return fail("The portal request did not finish");
    if (!*done) return std::unexpected(done->error());
    return read_and_decode(**done, decode);
}

// KWin's active screen. A refusal for want of authorisation is asked once
// more with the interactive flag, under which KWin may ask the user.
Result<RawCapture> kwin_active_screen(dbus::Connection& bus) {
    auto first = kwin::perform_kwin_capture(bus, false, std::nullopt);
    // Success and every other error return at once. The refusal is recognised by its text, so the
    // wording of KWin errors must keep "NoAuthorized" for the second attempt to happen.
    if (first || first.error().message.find("NoAuthorized") == std::string::npos) return first;
    term::log_warn("KWin Authorization missing. Retrying with interactive prompt...");
    term::log_info("Action Required: Please click 'Allow' and check 'Remember' in the KWin dialog!");
    auto retry = kwin::perform_kwin_capture(bus, true, std::nullopt);
    if (retry) {
        term::log_info("Interactive authorization granted! Next time it will be silent.");
        return retry;
    }
    Error e(fmt::format("KWin Interactive Capture failed: {}", retry.error().message));
    e.causes = std::move(retry.error().causes);
    return std::unexpected(std::move(e));
}

// The whole screen from KWin's active screen or, failing that, the portal:
// KWin's image goes to `from_raw`, the portal's file to `decode`.
Result<void> whole_screen(dbus::Connection* bus, const std::function<void(RawCapture)>& from_raw,
                          const Decode& decode) {
    const auto start = Clock::now();
    if (!bus) {
        term::log_info("Skipping KWin DBus capture (no connection provided).");
    } else if (!kwin_running(*bus)) {
        // Another desktop: nothing to try, nothing gone offline.
        term::log_info("Skipping KWin DBus capture (KWin is not running).");
    } else {
        auto outcome = kwin_active_screen(*bus);
        if (outcome) {
            term::log_step("Capture", "KWin DBus: {}ms ({}x{})", whole_ms(start), outcome->width,
                           outcome->height);
            from_raw(std::move(*outcome));
            return {};
        }
        kwin::report_failure(outcome.error());
        term::log_info("Switching to Portal...");
    }
    auto image = portal_capture_with(PORTAL_WAIT, decode);
    if (!image) {
        Error e(fmt::format("All capture methods failed (Portal): {}", image.error().message));
        e.causes = std::move(image.error().causes);
        return std::unexpected(std::move(e));
    }
    term::log_step("Capture", "XDG Portal: {}ms", whole_ms(start));
    return {};
}

// Decodes into one capture of the whole image, row by row.
Decode into_capture(RawCapture& out) {
    return [&out](std::span<const uint8_t> bytes) -> Result<void> {
        auto img = png::decode_words(bytes);
        if (!img) return std::unexpected(std::move(img.error()));
        out = RawCapture{std::move(img->words), img->width, img->height};
        return {};
    };
}

}  // namespace

// ---------------------------------------------------------------- token

template <class F>
auto ActivationToken::guarded(F&& f) const noexcept -> decltype(f()) {
    std::lock_guard g(m_);
    if (poisoned_) return {};
    try {
        return f();
    } catch (...) {
        poisoned_ = true;
        return {};
    }
}

void ActivationToken::store(std::string token) noexcept {
    // The value returned by the lambda is not used; it is there because guarded needs a result
    // type that can be empty.
    guarded([&]() -> std::optional<bool> {
        token_ = std::move(token);
        return true;
    });
}

std::optional<std::string> ActivationToken::read() const noexcept {
    return guarded([&]() -> std::optional<std::string> { return token_; });
}

std::optional<std::string> ActivationToken::take() noexcept {
    // Reading and clearing happen under one lock, so of two simultaneous callers only one receives
    // the token.
    return guarded([&]() -> std::optional<std::string> { return std::exchange(token_, std::nullopt); });
}

bool ActivationToken::poisoned() const noexcept {
    std::lock_guard g(m_);
    return poisoned_;
}

// ---------------------------------------------------------------- URI

Result<std::string> file_uri_to_path(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || lower(std::string(uri.substr(0, colon))) != "file") {
        return fail("The portal answered with a URI that is not a local file: {}", uri);
    }
    std::string_view rest = uri.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const std::string host = lower(std::string(rest.substr(0, slash)));
        if (!host.empty() && host != "localhost") {
            return fail("The portal answered with a file URI on another host: {}", uri);
        }
        // Without a slash after the host nothing is left, and the check for a leading slash below
        // rejects the URI.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Query and fragment are cut before the escapes are decoded, so a "%3F" or "%23" that belongs
    // to the file name survives.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.starts_with('/')) return fail("The portal answered with a file URI without a path: {}", uri);

    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string path;
    path.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        // Both digits must lie inside the text; a lone or malformed escape such as "100%" or "%zz"
        // is kept literally. Decoding is a single pass, so "%2541" becomes "%41" and not "A".
        if (rest[i] == '%' && i + 2 < rest.size()) {
            const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
            if (hi >= 0 && lo >= 0) {
                path += static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        path += rest[i];
    }
    // A "%00" decodes to a NUL, which would end the name early when it is passed to open() as a C
    // string, so another file than the one named could be opened.
    if (path.find('\0') != std::string::npos)
        return fail("The portal answered with a file URI holding a NUL: {}", uri);
    return path;
}

// ---------------------------------------------------------------- capture

namespace detail {
// Goes straight to the portal without trying KWin, with waits chosen by the caller.
Result<RawCapture> portal_capture(PortalWait wait) {
    RawCapture out;
    if (auto done = portal_capture_with(wait, into_capture(out)); !done) return std::unexpected(done.error());
    return out;
}
}  // namespace detail

Result<RawCapture> capture_screen(dbus::Connection* bus) {
    // Both callbacks write to this local by reference. That works because whole_screen blocks
    // until the capture has succeeded or failed.
    RawCapture out;
    auto done = whole_screen(
        bus, [&out](RawCapture raw) { out = std::move(raw); }, into_capture(out));
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<std::vector<WindowCanvas>> capture_screen_windows(dbus::Connection* bus,
                                                         const std::vector<OutputMeta>& outputs,
                                                         const std::vector<std::vector<ProbePoint>>& groups,
                                                         int32_t radius) {
    std::vector<WindowCanvas> canvases;
    auto done = whole_screen(
        bus,
        [&](RawCapture raw) {
            // KWin's image arrives whole: every group reads the same canvas.
            PhysicalCanvas canvas = split_whole_screen(std::move(raw), outputs);
            // Each group but the last gets a copy and the last one takes the canvas itself, saving
            // one copy of the image. With three groups, 0 and 1 copy and 2 moves; with no groups
            // the result is empty.
            for (std::size_t g = 0; g < groups.size(); ++g)
                canvases.push_back(WindowCanvas::whole(g + 1 < groups.size() ? canvas : std::move(canvas)));
        },
        [&](std::span<const uint8_t> bytes) -> Result<void> {
            // On the portal path the groups and the radius go to the splitter, so the PNG yields
            // the window canvases directly instead of one shared whole canvas.
            auto windows = split_whole_screen_png_windows(bytes, outputs, groups, radius);
            if (!windows) return std::unexpected(std::move(windows.error()));
            canvases = std::move(*windows);
            return {};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return canvases;
}

// Both sources end in the same canvas type: KWin's pixels are split by output after the capture,
// the portal's PNG while its bytes are handled in the decode callback. An error from that
// splitting comes back as a failure of the portal path.
Result<PhysicalCanvas> capture_screen_tiles(dbus::Connection* bus, const std::vector<OutputMeta>& outputs) {
    PhysicalCanvas canvas;
    auto done = whole_screen(
        bus, [&](RawCapture raw) { canvas = split_whole_screen(std::move(raw), outputs); },
        [&](std::span<const uint8_t> bytes) -> Result<void> {
            auto tiles = split_whole_screen_png(bytes, outputs);
            if (!tiles) return std::unexpected(std::move(tiles.error()));
            canvas = std::move(*tiles);
            return {};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return canvas;
}

}  // namespace zolt::core::capture::portal
