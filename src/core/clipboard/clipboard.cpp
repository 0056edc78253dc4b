// The clipboard handle: a back end for the session's display server and a
// thread of its own that serves the text to other clients while it lives.

#include "core/clipboard/clipboard.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clipboard/clipboard_backend.hpp"
#include "platform/fd.hpp"
#include "platform/spawn.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::clipboard {

namespace detail {

Error unknown_error(std::string_view description) {
    return Error(fmt::format("Unknown error while interacting with the clipboard: {}", description));
}

void TakeOver::taken(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (generation <= taken_) return;
        taken_ = generation;
    }
    changed_.notify_all();
}

void TakeOver::wait(std::uint64_t generation, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return taken_ >= generation; });
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The longest a set_text waits for the serving thread to have put the text
// on the clipboard; each back end bounds its own steps well below this.
constexpr std::chrono::seconds SET_TIMEOUT{5};

}  // namespace

// The caller and the serving thread meet in a mailbox: the caller leaves a
// text and waits for its result; the thread owns the back end and is the
// only one that talks to the display server.
struct Clipboard::Impl {
    detail::TakeOver take_over;
    std::unique_ptr<detail::Backend> backend;
    platform::UniqueFd wake;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::optional<std::string> pending;  // the text the thread is to set next
    std::uint64_t pending_generation = 0;
    std::uint64_t done_generation = 0;  // the last text the thread has set, or failed to
    Result<void> done_result;
    std::optional<Error> broken;  // the connection has failed; the thread has ended

    std::jthread thread;

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (thread.joinable()) {
            platform::wake(wake.get());
            thread.join();
        }
    }

    void serve() noexcept {
        try {
            serve_loop();
        } catch (const std::exception& e) {
            end(detail::unknown_error(e.what()));
        } catch (...) {
            end(detail::unknown_error("the serving thread failed"));
        }
    }

    void serve_loop() {
        for (;;) {
            // Drain before looking at the mailbox: a wake-up after this
            // point leaves the descriptor readable for the wait below.
            platform::drain_wake(wake.get());
            std::optional<std::string> text;
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                text.swap(pending);
                generation = pending_generation;
            }
            if (text) {
                auto r = backend->set(std::move(*text), generation);
                {
                    std::lock_guard lock(mutex);
                    done_generation = generation;
                    done_result = std::move(r);
                }
                changed.notify_all();
                continue;
            }
            if (auto r = backend->serve_once(wake.get()); !r) {
                end(detail::unknown_error(r.error().message));
                return;
            }
        }
    }

    void end(Error e) {
        {
            std::lock_guard lock(mutex);
            broken = std::move(e);
        }
        changed.notify_all();
    }
};

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clipboard::Clipboard(Clipboard&&) noexcept = default;
Clipboard& Clipboard::operator=(Clipboard&&) noexcept = default;
Clipboard::~Clipboard() = default;

Result<Clipboard> Clipboard::open() {
    // Readers that go away mid-transfer must not end the process.
    platform::ignore_sigpipe();

    auto impl = std::make_unique<Impl>();
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    Result<std::unique_ptr<detail::Backend>> backend =
        std::unexpected(Error(std::string(detail::UNSUPPORTED)));
    if (wayland != nullptr) backend = detail::open_wayland(impl->take_over);
    if (!backend && x11 != nullptr && *x11 != '\0') {
        // A Wayland session without the data-control protocol may still run
        // X clients; an X failure then explains more than the Wayland one.
        backend = detail::open_x11(impl->take_over);
    }
    if (!backend) return std::unexpected(std::move(backend.error()));
    impl->backend = std::move(*backend);

    auto wake = platform::make_wake_fd();
    if (!wake) return std::unexpected(detail::unknown_error(wake.error().message));
    impl->wake = std::move(*wake);
    Impl* raw = impl.get();
    impl->thread = std::jthread([raw] { raw->serve(); });
    return Clipboard(std::move(impl));
}

Result<void> Clipboard::set_text(std::string_view text, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + std::max(wait, std::chrono::milliseconds{0});
    if (!platform::is_utf8(text)) return std::unexpected(Error(std::string(detail::CONVERSION_FAILURE)));

    Impl& s = *impl_;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(s.mutex);
        if (s.broken) return std::unexpected(*s.broken);
        generation = ++s.pending_generation;
        s.pending = std::string(text);
        platform::wake(s.wake.get());
        const bool answered = s.changed.wait_for(
            lock, SET_TIMEOUT, [&] { return s.done_generation >= generation || s.broken.has_value(); });
        if (s.done_generation < generation) {
            if (s.broken) return std::unexpected(*s.broken);
            if (!answered)
                return std::unexpected(detail::unknown_error("the clipboard did not answer in time"));
        }
        // A later text from another caller may have replaced this one; its result stands for both.
        if (!s.done_result) return std::unexpected(s.done_result.error());
    }
    if (wait.count() > 0) s.take_over.wait(generation, deadline);
    return {};
}

}  // namespace zolt::core::clipboard
