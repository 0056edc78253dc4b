/*
 * Moves finished frames from a pixel buffer to an X11 drawable, through shared memory if the
 * server takes it and as plain image requests otherwise. create checks the pixel layout and probes
 * for MIT-SHM, and resize then picks one of two buffers: the mapped segment or local_. A frame
 * goes resize, buffer, paint, then present or present_changes. Two flags tie these steps together:
 * in_flight_ makes buffer wait while the server may still be reading, and exposed_ turns the next
 * present into a full one.
 */
#include "connectors/x11/presenter.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/num.hpp"
#include "platform/x11/xcb.hpp"

namespace zolt::connectors::x11 {

namespace px = platform::x11;
using core::overlay::DamageRect;

namespace {
// The server reads a frame in well under a millisecond; a stalled one must not hang the loop.
constexpr std::chrono::seconds kSyncTimeout{2};

// The server handles a client's requests in order, so once this round trip completes, the image
// requests sent before it have been processed.
Result<> sync(xcb_connection_t* c) { return px::sync(c, std::chrono::steady_clock::now() + kSyncTimeout); }

// Searches the screens, their depths and the visuals of each depth. `depth_out` is written only on
// a match and otherwise keeps the caller's value.
const xcb_visualtype_t* find_visual(const xcb_setup_t* setup, xcb_visualid_t id, uint8_t& depth_out) {
    for (auto s = xcb_setup_roots_iterator(setup); s.rem > 0; xcb_screen_next(&s)) {
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem > 0; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == id) {
                    depth_out = d.data->depth;
                    return v.data;
                }
            }
        }
    }
    return nullptr;
}

// Storage size and depth differ: a depth of 24 is often stored in 32 bits. A depth the server does
// not list gives 0, which create rejects.
uint8_t bits_per_pixel(const xcb_setup_t* setup, uint8_t depth) {
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == depth) return f.data->bits_per_pixel;
    }
    return 0;
}
}  // namespace

std::vector<PresentRect> clip_damage(std::span<const DamageRect> records, uint32_t width, uint32_t height) {
    std::vector<PresentRect> out;
    out.reserve(records.size());
    // The sums are done in 64 bits so that a position plus a large width cannot overflow before it
    // is clipped.
    const int64_t W = width, H = height;
    for (const DamageRect& r : records) {
        const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t{r.x} + num::clamp_cast<int64_t>(r.width), W);
        const int64_t y1 = std::min<int64_t>(int64_t{r.y} + num::clamp_cast<int64_t>(r.height), H);
        // With a width of 1920, a record at x = -10 that is 50 wide becomes x 0 to 40, while one
        // starting at x = 1920 has nothing left and is dropped.
        if (x1 <= x0 || y1 <= y0) continue;
        out.push_back(PresentRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                                  static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)});
    }
    return out;
}

std::vector<PresentRect> merge_overlapping(std::vector<PresentRect> rects) {
    // Widened to 64 bits because a frame may be up to 65535 on each side, and that product does
    // not fit in 32 bits.
    auto area = [](const PresentRect& r) { return int64_t{r.width} * r.height; };
    auto bounds = [](const PresentRect& a, const PresentRect& b) {
        const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
        const int32_t x1 = std::max(a.x + a.width, b.x + b.width),
                      y1 = std::max(a.y + a.height, b.y + b.height);
        return PresentRect{x0, y0, x1 - x0, y1 - y0};
    };
    // Each merge removes one rectangle, so the restarts come to an end.
    for (size_t i = 0; i < rects.size();) {
        bool merged = false;
        for (size_t j = i + 1; j < rects.size(); ++j) {
            const PresentRect u = bounds(rects[i], rects[j]);
            // Two 10x10 boxes at x 0 and 2 span 12x10, and 120 <= 200, so they become one. At x 0
            // and 20 they span 30x10, and 300 > 200, so sending them apart costs fewer pixels.
            if (area(u) <= area(rects[i]) + area(rects[j])) {
                rects[i] = u;
                rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
                break;
            }
        }
        // A grown rectangle may now take in one it passed over before.
        i = merged ? 0 : i + 1;
    }
    return rects;
}

Result<FramePresenter> FramePresenter::create(xcb_connection_t* c, xcb_drawable_t window,
                                              xcb_visualid_t visual, uint8_t depth, Transport transport) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    uint8_t visual_depth = depth;
    const xcb_visualtype_t* v = find_visual(setup, visual, visual_depth);
    const uint8_t bpp = bits_per_pixel(setup, depth);
    const bool host_lsb = std::endian::native == std::endian::little;
    // Pixels are written as host words and sent unconverted, so the server has to use the same
    // byte order, or the color channels would be swapped around.
    const bool order_ok = (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) == host_lsb;
    if (v == nullptr ||
        (v->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) ||
        v->red_mask != 0xFF0000u || v->green_mask != 0xFF00u || v->blue_mask != 0xFFu || bpp != 32 ||
        !order_ok) {
        return fail(
            "the X screen's pixel format (depth {}, {} bits per pixel) is not supported: the overlay needs "
            "24-bit "
            "true color stored in 32 bits per pixel",
            depth, bpp);
    }
    FramePresenter p;
    p.c_ = c;
    p.window_ = window;
    p.depth_ = depth;
    p.gc_ = xcb_generate_id(c);
    const uint32_t no_exposures = 0;
    // With graphics exposures off, drawing through this context does not queue GraphicsExpose or
    // NoExpose events for the loop to handle.
    xcb_create_gc(c, p.gc_, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);

    // File-descriptor passing (MIT-SHM 1.2) needs no System V segment to clean up after.
    const xcb_query_extension_reply_t* ext =
        transport == Transport::Auto ? xcb_get_extension_data(c, &xcb_shm_id) : nullptr;
    // The reply belongs to xcb and is not freed. PlainOnly leaves `ext` null and so skips the
    // probe.
    if (ext != nullptr && ext->present) {
        auto ver = px::wait_for_reply<xcb_shm_query_version_reply_t>(
            c, xcb_shm_query_version(c), std::chrono::steady_clock::now() + kSyncTimeout);
        // Version 1.1 fails this test, while 1.2 and 2.0 pass. A missing reply is no error either:
        // shm_available_ stays false and frames go out as plain requests.
        if (ver && ((*ver)->major_version > 1 || (*ver)->minor_version >= 2)) {
            p.shm_available_ = true;
            p.shm_event_base_ = ext->first_event;
        }
    }
    // The context was created with an unchecked request, so a connection that broke on the way is
    // noticed here.
    if (const int err = xcb_connection_has_error(c)) return fail("{}", px::connection_error_text(err));
    return p;
}

// The context, segment and mapping are taken out of the source, so its destructor neither frees
// nor unmaps what the new object now uses.
FramePresenter::FramePresenter(FramePresenter&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)),
      window_(o.window_),
      gc_(std::exchange(o.gc_, 0)),
      depth_(o.depth_),
      shm_event_base_(o.shm_event_base_),
      shm_available_(o.shm_available_),
      width_(o.width_),
      height_(o.height_),
      shm_seg_(std::exchange(o.shm_seg_, 0)),
      shm_fd_(std::move(o.shm_fd_)),
      shm_(std::exchange(o.shm_, nullptr)),
      shm_bytes_(std::exchange(o.shm_bytes_, 0)),
      local_(std::move(o.local_)),
      band_(std::move(o.band_)),
      last_drawn_(std::move(o.last_drawn_)),
      changed_(std::move(o.changed_)),
      exposed_(o.exposed_),
      in_flight_(o.in_flight_),
      bytes_presented_(o.bytes_presented_) {}

FramePresenter::~FramePresenter() {
    release_shm();
    if (c_ != nullptr && gc_ != 0) {
        xcb_free_gc(c_, gc_);
        xcb_flush(c_);
    }
}

// Works on an empty state too, so resize and the destructor call it unconditionally. The detach is
// queued behind earlier puts and the server has its own mapping, so unmapping here does not
// disturb a frame still being read. shm_bytes_ is cleared only after munmap has used it.
void FramePresenter::release_shm() noexcept {
    if (shm_seg_ != 0 && c_ != nullptr) xcb_shm_detach(c_, shm_seg_);
    shm_seg_ = 0;
    if (shm_ != nullptr) ::munmap(shm_, shm_bytes_);
    shm_ = nullptr;
    shm_bytes_ = 0;
    shm_fd_.reset();
    in_flight_ = false;
}

// Everything stays in locals until the server has accepted the segment. On failure the mapping is
// removed, the descriptor closes itself and the members stay empty, which lets resize fall back to
// local_.
Result<> FramePresenter::attach_shm(size_t bytes) {
    platform::UniqueFd fd(::memfd_create("zolt-frame", MFD_CLOEXEC));
    if (!fd) return fail_errno(errno, "memfd_create");
    // A new memfd has length zero, and touching a mapping past the end of its file raises SIGBUS,
    // so it is grown before use.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return fail_errno(errno, "ftruncate");
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mem == MAP_FAILED) return fail_errno(errno, "mmap");
    // xcb closes the descriptor it sends.
    const int sent = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (sent < 0) {
        // errno is saved first because munmap may overwrite it.
        const int err = errno;
        ::munmap(mem, bytes);
        return fail_errno(err, "dup");
    }
    const uint32_t seg = xcb_generate_id(c_);
    // The 1 asks for a read-only attachment, as the server only reads frames. The request is
    // checked so that a refusal shows up now and not as failed puts later.
    const auto cookie = xcb_shm_attach_fd_checked(c_, seg, sent, 1);
    if (auto checked = px::check_request(c_, cookie, std::chrono::steady_clock::now() + kSyncTimeout);
        !checked) {
        ::munmap(mem, bytes);
        return checked;
    }
    shm_seg_ = seg;
    shm_fd_ = std::move(fd);
    shm_ = static_cast<uint32_t*>(mem);
    shm_bytes_ = bytes;
    return {};
}

Result<> FramePresenter::resize(uint32_t width, uint32_t height) {
    // The test for an existing buffer matters besides the size: without it, a presenter whose
    // buffer was never allocated could pass as ready.
    if (width == width_ && height == height_ && (shm_ != nullptr || !local_.empty())) return {};
    // Checked before anything is released, so a refused size leaves the current frame usable.
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
        return fail("cannot present a {}x{} frame", width, height);
    const size_t bytes = size_t{width} * height * 4;
    release_shm();
    local_.clear();
    width_ = width;
    height_ = height;
    // Nothing of the new buffer has been sent yet, so the next present has to cover all of it.
    exposed_ = true;
    // A refused segment clears shm_available_ for good, so later resizes go straight to local_
    // without trying again.
    if (shm_available_) {
        if (attach_shm(bytes)) return {};
        // A remote display or a server that refuses the segment: send the pixels instead.
        shm_available_ = false;
    }
    local_.assign(size_t{width} * height, 0);
    return {};
}

// The span is valid until the next resize, which replaces the memory. If on_completion has already
// cleared in_flight_, the round trip is skipped.
std::span<uint32_t> FramePresenter::buffer() {
    if (shm_ != nullptr) {
        // The server may still be reading the last frame out of this memory.
        if (in_flight_) (void)sync(c_);
        in_flight_ = false;
        return {shm_, size_t{width_} * height_};
    }
    return local_;
}

void FramePresenter::put_plain(const PresentRect& r) {
    // A request carries at most this many bytes (BIG-REQUESTS included); a
    // whole 4K frame is far more, so the rectangle goes in bands of rows.
    const uint64_t max_bytes = uint64_t{xcb_get_maximum_request_length(c_)} * 4;
    // The maximum length is counted in 4-byte units, and 64 bytes are set aside for the request
    // header. With 65535 units, 262140 - 64 = 262076 bytes remain; a 1920-pixel row takes 7680, so
    // a band holds 34 rows.
    const uint64_t row_bytes = uint64_t(r.width) * 4;
    const uint64_t room = max_bytes > 64 ? max_bytes - 64 : 0;
    // At least one row per band keeps the loop moving forward even when a row is larger than the
    // room.
    const int32_t rows_per_band = std::max<int32_t>(1, num::clamp_cast<int32_t>(room / row_bytes));
    const bool full_rows = r.x == 0 && uint32_t(r.width) == width_;
    for (int32_t y = r.y; y < r.y + r.height; y += rows_per_band) {
        const int32_t rows = std::min(rows_per_band, r.y + r.height - y);
        const uint32_t* src = local_.data() + size_t(y) * width_ + size_t(r.x);
        // PutImage expects tightly packed rows. Full-width rows already lie that way in local_,
        // but a narrower rectangle skips pixels between rows and is packed into band_ first.
        if (!full_rows) {
            band_.resize(size_t(r.width) * size_t(rows));
            for (int32_t i = 0; i < rows; ++i)
                std::memcpy(band_.data() + size_t(i) * size_t(r.width), src + size_t(i) * width_,
                            size_t(r.width) * 4);
            src = band_.data();
        }
        // xcb has copied or written the bytes by the time this returns, so band_ can be reused for
        // the next band.
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<uint16_t>(r.width),
                      static_cast<uint16_t>(rows), static_cast<int16_t>(r.x), static_cast<int16_t>(y), 0,
                      depth_, static_cast<uint32_t>(size_t(r.width) * size_t(rows) * 4),
                      reinterpret_cast<const uint8_t*>(src));
    }
}

Result<> FramePresenter::present(std::span<const PresentRect> rects) {
    if (width_ == 0 || height_ == 0) return fail("no frame to present");
    const PresentRect whole{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
    // `whole` is declared outside this statement because the span keeps pointing at it through the
    // loop.
    if (exposed_ || rects.empty()) rects = std::span<const PresentRect>(&whole, 1);
    exposed_ = false;
    for (size_t i = 0; i < rects.size(); ++i) {
        const PresentRect& r = rects[i];
        if (shm_ != nullptr) {
            // Only the last put asks for a completion event: the frame is free again after it.
            const uint8_t notify = i + 1 == rects.size() ? 1 : 0;
            // The source size is the whole buffer and the source position equals the target
            // position, since buffer and window share coordinates. Rectangles must lie inside the
            // frame, as those from clip_damage do.
            xcb_shm_put_image(c_, window_, gc_, static_cast<uint16_t>(width_), static_cast<uint16_t>(height_),
                              static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y),
                              static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height),
                              static_cast<int16_t>(r.x), static_cast<int16_t>(r.y), depth_,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, notify, shm_seg_, 0);
            // Set for each put, so the next buffer() call waits unless a completion arrives first.
            in_flight_ = true;
        } else {
            put_plain(r);
        }
        bytes_presented_ += uint64_t(r.width) * uint64_t(r.height) * 4;
    }
    xcb_flush(c_);
    // The puts are unchecked, so only a broken connection is reported here.
    if (const int err = xcb_connection_has_error(c_)) return fail("{}", px::connection_error_text(err));
    return {};
}

Result<> FramePresenter::present_changes(std::span<const PresentRect> drawn, bool whole) {
    // The old areas are copied before last_drawn_ is overwritten. A 20x20 box that moved from x
    // 100 to 104 needs both places sent, one restored and one drawn; they merge into a single
    // 24x20 rectangle.
    changed_.assign(last_drawn_.begin(), last_drawn_.end());
    changed_.insert(changed_.end(), drawn.begin(), drawn.end());
    // Recorded even when the whole buffer goes out, because the next frame still has to send these
    // areas once they are restored.
    last_drawn_.assign(drawn.begin(), drawn.end());
    if (whole || exposed_) return present({});
    // present takes an empty list to mean the whole buffer, so an unchanged frame has to stop
    // here.
    if (changed_.empty()) return {};
    // Moving the list in and back out reuses its storage from frame to frame.
    changed_ = merge_overlapping(std::move(changed_));
    return present(changed_);
}

}  // namespace zolt::connectors::x11
