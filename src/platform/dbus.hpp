#pragma once
// A thin owner of sd-bus connections and messages.
//
// sd-bus is not thread-safe, so every operation on one connection takes that
// connection's (recursive) lock: messages may be built and read on any thread,
// and handlers run inside `process()` with the lock held. A connection is a
// cheap handle; copies share the same bus. The async run time drives a
// connection's descriptor through `fd()`, `events()`, `timeout()` and
// `process()` (see platform/runtime.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace zolt::platform::dbus {

// Default bound of a blocking method call.
inline constexpr std::chrono::milliseconds DEFAULT_CALL_TIMEOUT{25000};
// Default bound of opening a connection: connecting, authenticating and the
// bus daemon's answer to Hello. Running out of it is an error with code ETIMEDOUT.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{5000};
// Bound of the bus daemon's own methods (RequestName, and AddMatch, which
// sd-bus calls itself): a bus daemon answers them at once or has hung.
inline constexpr std::chrono::milliseconds BUS_DAEMON_TIMEOUT{5000};

struct ObjectPath {
    std::string value;
    bool operator==(const ObjectPath&) const = default;
};

struct Signature {
    std::string value;
    bool operator==(const Signature&) const = default;
};

// A unix descriptor inside a message. When appended, the bus duplicates it; when
// read, it is the message's own descriptor (valid while the message lives).
struct UnixFd {
    int fd = -1;
    bool operator==(const UnixFd&) const = default;
};

// The value of a variant when it is a basic type. A variant holding any other
// type (an array, a struct, a nested variant) is read as `Other` with its signature.
struct Other {
    std::string signature;
    bool operator==(const Other&) const = default;
};

using Value = std::variant<Other, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
                           double, std::string, ObjectPath, Signature, UnixFd>;

// An a{sv} dictionary. Order is not significant on the bus.
using Dict = std::map<std::string, Value>;

namespace detail {
struct Bus;     // the shared connection state (sd_bus* + lock)
struct Access;  // lets the C callbacks build messages
}  // namespace detail

class Message {
  public:
    Message() = default;
    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    ~Message();

    [[nodiscard]] bool valid() const { return msg_ != nullptr; }
    [[nodiscard]] sd_bus_message* raw() const { return msg_; }

    // Header fields ("" when absent).
    [[nodiscard]] std::string sender() const;
    [[nodiscard]] std::string destination() const;
    [[nodiscard]] std::string path() const;
    [[nodiscard]] std::string interface() const;
    [[nodiscard]] std::string member() const;
    [[nodiscard]] std::string signature() const;  // of the whole body
    [[nodiscard]] bool is_method_call() const;
    // A method call whose sender waits for the answer.
    [[nodiscard]] bool expects_reply() const;
    [[nodiscard]] bool is_signal() const;
    [[nodiscard]] bool is_error() const;
    [[nodiscard]] std::string error_name() const;
    [[nodiscard]] std::string error_message() const;

    // Writing. Each returns *this so calls chain; the first failure is kept and
    // reported by `status()` (and by send/call).
    Message& append(bool v);
    Message& append(uint8_t v);
    Message& append(int16_t v);
    Message& append(uint16_t v);
    Message& append(int32_t v);
    Message& append(uint32_t v);
    Message& append(int64_t v);
    Message& append(uint64_t v);
    Message& append(double v);
    Message& append(std::string_view v);
    Message& append(const char* v) { return append(std::string_view(v)); }
    Message& append(const std::string& v) { return append(std::string_view(v)); }
    Message& append(const ObjectPath& v);
    Message& append(const Signature& v);
    Message& append(UnixFd v);
    Message& append_variant(const Value& v);                     // `Other` cannot be written
    Message& append_dict(const Dict& d);                         // a{sv}
    Message& append_strings(const std::vector<std::string>& v);  // as
    Message& append_bytes(std::span<const uint8_t> v);           // ay, in one copy
    // Makes a signal unicast (the portal's Response goes only to its caller).
    Message& set_destination(std::string_view destination);
    Message& open_container(char type, std::string_view contents);
    Message& close_container();
    [[nodiscard]] Result<> status() const;

    // Reading, in body order.
    Result<bool> read_bool();
    Result<uint8_t> read_byte();
    Result<int32_t> read_int32();
    Result<uint32_t> read_uint32();
    Result<int64_t> read_int64();
    Result<uint64_t> read_uint64();
    Result<double> read_double();
    Result<std::string> read_string();
    Result<ObjectPath> read_object_path();
    Result<UnixFd> read_fd();
    Result<Value> read_variant();
    Result<Dict> read_dict();                         // a{sv}
    Result<std::vector<std::string>> read_strings();  // as
    Result<std::vector<uint8_t>> read_bytes();        // ay
    // Type and contents of the next element: ('\0', "") at the end of a container.
    Result<std::pair<char, std::string>> peek_type();
    Result<> enter_container(char type, std::string_view contents);
    Result<> exit_container();
    Result<> skip(std::string_view signature);
    Result<> rewind();

  private:
    friend class Connection;
    friend struct detail::Access;
    Message(std::shared_ptr<detail::Bus> bus, sd_bus_message* adopted);
    void note(int r);
    Message& append_basic(char type, const void* p);

    std::shared_ptr<detail::Bus> bus_;
    sd_bus_message* msg_ = nullptr;
    int first_error_ = 0;
};

// A registration (match, exported object, pending async call) that ends when dropped.
class Slot {
  public:
    Slot() = default;
    Slot(Slot&&) noexcept;
    Slot& operator=(Slot&&) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    void reset();
    [[nodiscard]] bool active() const { return slot_ != nullptr; }

    struct Box;  // the handler that sd-bus calls back into

  private:
    friend class Connection;
    std::shared_ptr<detail::Bus> bus_;
    sd_bus_slot* slot_ = nullptr;
    std::shared_ptr<Box> box_;
};

// Handlers for incoming messages. Return true when the message was handled
// (a method call then needs a reply sent by the handler). Exceptions thrown by a
// handler are caught and logged; they never cross into sd-bus.
using Handler = std::function<bool(Message&)>;
using ReplyHandler = std::function<void(Result<Message>)>;

// Flags of RequestName.
inline constexpr uint32_t NAME_ALLOW_REPLACEMENT = 1;
inline constexpr uint32_t NAME_REPLACE_EXISTING = 2;
inline constexpr uint32_t NAME_DO_NOT_QUEUE = 4;

enum class NameReply : uint32_t { PrimaryOwner = 1, InQueue = 2, Exists = 3, AlreadyOwner = 4 };

class Connection {
  public:
    Connection() = default;  // not connected

    // Returns once the connection is ready for calls, or fails within `bound`.
    static Result<Connection> open_session(std::chrono::milliseconds bound = DEFAULT_CONNECT_TIMEOUT);
    // A bus by address ("unix:path=..."), as a bus client (Hello is sent).
    static Result<Connection> open_address(std::string_view address,
                                           std::chrono::milliseconds bound = DEFAULT_CONNECT_TIMEOUT);

    [[nodiscard]] bool connected() const { return bus_ != nullptr; }
    // False once the peer has gone away (the bus daemon ended, the socket broke).
    [[nodiscard]] bool is_open() const;
    [[nodiscard]] std::string unique_name() const;

    [[nodiscard]] Result<Message> new_method_call(std::string_view destination, std::string_view path,
                                                  std::string_view interface, std::string_view member);
    [[nodiscard]] Result<Message> new_signal(std::string_view path, std::string_view interface,
                                             std::string_view member);
    [[nodiscard]] Result<Message> new_method_return(const Message& call);
    [[nodiscard]] Result<Message> new_method_error(const Message& call, std::string_view name,
                                                   std::string_view text);

    // Blocks the calling thread until the reply, an error reply or the time-out.
    // An error reply becomes an Error "Name: message" ("no details" without one);
    // the time-out one with code ETIMEDOUT naming the peer, the method and the bound.
    Result<Message> call(Message& m, std::chrono::milliseconds timeout = DEFAULT_CALL_TIMEOUT);
    // Sends and returns; `done` runs inside process() with the reply or error.
    Result<Slot> call_async(Message& m, ReplyHandler done,
                            std::chrono::milliseconds timeout = DEFAULT_CALL_TIMEOUT);
    Result<> send(Message& m);

    Result<Slot> add_match(std::string_view rule, Handler handler);
    // Receives every message to `path` (and below it when `fallback`), the
    // standard interfaces (Properties, Introspectable) included.
    Result<Slot> export_object(std::string_view path, Handler handler, bool fallback = false);

    Result<NameReply> request_name(std::string_view name, uint32_t flags,
                                   std::chrono::milliseconds timeout = BUS_DAEMON_TIMEOUT);
    Result<bool> name_has_owner(std::string_view name,
                                std::chrono::milliseconds timeout = DEFAULT_CALL_TIMEOUT);
    Result<std::string> get_name_owner(std::string_view name,
                                       std::chrono::milliseconds timeout = DEFAULT_CALL_TIMEOUT);

    // For the run time's driver.
    [[nodiscard]] int fd() const;
    [[nodiscard]] int events() const;  // POLLIN/POLLOUT bits
    // Absolute CLOCK_MONOTONIC deadline in microseconds, or nullopt for none.
    [[nodiscard]] std::optional<uint64_t> timeout() const;
    // Processes one pending item; true when something was done (call again).
    Result<bool> process();
    Result<> flush();
    // Set by the driver: called after operations that may need the descriptor
    // watched anew (a message queued, a call started).
    void set_wake(std::function<void()> wake);

    // The lock that serializes use of this connection (recursive).
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const;

    bool operator==(const Connection& o) const { return bus_ == o.bus_; }

  private:
    explicit Connection(std::shared_ptr<detail::Bus> b) : bus_(std::move(b)) {}
    // Takes over a started connection once it is ready, within `bound`.
    static Result<Connection> start(sd_bus* b, std::chrono::milliseconds bound, const std::string& what);
    void wake() const;
    std::shared_ptr<detail::Bus> bus_;
};

// Error text of an errno value, as sd-bus reports it.
[[nodiscard]] Error errno_error(int negative_errno);

}  // namespace zolt::platform::dbus
