#pragma once
// The async run time: one asio io_context run by N worker threads.
//
// A thread "enters" a run time with `Runtime::enter()`; code below it finds the
// run time through `Runtime::current()` (thread-local). Tasks are C++20
// coroutines (asio::awaitable). A D-Bus connection is driven on the run time by
// `BusDriver`: it waits for the bus descriptor and the bus's own deadline and
// runs `process()` on a worker until nothing is pending.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// asio reads the standard library's configuration (aligned allocation among it)
// when first included, so it must come after a standard header in every file.
// clang-format off
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/bind_executor.hpp>
// clang-format on

#include "platform/dbus.hpp"
#include "platform/error.hpp"

namespace zolt::platform::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
  public:
    // Starts `workers` threads (at least one) that run the context until the
    // run time is dropped.
    explicit Runtime(unsigned workers = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] asio::io_context& context() { return ctx_; }
    [[nodiscard]] asio::any_io_executor executor() { return ctx_.get_executor(); }

    // Marks this run time as the calling thread's current one until the guard drops.
    class EnterGuard {
      public:
        EnterGuard(EnterGuard&&) noexcept;
        EnterGuard(const EnterGuard&) = delete;
        EnterGuard& operator=(const EnterGuard&) = delete;
        ~EnterGuard();

      private:
        friend class Runtime;
        explicit EnterGuard(Runtime* rt);
        Runtime* previous_;
        bool active_ = true;
    };
    [[nodiscard]] EnterGuard enter();
    // The run time the calling thread has entered (worker threads count as
    // having entered theirs), or nullptr.
    [[nodiscard]] static Runtime* current();
    // True on one of this run time's worker threads.
    [[nodiscard]] bool on_worker() const;

    // Starts a task; its result is dropped. Exceptions are caught and logged.
    void spawn(Task<> task);

    // Runs a task to completion while the calling (non-worker) thread waits.
    // Returns nullopt when `bound` passes first (the task is then left to finish
    // on its own; it must not borrow from the caller).
    template <class T>
    std::optional<T> block_on(Task<T> task, std::chrono::steady_clock::duration bound =
                                                std::chrono::steady_clock::duration::max()) {
        // The result is handed over on this run time's own executor. A future
        // from asio::use_future ties the completion to the system executor,
        // whose first use starts a pool of twice as many threads as the
        // machine has cores, idle for the rest of the process.
        auto done = std::make_shared<std::promise<std::optional<T>>>();
        auto fut = done->get_future();
        asio::co_spawn(ctx_, std::move(task),
                       asio::bind_executor(ctx_.get_executor(), [done](std::exception_ptr e, T value) {
                           if (e)
                               done->set_value(std::nullopt);
                           else
                               done->set_value(std::move(value));
                       }));
        if (bound == std::chrono::steady_clock::duration::max()) {
            fut.wait();
        } else if (fut.wait_for(bound) != std::future_status::ready) {
            return std::nullopt;
        }
        return fut.get();
    }

    void stop();

  private:
    asio::io_context ctx_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::jthread> threads_;
};

// Sleeps on the current task's executor.
Task<> sleep_for(std::chrono::steady_clock::duration d);

// A value delivered once from any thread and awaited once with a bound.
template <class T>
class Oneshot : public std::enable_shared_from_this<Oneshot<T>> {
  public:
    static std::shared_ptr<Oneshot> make(asio::any_io_executor ex) {
        return std::shared_ptr<Oneshot>(new Oneshot(std::move(ex)));
    }

    // The first value wins; later ones are dropped. Safe from any thread.
    void set(T v) {
        {
            std::lock_guard g(m_);
            if (value_) return;
            value_.emplace(std::move(v));
        }
        asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
    }

    [[nodiscard]] bool ready() const {
        std::lock_guard g(m_);
        return value_.has_value();
    }

    // nullopt when `bound` passes before a value arrives.
    Task<std::optional<T>> wait(std::chrono::steady_clock::duration bound) {
        auto self = this->shared_from_this();
        co_return co_await asio::co_spawn(strand_, self->wait_on_strand(bound), asio::use_awaitable);
    }

  private:
    explicit Oneshot(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

    std::optional<T> take() {
        std::lock_guard g(m_);
        std::optional<T> out = std::move(value_);
        if (out) taken_ = true;
        return out;
    }

    Task<std::optional<T>> wait_on_strand(std::chrono::steady_clock::duration bound) {
        // Runs on the strand, like the cancel posted by set(): a value stored
        // before the wait begins is seen here, one stored later cancels the wait.
        {
            std::lock_guard g(m_);
            if (value_) co_return std::move(value_);
        }
        if (bound > std::chrono::hours(24 * 365)) bound = std::chrono::hours(24 * 365);
        timer_.expires_after(bound);
        std::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard g(m_);
        co_return std::move(value_);
    }

    mutable std::mutex m_;
    std::optional<T> value_;
    bool taken_ = false;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
};

// Drives one D-Bus connection on a run time until dropped. While it lives,
// handlers of the connection run on the run time's workers. Drop it before its
// run time. Several drivers of one connection in turn (one per request) are
// fine; each watches a duplicate of the bus descriptor.
class BusDriver {
  public:
    BusDriver() = default;
    BusDriver(Runtime& rt, dbus::Connection conn);
    BusDriver(BusDriver&&) noexcept = default;
    BusDriver& operator=(BusDriver&&) noexcept;
    BusDriver(const BusDriver&) = delete;
    BusDriver& operator=(const BusDriver&) = delete;
    ~BusDriver();

    // Makes the driver look at the connection again (after a send from elsewhere).
    void kick();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A method call awaited on the run time: the connection must be driven by a BusDriver.
Task<Result<dbus::Message>> call(dbus::Connection conn, dbus::Message m,
                                 std::chrono::milliseconds timeout = dbus::DEFAULT_CALL_TIMEOUT);

}  // namespace zolt::platform::runtime
