#pragma once
// One output captured again until its picture holds still
// (wlr::capture_settled_tile) on a thread of its own, so that the loop that
// asked for it goes on with input and painting meanwhile: a descriptor of the
// loop's is woken when the tile is there, and cancelling ends the thread's
// waits on the compositor at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/capture/capture.hpp"
#include "platform/fd.hpp"

namespace zolt::core::capture {

class SettleCapture {
  public:
    // Starts capturing `meta`'s output. `done_fd` (from platform::make_wake_fd,
    // or -1) is woken once the result is in; it must outlive the capture, and
    // so must the objects behind `ctx` and the output.
    [[nodiscard]] static Result<std::unique_ptr<SettleCapture>> start(const WlrContext& ctx, OutputMeta meta,
                                                                      int done_fd);

    SettleCapture(const SettleCapture&) = delete;
    SettleCapture& operator=(const SettleCapture&) = delete;
    // Cancels and waits for the thread, which ends at its next wait.
    ~SettleCapture();

    // Asks the thread to stop; the result is then a failure.
    void cancel() noexcept;
    [[nodiscard]] bool done() const noexcept { return done_.load(std::memory_order_acquire); }
    // The tile, or why there is none; once done() (later calls give a failure).
    [[nodiscard]] Result<MonitorTile> take();
    [[nodiscard]] const OutputMeta& meta() const noexcept { return meta_; }
    // When the copy the tile shows was asked for (once done()): what the
    // output showed before then is in the tile.
    [[nodiscard]] std::chrono::steady_clock::time_point asked_at() const noexcept { return asked_at_; }

  private:
    SettleCapture(OutputMeta meta, platform::UniqueFd cancel);

    OutputMeta meta_;
    platform::UniqueFd cancel_;
    std::optional<Result<MonitorTile>> result_;  // written by the thread before done_, as is asked_at_
    std::chrono::steady_clock::time_point asked_at_{};
    std::atomic<bool> done_{false};
    std::jthread thread_;  // last: it ends before what it uses goes
};

}  // namespace zolt::core::capture
