#pragma once
// Puts the picker's frames into the X11 overlay window. The frame lives in a
// shared-memory segment the server reads directly (MIT-SHM), so a frame costs
// one small request per damage rectangle; without MIT-SHM (a remote display,
// a server that refuses the segment) the pixels travel in PutImage requests,
// cut into bands that fit the server's request size.

#include <xcb/xcb.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/overlay/types.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::connectors::x11 {

struct PresentRect {
    int32_t x = 0, y = 0, width = 0, height = 0;  // width and height are positive
    friend bool operator==(const PresentRect&, const PresentRect&) = default;
};

// The parts of a width x height window that damage records cover. Records are
// clipped to the window; one with nothing left inside it (one that starts at
// or past an edge, or has no area) is skipped. An empty answer means "present
// the whole buffer" — also when every record was skipped.
[[nodiscard]] std::vector<PresentRect> clip_damage(std::span<const core::overlay::DamageRect> records,
                                                   uint32_t width, uint32_t height);

// The rectangles with every pair whose bounding box is no larger than the two
// together (a box that moved a few pixels, one inside another) replaced by
// that box, until no such pair is left; the rest keep their order.
[[nodiscard]] std::vector<PresentRect> merge_overlapping(std::vector<PresentRect> rects);

class FramePresenter {
  public:
    enum class Transport { Auto, PlainOnly };

    // For a window (or any drawable) of the given visual and depth. Fails when
    // the visual is not 24-bit true color stored in 32 bits per pixel, the one
    // layout the picker paints. PlainOnly never tries shared memory.
    static Result<FramePresenter> create(xcb_connection_t* c, xcb_drawable_t window, xcb_visualid_t visual,
                                         uint8_t depth, Transport transport = Transport::Auto);

    FramePresenter(FramePresenter&&) noexcept;
    FramePresenter& operator=(FramePresenter&&) = delete;
    FramePresenter(const FramePresenter&) = delete;
    FramePresenter& operator=(const FramePresenter&) = delete;
    ~FramePresenter();

    // Makes the buffer width x height; its content is kept only when the size stays.
    Result<> resize(uint32_t width, uint32_t height);

    // The frame, width x height words 0x00RRGGBB. Waits (bounded) until the
    // server has finished reading the previous frame out of shared memory.
    std::span<uint32_t> buffer();

    // Sends the rectangles (or the whole buffer when `rects` is empty, or when
    // the window was exposed since the last present) to the window.
    Result<> present(std::span<const PresentRect> rects);

    // Sends what changed since the last present: the areas `drawn` over the
    // picture in this frame and those drawn by the last present, which the
    // painter has restored since, merged where they overlap. Sends the whole
    // buffer when `whole` is set (the picture was copied afresh), after a
    // resize or an Expose; nothing when nothing changed.
    Result<> present_changes(std::span<const PresentRect> drawn, bool whole);

    // The window lost its content (Expose): the next present sends everything.
    void mark_exposed() noexcept { exposed_ = true; }
    // The server has read the frame (a ShmCompletion event arrived).
    void on_completion() noexcept { in_flight_ = false; }
    // The first event code of MIT-SHM, 0 without it: the loop routes completions by it.
    [[nodiscard]] uint8_t shm_event_base() const noexcept { return shm_event_base_; }

    [[nodiscard]] bool uses_shm() const noexcept { return shm_seg_ != 0; }
    // Pixel bytes handed to the server so far (4 per presented pixel).
    [[nodiscard]] uint64_t bytes_presented() const noexcept { return bytes_presented_; }

  private:
    FramePresenter() = default;
    void release_shm() noexcept;
    Result<> attach_shm(size_t bytes);
    void put_plain(const PresentRect& r);

    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    uint8_t depth_ = 0;
    uint8_t shm_event_base_ = 0;
    bool shm_available_ = false;
    uint32_t width_ = 0, height_ = 0;
    // MIT-SHM: a memfd mapping the server reads.
    uint32_t shm_seg_ = 0;
    platform::UniqueFd shm_fd_;
    uint32_t* shm_ = nullptr;
    size_t shm_bytes_ = 0;
    // Without MIT-SHM.
    std::vector<uint32_t> local_;
    std::vector<uint32_t> band_;
    // What the last present_changes drew over the picture, and the scratch
    // list of what the next one sends.
    std::vector<PresentRect> last_drawn_;
    std::vector<PresentRect> changed_;
    bool exposed_ = true;
    bool in_flight_ = false;
    uint64_t bytes_presented_ = 0;
};

}  // namespace zolt::connectors::x11
