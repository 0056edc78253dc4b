/*
 * Checks the D-Bus wrapper, the coroutine runtime and the driver that joins them. The fixture
 * tests send calls from a client connection to a server connection on the same bus, where serve
 * picks a canned behaviour by member name. Blocking calls need only the server to be driven, while
 * the asynchronous tests add a second driver for the client. The remaining tests need no service:
 * one connects to a socket that never completes authentication, and the others look at the runtime
 * alone.
 */
#include "platform/dbus.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/runtime.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_socket.hpp"

namespace {
namespace dbus = zolt::platform::dbus;
namespace rt = zolt::platform::runtime;
using namespace std::chrono_literals;

constexpr const char* IFACE = "org.example.Test";

// A bus with a service connection driven by a run time, and a plain client.
struct BusFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the bus outlives both connections and the runtime
    // outlives the driver that was built on it.
    zolt::test::PrivateBus bus;
    rt::Runtime runtime{2};
    dbus::Connection server;
    dbus::Connection client;
    rt::BusDriver driver;
    dbus::Slot object;

    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        auto s = dbus::Connection::open_address(bus.address());
        ASSERT_TRUE(s) << s.error().message;
        server = *s;
        auto c = dbus::Connection::open_address(bus.address());
        ASSERT_TRUE(c) << c.error().message;
        client = *c;
        // The handler captures this, so the slot it is stored behind must not outlive the fixture.
        auto o = server.export_object("/t", [this](dbus::Message& m) { return serve(m); });
        ASSERT_TRUE(o) << o.error().message;
        object = std::move(*o);
        // The driver starts last, once the object is exported, so no call can reach the server
        // before serve is in place.
        driver = rt::BusDriver(runtime, server);
    }

    void TearDown() override {
        // The handler goes first, then the driver is replaced by an empty one while the runtime
        // and the server connection still exist.
        object.reset();
        driver = rt::BusDriver();
    }

    // Returns true when the message has been dealt with, even if no reply was sent, and false when
    // it is not a call this object knows. Replies go out through the server connection from inside
    // the handler.
    bool serve(dbus::Message& m) {
        if (!m.is_method_call() || m.interface() != IFACE) return false;
        if (m.member() == "Echo") {
            auto d = m.read_dict();
            auto r = server.new_method_return(m);
            if (!d || !r) return false;
            r->append_dict(*d);
            (void)server.send(*r);
            return true;
        }
        if (m.member() == "Fail") {
            auto text = m.read_string();
            // An unreadable argument is turned into an empty error text, so the caller still gets
            // an error reply.
            auto r = server.new_method_error(m, "org.example.Error.Nope", text ? *text : "");
            if (r) (void)server.send(*r);
            return true;
        }
        if (m.member() == "Silent") return true;  // never answers
        if (m.member() == "Shout") {
            // The signal is sent before the method return, so a client that has the reply knows
            // the signal was already sent.
            auto sig = server.new_signal("/t", IFACE, "Shouted");
            if (sig) {
                sig->append(std::string_view("hello"));
                (void)server.send(*sig);
            }
            auto r = server.new_method_return(m);
            if (r) (void)server.send(*r);
            return true;
        }
        return false;
    }

    // Addresses the server by its unique name, so the tests need no well-known name to reach it.
    // The caller appends arguments before sending.
    dbus::Message method(const char* member) {
        auto m = client.new_method_call(server.unique_name(), "/t", IFACE, member);
        EXPECT_TRUE(m);
        return *m;
    }
};

TEST_F(BusFixture, DictOfEveryBasicTypeRoundTrips) {
    // One entry for each basic type, keyed by its D-Bus type code and often holding a limit of its
    // range, such as 65535 for q. The int32 minimum is written as a subtraction because 2147483648
    // does not fit an int.
    const dbus::Dict sent{
        {"b", true},
        {"y", uint8_t{200}},
        {"n", int16_t{-7}},
        {"q", uint16_t{65535}},
        {"i", int32_t{-2147483647 - 1}},
        {"u", uint32_t{4294967295u}},
        {"x", int64_t{-5}},
        {"t", uint64_t{18446744073709551615u}},
        {"d", 0.5},
        {"s", std::string("text ünïcode")},
        {"o", dbus::ObjectPath{"/a/b"}},
        {"g", dbus::Signature{"a{sv}"}},
    };
    auto m = method("Echo");
    m.append_dict(sent);
    auto reply = client.call(m, 5s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->signature(), "a{sv}");
    auto got = reply->read_dict();
    ASSERT_TRUE(got) << got.error().message;
    // Equality covers the held type as well as the value, so a y that came back as a u would fail
    // although both hold 200.
    EXPECT_EQ(*got, sent);
}

// Builds the message by hand and reads it back locally; nothing is sent. The containers nest as
// array, dict entry, variant, and must be closed in the opposite order.
TEST_F(BusFixture, NestedVariantValuesReadAsOtherWithTheirSignature) {
    auto m2 = method("Echo");
    m2.open_container('a', "{sv}");
    m2.open_container('e', "sv").append("list").open_container('v', "as");
    m2.append_strings({"a", "b"}).close_container().close_container();
    m2.close_container();
    ASSERT_TRUE(m2.status());
    // sd-bus refuses to read a message that is not sealed. Sending would normally seal it, so this
    // does it by hand with serial 1, and the rewind then puts the read position at the start.
    ASSERT_GE(sd_bus_message_seal(m2.raw(), 1, 0), 0);
    ASSERT_TRUE(m2.rewind());
    auto d = m2.read_dict();
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_EQ(d->count("list"), 1u);
    // A string array inside the variant has no basic type to map to, so only its signature is
    // kept.
    EXPECT_EQ(std::get<dbus::Other>(d->at("list")).signature, "as");
}

TEST_F(BusFixture, ErrorRepliesBecomeNameColonMessage) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"it failed", "org.example.Error.Nope: it failed"},
        {"", "org.example.Error.Nope: no details"},
    };
    // The text travels to serve and comes back as the error's message. An empty one is replaced by
    // a fixed phrase, so the result never ends in a bare colon.
    for (const auto& c : cases) {
        auto m = method("Fail");
        m.append(c.text);
        auto reply = client.call(m, 5s);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, c.expected);
    }
}

TEST_F(BusFixture, BlockingCallEndsAtItsBound) {
    auto m = method("Silent");
    // serve reports Silent as handled without replying, so only the 200 ms bound can end this
    // call.
    auto reply = client.call(m, 200ms);
    ASSERT_FALSE(reply);
    // Who did not answer, what it was asked and the bound.
    EXPECT_EQ(reply.error().message, m.destination() + " did not answer Silent: timed out after 200 ms");
    EXPECT_EQ(reply.error().code, ETIMEDOUT);
}

TEST_F(BusFixture, AsyncCallAndSignalMatchRunOnTheRuntime) {
    // The fixture drives the server only. Without a driver of its own the client would not process
    // the reply or the signal while the test thread sits in block_on.
    rt::BusDriver client_driver(runtime, client);
    auto shot = rt::Oneshot<std::string>::make(runtime.executor());
    // The match is in place before Shout is called, otherwise the signal could pass unseen. It
    // filters on the unique name because that is the sender the bus stamps on messages.
    auto match = client.add_match(
        fmt::format("type='signal',sender='{}',interface='{}',member='Shouted'", server.unique_name(), IFACE),
        [shot](dbus::Message& m) {
            auto s = m.read_string();
            shot->set(s ? *s : "?");
            return true;
        });
    ASSERT_TRUE(match) << match.error().message;
    auto m = method("Shout");
    // The inner 5 s bounds the call and the outer 10 s bounds the wait for the whole task. An
    // empty optional means the outer bound ran out; a failed call shows up as an error inside it.
    auto reply = runtime.block_on(rt::call(client, m, 5s), 10s);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(*reply) << reply->error().message;
    auto sig = runtime.block_on(shot->wait(5s), 10s);
    // Both layers must hold a value: the outer one from block_on, the inner one from the oneshot's
    // own wait.
    ASSERT_TRUE(sig && *sig);
    EXPECT_EQ(**sig, "hello");
}

TEST_F(BusFixture, AsyncCallErrorReplyKeepsNameAndMessage) {
    rt::BusDriver client_driver(runtime, client);
    auto m = method("Fail");
    m.append("nope");
    auto reply = runtime.block_on(rt::call(client, m, 5s), 10s);
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().message, "org.example.Error.Nope: nope");
}

// Two connections compete for names. The outcome depends on the flags of both sides: the owner
// must have allowed replacement and the newcomer must ask for it.
TEST_F(BusFixture, RequestNameWithReplacementFlags) {
    constexpr uint32_t ALL =
        dbus::NAME_ALLOW_REPLACEMENT | dbus::NAME_REPLACE_EXISTING | dbus::NAME_DO_NOT_QUEUE;
    // The flags are the bits 1, 2 and 4 of the D-Bus protocol, so together they make 7.
    static_assert(ALL == 7);
    auto first = client.request_name("org.example.Single", ALL);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, dbus::NameReply::PrimaryOwner);
    auto again = client.request_name("org.example.Single", ALL);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dbus::NameReply::AlreadyOwner);

    auto other = dbus::Connection::open_address(bus.address());
    ASSERT_TRUE(other);
    auto taken = other->request_name("org.example.Single", ALL);
    ASSERT_TRUE(taken);
    // The client had allowed replacement, so the second connection becomes owner at once instead
    // of being queued or refused.
    EXPECT_EQ(*taken, dbus::NameReply::PrimaryOwner);
    auto owner = client.get_name_owner("org.example.Single");
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, other->unique_name());

    // Without ALLOW_REPLACEMENT the owner keeps the name against flag 7.
    auto stubborn = client.request_name("org.example.Stubborn", dbus::NAME_DO_NOT_QUEUE);
    ASSERT_TRUE(stubborn);
    auto refused = other->request_name("org.example.Stubborn", ALL);
    ASSERT_TRUE(refused);
    // The client passed only the do-not-queue flag here. The request to replace is therefore
    // refused, and as queueing is off too the answer is Exists.
    EXPECT_EQ(*refused, dbus::NameReply::Exists);
    auto has = other->name_has_owner("org.example.Nobody");
    ASSERT_TRUE(has);
    EXPECT_FALSE(*has);
}

TEST(BusOpen, ABusThatNeverAnswersItsAuthenticationFailsAtTheBound) {
    zolt::test::SilentSocket silent;
    ASSERT_FALSE(silent.path().empty());
    auto opened = dbus::Connection::open_address(silent.bus_address(), 300ms);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ETIMEDOUT);
    EXPECT_EQ(opened.error().message,
              "Cannot connect to the bus at " + silent.bus_address() +
                  ": the bus accepted the connection but did not complete its authentication within 300 ms");
    // The failed open made a single connection and did not retry. This is checked before the
    // session attempt below, which connects again.
    EXPECT_EQ(silent.accepted(), 1);

    // Points the session bus at the same silent socket for the rest of the test. The error then
    // names the session bus and not the address.
    zolt::test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", silent.bus_address());
    auto session = dbus::Connection::open_session(300ms);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().code, ETIMEDOUT);
    EXPECT_EQ(session.error().message,
              "Cannot connect to the session bus: the bus accepted the connection but did not complete its "
              "authentication within 300 ms");
}

// Guards nest like a stack: leaving b's scope brings back a, and leaving a's brings back null.
// Entering sets the current runtime but does not make the calling thread a worker.
TEST(Runtime, EnterSetsTheCurrentRuntimeForTheThread) {
    EXPECT_EQ(rt::Runtime::current(), nullptr);
    rt::Runtime a(1);
    {
        auto g = a.enter();
        EXPECT_EQ(rt::Runtime::current(), &a);
        EXPECT_FALSE(a.on_worker());
        rt::Runtime b(1);
        {
            auto g2 = b.enter();
            EXPECT_EQ(rt::Runtime::current(), &b);
        }
        EXPECT_EQ(rt::Runtime::current(), &a);
    }
    EXPECT_EQ(rt::Runtime::current(), nullptr);
    // The lambda's captures live in the lambda object, not in the coroutine frame. That object is
    // a temporary that lasts to the end of this statement, and block_on finishes the task before
    // then.
    auto seen = a.block_on([&]() -> rt::Task<std::pair<rt::Runtime*, bool>> {
        co_return std::pair{rt::Runtime::current(), a.on_worker()};
    }());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, &a);
    EXPECT_TRUE(seen->second);
}

// Covers a value set before the wait, one set during it and one that never comes. The outer
// optional belongs to block_on and the inner one to the wait.
TEST(Runtime, OneshotDeliversEarlyOrLateValuesAndExpires) {
    rt::Runtime r(2);
    auto early = rt::Oneshot<int>::make(r.executor());
    early->set(1);
    early->set(2);  // the first value wins
    EXPECT_EQ(r.block_on(early->wait(5s)), std::optional<std::optional<int>>(1));

    auto late = rt::Oneshot<int>::make(r.executor());
    // The delay gives the wait time to begin first. The oneshot handle is captured by value, so
    // the thread keeps its own.
    std::jthread setter([late] {
        std::this_thread::sleep_for(50ms);
        late->set(3);
    });
    EXPECT_EQ(r.block_on(late->wait(30s)), std::optional<std::optional<int>>(3));

    auto never = rt::Oneshot<int>::make(r.executor());
    auto res = r.block_on(never->wait(20ms));
    ASSERT_TRUE(res);
    // The task itself finished, so the outer optional is set; the inner one is empty because 20 ms
    // passed without a value.
    EXPECT_FALSE(res->has_value());
}

}  // namespace
