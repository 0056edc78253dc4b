#pragma once
// An org.kde.KWin.ScreenShot2 service of our own on a private bus: it records
// each capture request and answers as the test's plan says, writing the image
// into the descriptor it was sent (late, in pieces, or never).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus.hpp"
#include "platform/runtime.hpp"
#include "support/private_bus.hpp"

namespace zolt::test {

struct KwinPlan {
    platform::dbus::Dict reply;             // the a{sv} answer
    std::optional<std::string> error_name;  // answer with this D-Bus error instead
    std::string error_text;
    bool reply_string_instead = false;         // answer with body "s" (a wrong signature)
    std::vector<std::vector<uint8_t>> pieces;  // written in order into the descriptor
    std::chrono::milliseconds first_delay{0};  // before the first piece
    std::chrono::milliseconds gap{0};          // between pieces
    bool before_reply = false;                 // the pieces written whole before the answer
};

struct KwinRequest {
    std::string member;
    std::optional<std::string> output;
    platform::dbus::Dict options;
    bool had_fd = false;
};

class FakeKwin {
  public:
    // Starts a private bus, claims "org.kde.KWin" on a service connection driven
    // by a run time, and opens a client connection for the code under test.
    FakeKwin();
    ~FakeKwin();

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    platform::dbus::Connection& client() { return client_; }
    [[nodiscard]] const std::string& address() const { return bus_.address(); }

    void set_plan(KwinPlan plan);
    // Plans used one per request, in order; the last one repeats.
    void set_plans(std::vector<KwinPlan> plans);
    std::vector<KwinRequest> requests();
    // Waits until every writer thread has finished.
    void join_writers();

  private:
    bool serve(platform::dbus::Message& m);

    PrivateBus bus_;
    platform::runtime::Runtime runtime_{2};
    platform::dbus::Connection service_;
    platform::dbus::Connection client_;
    platform::dbus::Slot object_;
    platform::runtime::BusDriver driver_;
    std::mutex m_;
    std::vector<KwinPlan> plans_;
    size_t next_plan_ = 0;
    std::vector<KwinRequest> requests_;
    std::vector<std::jthread> writers_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace zolt::test
