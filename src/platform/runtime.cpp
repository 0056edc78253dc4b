/*
 * Runs coroutines on a pool of threads that share one asio context, and drives D-Bus connections
 * on that same pool. Thread-local pointers tell code which run time it is under: workers set them
 * at start, guards swap and restore the current one. A driver's pumps run on a strand, so two
 * never overlap however many workers there are; each pump drains the connection and arms the waits
 * that lead to the next. An awaited call depends on those pumps, since its reply arrives through
 * the connection and is passed to the coroutine by a Oneshot.
 */
#include "platform/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <exception>

#include "platform/log_sink.hpp"

namespace zolt::platform::runtime {

namespace {
thread_local Runtime* t_current = nullptr;
// Set once by a worker and left alone by guards, so on_worker() stays right even while a worker
// has entered another run time.
thread_local const Runtime* t_worker_of = nullptr;
}  // namespace

// The work guard keeps run() from returning while no task is queued; without it the workers could
// end before the first spawn.
Runtime::Runtime(unsigned workers) : work_(asio::make_work_guard(ctx_)) {
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
            t_current = this;
            t_worker_of = this;
            // An exception from a handler leaves run() but does not stop the context, so the
            // worker logs it and goes back in. A normal return means the context was stopped, and
            // the thread ends.
            for (;;) {
                try {
                    ctx_.run();
                    return;
                } catch (const std::exception& e) {
                    log_error("Run-time task failed: {}", e.what());
                } catch (...) {
                    log_error("Run-time task failed");
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

// Queued handlers are not drained: ctx_.stop() makes run() return once the handler in progress
// ends. The destructor calls this too; after an explicit stop it finds no threads left to join.
void Runtime::stop() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    threads_.clear();
}

Runtime::EnterGuard::EnterGuard(Runtime* rt) : previous_(t_current) { t_current = rt; }
// The moved-from guard is made inactive, so the previous run time is restored once, by the last
// owner. Nested guards must end in reverse order, as each puts back what it saw when it was made.
Runtime::EnterGuard::EnterGuard(EnterGuard&& o) noexcept : previous_(o.previous_), active_(o.active_) {
    o.active_ = false;
}
Runtime::EnterGuard::~EnterGuard() {
    if (active_) t_current = previous_;
}

Runtime::EnterGuard Runtime::enter() { return EnterGuard(this); }
Runtime* Runtime::current() { return t_current; }
bool Runtime::on_worker() const { return t_worker_of == this; }

void Runtime::spawn(Task<> task) {
    // The completion handler receives a null pointer on success. Rethrowing is the only way to
    // reach the message of a failed task.
    asio::co_spawn(ctx_, std::move(task), [](std::exception_ptr ep) {
        if (!ep) return;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            log_error("Run-time task failed: {}", e.what());
        } catch (...) {
            log_error("Run-time task failed");
        }
    });
}

Task<> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    std::error_code ec;
    // redirect_error puts a cancelled wait into ec, so the coroutine just resumes instead of
    // throwing.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---------------------------------------------------------------- BusDriver
//
// One pump at a time runs on the strand: it processes everything sd-bus has
// pending, then waits for what sd-bus asks for (readable, writable, its own
// deadline). A generation number retires the waits of earlier pumps.

struct BusDriver::State : std::enable_shared_from_this<BusDriver::State> {
    dbus::Connection conn;
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor sd;
    asio::steady_timer timer;
    // Raised by each pump and by stop(). A wait remembers the value it was armed under and does
    // nothing if the two differ when it completes.
    uint64_t generation = 0;
    bool stopped = false;

    State(asio::any_io_executor ex, dbus::Connection c)
        : conn(std::move(c)), strand(asio::make_strand(ex)), sd(strand), timer(strand) {}

    // Must run on the strand, as generation, sd and timer have no lock. Once stopped is set, by
    // stop() or by a failure here, later pumps return at once.
    void pump() {
        if (stopped) return;
        ++generation;
        std::error_code ignored;
        // Cancelling alone is not enough: a wait that has already completed may have its handler
        // queued with a success code, and only the generation check turns that one away.
        sd.cancel(ignored);
        timer.cancel();
        // Bounded, so one busy connection cannot hold a worker forever.
        for (int i = 0; i < 256; ++i) {
            auto r = conn.process();
            if (!r) {
                log_warn("D-Bus connection lost: {}", r.error().message);
                stopped = true;
                return;
            }
            if (!*r) break;
            // The 256th message in a row ends this turn. The rest is posted as a new pump, so
            // other handlers get a turn and no wait is armed while work is still pending.
            if (i == 255) {
                asio::post(strand, [self = shared_from_this()] { self->pump(); });
                return;
            }
        }
        // Asked for after the processing loop, because handling messages can change what the
        // connection wants to wait for.
        const int ev = conn.events();
        const uint64_t gen = generation;
        auto on_ready = [self = shared_from_this(), gen](std::error_code ec) {
            if (ec == asio::error::operation_aborted || gen != self->generation) return;
            self->pump();
        };
        if (!sd.is_open()) {
            // A duplicate of sd-bus's descriptor: asio may register and close it
            // freely, and another driver of the same connection never clashes.
            const int fd = conn.fd();
            const int own = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (own < 0) {
                log_warn("D-Bus connection has no descriptor to watch");
                stopped = true;
                return;
            }
            sd.assign(own, ignored);
            if (ignored) {
                ::close(own);
                log_warn("Cannot watch the D-Bus connection: {}", ignored.message());
                stopped = true;
                return;
            }
        }
        // The same handler serves up to three waits. The first to complete starts a pump, which
        // raises the generation and so retires the others.
        if (ev & POLLIN) sd.async_wait(asio::posix::stream_descriptor::wait_read, on_ready);
        if (ev & POLLOUT) sd.async_wait(asio::posix::stream_descriptor::wait_write, on_ready);
        if (auto deadline = conn.timeout()) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t now_us =
                static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
            // The deadline is an absolute time on the monotonic clock in microseconds. With a
            // deadline of 5'000'000 and a clock at 4'200'000 the wait is 800'000; a deadline
            // already past gives 0 instead of wrapping around. Waits are cut to one hour, after
            // which the next pump works out the remainder.
            const uint64_t wait_us = *deadline > now_us ? *deadline - now_us : 0;
            timer.expires_after(std::chrono::microseconds(std::min<uint64_t>(wait_us, 3'600'000'000u)));
            timer.async_wait(on_ready);
        }
    }

    void stop() {
        stopped = true;
        ++generation;
        std::error_code ignored;
        sd.cancel(ignored);
        timer.cancel();
        sd.close(ignored);
        conn.set_wake(nullptr);
    }
};

BusDriver::BusDriver(Runtime& rt, dbus::Connection conn)
    : state_(std::make_shared<State>(rt.executor(), std::move(conn))) {
    std::weak_ptr<State> weak = state_;
    // The wake holds only a weak pointer: the state owns the connection, so a strong one would
    // form a cycle and keep both alive.
    state_->conn.set_wake([weak] {
        if (auto s = weak.lock()) asio::post(s->strand, [s] { s->pump(); });
    });
    kick();
}

BusDriver& BusDriver::operator=(BusDriver&& o) noexcept {
    if (this != &o) {
        // The old driver is moved into a local whose destructor posts its stop, so the connection
        // driven until now is released as if it had been dropped.
        BusDriver old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

BusDriver::~BusDriver() {
    if (!state_) return;
    auto s = std::move(state_);
    s->conn.set_wake(nullptr);
    // Pending waits hold the state; stopping on the strand cancels them. When the
    // run time is dropped first, its pending handlers die with it and so does the state.
    asio::post(s->strand, [s] { s->stop(); });
}

void BusDriver::kick() {
    if (!state_) return;
    asio::post(state_->strand, [s = state_] { s->pump(); });
}

Task<Result<dbus::Message>> call(dbus::Connection conn, dbus::Message m, std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto shot = Oneshot<Result<dbus::Message>>::make(ex);
    // The callback shares ownership of the Oneshot, so a reply that comes after this coroutine has
    // given up still has somewhere to go.
    auto slot = conn.call_async(
        m, [shot](Result<dbus::Message> r) { shot->set(std::move(r)); }, timeout);
    if (!slot) co_return std::unexpected(slot.error());
    // sd-bus ends the call itself at `timeout`; the extra second only guards
    // against a connection that is no longer driven.
    auto r = co_await shot->wait(timeout + std::chrono::seconds(1));
    // An empty optional means that nothing arrived in time. An error reported by the bus is a
    // value inside it and is returned by the last line.
    if (!r) co_return fail("D-Bus call timed out");
    co_return std::move(*r);
}

}  // namespace zolt::platform::runtime
