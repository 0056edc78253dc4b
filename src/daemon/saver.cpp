/*
 * Writes copies of the live configuration on a worker thread and feeds the results back. save puts
 * a clone in pending_, run takes it and executes it without the lock, and record leaves the
 * outcome in written_ for apply to merge on the caller's side. The worker never touches the live
 * object, and m_ guards what both sides share.
 */
#include "daemon/saver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/terminal.hpp"

namespace zolt::daemon::saver {

namespace term = core::terminal;

Saver::~Saver() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void Saver::start(std::function<void()> done) {
    std::lock_guard lock(m_);
    if (thread_.joinable()) return;
    done_ = std::move(done);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Saver::save(What what, core::config::Config& live, std::string success) {
    std::unique_lock lock(m_);
    // The pushes of saves already written are not replayed again.
    (void)apply_locked(live);
    if (!thread_.joinable()) {
        lock.unlock();
        Job job{what, live.clone(), std::move(success)};
        // Counted before the job runs, because a successful save empties the list.
        const std::size_t pushes = job.config.history.pushed.size();
        if (execute(job))
            live.take_saved_history(pushes, std::move(job.config.history.colors));
        else
            report_kept(job);
        return;
    }
    // A job still to come is taken over: this copy is newer in everything.
    if (pending_ && pending_->what == What::Everything) what = What::Everything;
    // An empty message does not erase the one the replaced job was going to log.
    if (success.empty() && pending_) success = std::move(pending_->success);
    pending_ = Job{what, live.clone(), std::move(success)};
    wake_.notify_one();
}

bool Saver::apply(core::config::Config& live) {
    std::lock_guard lock(m_);
    return apply_locked(live);
}

bool Saver::apply_locked(core::config::Config& live) {
    if (written_.empty()) return false;
    for (auto& w : written_) live.take_saved_history(w.pushes, std::move(w.colors));
    written_.clear();
    return true;
}

void Saver::finish(std::chrono::milliseconds bound, core::config::Config& live) {
    if (thread_.joinable()) {
        {
            std::unique_lock lock(m_);
            idle_.wait_for(lock, bound, [this] { return !running_ && !pending_; });
        }
        thread_.request_stop();
        thread_.join();
        // An empty thread is no longer joinable, which sends later saves down the direct path.
        thread_ = {};
    }
    (void)apply(live);
}

void Saver::record(std::size_t pushes, std::vector<std::string> colors) {
    if (pending_) {
        auto& next = pending_->config.history.pushed;
        // The waiting copy was cloned before these colors left the live list, so they are still at
        // its front: with a, b, c waiting and 2 written, c remains.
        next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(std::min(pushes, next.size())));
    }
    written_.push_back({pushes, std::move(colors)});
}

void Saver::run(const std::stop_token& stop) {
    // A quit stops the wait for another writer's lock; a save that has the
    // lock finishes its write.
    const core::config::SaveWaitStop give_up(stop);
    std::unique_lock lock(m_);
    for (;;) {
        wake_.wait(lock, stop, [this] { return pending_.has_value(); });
        // A stop wins even when a job is waiting.
        if (stop.stop_requested()) break;
        Job job = std::move(*pending_);
        pending_.reset();
        running_ = true;
        lock.unlock();
        const std::size_t pushes = job.config.history.pushed.size();
        const bool wrote = execute(job);
        // A quit reports what it leaves unsaved itself.
        if (!wrote && !stop.stop_requested()) report_kept(job);
        lock.lock();
        running_ = false;
        if (wrote) record(pushes, std::move(job.config.history.colors));
        // Copied and called without the lock, so the callback may itself call save or apply.
        const auto done = done_;
        if (!pending_) idle_.notify_all();
        if (done) {
            lock.unlock();
            done();
            lock.lock();
        }
    }
    // What was still to come is not saved; the loop reports its colors.
    pending_.reset();
    idle_.notify_all();
}

bool Saver::execute(Job& job) {
    auto& config = job.config;
    bool wrote = false;
    if (job.what == What::Everything) {
        config.save();  // logs its own problems
        // Pushes still in the list are the sign that the history was not written.
        wrote = config.history.pushed.empty();
    } else if (auto saved = config.save_history()) {
        wrote = true;
    } else {
        term::log_error(saved.error());
    }
    if (wrote && !job.success.empty()) term::log_success(job.success);
    return wrote;
}

void Saver::report_kept(const Job& job) {
    const auto& left = job.config.history.pushed;
    if (!left.empty())
        term::log_warn("{} color(s) kept for the next save: {}", left.size(), fmt::join(left, ", "));
}

}  // namespace zolt::daemon::saver
