/*
 * Plays the screenshot portal and its permission store on a bus the caller supplies. serve()
 * answers a Screenshot call with a request path and leaves the later Response signal to a sender
 * thread, while serve_request() and serve_store() answer on the spot. Handlers copy what they need
 * from the plan under m_, so set_plan() affects later calls and not a Response already under way.
 * Sender threads use both connections and must be joined before those go.
 */
#include "support/fake_portal.hpp"

namespace zolt::test {

namespace dbus = platform::dbus;

FakePortal::FakePortal(const std::string& address) {
    auto s = dbus::Connection::open_address(address);
    // A second connection has its own unique name on the bus, so its signals carry a different
    // sender from the portal's.
    auto f = dbus::Connection::open_address(address);
    if (!s || !f) {
        error_ = !s ? s.error().message : f.error().message;
        return;
    }
    service_ = *s;
    forger_ = *f;
    // Without queueing, a name that already has an owner is refused at once, and the constructor
    // reports it instead of waiting behind that owner.
    auto owned = service_.request_name("org.freedesktop.portal.Desktop", dbus::NAME_DO_NOT_QUEUE);
    if (!owned || *owned != dbus::NameReply::PrimaryOwner) {
        error_ = "cannot own org.freedesktop.portal.Desktop";
        return;
    }
    auto o = service_.export_object("/org/freedesktop/portal/desktop",
                                    [this](dbus::Message& m) { return serve(m); });
    // Request objects get their paths per call, so one handler is exported for what lies below
    // this path; serve_request() records which path was closed.
    auto r = service_.export_object(
        "/org/freedesktop/portal/desktop/request", [this](dbus::Message& m) { return serve_request(m); },
        true);
    // The permission store beside it, as the portal's own bus has it.
    auto store_owned =
        service_.request_name("org.freedesktop.impl.portal.PermissionStore", dbus::NAME_DO_NOT_QUEUE);
    auto st = service_.export_object("/org/freedesktop/impl/portal/PermissionStore",
                                     [this](dbus::Message& m) { return serve_store(m); });
    if (!o || !r || !st || !store_owned) {
        error_ = "cannot export the portal objects";
        return;
    }
    object_ = std::move(*o);
    requests_object_ = std::move(*r);
    store_object_ = std::move(*st);
    driver_ = platform::runtime::BusDriver(runtime_, service_);
    ok_ = true;
}

// Senders are joined first because they still use service_ and forger_.
FakePortal::~FakePortal() {
    join();
    object_.reset();
    requests_object_.reset();
    store_object_.reset();
    driver_ = platform::runtime::BusDriver();
}

void FakePortal::set_plan(PortalPlan p) {
    std::lock_guard g(m_);
    plan_ = std::move(p);
}

std::vector<PortalRequest> FakePortal::requests() {
    std::lock_guard g(m_);
    return requests_;
}

std::vector<std::string> FakePortal::closed_requests() {
    std::lock_guard g(m_);
    return closed_;
}

// The swapped-out threads join when the local vector is destroyed, after the lock is released.
// This can take as long as the longest planned delay.
void FakePortal::join() {
    std::vector<std::jthread> s;
    {
        std::lock_guard g(m_);
        s.swap(senders_);
    }
}

// Close is recorded and acknowledged only; a Response already planned for that path is still sent.
bool FakePortal::serve_request(dbus::Message& m) {
    if (!m.is_method_call() || m.interface() != "org.freedesktop.portal.Request" || m.member() != "Close") {
        return false;
    }
    {
        std::lock_guard g(m_);
        closed_.push_back(m.path());
    }
    if (auto r = service_.new_method_return(m)) (void)service_.send(*r);
    return true;
}

bool FakePortal::serve_store(dbus::Message& m) {
    if (!m.is_method_call() || m.interface() != "org.freedesktop.impl.portal.PermissionStore" ||
        m.member() != "Lookup") {
        return false;
    }
    std::optional<std::string> stored;
    {
        std::lock_guard g(m_);
        stored = plan_.stored;
    }
    auto table = m.read_string();
    auto id = m.read_string();
    // A plan without a stored answer, unreadable arguments, or another table or id all get the
    // same NotFound error.
    if (!stored || !table || !id || *table != "screenshot" || *id != "screenshot") {
        if (auto e = service_.new_method_error(m, "org.freedesktop.portal.Error.NotFound",
                                               "No entry for screenshot"))
            (void)service_.send(*e);
        return true;
    }
    if (auto r = service_.new_method_return(m)) {
        // The reply has the signature a{sas}v: a map with one entry that holds the stored answer
        // as a one-string list, then a byte in a variant.
        r->open_container('a', "{sas}").open_container('e', "sas");
        r->append("").append_strings({*stored});
        r->close_container().close_container();
        r->open_container('v', "y").append(uint8_t{0}).close_container();
        (void)service_.send(*r);
    }
    return true;
}

bool FakePortal::serve(dbus::Message& m) {
    if (!m.is_method_call() || m.interface() != "org.freedesktop.portal.Screenshot" ||
        m.member() != "Screenshot") {
        return false;
    }
    PortalRequest req;
    req.sender = m.sender();
    if (auto p = m.read_string()) req.parent_window = *p;
    if (auto d = m.read_dict()) req.options = *d;
    PortalPlan plan;
    {
        std::lock_guard g(m_);
        requests_.push_back(req);
        plan = plan_;
    }
    if (plan.error_name) {
        if (auto e = service_.new_method_error(m, *plan.error_name, plan.error_text)) (void)service_.send(*e);
        return true;
    }
    std::string token;
    if (auto it = req.options.find("handle_token"); it != req.options.end()) {
        if (auto* s = std::get_if<std::string>(&it->second)) token = *s;
    }
    // A sender ":1.42" with token "t1" gives a path ending in "request/1_42/t1". Portal clients
    // can work out this path themselves and listen on it before they call. The sender must not be
    // empty, or substr(1) throws.
    std::string caller = req.sender.substr(1);
    for (auto& c : caller) {
        if (c == '.') c = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    // The path is sent before the sender thread starts, so the caller has its reply queued ahead
    // of the real Response.
    if (auto r = service_.new_method_return(m)) {
        r->append(dbus::ObjectPath{path});
        (void)service_.send(*r);
    }
    // This leaves out the forged Response as well.
    if (plan.never_respond) return true;
    // Path and destination are captured by value, because the lambda runs after this handler and
    // its message are gone.
    auto respond = [path, dest = req.sender](dbus::Connection& c, uint32_t code, const std::string& uri) {
        auto sig = c.new_signal(path, "org.freedesktop.portal.Request", "Response");
        if (!sig) return;
        sig->set_destination(dest).append(code);
        dbus::Dict results;
        // An empty uri leaves the key out, so the results dictionary is empty.
        if (!uri.empty()) results["uri"] = uri;
        sig->append_dict(results);
        (void)c.send(*sig);
        (void)c.flush();
    };
    std::lock_guard g(m_);
    senders_.emplace_back([this, plan, respond] {
        // The forged Response goes out with code 0 before the delay, on the same path as the real
        // one; the sender is what sets them apart.
        if (plan.forged_uri) respond(forger_, 0, *plan.forged_uri);
        std::this_thread::sleep_for(plan.delay);
        respond(service_, plan.code, plan.uri);
    });
    return true;
}

}  // namespace zolt::test
