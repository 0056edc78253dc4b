/*
 * Builds the X11 window the picker draws in and drives its frames. create_window sizes and maps an
 * override-redirect window, attaches a FramePresenter, works out where the pointer starts and
 * seeds the picker with that position. The new pieces stay in locals until the last step that can
 * fail has passed, so a failed call leaves the members unset and destroys the window again. From
 * then on paint_and_present lends the picker the previous frame's damage, lets it paint into the
 * presenter's buffer and sends the areas that changed.
 */
#include "connectors/x11/overlay_window.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

#include "core/overlay/overlay.hpp"
#include "platform/x11/xcb.hpp"

namespace zolt::connectors::x11 {

namespace {
// An override-redirect window maps at once; this only guards against a stalled server.
constexpr std::chrono::seconds kMapTimeout{2};

// STRUCTURE_NOTIFY makes the server report the window's own mapping, and EXPOSURE reports content
// that was lost and has to be sent again.
constexpr uint32_t kEventMask = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS |
                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                                XCB_EVENT_MASK_KEY_RELEASE;

// `count` is in items of `format` bits, not in bytes: five items of format 32 are 20 bytes. Format
// 32 data must be an array of 32-bit words. The request is unchecked, so an error is not reported
// to the caller.
void set_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format,
                  uint32_t count, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, count, data);
}

void set_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::string_view text) {
    set_property(c, w, prop, type, 8, static_cast<uint32_t>(text.size()), text.data());
}

// A cursor of no visible pixels.
xcb_cursor_t blank_cursor(xcb_connection_t* c, xcb_window_t root) {
    // The pixmap is one bit deep because a cursor's source and mask must be bitmaps.
    const xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, pm, root, 1, 1);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t zero = 0;
    // A new pixmap has undefined content, so its single pixel is filled with 0 explicitly. Used as
    // the mask below, that 0 means the pixel is not drawn.
    xcb_create_gc(c, gc, pm, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t r{0, 0, 1, 1};
    xcb_poly_fill_rectangle(c, pm, gc, 1, &r);
    const xcb_cursor_t cur = xcb_generate_id(c);
    xcb_create_cursor(c, cur, pm, pm, 0, 0, 0, 0, 0, 0, 0, 0);
    // The server keeps what the cursor needs, so the context and the pixmap can go at once; the
    // caller owns the returned cursor and has to free it.
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pm);
    return cur;
}
}  // namespace

core::capture::PhysicalCanvas canvas_from_capture(core::capture::RawCapture capture) {
    core::capture::PhysicalCanvas canvas;
    canvas.tiles.push_back(core::capture::MonitorTile::single(std::move(capture)));
    canvas.active = 0;
    return canvas;
}

Result<> paint_and_present(core::overlay::OverlayApp& app, FramePresenter& surface,
                           std::vector<core::overlay::DamageRect>& history, uint32_t width, uint32_t height) {
    // Resizing comes first because it may replace the memory that buffer() hands out.
    if (auto r = surface.resize(width, height); !r) return r;
    std::span<uint32_t> buffer = surface.buffer();
    if (buffer.size() < size_t{width} * height) return fail("the frame buffer is too small");
    // From here the queue holds the previous frame's records, which the painter needs to restore
    // the picture under them. The early returns above happen before this swap, so a failure there
    // leaves queue and history as they were.
    app.damage.swap(history);
    const uint64_t pushed_before = app.damage.pushed();
    const bool repaired = app.render(buffer, width, height);
    // The records this frame pushed are the newest ones; the older ones the
    // painter only restored, which the last present already sent.
    const std::span<const core::overlay::DamageRect> records = app.damage.items();
    // pushed() is a running count, so the difference is what this frame added. If it goes from 40
    // to 43 while five records are held, the last three are fresh. The minimum keeps the count
    // within the span when more were pushed than the queue still holds.
    const auto fresh =
        static_cast<size_t>(std::min<uint64_t>(app.damage.pushed() - pushed_before, records.size()));
    auto presented = surface.present_changes(clip_damage(records.last(fresh), width, height), !repaired);
    // Swapping back also happens when presenting failed, so `history` carries this frame's records
    // into the next call either way.
    app.damage.swap(history);
    return presented;
}

Result<OverlayXWindow> OverlayXWindow::create(X11EventLoop& loop, uint32_t width, uint32_t height) {
    // X11 window sizes are 16-bit and must not be zero, so the casts below cannot cut anything
    // off.
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
        return fail("cannot create a {}x{} overlay window", width, height);
    xcb_connection_t* c = loop.connection();
    const xcb_screen_t& s = loop.screen();
    const Atoms& a = loop.atoms();
    OverlayXWindow w;
    w.c_ = c;
    w.screen_ = s;
    w.id_ = xcb_generate_id(c);
    w.width_ = width;
    w.height_ = height;
    // No background: until the first frame the window shows what was on screen,
    // which is what the capture holds anyway.
    const std::array<uint32_t, 4> values{XCB_BACK_PIXMAP_NONE, 0, 1, kEventMask};
    const auto cookie = xcb_create_window_checked(
        c, XCB_COPY_FROM_PARENT, w.id_, s.root, 0, 0, static_cast<uint16_t>(width),
        static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s.root_visual,
        XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
        values.data());
    if (auto checked =
            platform::x11::check_request(c, cookie, std::chrono::steady_clock::now() + kMapTimeout);
        !checked) {
        // The server never made this window, so the id is cleared to keep the destructor from
        // destroying it.
        w.id_ = 0;
        return fail("cannot create the overlay window: {}", checked.error().message);
    }

    set_text(c, w.id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Tintavo");
    set_text(c, w.id_, a.net_wm_name, a.utf8_string, "Tintavo");
    static constexpr char kClass[] = "Tintavo\0zolt";  // instance, then class, each ending in NUL
    // sizeof counts both NULs: 7 + 1 + 4 + 1 = 13 bytes. With strlen the class part would be lost.
    set_property(c, w.id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
    set_property(c, w.id_, a.net_wm_window_type, XCB_ATOM_ATOM, 32, 1, &a.net_wm_window_type_utility);
    set_property(c, w.id_, a.wm_protocols, XCB_ATOM_ATOM, 32, 1, &a.wm_delete_window);
    // Motif hints: flags = decorations, decorations = none.
    const std::array<uint32_t, 5> motif{2, 0, 0, 0, 0};
    set_property(c, w.id_, a.motif_wm_hints, a.motif_wm_hints, 32, motif.size(), motif.data());
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    set_property(c, w.id_, a.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    return w;
}

// Taking the connection, window and cursor out of the source leaves its destructor with nothing to
// do, so the window survives the move.
OverlayXWindow::OverlayXWindow(OverlayXWindow&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)),
      screen_(o.screen_),
      id_(std::exchange(o.id_, 0)),
      width_(o.width_),
      height_(o.height_),
      cursor_(std::exchange(o.cursor_, 0)) {}

// The connection is borrowed and must outlive this object. The flush matters because the requests
// would otherwise wait in xcb's output buffer and the window could stay on screen.
OverlayXWindow::~OverlayXWindow() {
    if (c_ == nullptr) return;
    if (id_ != 0) xcb_destroy_window(c_, id_);
    if (cursor_ != 0) xcb_free_cursor(c_, cursor_);
    xcb_flush(c_);
}

void OverlayXWindow::set_pointer(PointerShape shape) {
    xcb_cursor_t cur = 0;
    if (shape == PointerShape::Hidden) {
        cur = blank_cursor(c_, screen_.root);
    } else {
        auto themed = platform::x11::load_theme_cursor(
            c_, screen_, shape == PointerShape::Crosshair ? "crosshair" : "left_ptr");
        // Without a themed cursor the pointer keeps the shape it has.
        if (!themed) return;
        cur = *themed;
    }
    // The window is given the new cursor before the old one is freed. cursor_ then owns the new
    // one until the next change or the destructor.
    xcb_change_window_attributes(c_, id_, XCB_CW_CURSOR, &cur);
    if (cursor_ != 0) xcb_free_cursor(c_, cursor_);
    cursor_ = cur;
    xcb_flush(c_);
}

void OverlayXWindow::show(X11EventLoop& loop) {
    // The wait's result is dropped, so a window that is not viewable within two seconds does not
    // make create_window fail.
    xcb_map_window(c_, id_);
    (void)loop.wait_for_map(id_, std::chrono::steady_clock::now() + kMapTimeout);
}

void OverlayXWindow::focus() {
    // A window manager does not manage override-redirect windows, so the focus is taken directly.
    // The server refuses focus for a window that is not viewable, which is why show has to come
    // first.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, id_, XCB_CURRENT_TIME);
    xcb_flush(c_);
}

void OverlayXWindow::grab_pointer() {
    // The second id_ is the window that confines the pointer. Both modes are asynchronous, so
    // pointer and keyboard events keep flowing during the grab. The grab also needs a viewable
    // window.
    const auto cookie = xcb_grab_pointer(
        c_, 1, id_,
        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, id_, XCB_CURSOR_NONE, XCB_CURRENT_TIME);
    // Another client's grab only means the overlay works without one.
    xcb_discard_reply(c_, cookie.sequence);
    xcb_flush(c_);
}

Result<> X11OverlayWindow::create_window(X11EventLoop& loop, std::optional<std::pair<int32_t, int32_t>> point,
                                         platform::dbus::Connection* bus,
                                         std::optional<std::pair<uint32_t, uint32_t>> size) {
    // A second call is harmless: it keeps the open window and ignores the new arguments.
    if (window) return {};
    std::vector<MonitorRect> listed;
    for (const Monitor& m : loop.monitors()) listed.push_back(MonitorRect{m.x, m.y, m.width, m.height});
    const xcb_screen_t& s = loop.screen();
    const MonitorRect whole{0, 0, s.width_in_pixels, s.height_in_pixels};
    const std::optional<MonitorRect> screen_monitor = monitor_for_window(listed, whole);
    uint32_t w = s.width_in_pixels, h = s.height_in_pixels;
    // An explicit size wins, then the monitor matched to the whole root, then the root's own size.
    // A monitor extent of 0 or less becomes 1, which create accepts and which cannot wrap around
    // in the cast.
    if (size) {
        std::tie(w, h) = *size;
    } else if (screen_monitor) {
        w = static_cast<uint32_t>(std::max(screen_monitor->width, 1));
        h = static_cast<uint32_t>(std::max(screen_monitor->height, 1));
    }
    auto created = OverlayXWindow::create(loop, w, h);
    if (!created) return std::unexpected(std::move(created.error()));
    // `win` owns the window from here, so each early return below closes it again.
    OverlayXWindow win = std::move(*created);

    const auto style = overlay_app.config.system.cursor;
    win.set_pointer(style == core::config::CursorStyle::Crosshair ? PointerShape::Crosshair
                    : style == core::config::CursorStyle::Default ? PointerShape::Arrow
                                                                  : PointerShape::Hidden);
    win.show(loop);
    win.focus();
    // The root's visual and depth are the ones the window was created with, and the presenter's
    // drawing context and images must match them.
    auto presenter = FramePresenter::create(loop.connection(), win.id(), s.root_visual, s.root_depth);
    if (!presenter)
        return std::unexpected(std::move(presenter.error()).context("cannot present the overlay"));
    // Allocating the frame now brings out a failure here, not in the first paint.
    if (auto r = presenter->resize(w, h); !r) return std::unexpected(std::move(r.error()));

    // The pointer is asked for once. The same answer serves as a candidate for the start position
    // and is kept in stale_pointer.
    const std::optional<Point> queried = query_pointer();
    CursorSources sources;
    sources.tray = point;
    // The bus call is wrapped in a function and not made here; without a bus the source stays
    // unset.
    if (bus != nullptr) sources.kwin = [bus] { return kwin_cursor_pos(*bus); };
    sources.query_pointer = queried;
    // This lookup uses the size finally chosen, so it can differ from screen_monitor when the
    // caller passed a size.
    sources.current_monitor =
        monitor_for_window(listed, MonitorRect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)});
    const Point p = choose_start_position(sources);

    win.grab_pointer();
    monitors = std::move(listed);
    // The id has to be read before the next line moves `win`, since a moved-from window reports 0.
    loop.set_window(win.id());
    window.emplace(std::move(win));
    surface.emplace(std::move(*presenter));
    stale_pointer = queried;

    auto& app = overlay_app;
    app.last_activity = core::overlay::Clock::now();
    app.pointer = p;
    app.cursor = p;
    app.needs_redraw = true;
    // `listed` has been moved from by now, so the lookup reads the member list.
    app.monitor_rect = monitor_rect_under(monitors, p.first, p.second);
    return {};
}

}  // namespace zolt::connectors::x11
