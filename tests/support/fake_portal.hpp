#pragma once
// A Screenshot portal of our own on a bus: it answers Screenshot with the
// request object's path and then (as planned) emits Response to the caller,
// optionally after a forged Response from another connection.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus.hpp"
#include "platform/runtime.hpp"

namespace zolt::test {

struct PortalPlan {
    uint32_t code = 0;
    std::string uri;
    std::optional<std::string> error_name;  // answer Screenshot with this error instead
    std::string error_text;
    bool never_respond = false;
    std::optional<std::string> forged_uri;  // another connection sends Response(0, this) first
    std::chrono::milliseconds delay{20};
    // The permission store's screenshot answer for unsandboxed applications ("yes",
    // "no"); none: the store has no entry.
    std::optional<std::string> stored;
};

struct PortalRequest {
    std::string parent_window;
    platform::dbus::Dict options;
    std::string sender;
};

class FakePortal {
  public:
    explicit FakePortal(const std::string& address);
    ~FakePortal();

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    void set_plan(PortalPlan p);
    std::vector<PortalRequest> requests();
    std::vector<std::string> closed_requests();  // paths that received Request.Close
    void join();

  private:
    bool serve(platform::dbus::Message& m);
    bool serve_request(platform::dbus::Message& m);
    bool serve_store(platform::dbus::Message& m);

    platform::runtime::Runtime runtime_{2};
    platform::dbus::Connection service_;
    platform::dbus::Connection forger_;
    platform::dbus::Slot object_;
    platform::dbus::Slot requests_object_;
    platform::dbus::Slot store_object_;
    platform::runtime::BusDriver driver_;
    std::mutex m_;
    PortalPlan plan_;
    std::vector<PortalRequest> requests_;
    std::vector<std::string> closed_;
    std::vector<std::jthread> senders_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace zolt::test
