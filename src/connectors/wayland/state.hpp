#pragma once
// The Wayland connector's state: the bound globals, the output registry with
// xdg-output geometry, the seats, and the flags the connector's handlers and
// heartbeat share. The probe modes build one too, to list the outputs and to
// lend the screencopy context to the capture.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/wayland/input.hpp"
#include "connectors/wayland/surfaces.hpp"
#include "core/capture/capture.hpp"
#include "core/capture/settle.hpp"
#include "core/capture/wlr.hpp"
#include "core/overlay/overlay.hpp"
#include "platform/fd.hpp"
#include "platform/wayland/proxy.hpp"

struct wl_compositor;
struct wl_event_queue;
struct wl_registry;
struct wl_seat;
struct wp_cursor_shape_manager_v1;
struct wp_viewporter;
struct xdg_activation_v1;
struct xdg_surface;
struct xdg_toplevel;
struct zwlr_layer_surface_v1;
struct wl_callback;
struct wl_surface;
struct xdg_wm_base;
struct zwlr_layer_shell_v1;
struct zxdg_decoration_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace zolt::connectors::wayland {

using core::capture::OutputMeta;

// One advertised global.
struct Global {
    uint32_t name = 0;
    std::string interface;
    uint32_t version = 0;
};

class ZoltWaylandState;
struct AboutSurface;

// What the registry's listener writes to: the advertised globals, and the state
// once it has taken the registry over. Heap-held so its address survives moves.
struct RegistryTarget {
    std::vector<Global> globals;
    ZoltWaylandState* state = nullptr;
};

// The registry and the globals it advertised. Built by `init_registry`, whose
// first roundtrip fills the list; the state then takes it over and keeps the
// list current as globals come and go.
struct RegistryState {
    std::unique_ptr<RegistryTarget> target;  // outlives the registry proxy below
    platform::wayland::Proxy<wl_registry> registry;

    [[nodiscard]] const std::vector<Global>& globals() const noexcept { return target->globals; }
    // The first entry with that interface name, if any.
    [[nodiscard]] const Global* find(std::string_view interface) const noexcept;
};

// The longest the connector waits for the compositor to answer a round trip:
// one that accepted the connection and then froze must not hold a start or a
// pick for ever. Far above what a busy compositor needs.
inline constexpr std::chrono::milliseconds ROUNDTRIP_BOUND{5000};

// Creates the registry on `queue` (the display's default queue when null) and
// collects the globals with one roundtrip of that queue, bounded by
// ROUNDTRIP_BOUND on a queue of its own (the time-out's error has the code ETIMEDOUT).
[[nodiscard]] Result<RegistryState> init_registry(wl_display* conn, wl_event_queue* queue);

struct OutputMode {
    int32_t width = 0;
    int32_t height = 0;
    int32_t refresh = 0;
    bool current = false;
};

// What the compositor told about one output.
struct OutputInfo {
    std::string name;
    std::string description;
    int32_t location_x = 0;  // wl_output geometry
    int32_t location_y = 0;
    std::optional<std::pair<int32_t, int32_t>> logical_position;  // xdg-output
    std::optional<std::pair<int32_t, int32_t>> logical_size;      // xdg-output
    std::vector<OutputMode> modes;
    int32_t scale_factor = 1;
    int32_t transform = 0;
};

struct OutputEntry {
    uint32_t global_name = 0;
    uint32_t version = 0;
    platform::wayland::Proxy<wl_output> output;
    platform::wayland::Proxy<zxdg_output_v1> xdg_output;
    OutputInfo pending;              // filled by events, published on done
    std::optional<OutputInfo> info;  // present once the compositor has described the output
    // How often the published position, size, mode, scale or transform changed
    // after the first description: a capture taken at another count may no
    // longer show what the output shows.
    uint32_t changes = 0;
};

// Whether two descriptions of an output place and size it alike on the desktop
// and in its buffers.
[[nodiscard]] bool same_geometry(const OutputInfo& a, const OutputInfo& b) noexcept;

struct OutputState {
    // Entries are heap-held so that the listeners' user data stays valid as the list grows.
    std::vector<std::unique_ptr<OutputEntry>> outputs;
    platform::wayland::Proxy<zxdg_output_manager_v1> xdg_output_manager;
};

struct SeatEntry {
    uint32_t global_name = 0;
    uint32_t version = 0;
    platform::wayland::Proxy<wl_seat> seat;
};

struct SeatState {
    std::vector<SeatEntry> seats;
    std::optional<Global> cursor_shape_manager;  // recorded, bound only with the first pointer
};

struct ShmGlobal {
    platform::wayland::Proxy<wl_shm> shm;
    std::vector<uint32_t> formats;  // advertised pixel formats, in arrival order
};

struct XdgShell {
    platform::wayland::Proxy<xdg_wm_base> wm_base;
    platform::wayland::Proxy<zxdg_decoration_manager_v1> decoration_manager;
};

// Protocol maxima this program speaks; binds use the smallest of these, the
// advertised version and the version the linked protocol code knows. A bound
// object receives every event of its version, and libwayland aborts on one
// whose listener slot is empty, so a cap must not pass the listeners.
namespace max_version {
// Redraws need wl_surface.damage_buffer (4); from 6 the compositor sends
// preferred_buffer_scale and preferred_buffer_transform, handled where the
// headers define them (libwayland 1.22 on; 1.21 defines 5, which is then bound).
inline constexpr uint32_t compositor = 6;
// The newest in the protocol files zolt builds with: layer surfaces send
// configure and closed in every version, and the shell's destroy request (3)
// lets its owner release it.
inline constexpr uint32_t layer_shell = 4;
// The toplevel listener handles configure_bounds (4) and wm_capabilities (5); 6
// adds only the suspended state, which the windows ignore. wayland-protocols
// 1.31 defines 5.
inline constexpr uint32_t xdg_wm_base = 6;
inline constexpr uint32_t decoration_manager = 1;  // the only version
inline constexpr uint32_t xdg_activation = 1;      // the only version
// copy_with_damage (2) tells an open overlay when an output is drawn anew
// beneath it; dmabuf buffers (3) are of no use.
inline constexpr uint32_t screencopy_manager = 2;
inline constexpr uint32_t shm = 1;         // the only version libwayland 1.21 defines
inline constexpr uint32_t viewporter = 1;  // the only version
// The newest libwayland 1.21 defines: done (2) publishes an output's
// information at once, release (3) lets it go, name (4) names it.
inline constexpr uint32_t output = 4;
// The newest in the protocol files: from 3 an xdg output's information is
// published by wl_output.done (publish_if_old serves older ones); name (2)
// names outputs whose wl_output predates 4.
inline constexpr uint32_t xdg_output_manager = 3;
// The newest in the bundled protocol file; the shapes set (default,
// crosshair, pointer) exist from 1.
inline constexpr uint32_t cursor_shape_manager = 2;
// Seats present at start. libwayland 1.21 defines 8, so 8 is what gets bound;
// such a pointer sends axis_value120 in place of axis_discrete, and from 9
// axis_relative_direction, handled where the headers define it.
inline constexpr uint32_t seat_at_start = 10;
// Seats announced later: 7 is the last version whose pointer sends
// axis_discrete; from 8 it sends axis_value120 instead.
inline constexpr uint32_t seat_later = 7;
}  // namespace max_version

// The version to bind: 0 (do not bind) when advertised is 0.
[[nodiscard]] uint32_t bind_version(uint32_t advertised, uint32_t protocol_max, uint32_t known) noexcept;

class ZoltWaylandState {
  public:
    // Binds every advertised global of interest on `queue` and sets up the output
    // registry, which later dispatches of that queue fill. Never fails.
    [[nodiscard]] static std::unique_ptr<ZoltWaylandState> create(wl_display* conn, RegistryState registry,
                                                                  wl_event_queue* queue);

    ZoltWaylandState(const ZoltWaylandState&) = delete;
    ZoltWaylandState& operator=(const ZoltWaylandState&) = delete;
    ~ZoltWaylandState();

    // One record per known output, in the order they were bound.
    [[nodiscard]] std::vector<OutputMeta> collect_output_meta() const;

    // The screencopy context, when both the manager and wl_shm are bound.
    [[nodiscard]] std::optional<core::capture::WlrContext> wlr_context() const noexcept;

    // Every known output has information with a logical size or a current mode
    // (and at least one output is known).
    [[nodiscard]] bool outputs_described() const noexcept;

    wl_display* conn = nullptr;
    RegistryState registry_state;
    OutputState output_state;
    SeatState seat_state;
    std::optional<ShmGlobal> shm;
    platform::wayland::Proxy<wl_compositor> compositor;
    platform::wayland::Proxy<zwlr_layer_shell_v1> layer_shell;
    std::optional<XdgShell> xdg_shell;
    platform::wayland::Proxy<xdg_activation_v1> xdg_activation;
    platform::wayland::Proxy<wp_viewporter> viewporter;
    platform::wayland::Proxy<zwlr_screencopy_manager_v1> screencopy_manager;

    // --- the open overlay, the About window and input (the connector's part) ---
    std::optional<Keyboard> keyboard;
    std::optional<ThemedPointer> pointer;
    platform::wayland::Proxy<wp_cursor_shape_manager_v1> cursor_shape_manager;
    std::vector<std::unique_ptr<ZoltOverlay>> overlays;
    std::optional<core::overlay::OverlayApp> overlay_app;
    std::unique_ptr<AboutSurface> about;
    std::optional<wl_output*> pointer_focus;
    wl_surface* pointer_surface = nullptr;   // the surface the pointer entered last
    wl_surface* keyboard_surface = nullptr;  // the surface with the keyboard focus
    std::unique_ptr<ShmPool> pool;
    // A pool made ready while the screen is captured, for the next launch; or
    // the last overlay's pool, kept with its memory until prepared_pool_until.
    std::unique_ptr<ShmPool> prepared_pool;
    std::optional<std::chrono::steady_clock::time_point> prepared_pool_until;
    // The last launch's screencopy buffers, kept as long as the pool: the
    // next launch's copies go into them.
    std::vector<core::capture::wlr::CopyTarget> kept_copies;
    // Slots of the prepared pool the compositor fills with an output's screen
    // while it copies it: that output's first frame needs no copy of its own.
    std::vector<std::pair<wl_output*, SlotRef>> prefilled;
    // Why an output is captured again: its description changed, or it was
    // drawn anew beneath the overlay (see redraw_watch).
    enum class RetakeCause { Changed, Redrawn };
    // Outputs of the open overlay captured again off the loop
    // (follow_output_changes); such an output has no surface until its tile is in.
    struct Retake {
        wl_output* output = nullptr;
        uint32_t changes = 0;  // the output's change count the capture started at
        std::unique_ptr<core::capture::SettleCapture> capture;
        RetakeCause cause = RetakeCause::Changed;
    };
    std::vector<Retake> retakes;
    // Re-captures given up (the overlay ended, or the output changed again or
    // went away) whose threads have not ended yet, and the outputs gone from
    // the compositor that one of them still names: kept bound until it ends.
    std::vector<std::unique_ptr<core::capture::SettleCapture>> abandoned;
    std::vector<std::unique_ptr<OutputEntry>> gone_outputs;
    // Woken when a re-capture has its tile: the loop polls it.
    platform::UniqueFd retake_done;
    // Outputs watched for being drawn anew beneath the overlay: those of a
    // pick just connected (a change made just before it connected is told by
    // nothing else), and one that changed while the overlay was open. Such an
    // output is captured in a picture its clients have not redrawn yet. Drawn
    // anew as a whole by others and quiet for SETTLE_QUIET since, until
    // watch_until, it is captured again.
    std::unique_ptr<core::capture::wlr::DamageWatch> redraw_watch;
    std::vector<std::pair<wl_output*, std::chrono::steady_clock::time_point>> redrawn_at;
    std::chrono::steady_clock::time_point watch_since{};  // when the watch began, or the last change
    std::chrono::steady_clock::time_point watch_until{};
    std::optional<size_t> trace_overlay;
    std::pair<int32_t, int32_t> pointer_pos{0, 0};
    uint32_t enters_in_batch = 0;
    uint32_t phantom_enters_in_batch = 0;
    bool pointer_inside = false;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool awaiting_first_motion = false;
    bool first_enter_batch = false;
    double surface_scale = 1.0;
    bool hyprland_legacy_enter = false;
    bool damage_trace = false;
    bool exit_overlay = false;
    bool first_configure_pending = true;
    bool needs_redraw = false;
    bool homepage_requested = false;
    uint8_t trace_countdown = 0;
    // Seats get listeners (keyboards, pointers) only where input is wanted: the
    // probe modes bind the same state and take no input.
    bool input_enabled = false;

    // Called with an output that vanished, before it is released (the connector
    // drops that output's overlay surface here).
    std::function<void(wl_output*)> on_output_removed;

    // --- surfaces (surfaces.cpp) ---
    // Steps of a launch after the capture: one surface per output, the pool, the
    // picker stored. Returns the number of surfaces made; fatal set-up failures
    // (no compositor, no wl_shm, no pool) are errors.
    Result<size_t> open_overlays(core::overlay::OverlayApp app);
    // One surface per output, without a picker yet (a one-shot pick makes them
    // while the screen is captured); open_overlays then takes them over.
    Result<size_t> create_overlay_surfaces();
    // The slots that get a copy of the captured screen (fill_prefilled): one
    // of the prepared pool for each output that announced packed Xrgb8888,
    // which is how the pool's buffers are laid out; null for the others. The
    // prepared pool is the one the next launch will create, sized for the
    // announced buffers, so that this work overlaps the capture; open_overlays
    // takes it over when the captured tiles ask for the same pool, else makes
    // its own. A kept pool of that size is used again.
    std::vector<wl_buffer*> prefill_targets(
        const std::vector<std::pair<wl_output*, core::capture::wlr::BufferInfo>>& announced);
    // Those slots' memory, for warming before they are filled.
    [[nodiscard]] std::vector<std::span<const std::byte>> prefilled_memory() const;
    // Copies the output's captured tile into its prefilled slot; false when it
    // has none of the tile's size.
    bool fill_prefilled(wl_output* output, const core::capture::MonitorTile& tile);
    // Keeps the prefilled slots of these outputs only (those whose copy came
    // and whose tile is the buffer as delivered).
    void keep_prefilled(const std::vector<wl_output*>& outputs);
    // The prefilled slot of this output when it has that size (it is handed out once).
    [[nodiscard]] SlotRef take_prefilled(wl_output* output, uint32_t width, uint32_t height);
    // Backs a free buffer of the largest tile with memory in bulk (the focused
    // output's second frame), unless the pool has one already.
    void prepare_next_buffer();
    // Removes every overlay surface and the picker; resets the pointer state.
    // The pool stays, memory and all, until `keep_pool_until` (when given) for
    // a launch soon after; release_kept_pool lets it go then.
    void teardown_overlays(std::optional<std::chrono::steady_clock::time_point> keep_pool_until = {});
    // Gives a kept pool's memory back once its time is up.
    void release_kept_pool(std::chrono::steady_clock::time_point now);
    // Brings an open overlay in step with outputs whose geometry changed since
    // their tiles were captured: each such output loses its surface and is
    // captured again on a thread of its own (the loop goes on meanwhile, and
    // input works on the other surfaces); once the tile is in, it replaces the
    // old one and the surface is made anew, configured to the output's new
    // size. Called by the loop after every dispatch and wake-up of retake_done.
    void follow_output_changes();
    // Starts watching these outputs (screencopy version 2 only; without it
    // nothing is watched): with the launch's capture requests, so that what
    // is drawn after the capture is told.
    void watch_redraws(const std::vector<wl_output*>& outputs);
    // When the loop must look at the watches next (an output drawn anew that
    // is due to be captured again once quiet), if ever.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> redraw_deadline() const;
    void configure_layer(zwlr_layer_surface_v1* layer, uint32_t width, uint32_t height);
    void window_size(xdg_toplevel* toplevel, int32_t width, int32_t height);
    void configure_window(xdg_surface* xdg);
    void closed(zwlr_layer_surface_v1* layer);
    void request_close(xdg_toplevel* toplevel);
    void scale_factor_changed(wl_surface* surface, int32_t scale);
    // wl_surface.preferred_buffer_scale (surfaces of version 6 and later,
    // whose scale no longer follows the outputs they enter).
    void surface_preferred_scale(wl_surface* surface, int32_t scale);
    void surface_enter(wl_surface* surface, wl_output* output);
    void surface_leave(wl_surface* surface, wl_output* output);
    void output_destroyed(wl_output* output);
    [[nodiscard]] ZoltOverlay* overlay_for(wl_surface* surface) noexcept;
    [[nodiscard]] std::optional<size_t> tile_for(wl_output* output) const noexcept;

    // --- presentation (render.cpp) ---
    void redraw();
    void frame(wl_callback* callback);

    // --- input (input.cpp) ---
    void seat_capabilities(wl_seat* seat, uint32_t caps);
    void take_capabilities(wl_seat* seat, uint32_t caps);
    void pointer_enter(uint32_t serial, wl_surface* surface, double x, double y);
    void pointer_leave(wl_surface* surface);
    void pointer_motion(double x, double y);
    void pointer_button(uint32_t button, bool pressed);
    void pointer_axis(uint32_t axis, double value, int32_t discrete);
    void pointer_frame();
    void keyboard_keymap(int fd, uint32_t size, uint32_t format);
    void keyboard_key(uint32_t key, bool pressed);
    void keyboard_modifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group);
    void keyboard_enter(wl_surface* surface);
    void keyboard_leave(wl_surface* surface);
    void press_key(uint32_t keysym, uint32_t raw_code);
    void release_key(uint32_t keysym);
    void set_pointer_image(CursorImage image);

    // --- the About window (about.cpp) ---
    // Opens the card over the capture (black glass when it failed). False when
    // no shell can give it a role; an error when wl_compositor is missing.
    Result<bool> open_about(Result<core::capture::PhysicalCanvas> capture, core::text::FontBytes hud_font);
    void render_about();
    void close_about();
    void about_entered(wl_output* output);

    // Where the connector's listeners live; public for the C trampolines.
    wl_event_queue* queue() const noexcept { return queue_; }

    // Registry events (public for the C listener trampolines).
    void handle_global(uint32_t name, const char* interface, uint32_t version);
    void handle_global_remove(uint32_t name);

  private:
    ZoltWaylandState() = default;
    void add_output(uint32_t name, uint32_t advertised);
    // One output's overlay surface, committed without a buffer (the compositor
    // answers with a configure); null when no role can be had.
    std::unique_ptr<ZoltOverlay> make_overlay(const OutputEntry& entry);
    // Takes the overlay's surface off the output and starts capturing it again.
    void start_retake(size_t overlay, const OutputEntry& entry, RetakeCause cause = RetakeCause::Changed);
    // Outputs drawn anew beneath the overlay and quiet since are captured again.
    void follow_redraws(std::chrono::steady_clock::time_point now);
    // Stops watching the output for redraws.
    void forget_redraws(wl_output* output);
    // The watch lasts SETTLE_BOUND from now (a watch begun, or a change told).
    void restart_watch_clock();
    // Whether the output is being captured again.
    [[nodiscard]] bool retaking(wl_output* output) const;
    // The keyboard for one of the overlay's surfaces (the one under the pointer
    // when there is one), after the surface that had it went.
    void take_keyboard();
    // The re-capture's tile into the picker, and the output's surface made again.
    void finish_retake(Retake retake, const OutputEntry& entry);
    // Lets a re-capture go: its thread ends by itself and is reaped later.
    void abandon(std::unique_ptr<core::capture::SettleCapture> capture);
    // No surface left and none to come: the overlay is over.
    [[nodiscard]] bool overlay_gone() const noexcept { return overlays.empty() && retakes.empty(); }
    void add_seat(uint32_t name, uint32_t advertised, uint32_t max);
    // The prepared pool, made (or kept) for tiles of these sizes.
    Result<void> ensure_prepared_pool(const std::vector<std::pair<uint32_t, uint32_t>>& sizes);
    void attach_xdg_output(OutputEntry& entry);

    wl_event_queue* queue_ = nullptr;
};

}  // namespace zolt::connectors::wayland
