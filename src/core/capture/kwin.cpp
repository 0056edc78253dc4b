#include "core/capture/kwin.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/capture/capture.hpp"
#include "core/terminal.hpp"
#include "platform/escape.hpp"
#include "platform/fd.hpp"
#include "platform/png.hpp"

namespace zolt::core::capture::kwin {

namespace {

using Clock = std::chrono::steady_clock;
namespace dbus = platform::dbus;
namespace term = core::terminal;

// KWin answers at once unless it has to ask the user first.
constexpr std::chrono::milliseconds CALL_BOUND{10'000};
constexpr std::chrono::milliseconds INTERACTIVE_CALL_BOUND{60'000};
// KWin replies first and writes the image afterwards: a 33 MB 4K image takes
// it 330-500 ms on a quiet machine here, several times that under load. The
// wait grows with the image (10 MB a second is the slowest writer allowed
// for) and stays bounded for a KWin that never writes.
constexpr std::chrono::milliseconds WAIT_BASE{1000};
constexpr uint64_t WAIT_MS_PER_MB = 100;
constexpr std::chrono::milliseconds WAIT_CAP{20'000};
// The largest image the reply may announce (raw bytes, or width * height * 4).
constexpr uint64_t MAX_IMAGE_BYTES = platform::png::MAX_DECODED_BYTES;

uint64_t whole_ms(Clock::time_point since) {
    auto d = Clock::now() - since;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::chrono::milliseconds data_bound(uint64_t bytes) {
    const uint64_t ms = uint64_t(WAIT_BASE.count()) + bytes / 1'000'000 * WAIT_MS_PER_MB;
    return std::min(WAIT_CAP,
                    std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(ms, 1u << 30))));
}

// The capture file: created exclusively (never an existing file, never through
// a symlink), owner-only, read back through its own descriptor and removed by
// name on return only while the name still refers to it.
class TempFile {
  public:
    static Result<TempFile> create() {
        const char* env = std::getenv("TMPDIR");
        std::string dir = env && *env ? env : "/tmp";
        TempFile t;
        t.dirfd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!t.dirfd_) return fail_errno(errno, "Cannot open the temporary directory {}", dir);
        static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            uint8_t rnd[6];
            if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
                return fail("Cannot create a temporary file in {}: no random bytes", dir);
            }
            std::string name = ".tmp";
            for (uint8_t b : rnd) name += ALPHABET[b % 62];
            int fd = ::openat(t.dirfd_.get(), name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                t.fd_.reset(fd);
                t.name_ = std::move(name);
                return t;
            }
            if (errno != EEXIST) {
                return fail_errno(errno, "Cannot create a temporary file in {}", dir);
            }
        }
        return fail("Cannot create a temporary file in {}: too many name collisions", dir);
    }

    TempFile() = default;
    TempFile(TempFile&& o) noexcept
        : dirfd_(std::move(o.dirfd_)), fd_(std::move(o.fd_)), name_(std::move(o.name_)) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (fd_ && dirfd_ && !name_.empty()) {
            struct stat mine {
            }, named{};
            if (::fstat(fd_.get(), &mine) == 0 &&
                ::fstatat(dirfd_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
                (void)::unlinkat(dirfd_.get(), name_.c_str(), 0);
            }
        }
    }

    [[nodiscard]] int fd() const { return fd_.get(); }

    // Current size; 0 when it cannot be told.
    [[nodiscard]] uint64_t size() const {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 || st.st_size < 0) return 0;
        return static_cast<uint64_t>(st.st_size);
    }

    // Reads up to `max` bytes from offset `at` without touching the file
    // position that KWin writes at.
    Result<size_t> read_at(uint64_t at, uint8_t* out, size_t max) const {
        size_t got = 0;
        while (got < max) {
            ssize_t n = ::pread(fd_.get(), out + got, max - got, static_cast<off_t>(at + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno, "Cannot read the capture file");
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return got;
    }

  private:
    platform::UniqueFd dirfd_;
    platform::UniqueFd fd_;
    std::string name_;
};

enum class ByteOrder { Bgra, Rgba };

template <class T>
const T* dict_get(const dbus::Dict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return nullptr;
    return std::get_if<T>(&it->second);
}

std::string format_opt(std::optional<uint32_t> f) {
    return f ? fmt::format("Some({})", *f) : std::string("None");
}

// The raw rows straight from the file into the capture's words: the common
// case (blue, green, red, alpha rows without padding on a little-endian
// machine) is one read into the pixels and one pass that clears the alpha.
Result<RawCapture> read_raw(const TempFile& file, uint32_t width, uint32_t height, uint64_t stride,
                            ByteOrder order) {
    RawCapture out;
    out.width = width;
    out.height = height;
    const size_t w = width;
    out.pixels.resize(w * height);
    if (order == ByteOrder::Bgra && stride == uint64_t{w} * 4 && std::endian::native == std::endian::little) {
        const size_t bytes = out.pixels.size() * 4;
        auto got = file.read_at(0, reinterpret_cast<uint8_t*>(out.pixels.data()), bytes);
        if (!got) return std::unexpected(got.error());
        if (*got != bytes)
            return fail("KWin's image file shrank while it was read ({} of {} bytes)", *got, bytes);
        for (auto& p : out.pixels) p &= 0x00FFFFFFu;
        return out;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(stride * height));
    auto got = file.read_at(0, buf.data(), buf.size());
    if (!got) return std::unexpected(got.error());
    if (*got != buf.size())
        return fail("KWin's image file shrank while it was read ({} of {} bytes)", *got, buf.size());
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = buf.data() + y * stride;
        uint32_t* dst = out.pixels.data() + y * w;
        for (size_t x = 0; x < w; ++x, row += 4) {
            uint32_t r, g, b;
            if (order == ByteOrder::Bgra) {
                b = row[0], g = row[1], r = row[2];
            } else {
                r = row[0], g = row[1], b = row[2];
            }
            dst[x] = (r << 16) | (g << 8) | b;
        }
    }
    return out;
}

Result<RawCapture> decode_encoded(const std::vector<uint8_t>& bytes) {
    auto img = platform::png::decode_rgba(bytes);
    if (!img) return std::unexpected(img.error());
    return rgba_to_capture(RgbaImage{img->width, img->height, std::move(img->rgba)});
}

// The encoded file whole once KWin has finished it (a PNG up to its IEND
// chunk, or at once when it is not a PNG at all); empty while it is not.
Result<std::vector<uint8_t>> read_if_complete(const TempFile& file, uint64_t size) {
    uint8_t head[8] = {};
    auto h = file.read_at(0, head, sizeof head);
    if (!h) return std::unexpected(h.error());
    const bool png_head = platform::png::has_signature({head, *h});
    bool complete = *h == sizeof head && !png_head;
    if (png_head && size >= 20) {
        uint8_t tail[12] = {};
        auto t = file.read_at(size - 12, tail, sizeof tail);
        if (!t) return std::unexpected(t.error());
        std::vector<uint8_t> probe(head, head + 8);
        probe.insert(probe.end(), tail, tail + *t);
        complete = platform::png::looks_complete(probe);
    }
    std::vector<uint8_t> buf;
    if (!complete) return buf;
    buf.resize(static_cast<size_t>(size));
    auto got = file.read_at(0, buf.data(), buf.size());
    if (!got) return std::unexpected(got.error());
    buf.resize(*got);
    return buf;
}

// KWin answers NoAuthorized to every program that no desktop file names with
// the ScreenShot2 key; it shows no dialog, so the only remedy is the file.
Error explain_refusal(const Error& e) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    Error out(fmt::format(
        "KWin refused the screenshot: no desktop file names this program ({}) with "
        "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2. Install zolt (cmake --install; it "
        "puts zolt.desktop in <prefix>/share/applications) with <prefix>/share in XDG_DATA_DIRS",
        ec ? std::string("zolt") : platform::escape_controls(exe.string())));
    out.causes.push_back(e.message);
    return out;
}

}  // namespace

Result<RawCapture> perform_kwin_capture(dbus::Connection& bus, bool interactive,
                                        std::optional<std::string_view> output_name) {
    const auto start = Clock::now();
    auto tmp = TempFile::create();
    if (!tmp) return std::unexpected(tmp.error());

    dbus::Dict options{{"interactive", interactive}, {"native-resolution", true}};
    auto msg = bus.new_method_call("org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                                   output_name ? "CaptureScreen" : "CaptureActiveScreen");
    if (!msg) return std::unexpected(msg.error());
    if (output_name) msg->append(*output_name);
    msg->append_dict(options).append(dbus::UnixFd{tmp->fd()});

    const auto call_start = Clock::now();
    auto reply = bus.call(*msg, interactive ? INTERACTIVE_CALL_BOUND : CALL_BOUND);
    if (!reply) {
        if (reply.error().message.find("NoAuthorized") != std::string::npos)
            return std::unexpected(explain_refusal(reply.error()));
        return std::unexpected(reply.error());
    }
    term::log_step("Capture", "KWin DBus: {}ms", whole_ms(call_start));

    if (reply->signature() != "a{sv}") {
        return fail("D-Bus reply has signature '{}', expected 'a{{sv}}'", reply->signature());
    }
    auto dict = reply->read_dict();
    if (!dict) return std::unexpected(dict.error());

    const uint32_t* wp = dict_get<uint32_t>(*dict, "width");
    const uint32_t* hp = dict_get<uint32_t>(*dict, "height");
    const std::string* tp = dict_get<std::string>(*dict, "type");
    const uint32_t* fp = dict_get<uint32_t>(*dict, "format");
    const uint32_t* sp = dict_get<uint32_t>(*dict, "stride");
    const uint32_t width = wp ? *wp : 0;
    const uint32_t height = hp ? *hp : 0;
    const std::string type = tp ? *tp : "unknown";
    const std::optional<uint32_t> format = fp ? std::optional(*fp) : std::nullopt;
    const uint64_t row_bytes = uint64_t{width} * 4;
    const uint64_t stride = sp ? uint64_t{*sp} : row_bytes;

    if (width == 0 || height == 0) return fail("KWin capture: invalid dimensions {}x{}", width, height);
    const bool raw = type == "raw";
    ByteOrder order = ByteOrder::Bgra;
    if (raw) {
        if (!format || *format == 4 || *format == 5 || *format == 6) {
            order = ByteOrder::Bgra;
        } else if (*format == 16 || *format == 17 || *format == 18) {
            order = ByteOrder::Rgba;
        } else {
            return fail("KWin capture: unsupported QImage format {} — falling back", format_opt(format));
        }
        if (stride < row_bytes) return fail("KWin capture: stride {} too small for width {}", stride, width);
    }
    // A reply is not trusted to size our memory.
    const uint64_t expected = stride * height;  // both below 2^32: no wrap in 64 bits
    if (expected > MAX_IMAGE_BYTES || row_bytes * height > MAX_IMAGE_BYTES) {
        return fail("KWin capture: announced image {}x{} (stride {}) exceeds the size limit", width, height,
                    stride);
    }

    // Raw data is complete once the file holds every row; encoded data once
    // the PNG has its end chunk. Anything less when the wait ends is an error:
    // a half-written image would give colors that were never on the screen.
    const auto bound = data_bound(raw ? expected : row_bytes * height);
    const auto poll_start = Clock::now();
    uint64_t polls = 0;
    uint64_t size = 0;
    std::vector<uint8_t> encoded;
    for (;;) {
        size = tmp->size();
        if (raw && size >= expected) break;
        if (!raw && size > 0) {
            if (size > MAX_IMAGE_BYTES)
                return fail("KWin capture: encoded image of {} bytes exceeds the size limit", size);
            auto whole = read_if_complete(*tmp, size);
            if (!whole) return std::unexpected(whole.error());
            if (!whole->empty()) {
                encoded = std::move(*whole);
                break;
            }
        }
        if (Clock::now() - poll_start >= bound) {
            term::log_step("Capture", "Polling: {}ms ({} polls)", whole_ms(poll_start), polls);
            if (size == 0) {
                return fail("KWin answered but wrote no image within {} ms; try again, or look at KWin's log",
                            bound.count());
            }
            if (!raw) {
                return fail(
                    "KWin wrote {} bytes of its {}x{} image within {} ms but never finished it; the "
                    "partial image is not used",
                    size, width, height, bound.count());
            }
            return fail(
                "KWin wrote only {} of the {} bytes of its {}x{} image within {} ms; the partial image "
                "is not used",
                size, expected, width, height, bound.count());
        }
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    term::log_step("Capture", "Polling: {}ms ({} polls)", whole_ms(poll_start), polls);
    if (!raw) return decode_encoded(encoded);

    const auto read_start = Clock::now();
    auto out = read_raw(*tmp, width, height, stride, order);
    if (!out) return out;
    term::log_step("Capture", "File read: {}ms ({}MB)", whole_ms(read_start), expected / 1'000'000);
    term::log_step("Capture", "Total: {}ms ({}x{}, type={}, format={}, stride={})", whole_ms(start), width,
                   height, type, format_opt(format), stride);
    return out;
}

Result<RawCapture> capture_active_screen(dbus::Connection& bus) {
    auto cap = perform_kwin_capture(bus, false, std::nullopt);
    if (cap) return cap;
    const std::string& why = cap.error().message;
    if (why.starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
        why.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        term::log_info("KWin is not running on the session bus.");
    } else {
        term::log_info("KWin did not capture the screen:");
        // The reason is the bus peer's text.
        term::log_reason(platform::escape_controls(why), "   ");
    }
    return cap;
}

}  // namespace zolt::core::capture::kwin
