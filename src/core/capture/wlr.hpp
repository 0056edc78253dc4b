#pragma once
// Tier 1: one output captured through wlr-screencopy into a shared-memory
// buffer, on a thread and an event queue of its own; or every output at once
// on the calling thread, with the filled buffers kept (a tile reads one in
// place, and its buffer serves the next capture).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/capture/capture.hpp"
#include "core/capture/window.hpp"
#include "platform/fd.hpp"
#include "platform/wayland/listener_table.hpp"
#include "platform/wayland/proxy.hpp"
#include "platform/wayland/queue.hpp"
#include "platform/wayland/shm.hpp"

struct wl_event_queue;

namespace zolt::core::capture::wlr {

// The buffer the compositor asks for.
struct BufferInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // bytes per row
    uint32_t format = 0;  // wl_shm format code, as announced

    friend bool operator==(const BufferInfo&, const BufferInfo&) = default;
};

// What the frame's events tell; filled on the capture's own queue.
struct WlrCaptureHandler {
    std::optional<BufferInfo> buffer;
    uint32_t flags = 0;  // zwlr_screencopy_frame_v1 flags (y_invert)
    bool ready = false;
    bool failed = false;
};

// The wl_shm format's name ("Xrgb8888"), or none for a code wl_shm does not define.
[[nodiscard]] std::optional<std::string_view> known_format_name(uint32_t format) noexcept;
// The name, or a description with the raw number for an undefined code.
[[nodiscard]] std::string format_name(uint32_t format);
// 3 for Bgr888 and Rgb888, 4 for every other format.
[[nodiscard]] uint32_t bytes_per_pixel(uint32_t format) noexcept;
// One of the six formats whose byte order is known.
[[nodiscard]] bool is_understood(uint32_t format) noexcept;

// Converts the mapped buffer into words 0x00RRGGBB and turns them by `transform`
// in the same pass. dst holds width * height words; the stride must be at least
// width * bytes_per_pixel(format).
void convert(const uint8_t* src, const BufferInfo& info, Transform transform, uint32_t* dst) noexcept;

// Like convert, for the part `rect` of the buffer only (dst holds its width * height
// words): the words are the ones the whole conversion gives at those pixels.
void convert_rect(const uint8_t* src, const BufferInfo& info, const SplitRect& rect, Transform transform,
                  uint32_t* dst) noexcept;

// Captures one output without the pointer, in the output's own orientation.
[[nodiscard]] Result<RawCapture> capture_output(const WlrContext& ctx, wl_output* output);

// The thread body of Tier 1: captures the output and turns it into its tile,
// converting straight from the shared memory into the tile's orientation.
// Once `cancel_fd` (when given) is readable, every wait ends with a failure.
[[nodiscard]] Result<MonitorTile> capture_output_tile(const WlrContext& ctx, const OutputMeta& meta,
                                                      int cancel_fd = -1);

// How long an output's picture must stay the same before capture_settled_tile
// takes it, and the longest it tries.
inline constexpr std::chrono::milliseconds SETTLE_QUIET{250};
inline constexpr std::chrono::milliseconds SETTLE_BOUND{2000};

// The output's tile once its picture holds still: after an output changes its
// mode, scale or transform its clients draw anew for a few frames, and a copy
// taken among them shows a screen that is gone a moment later. Copies are
// taken until they stay the same for SETTLE_QUIET; after SETTLE_BOUND the last
// one is taken as it is. Runs on a thread of its own while an overlay is open:
// once `cancel_fd` (when given) is readable it fails at its next wait.
// `asked_at` (when given) gets the moment the copy the tile shows was asked
// for: whatever the output showed before then is in it.
[[nodiscard]] Result<MonitorTile> capture_settled_tile(
    const WlrContext& ctx, const OutputMeta& meta, int cancel_fd = -1,
    std::chrono::steady_clock::time_point* asked_at = nullptr);

// Tells when outputs are drawn anew without copying them: for each output a
// screencopy frame of one pixel that the compositor fills only once the
// output has damage (copy_with_damage, version 2), asked for again at once
// after each fill. Each fill reports the bounding box of the damage since the
// one before, whoever drew it: surfaces under an opaque overlay count as
// well. Nothing is copied or sent while an output is not drawn. The frames
// live on a queue of the watch's own, served by a thread of its own, so that
// no fill waits for the caller's loop; the manager, wl_shm and the outputs
// must outlive the watch (or be forgotten first).
class DamageWatch {
  public:
    struct Report {
        wl_output* output = nullptr;
        SplitRect box;  // in the output's own buffer (its mode's pixels, before the transform)
    };

    // Fails when the manager was bound below version 2.
    [[nodiscard]] static Result<std::unique_ptr<DamageWatch>> start(const WlrContext& ctx,
                                                                    const std::vector<wl_output*>& outputs);
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;
    // Stops the thread and releases the frames.
    ~DamageWatch();

    // The caller has just committed drawing of its own on the output (on the
    // same connection): the fill that holds it is left out. Which fill that
    // is follows from the order of the compositor's answers: a round trip
    // sent right after the commit comes back before any fill of a frame
    // drawn with it.
    void own_drawing(wl_output* output);
    // The caller knows the compositor draws every output anew now (their
    // layout changed): what was reported is dropped, and each output's next
    // fill is left out.
    void leave_out_next();
    // Stops watching the output (before its proxy goes).
    void forget(wl_output* output);
    // The reports since the last call, oldest first. Left out: each output's
    // first fill (damage counted before the watch began) and fills that hold
    // the caller's own drawing.
    [[nodiscard]] std::vector<Report> take();
    // The outputs still watched (not forgotten, no frame failed).
    [[nodiscard]] std::vector<wl_output*> watched() const;

  private:
    struct Output;
    struct Events;
    DamageWatch() = default;
    void arm(Output& o);
    void serve(int cancel_fd);

    wl_display* conn_ = nullptr;
    platform::wayland::EventQueue queue_;
    platform::wayland::Wrapper<wl_display> display_;
    platform::wayland::Wrapper<zwlr_screencopy_manager_v1> manager_;
    platform::wayland::Wrapper<wl_shm> shm_;
    // Taken by the thread while it dispatches, and by the caller's calls: no
    // event reaches a round trip before its listener is set.
    mutable std::mutex m_;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<Report> reports_;
    platform::UniqueFd cancel_;
    std::jthread thread_;  // last: it ends before what it uses goes
};

// A finished screencopy frame kept in the shared memory the compositor filled.
struct KeptFrame {
    wl_output* output = nullptr;
    BufferInfo info;
    std::shared_ptr<platform::wayland::ShmMapping> memory;  // shared with a tile that reads it in place
    platform::wayland::Proxy<wl_shm_pool> pool;
    platform::wayland::Proxy<wl_buffer> buffer;  // on the queue given to OutputCaptures::finish
};

// A filled frame's buffer kept for the next capture of an output that
// describes the same buffer. The compositor copies into memory it has mapped
// already at the speed of a plain copy; a new buffer costs it a fault for
// every page it writes, several times the copy itself.
struct CopyTarget {
    BufferInfo info;
    std::shared_ptr<platform::wayland::ShmMapping> memory;
    platform::wayland::Proxy<wl_shm_pool> pool;
    platform::wayland::Proxy<wl_buffer> buffer;

    [[nodiscard]] static CopyTarget of(KeptFrame& frame) {
        return {frame.info, frame.memory, std::move(frame.pool), std::move(frame.buffer)};
    }
};

// The screencopy of several outputs on the calling thread, in steps with room
// for other work between them: start queues every frame request without
// sending it, so that the requests travel with the caller's next flush;
// request_copies waits for the buffer descriptions and asks for every copy at
// once; finish waits until each buffer is filled. Every wait is bounded.
class OutputCaptures {
  public:
    OutputCaptures(OutputCaptures&&) noexcept;
    OutputCaptures& operator=(OutputCaptures&&) noexcept;
    ~OutputCaptures();

    [[nodiscard]] static Result<OutputCaptures> start(const WlrContext& ctx,
                                                      const std::vector<wl_output*>& outputs);
    // Sends the queued requests, waits for every buffer description and asks
    // for the copies; the compositor fills them while the caller goes on. A
    // copy goes into one of `reuse` where one was made for the same buffer
    // description and nothing reads its memory any more (it is taken out).
    void request_copies(std::vector<CopyTarget>* reuse = nullptr);
    // Every output (in start's order) with the buffer its copy fills, once
    // request_copies is done; an empty description where the capture failed.
    [[nodiscard]] std::vector<std::pair<wl_output*, BufferInfo>> announced() const;
    // The memory of every requested copy, for warming while the compositor
    // fills it (platform::PageWarmer), so that reading it once ready costs no
    // fault per page. Valid until finish() returns, and for a kept frame as
    // long as it lives.
    [[nodiscard]] std::vector<std::span<const std::byte>> memory() const;
    // One result per output, in start's order (the copies are requested first
    // when request_copies was not called); the kept buffers' protocol objects
    // are moved to `queue`, as the capture's own queue goes with it.
    [[nodiscard]] std::vector<Result<KeptFrame>> finish(wl_event_queue* queue);

  private:
    struct Runs;
    explicit OutputCaptures(std::unique_ptr<Runs> runs);
    std::unique_ptr<Runs> runs_;
};

// The output's tile from a kept frame, turned by the output's transform; the
// same words capture_output_tile gives. Where the buffer already has the
// tile's layout (packed Xrgb8888 of an output without a transform) the tile
// reads it in place and keeps its memory; the frame's protocol objects go.
[[nodiscard]] MonitorTile tile_from_frame(const KeptFrame& frame, const OutputMeta& meta);

// The geometry of every output's tile (no pixels): the size comes from the
// buffer the compositor asks for, so it is the size the whole capture gives.
// Fails when any output does not answer.
[[nodiscard]] Result<std::vector<MonitorTile>> output_layout(const WlrContext& ctx,
                                                             const std::vector<OutputMeta>& outputs);

// One output's window to capture: `tile` is its geometry from output_layout.
struct RegionRequest {
    const OutputMeta* meta = nullptr;
    const MonitorTile* tile = nullptr;
    SplitRect window;  // tile pixels
};
// The captured pixels: a window holding the one asked for (it may be widened
// to whole logical units), window.width * window.height words in tile orientation.
struct RegionPixels {
    SplitRect window;
    PixelWords pixels;
};
// Shared-memory buffers kept from one capture to the next.
using ShmCache = std::vector<platform::wayland::ShmMapping>;

// Captures the windows of several outputs at once: only the region is copied
// where the output's scale is a whole number, else the whole output is copied
// and only the window is read from it. Fails when any of them fails.
[[nodiscard]] Result<std::vector<RegionPixels>> capture_output_regions(
    const WlrContext& ctx, const std::vector<RegionRequest>& requests, ShmCache* cache);

// The probe's capture on screencopy: the layout, then only the windows the
// points need on the outputs that hold them. Fails when any output does not
// answer (the caller then takes the whole capture with its tiers).
[[nodiscard]] Result<WindowCanvas> capture_windows(const WlrContext& ctx,
                                                   const std::vector<OutputMeta>& outputs,
                                                   const std::vector<ProbePoint>& points, int32_t radius,
                                                   ShmCache* cache);

// capture_windows for several groups of points at once, one canvas per group
// (each with only its own windows), all served from one frame of each output.
[[nodiscard]] Result<std::vector<WindowCanvas>> capture_windows_each(
    const WlrContext& ctx, const std::vector<OutputMeta>& outputs,
    const std::vector<std::vector<ProbePoint>>& groups, int32_t radius, ShmCache* cache);

// The screencopy frames' listener, for objects bound up to `bound_max`.
[[nodiscard]] platform::wayland::ListenerTable screencopy_frame_listener_table(uint32_t bound_max);

}  // namespace zolt::core::capture::wlr
