/*
 * Runs one blocking capture on a thread of its own and hands the outcome over through an optional
 * and an atomic flag. start() gives the thread a raw pointer to the heap object, which therefore
 * has to stay in place until the thread is joined. The owner watches done() or done_fd, then calls
 * take().
 */
#include "core/capture/settle.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "core/capture/wlr.hpp"

namespace zolt::core::capture {

SettleCapture::SettleCapture(OutputMeta meta, platform::UniqueFd cancel)
    : meta_(std::move(meta)), cancel_(std::move(cancel)) {}

Result<std::unique_ptr<SettleCapture>> SettleCapture::start(const WlrContext& ctx, OutputMeta meta,
                                                            int done_fd) {
    auto cancel = platform::make_wake_fd();
    if (!cancel) return std::unexpected(std::move(cancel.error()));
    std::unique_ptr<SettleCapture> c(new SettleCapture(std::move(meta), std::move(*cancel)));
    SettleCapture* self = c.get();
    try {
        c->thread_ = std::jthread([self, ctx, done_fd] {
            try {
                self->result_.emplace(
                    wlr::capture_settled_tile(ctx, self->meta_, self->cancel_.get(), &self->asked_at_));
            } catch (const std::exception& e) {
                // Out of memory for a copy: no exception leaves the thread.
                self->result_.emplace(fail("the capture failed: {}", e.what()));
            }
            // The release store pairs with the acquire in done(): whoever sees true also sees
            // result_ and asked_at_. The wake follows it, or the woken loop could find the capture
            // unfinished.
            self->done_.store(true, std::memory_order_release);
            if (done_fd >= 0) platform::wake(done_fd);
        });
    } catch (const std::system_error& e) {
        return fail("cannot start a capture thread: {}", e.what());
    }
    return c;
}

SettleCapture::~SettleCapture() { cancel(); }

void SettleCapture::cancel() noexcept {
    if (cancel_) platform::wake(cancel_.get());
}

Result<MonitorTile> SettleCapture::take() {
    if (!done() || !result_) return fail("the capture has not ended");
    auto r = std::move(*result_);
    // The emptied optional makes a second take() fail although done() stays true.
    result_.reset();
    return r;
}

}  // namespace zolt::core::capture
