#include "core/capture/kwin.hpp"

#include <fmt/format.h>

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
#include "platform/memfile.hpp"
#include "platform/png.hpp"

namespace zolt::core::capture::kwin {

namespace {

using Clock = std::chrono::steady_clock;
namespace dbus = platform::dbus;
namespace term = core::terminal;

// KWin answers at once unless it has to ask the user first.
constexpr std::chrono::milliseconds CALL_BOUND{10'000};
constexpr std::chrono::milliseconds INTERACTIVE_CALL_BOUND{60'000};
// The largest image the reply may announce (raw bytes, or width * height * 4).
constexpr uint64_t MAX_IMAGE_BYTES = platform::png::MAX_DECODED_BYTES;

uint64_t whole_ms(Clock::time_point since) {
    auto d = Clock::now() - since;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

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

// The raw rows from KWin's file of `size` bytes (at least stride * height)
// into `out` (sized beforehand), in one pass over the mapped file: the common
// case (blue, green, red, alpha rows without padding on a little-endian
// machine) is the words with their alpha cleared.
Result<void> convert_raw(const platform::MemFile& file, uint64_t size, uint32_t width, uint32_t height,
                         uint64_t stride, ByteOrder order, PixelWords& out) {
    auto map = file.map(static_cast<size_t>(size));
    if (!map) return std::unexpected(map.error());
    const uint8_t* src = map->bytes().data();
    const size_t w = width;
    if (order == ByteOrder::Bgra && stride == uint64_t{w} * 4 && std::endian::native == std::endian::little) {
        const size_t n = out.size();
        uint32_t* dst = out.data();
        for (size_t i = 0; i < n; ++i) {
            uint32_t v;
            std::memcpy(&v, src + i * 4, 4);
            dst[i] = v & 0x00FFFFFFu;
        }
        return {};
    }
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = src + y * stride;
        uint32_t* dst = out.data() + y * w;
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
    return {};
}

Result<RawCapture> decode_encoded(const std::vector<uint8_t>& bytes) {
    auto img = platform::png::decode_rgba(bytes);
    if (!img) return std::unexpected(img.error());
    return rgba_to_capture(RgbaImage{img->width, img->height, std::move(img->rgba)});
}

// The encoded file whole once KWin has finished it (a PNG up to its IEND
// chunk, or at once when it is not a PNG at all); empty while it is not.
Result<std::vector<uint8_t>> read_if_complete(const platform::MemFile& file, uint64_t size) {
    uint8_t head[8] = {};
    auto h = file.read_at(0, head);
    if (!h) return std::unexpected(h.error());
    const bool png_head = platform::png::has_signature({head, *h});
    bool complete = *h == sizeof head && !png_head;
    if (png_head && size >= 20) {
        uint8_t tail[12] = {};
        auto t = file.read_at(size - 12, tail);
        if (!t) return std::unexpected(t.error());
        std::vector<uint8_t> probe(head, head + 8);
        probe.insert(probe.end(), tail, tail + *t);
        complete = platform::png::looks_complete(probe);
    }
    std::vector<uint8_t> buf;
    if (!complete) return buf;
    buf.resize(static_cast<size_t>(size));
    auto got = file.read_at(0, buf);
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
        "KWin refused the screenshot (NoAuthorized): no desktop file names this program ({}) with "
        "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2. Install zolt (cmake --install; it "
        "puts zolt.desktop in <prefix>/share/applications) with <prefix>/share in XDG_DATA_DIRS",
        ec ? std::string("zolt") : platform::escape_controls(exe.string())));
    // KWin matches a quoted Exec= path, blanks included, but none that holds
    // one of these, however the desktop file writes it.
    if (!ec && exe.string().find_first_of("\"$`\\") != std::string::npos)
        out.message +=
            "; KWin matches no program whose path holds \", $, ` or \\: install under a "
            "prefix without them";
    out.causes.push_back(e.message);
    return out;
}

}  // namespace

std::chrono::milliseconds data_wait(uint64_t image_bytes) {
    const uint64_t ms = uint64_t(WAIT_BASE.count()) + image_bytes / 1'000'000 * WAIT_MS_PER_MB;
    return std::min(WAIT_CAP,
                    std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(ms, 1u << 30))));
}

Result<RawCapture> perform_kwin_capture(dbus::Connection& bus, bool interactive,
                                        std::optional<std::string_view> output_name) {
    const auto start = Clock::now();
    // An in-memory file: KWin's write never waits for a disk, nothing is left
    // behind, and the image is read back in place.
    auto tmp = platform::MemFile::create("zolt-kwin-capture");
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
    const auto bound = data_wait(raw ? expected : row_bytes * height);
    // The pixels' pages are touched while KWin is still writing, not after.
    RawCapture out;
    if (raw) {
        out.width = width;
        out.height = height;
        out.pixels.resize(size_t{width} * height);
        platform::populate_for_writing(
            {reinterpret_cast<uint8_t*>(out.pixels.data()), out.pixels.size() * 4});
    }
    const auto poll_start = Clock::now();
    uint64_t polls = 0;
    uint64_t size = 0;
    std::vector<uint8_t> encoded;
    for (;;) {
        size = tmp->size();
        if (raw && size >= expected) {
            const auto read_start = Clock::now();
            if (auto done = convert_raw(*tmp, size, width, height, stride, order, out.pixels); !done)
                return std::unexpected(done.error());
            term::log_step("Capture", "File read: {}ms ({}MB)", whole_ms(read_start), size / 1'000'000);
            break;
        }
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
    term::log_step("Capture", "Total: {}ms ({}x{}, type={}, format={}, stride={})", whole_ms(start), width,
                   height, type, format_opt(format), stride);
    return out;
}

void report_failure(const Error& e) {
    const std::string& why = e.message;
    if (why.starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
        why.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        term::log_info("KWin is not running on the session bus.");
    } else {
        term::log_info("KWin did not capture the screen:");
        // The reason is the bus peer's text.
        term::log_reason(platform::escape_controls(why), "   ");
    }
}

}  // namespace zolt::core::capture::kwin
