/*
 * Puts a screenshot service on a private bus, where serve() records a capture call, picks its
 * plan, replies, and hands the image bytes to a writer thread. Tests set plans and read requests
 * from their own thread, so m_ guards the plans, the requests and the writer list. A constructor
 * step that fails leaves ok() false and its reason in error().
 */
#include "support/fake_kwin.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zolt::test {

namespace dbus = platform::dbus;

FakeKwin::FakeKwin() {
    auto conns = open_service(bus_, "org.kde.KWin");
    if (!conns) {
        error_ = conns.error().message;
        return;
    }
    service_ = conns->service;
    client_ = conns->client;
    auto o =
        service_.export_object("/org/kde/KWin/ScreenShot2", [this](dbus::Message& m) { return serve(m); });
    if (!o) {
        error_ = o.error().message;
        return;
    }
    object_ = std::move(*o);
    driver_ = platform::runtime::BusDriver(runtime_, service_);
    ok_ = true;
}

FakeKwin::~FakeKwin() {
    join_writers();
    object_.reset();
    driver_ = platform::runtime::BusDriver();
}

void FakeKwin::set_plan(KwinPlan plan) { set_plans({std::move(plan)}); }

void FakeKwin::set_plans(std::vector<KwinPlan> plans) {
    std::lock_guard g(m_);
    plans_ = std::move(plans);
    next_plan_ = 0;
}

std::vector<KwinRequest> FakeKwin::requests() {
    std::lock_guard g(m_);
    return requests_;
}

// The threads are swapped out under the lock but joined outside it, so serve() can still take m_
// while a slow writer finishes.
void FakeKwin::join_writers() {
    std::vector<std::jthread> w;
    {
        std::lock_guard g(m_);
        w.swap(writers_);
    }
    w.clear();  // joins
}

namespace {
void write_pieces(int fd, const std::vector<std::vector<uint8_t>>& pieces, std::chrono::milliseconds gap) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        size_t off = 0;
        // write() may take only part of a piece. A failed write gives up the rest of that piece,
        // and the next one is still tried.
        while (off < pieces[i].size()) {
            ssize_t n = write(fd, pieces[i].data() + off, pieces[i].size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
}
}  // namespace

bool FakeKwin::serve(dbus::Message& m) {
    if (!m.is_method_call() || m.interface() != "org.kde.KWin.ScreenShot2") return false;
    KwinRequest req;
    req.member = m.member();
    // CaptureScreen carries an output name ahead of its options, so the name must be read first.
    if (req.member == "CaptureScreen") {
        auto name = m.read_string();
        if (name) req.output = *name;
    } else if (req.member != "CaptureActiveScreen") {
        return false;
    }
    if (auto opts = m.read_dict()) req.options = *opts;
    int fd = -1;
    if (auto h = m.read_fd()) {
        req.had_fd = true;
        // A duplicate of our own stays valid for the writer thread after this handler returns.
        fd = fcntl(h->fd, F_DUPFD_CLOEXEC, 3);
    }
    KwinPlan plan;
    {
        std::lock_guard g(m_);
        requests_.push_back(req);
        if (!plans_.empty()) {
            // With two plans, requests one, two and three use indexes 0, 1 and 1.
            plan = plans_[std::min(next_plan_, plans_.size() - 1)];
            ++next_plan_;
        }
    }
    if (fd >= 0 && plan.before_reply) {
        write_pieces(fd, plan.pieces, {});
        // The writer thread then has nothing left to write, but it still closes the descriptor
        // after first_delay.
        plan.pieces.clear();
    }
    if (plan.error_name) {
        auto e = service_.new_method_error(m, *plan.error_name, plan.error_text);
        if (e) (void)service_.send(*e);
    } else {
        auto r = service_.new_method_return(m);
        if (r) {
            if (plan.reply_string_instead) {
                r->append("not a dictionary");
            } else {
                r->append_dict(plan.reply);
            }
            (void)service_.send(*r);
        }
    }
    // An error reply does not stop the writer: planned pieces are still written.
    if (fd < 0) return true;
    std::lock_guard g(m_);
    writers_.emplace_back([fd, pieces = std::move(plan.pieces), first = plan.first_delay, gap = plan.gap] {
        std::this_thread::sleep_for(first);
        write_pieces(fd, pieces, gap);
        close(fd);
    });
    return true;
}

}  // namespace zolt::test
