/*
 * Wraps sd-bus in owning C++ types: opening a connection loads the library and authenticates,
 * after which the connection builds messages, sends or calls them, and hands out slots that keep
 * handlers registered. Errors while appending gather inside the message and surface when it is
 * sent; errors while reading come back at once. Connections, messages and slots share one bus
 * object, whose recursive mutex guards the connection and whose reference keeps it open until the
 * last holder is gone. Polling on fd(), events() and timeout() tells when to call process(), which
 * runs the handlers; the wake callback announces that these may have changed.
 */
#include "platform/dbus.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/dynlib.hpp"
#include "platform/log_sink.hpp"

namespace zolt::platform::dbus {

namespace {

// sd-bus, with the seven libraries libsystemd brings, is opened by the first
// connection: the roads without a bus do not load it.
#define ZOLT_SD_BUS_FUNCTIONS(X)        \
    X(sd_bus_add_fallback)              \
    X(sd_bus_add_match)                 \
    X(sd_bus_add_object)                \
    X(sd_bus_call)                      \
    X(sd_bus_call_async)                \
    X(sd_bus_close_unref)               \
    X(sd_bus_error_free)                \
    X(sd_bus_error_is_set)              \
    X(sd_bus_flush)                     \
    X(sd_bus_flush_close_unref)         \
    X(sd_bus_get_events)                \
    X(sd_bus_get_fd)                    \
    X(sd_bus_get_timeout)               \
    X(sd_bus_get_unique_name)           \
    X(sd_bus_is_open)                   \
    X(sd_bus_is_ready)                  \
    X(sd_bus_message_append_array)      \
    X(sd_bus_message_append_basic)      \
    X(sd_bus_message_close_container)   \
    X(sd_bus_message_enter_container)   \
    X(sd_bus_message_exit_container)    \
    X(sd_bus_message_get_destination)   \
    X(sd_bus_message_get_errno)         \
    X(sd_bus_message_get_expect_reply)  \
    X(sd_bus_message_get_error)         \
    X(sd_bus_message_get_interface)     \
    X(sd_bus_message_get_member)        \
    X(sd_bus_message_get_path)          \
    X(sd_bus_message_get_sender)        \
    X(sd_bus_message_get_signature)     \
    X(sd_bus_message_is_method_call)    \
    X(sd_bus_message_is_method_error)   \
    X(sd_bus_message_is_signal)         \
    X(sd_bus_message_new_method_call)   \
    X(sd_bus_message_new_method_errorf) \
    X(sd_bus_message_new_method_return) \
    X(sd_bus_message_new_signal)        \
    X(sd_bus_message_open_container)    \
    X(sd_bus_message_peek_type)         \
    X(sd_bus_message_read_array)        \
    X(sd_bus_message_read_basic)        \
    X(sd_bus_message_ref)               \
    X(sd_bus_message_rewind)            \
    X(sd_bus_message_set_destination)   \
    X(sd_bus_message_skip)              \
    X(sd_bus_message_unref)             \
    X(sd_bus_new)                       \
    X(sd_bus_open_user)                 \
    X(sd_bus_process)                   \
    X(sd_bus_send)                      \
    X(sd_bus_set_address)               \
    X(sd_bus_set_bus_client)            \
    X(sd_bus_set_method_call_timeout)   \
    X(sd_bus_slot_unref)                \
    X(sd_bus_start)                     \
    X(sd_bus_wait)

// Each listed name becomes a member reached as sd().name, so using a further sd-bus function means
// adding it to the list above. A failed load comes back as an error value, which both open
// functions check before anything touches sd().
ZOLT_DYNLIB_TABLE(SdBus, "libsystemd.so.0", ZOLT_SD_BUS_FUNCTIONS)

const Result<SdBus>& load_sd_bus() { return dynlib::table<SdBus>(dynlib::Missing::Return); }

// Every message, slot and error exists only after a connection opened, which
// loaded the table first.
const SdBus& sd() { return *load_sd_bus(); }

}  // namespace

namespace detail {
struct Access {
    // Takes over the reference it is given and adds none. The trampolines below only borrow their
    // message from sd-bus, so they call sd_bus_message_ref first.
    static Message message(std::shared_ptr<Bus> bus, sd_bus_message* adopted) {
        return Message(std::move(bus), adopted);
    }
};
// The bus handle that connections, messages, slots and handler boxes hold by shared_ptr, so it is
// closed only when the last of them goes away.
struct Bus {
    sd_bus* bus = nullptr;
    // Recursive because process() holds it while handlers run, and a handler may use the
    // connection or destroy messages and slots on the same thread.
    mutable std::recursive_mutex m;
    std::function<void()> wake;  // guarded by m
    ~Bus() {
        std::lock_guard g(m);
        if (!bus) return;
        // A flush first waits for the authentication to end: not on a bus
        // that never answered it.
        if (sd().sd_bus_is_ready(bus) > 0)
            sd().sd_bus_flush_close_unref(bus);
        else
            sd().sd_bus_close_unref(bus);
    }
};
}  // namespace detail

namespace {

// Prefers the named D-Bus error over the number: a name X with an empty message gives "X: no
// details". The errno in r counts only when no error is set in e.
Error bus_error(const sd_bus_error* e, int r) {
    if (e && sd().sd_bus_error_is_set(e)) {
        const char* text = e->message && *e->message ? e->message : "no details";
        return Error(fmt::format("{}: {}", e->name, text));
    }
    return errno_error(r);
}

// A call that ran out of its time: who did not answer what, and within how long.
Error no_answer(const std::string& destination, const std::string& member, std::chrono::milliseconds bound) {
    // An empty destination counts as the bus itself. With destination "org.freedesktop.DBus",
    // member "NameHasOwner" and 250 ms the text is "the bus did not answer NameHasOwner: timed out
    // after 250 ms".
    const bool bus_daemon = destination.empty() || destination == "org.freedesktop.DBus";
    Error e(fmt::format("{} did not answer{}: timed out after {} ms", bus_daemon ? "the bus" : destination,
                        member.empty() ? "" : " " + member, bound.count()));
    // Lets callers recognise a timeout by its code instead of by the text.
    e.code = ETIMEDOUT;
    return e;
}

// Frees the error's strings on every way out of the scope. sd_bus_error_free accepts an error that
// was never set, so no check is needed.
struct ErrorGuard {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~ErrorGuard() { sd().sd_bus_error_free(&e); }
};

std::string str_or_empty(const char* s) { return s ? s : ""; }

// Reads one element at the read position. T must have the size sd-bus writes for the type code:
// int for 'b' and 'h', const char* for 's', 'o' and 'g'. Such a pointer leads into the message and
// must not outlive it. Running out of elements is an error here, so loops that expect an end call
// sd-bus directly.
template <class T>
Result<T> read_basic(sd_bus_message* m, char type) {
    T v{};
    int r = sd().sd_bus_message_read_basic(m, type, &v);
    if (r < 0) return std::unexpected(errno_error(r));
    if (r == 0) return fail("D-Bus message: no more elements where '{}' was expected", type);
    return v;
}

}  // namespace

// Takes either sign, because sd-bus returns negated errno values: -22 and 22 give the same error.
Error errno_error(int negative_errno) {
    const int e = negative_errno < 0 ? -negative_errno : negative_errno;
    return zolt::errno_error(e, "D-Bus");
}

// ---------------------------------------------------------------- Message

Message::Message(std::shared_ptr<detail::Bus> bus, sd_bus_message* adopted)
    : bus_(std::move(bus)), msg_(adopted) {}

// Copies share one sd_bus_message through its reference count, and with it the contents and the
// read position; only first_error_ is kept per copy. The count is changed under the bus lock.
Message::Message(const Message& o) : bus_(o.bus_), first_error_(o.first_error_) {
    if (o.msg_) {
        std::unique_lock<std::recursive_mutex> g;
        if (bus_) g = std::unique_lock(bus_->m);
        msg_ = sd().sd_bus_message_ref(o.msg_);
    }
}

Message& Message::operator=(const Message& o) {
    if (this != &o) {
        Message tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}

Message::Message(Message&& o) noexcept
    : bus_(std::move(o.bus_)), msg_(std::exchange(o.msg_, nullptr)), first_error_(o.first_error_) {}

Message& Message::operator=(Message&& o) noexcept {
    if (this != &o) {
        // The old reference moves into a local and is released at the end of the block, under the
        // lock of the bus it came from, which may be another than that of o.
        Message old(std::move(*this));
        bus_ = std::move(o.bus_);
        msg_ = std::exchange(o.msg_, nullptr);
        first_error_ = o.first_error_;
    }
    return *this;
}

Message::~Message() {
    if (!msg_) return;
    // Messages hold a reference on their bus, whose count is not atomic.
    std::unique_lock<std::recursive_mutex> g;
    if (bus_) g = std::unique_lock(bus_->m);
    sd().sd_bus_message_unref(msg_);
}

std::string Message::sender() const { return msg_ ? str_or_empty(sd().sd_bus_message_get_sender(msg_)) : ""; }
std::string Message::destination() const {
    return msg_ ? str_or_empty(sd().sd_bus_message_get_destination(msg_)) : "";
}
std::string Message::path() const { return msg_ ? str_or_empty(sd().sd_bus_message_get_path(msg_)) : ""; }
std::string Message::interface() const {
    return msg_ ? str_or_empty(sd().sd_bus_message_get_interface(msg_)) : "";
}
std::string Message::member() const { return msg_ ? str_or_empty(sd().sd_bus_message_get_member(msg_)) : ""; }
// The 1 asks for the signature of the whole message, not just of the container now being read.
std::string Message::signature() const {
    return msg_ ? str_or_empty(sd().sd_bus_message_get_signature(msg_, 1)) : "";
}
// Null interface and member match any call. A negative result from sd-bus counts as no, here and
// in the tests below.
bool Message::is_method_call() const {
    return msg_ && sd().sd_bus_message_is_method_call(msg_, nullptr, nullptr) > 0;
}
bool Message::expects_reply() const { return msg_ && sd().sd_bus_message_get_expect_reply(msg_) > 0; }
bool Message::is_signal() const { return msg_ && sd().sd_bus_message_is_signal(msg_, nullptr, nullptr) > 0; }
bool Message::is_error() const { return msg_ && sd().sd_bus_message_is_method_error(msg_, nullptr) > 0; }
std::string Message::error_name() const {
    if (!is_error()) return "";
    const sd_bus_error* e = sd().sd_bus_message_get_error(msg_);
    return e ? str_or_empty(e->name) : "";
}
std::string Message::error_message() const {
    if (!is_error()) return "";
    const sd_bus_error* e = sd().sd_bus_message_get_error(msg_);
    return e ? str_or_empty(e->message) : "";
}

// Keeps only the first failure, since later ones often just follow from it: after -EINVAL, a later
// -ENXIO is ignored. This lets appends be chained unchecked and status() be asked once at the end.
void Message::note(int r) {
    if (r < 0 && first_error_ == 0) first_error_ = r;
}

// call(), call_async() and send() ask this first, so a message whose building failed is not sent.
Result<> Message::status() const {
    if (!msg_) return fail("D-Bus message: not created");
    if (first_error_ < 0) return std::unexpected(errno_error(first_error_));
    return {};
}

// p points to the value itself for numbers, but to the characters for 's', 'o' and 'g', as sd-bus
// expects. An empty Message notes -EINVAL instead of passing a null message on.
Message& Message::append_basic(char type, const void* p) {
    note(msg_ ? sd().sd_bus_message_append_basic(msg_, type, p) : -EINVAL);
    return *this;
}
Message& Message::append(bool v) {
    int b = v ? 1 : 0;  // sd-bus reads a 'b' as an int
    return append_basic('b', &b);
}
Message& Message::append(uint8_t v) { return append_basic('y', &v); }
Message& Message::append(int16_t v) { return append_basic('n', &v); }
Message& Message::append(uint16_t v) { return append_basic('q', &v); }
Message& Message::append(int32_t v) { return append_basic('i', &v); }
Message& Message::append(uint32_t v) { return append_basic('u', &v); }
Message& Message::append(int64_t v) { return append_basic('x', &v); }
Message& Message::append(uint64_t v) { return append_basic('t', &v); }
Message& Message::append(double v) { return append_basic('d', &v); }
Message& Message::append(std::string_view v) {
    // sd-bus wants a NUL-terminated text; an embedded NUL is not a valid D-Bus string.
    if (v.find('\0') != std::string_view::npos) {
        note(-EINVAL);
        return *this;
    }
    // A view need not end in a NUL, hence the copy. It may go away right after the call, because
    // sd-bus copies the text into the message.
    std::string s(v);
    return append_basic('s', s.c_str());
}
Message& Message::append(const ObjectPath& v) { return append_basic('o', v.value.c_str()); }
Message& Message::append(const Signature& v) { return append_basic('g', v.value.c_str()); }
// sd-bus duplicates the descriptor, so the caller keeps its own and still has to close it.
Message& Message::append(UnixFd v) { return append_basic('h', &v.fd); }

namespace {
// The cases are positions in the Value variant, so they must follow its declared order and agree
// with the append() overload chosen for the same alternative: index 5 gives "i", and
// append(int32_t) writes an 'i'. Any index outside 1 to 13 gives null, which append_variant
// refuses.
const char* value_signature(const Value& v) {
    switch (v.index()) {
        case 1:
            return "b";
        case 2:
            return "y";
        case 3:
            return "n";
        case 4:
            return "q";
        case 5:
            return "i";
        case 6:
            return "u";
        case 7:
            return "x";
        case 8:
            return "t";
        case 9:
            return "d";
        case 10:
            return "s";
        case 11:
            return "o";
        case 12:
            return "g";
        case 13:
            return "h";
        default:
            return nullptr;
    }
}
}  // namespace

Message& Message::append_variant(const Value& v) {
    const char* sig = value_signature(v);
    if (!sig) {
        note(-EINVAL);
        return *this;
    }
    open_container('v', sig);
    // Other names a signature but has no value to write. It was already refused above through its
    // null signature; the test only keeps this lambda compiling for that alternative.
    std::visit(
        [this](const auto& x) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, Other>) append(x);
        },
        v);
    return close_container();
}

// Writes a{sv}: one array, and in it one 'e' entry of "sv" for each pair. An empty Dict still
// writes an empty array, so the reader finds the type it expects. A value that cannot be written
// does not stop the loop; its error waits in status().
Message& Message::append_dict(const Dict& d) {
    open_container('a', "{sv}");
    for (const auto& [k, v] : d) {
        open_container('e', "sv");
        append(std::string_view(k));
        append_variant(v);
        close_container();
    }
    return close_container();
}

Message& Message::append_strings(const std::vector<std::string>& v) {
    open_container('a', "s");
    for (const auto& s : v) append(std::string_view(s));
    return close_container();
}

// Copies the bytes in one block rather than element by element; an empty span writes an empty
// array.
Message& Message::append_bytes(std::span<const uint8_t> v) {
    note(msg_ ? sd().sd_bus_message_append_array(msg_, 'y', v.data(), v.size()) : -EINVAL);
    return *this;
}

// A signal goes out as a broadcast unless a destination is set. sd-bus refuses to replace a
// destination that is already there, and status() then reports it.
Message& Message::set_destination(std::string_view destination) {
    std::string d(destination);
    note(msg_ ? sd().sd_bus_message_set_destination(msg_, d.c_str()) : -EINVAL);
    return *this;
}

// contents is the signature of what goes inside: 'a' with "s" starts a list of strings, 'a' with
// "{sv}" a dictionary. Each container opened needs its close_container() before the message is
// sent.
Message& Message::open_container(char type, std::string_view contents) {
    std::string c(contents);
    note(msg_ ? sd().sd_bus_message_open_container(msg_, type, c.c_str()) : -EINVAL);
    return *this;
}

Message& Message::close_container() {
    note(msg_ ? sd().sd_bus_message_close_container(msg_) : -EINVAL);
    return *this;
}

Result<bool> Message::read_bool() {
    // sd-bus writes a full int for 'b', which would overrun a C++ bool.
    auto v = read_basic<int>(msg_, 'b');
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}
Result<uint8_t> Message::read_byte() { return read_basic<uint8_t>(msg_, 'y'); }
Result<int32_t> Message::read_int32() { return read_basic<int32_t>(msg_, 'i'); }
Result<uint32_t> Message::read_uint32() { return read_basic<uint32_t>(msg_, 'u'); }
Result<int64_t> Message::read_int64() { return read_basic<int64_t>(msg_, 'x'); }
Result<uint64_t> Message::read_uint64() { return read_basic<uint64_t>(msg_, 't'); }
Result<double> Message::read_double() { return read_basic<double>(msg_, 'd'); }
Result<std::string> Message::read_string() {
    auto v = read_basic<const char*>(msg_, 's');
    if (!v) return std::unexpected(v.error());
    // Copied, because the characters belong to the message.
    return std::string(*v);
}
Result<ObjectPath> Message::read_object_path() {
    auto v = read_basic<const char*>(msg_, 'o');
    if (!v) return std::unexpected(v.error());
    return ObjectPath{*v};
}
// The descriptor still belongs to the message, which closes it when freed. Duplicate it to use it
// for longer.
Result<UnixFd> Message::read_fd() {
    auto v = read_basic<int>(msg_, 'h');
    if (!v) return std::unexpected(v.error());
    return UnixFd{*v};
}

// Looks without moving the read position. A list of strings gives {'a', "s"}, an int32 gives {'i',
// ""}, and the end of the message or container gives {'\0', ""} rather than an error.
Result<std::pair<char, std::string>> Message::peek_type() {
    if (!msg_) return fail("D-Bus message: not created");
    char type = 0;
    const char* contents = nullptr;
    int r = sd().sd_bus_message_peek_type(msg_, &type, &contents);
    if (r < 0) return std::unexpected(errno_error(r));
    if (r == 0) return std::pair<char, std::string>{'\0', ""};
    return std::pair<char, std::string>{type, str_or_empty(contents)};
}

// Moves the read position to the first element inside. When sd-bus finds nothing left it returns
// 0, which becomes an error such as "no container 'a{sv}' here" for 'a' and "{sv}".
Result<> Message::enter_container(char type, std::string_view contents) {
    std::string c(contents);
    int r = sd().sd_bus_message_enter_container(msg_, type, c.c_str());
    if (r < 0) return std::unexpected(errno_error(r));
    if (r == 0) return fail("D-Bus message: no container '{}{}' here", type, contents);
    return {};
}

// sd-bus refuses to leave a container that still has unread elements, so the contents must be read
// or skipped to the end first.
Result<> Message::exit_container() {
    int r = sd().sd_bus_message_exit_container(msg_);
    if (r < 0) return std::unexpected(errno_error(r));
    return {};
}

// An empty signature becomes null, which makes sd-bus skip the one next element whatever its type.
Result<> Message::skip(std::string_view signature) {
    std::string s(signature);
    int r = sd().sd_bus_message_skip(msg_, s.empty() ? nullptr : s.c_str());
    if (r < 0) return std::unexpected(errno_error(r));
    return {};
}

Result<> Message::rewind() {
    // The 1 goes back to the start of the whole message; 0 would only go back to the start of the
    // current container.
    int r = sd().sd_bus_message_rewind(msg_, 1);
    if (r < 0) return std::unexpected(errno_error(r));
    return {};
}

// Reads a variant that holds one basic value. A variant of "i" gives an int32_t; one of "as" has
// its contents skipped and gives Other{"as"}, so an unsupported type does not fail the read.
// Either way the read position ends just behind the variant.
Result<Value> Message::read_variant() {
    auto t = peek_type();
    if (!t) return std::unexpected(t.error());
    if (t->first != 'v') return fail("D-Bus message: expected a variant, found '{}'", t->first);
    const std::string contents = t->second;
    if (auto r = enter_container('v', contents); !r) return std::unexpected(r.error());
    Value out = Other{contents};
    // Stores a value that was read, or passes its error on. The C++ type picks the alternative of
    // Value, so an int16_t and a uint16_t stay distinct.
    auto take = [&](auto res) -> Result<> {
        if (!res) return std::unexpected(res.error());
        out = *res;
        return {};
    };
    Result<> r;
    // A signature of more than one character is a container such as "as" or "a{sv}". It must be
    // skipped, not ignored, or exit_container() would fail. A nested variant, "v", has one
    // character and is skipped by the default case.
    if (contents.size() != 1) {
        r = skip(contents);
    } else {
        switch (contents[0]) {
            case 'b':
                r = take(read_bool());
                break;
            case 'y':
                r = take(read_byte());
                break;
            case 'n':
                r = take(read_basic<int16_t>(msg_, 'n'));
                break;
            case 'q':
                r = take(read_basic<uint16_t>(msg_, 'q'));
                break;
            case 'i':
                r = take(read_int32());
                break;
            case 'u':
                r = take(read_uint32());
                break;
            case 'x':
                r = take(read_int64());
                break;
            case 't':
                r = take(read_uint64());
                break;
            case 'd':
                r = take(read_double());
                break;
            case 's':
                r = take(read_string());
                break;
            case 'o':
                r = take(read_object_path());
                break;
            case 'g': {
                auto g = read_basic<const char*>(msg_, 'g');
                if (g)
                    out = Signature{*g};
                else
                    r = std::unexpected(g.error());
                break;
            }
            case 'h':
                r = take(read_fd());
                break;
            default:
                r = skip(contents);
                break;
        }
    }
    if (!r) return std::unexpected(r.error());
    if (auto e = exit_container(); !e) return std::unexpected(e.error());
    return out;
}

Result<Dict> Message::read_dict() {
    if (auto r = enter_container('a', "{sv}"); !r) return std::unexpected(r.error());
    Dict d;
    for (;;) {
        // Called directly instead of through enter_container(), because 0 is the normal end of the
        // array here and not an error.
        int r = sd().sd_bus_message_enter_container(msg_, 'e', "sv");
        if (r < 0) return std::unexpected(errno_error(r));
        if (r == 0) break;
        auto k = read_string();
        if (!k) return std::unexpected(k.error());
        auto v = read_variant();
        if (!v) return std::unexpected(v.error());
        // When a key comes twice, the later value wins.
        d.insert_or_assign(std::move(*k), std::move(*v));
        // Leaves the entry, so that the next round meets the following entry or the end of the
        // array.
        if (auto e = exit_container(); !e) return std::unexpected(e.error());
    }
    if (auto e = exit_container(); !e) return std::unexpected(e.error());
    return d;
}

Result<std::vector<std::string>> Message::read_strings() {
    if (auto r = enter_container('a', "s"); !r) return std::unexpected(r.error());
    std::vector<std::string> out;
    for (;;) {
        const char* s = nullptr;
        int r = sd().sd_bus_message_read_basic(msg_, 's', &s);
        if (r < 0) return std::unexpected(errno_error(r));
        // The end of the array, as in read_dict(); read_basic would report it as an error.
        if (r == 0) break;
        out.emplace_back(s);
    }
    if (auto e = exit_container(); !e) return std::unexpected(e.error());
    return out;
}

Result<std::vector<uint8_t>> Message::read_bytes() {
    if (!msg_) return fail("D-Bus message: not created");
    const void* p = nullptr;
    size_t n = 0;
    int r = sd().sd_bus_message_read_array(msg_, 'y', &p, &n);
    if (r < 0) return std::unexpected(errno_error(r));
    if (r == 0) return fail("D-Bus message: no byte array here");
    const auto* bytes = static_cast<const uint8_t*>(p);
    // p leads into the message, so the bytes are copied out. An empty array gives an empty vector.
    return std::vector<uint8_t>(bytes, bytes + n);
}

// ---------------------------------------------------------------- Slot

struct Slot::Box {
    // The box's address is what sd-bus gets as userdata. It is held by pointer so that it stays
    // put when the Slot is moved. The bus is kept here for the messages the trampolines build.
    std::shared_ptr<detail::Bus> bus;
    // One of the two is set: handler for matches and exported objects, reply for asynchronous
    // calls.
    Handler handler;
    ReplyHandler reply;
};

Slot::Slot(Slot&& o) noexcept
    : bus_(std::move(o.bus_)), slot_(std::exchange(o.slot_, nullptr)), box_(std::move(o.box_)) {}

Slot& Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        // Ends the old registration first; overwriting slot_ would lose the only handle that can
        // remove it.
        reset();
        bus_ = std::move(o.bus_);
        slot_ = std::exchange(o.slot_, nullptr);
        box_ = std::move(o.box_);
    }
    return *this;
}

Slot::~Slot() { reset(); }

// The order matters: the slot goes first, since sd-bus holds a bare pointer to the box until then,
// and the bus goes last. As process() holds the same lock while it runs handlers, a reset from
// another thread waits for a running handler, and none starts afterwards.
void Slot::reset() {
    if (slot_) {
        std::lock_guard g(bus_->m);
        sd().sd_bus_slot_unref(slot_);
        slot_ = nullptr;
    }
    box_.reset();
    bus_.reset();
}

// ---------------------------------------------------------------- Connection

namespace {

// sd-bus connects at once but authenticates and says Hello lazily, inside the
// first call, where it waits up to its own 90 s for a bus that accepted the
// connection and then never answers. Both are driven here instead, within `bound`.
Result<> wait_until_ready(sd_bus* b, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that all rounds together share the bound instead of each getting it anew.
    const auto deadline = Clock::now() + bound;
    for (;;) {
        int r = sd().sd_bus_is_ready(b);
        if (r > 0) return {};
        if (r == 0) r = sd().sd_bus_process(b, nullptr);
        if (r < 0) return std::unexpected(errno_error(r));
        // Progress was made, so there may be more to do at once. Only when process() has nothing
        // left is the clock looked at and the wait begun.
        if (r > 0) continue;
        // Rounded up so that a last fraction still counts as time left: 300 ns become 1 µs, where
        // truncation would give 0 and report the timeout early.
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            Error e(
                fmt::format("the bus accepted the connection but did not complete its authentication "
                            "within {} ms",
                            bound.count()));
            e.code = ETIMEDOUT;
            return std::unexpected(std::move(e));
        }
        r = sd().sd_bus_wait(b, static_cast<uint64_t>(left.count()));
        // An interrupted wait is no failure; the next round works out the remaining time again.
        if (r < 0 && r != -EINTR) return std::unexpected(errno_error(r));
    }
}

}  // namespace

// Takes over b at once, so the early return below also closes it through ~Bus. The bus is not
// ready in that case and is closed without a flush.
Result<Connection> Connection::start(sd_bus* b, std::chrono::milliseconds bound, const std::string& what) {
    auto bus = std::make_shared<detail::Bus>();
    bus->bus = b;
    // Calls sd-bus makes on its own (AddMatch) would otherwise wait its 25 s.
    const auto method_bound = std::chrono::duration_cast<std::chrono::microseconds>(BUS_DAEMON_TIMEOUT);
    (void)sd().sd_bus_set_method_call_timeout(b, static_cast<uint64_t>(method_bound.count()));
    // The reason joins the message: callers that print only messages keep it.
    if (auto ready = wait_until_ready(b, bound); !ready) {
        Error e(fmt::format("{}: {}", what, ready.error().message));
        // The new Error is built from text alone, so the code is carried over by hand; a timeout
        // stays recognisable as ETIMEDOUT.
        e.code = ready.error().code;
        return std::unexpected(std::move(e));
    }
    return Connection(std::move(bus));
}

Result<Connection> Connection::open_session(std::chrono::milliseconds bound) {
    const std::string what = "Cannot connect to the session bus";
    // Must come before the first sd(), which dereferences the loaded table without a check.
    if (const auto& api = load_sd_bus(); !api) return std::unexpected(Error(api.error()).context(what));
    sd_bus* b = nullptr;
    int r = sd().sd_bus_open_user(&b);
    if (r < 0) return std::unexpected(errno_error(r).context(what));
    return start(b, bound, what);
}

Result<Connection> Connection::open_address(std::string_view address, std::chrono::milliseconds bound) {
    const std::string what = fmt::format("Cannot connect to the bus at {}", address);
    if (const auto& api = load_sd_bus(); !api) return std::unexpected(Error(api.error()).context(what));
    sd_bus* b = nullptr;
    int r = sd().sd_bus_new(&b);
    if (r < 0) return std::unexpected(errno_error(r));
    std::string a(address);
    // Address and client mode must be set before the start. The chain stops at the first failure
    // and leaves its errno in r. Client mode makes sd-bus say Hello, which gives the connection
    // its unique name.
    if ((r = sd().sd_bus_set_address(b, a.c_str())) < 0 || (r = sd().sd_bus_set_bus_client(b, 1)) < 0 ||
        (r = sd().sd_bus_start(b)) < 0) {
        // No Bus owns b yet, so it has to be released by hand.
        sd().sd_bus_close_unref(b);
        return std::unexpected(errno_error(r).context(what));
    }
    return start(b, bound, what);
}

// Lets a caller hold the bus over several calls; the mutex is recursive, so the methods inside can
// lock again. Without a bus the returned lock owns nothing.
std::unique_lock<std::recursive_mutex> Connection::lock() const {
    if (!bus_) return {};
    return std::unique_lock(bus_->m);
}

// The callback is copied under the lock and run after its release, so a callback that waits for
// another thread using the bus is not blocked by the lock taken here. It also stays alive if
// set_wake() replaces it meanwhile.
void Connection::wake() const {
    if (!bus_) return;
    std::function<void()> w;
    {
        std::lock_guard g(bus_->m);
        w = bus_->wake;
    }
    if (w) w();
}

void Connection::set_wake(std::function<void()> w) {
    if (!bus_) return;
    std::lock_guard g(bus_->m);
    bus_->wake = std::move(w);
}

bool Connection::is_open() const {
    if (!bus_) return false;
    auto g = lock();
    return sd().sd_bus_is_open(bus_->bus) > 0;
}

std::string Connection::unique_name() const {
    if (!bus_) return "";
    auto g = lock();
    const char* n = nullptr;
    if (sd().sd_bus_get_unique_name(bus_->bus, &n) < 0 || !n) return "";
    return n;
}

Result<Message> Connection::new_method_call(std::string_view destination, std::string_view path,
                                            std::string_view interface, std::string_view member) {
    if (!bus_) return fail("D-Bus: not connected");
    // The copies supply the closing NUL that views may lack. An empty destination or interface is
    // passed as null, which leaves that field out of the message.
    std::string d(destination), p(path), i(interface), m(member);
    auto g = lock();
    sd_bus_message* msg = nullptr;
    int r = sd().sd_bus_message_new_method_call(bus_->bus, &msg, d.empty() ? nullptr : d.c_str(), p.c_str(),
                                                i.empty() ? nullptr : i.c_str(), m.c_str());
    if (r < 0) return std::unexpected(errno_error(r));
    return Message(bus_, msg);
}

Result<Message> Connection::new_signal(std::string_view path, std::string_view interface,
                                       std::string_view member) {
    if (!bus_) return fail("D-Bus: not connected");
    std::string p(path), i(interface), m(member);
    auto g = lock();
    sd_bus_message* msg = nullptr;
    int r = sd().sd_bus_message_new_signal(bus_->bus, &msg, p.c_str(), i.c_str(), m.c_str());
    if (r < 0) return std::unexpected(errno_error(r));
    return Message(bus_, msg);
}

Result<Message> Connection::new_method_return(const Message& call) {
    if (!bus_ || !call.raw()) return fail("D-Bus: not connected");
    auto g = lock();
    sd_bus_message* msg = nullptr;
    // sd-bus takes the receiver and the serial answered from the call itself, so the original
    // message is needed here, not just its sender.
    int r = sd().sd_bus_message_new_method_return(call.raw(), &msg);
    if (r < 0) return std::unexpected(errno_error(r));
    return Message(bus_, msg);
}

Result<Message> Connection::new_method_error(const Message& call, std::string_view name,
                                             std::string_view text) {
    if (!bus_ || !call.raw()) return fail("D-Bus: not connected");
    std::string n(name), t(text);
    auto g = lock();
    sd_bus_message* msg = nullptr;
    // The text goes through "%s", so a percent sign in it is not read as a format.
    int r = sd().sd_bus_message_new_method_errorf(call.raw(), &msg, n.c_str(), "%s", t.c_str());
    if (r < 0) return std::unexpected(errno_error(r));
    return Message(bus_, msg);
}

// Sends m and blocks for its reply with the bus lock held, so other threads that need this
// connection wait too, up to the timeout. 250 ms is passed as 250000 µs. Other messages that
// arrive meanwhile are left for process().
Result<Message> Connection::call(Message& m, std::chrono::milliseconds timeout) {
    if (!bus_) return fail("D-Bus: not connected");
    if (auto s = m.status(); !s) return std::unexpected(s.error());
    ErrorGuard err;
    sd_bus_message* reply = nullptr;
    // 0 would mean sd-bus's own default; a bound of at least 1 µs is always sent.
    uint64_t usec = timeout.count() <= 0 ? 1 : static_cast<uint64_t>(timeout.count()) * 1000;
    int r;
    {
        auto g = lock();
        r = sd().sd_bus_call(bus_->bus, m.raw(), usec, &err.e, &reply);
    }
    // A blocking call may have read other messages into the queue.
    wake();
    // Comes before bus_error(), so the text names who did not answer which member instead of a
    // general timeout error.
    if (r == -ETIMEDOUT) return std::unexpected(no_answer(m.destination(), m.member(), timeout));
    if (r < 0) return std::unexpected(bus_error(&err.e, r));
    return Message(bus_, reply);
}

namespace {
int reply_trampoline(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) noexcept;
int handler_trampoline(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) noexcept;
}  // namespace

// Returns once the call is handed to sd-bus; done runs later, from process(), with the reply or an
// error. The caller must keep the Slot until then, because dropping it cancels the call and done
// never runs.
Result<Slot> Connection::call_async(Message& m, ReplyHandler done, std::chrono::milliseconds timeout) {
    if (!bus_) return fail("D-Bus: not connected");
    if (auto s = m.status(); !s) return std::unexpected(s.error());
    Slot slot;
    slot.bus_ = bus_;
    slot.box_ = std::make_shared<Slot::Box>();
    slot.box_->bus = bus_;
    slot.box_->reply = std::move(done);
    uint64_t usec = timeout.count() <= 0 ? 1 : static_cast<uint64_t>(timeout.count()) * 1000;
    {
        // Held until slot_ is filled in, so another thread's process() cannot deliver the reply
        // before that.
        auto g = lock();
        int r =
            sd().sd_bus_call_async(bus_->bus, &slot.slot_, m.raw(), reply_trampoline, slot.box_.get(), usec);
        if (r < 0) return std::unexpected(errno_error(r));
    }
    // The call adds a deadline and perhaps unsent output, so a thread already polling has to ask
    // events() and timeout() again.
    wake();
    return slot;
}

Result<> Connection::send(Message& m) {
    if (!bus_) return fail("D-Bus: not connected");
    if (auto s = m.status(); !s) return std::unexpected(s.error());
    int r;
    {
        auto g = lock();
        // The null cookie tells sd-bus that no reply is wanted. Success may only mean that the
        // message is queued; flush() waits until it is written.
        r = sd().sd_bus_send(bus_->bus, m.raw(), nullptr);
    }
    wake();
    if (r < 0) return std::unexpected(errno_error(r));
    return {};
}

// Waits for the bus to accept the rule, so a rule it rejects is reported here. The handler stays
// registered as long as the returned Slot lives.
Result<Slot> Connection::add_match(std::string_view rule, Handler handler) {
    if (!bus_) return fail("D-Bus: not connected");
    Slot slot;
    slot.bus_ = bus_;
    slot.box_ = std::make_shared<Slot::Box>();
    slot.box_->bus = bus_;
    slot.box_->handler = std::move(handler);
    std::string r_(rule);
    {
        auto g = lock();
        int r =
            sd().sd_bus_add_match(bus_->bus, &slot.slot_, r_.c_str(), handler_trampoline, slot.box_.get());
        if (r < 0) {
            // The reason joins the message: callers that print only messages keep it.
            Error e = r == -ETIMEDOUT ? no_answer("", "", BUS_DAEMON_TIMEOUT) : errno_error(r);
            // Only the text is replaced; the error code, such as ETIMEDOUT, stays.
            e.message = fmt::format("AddMatch {} failed: {}", r_, e.message);
            return std::unexpected(std::move(e));
        }
    }
    wake();
    return slot;
}

// With fallback the handler serves the path and everything below it: for "/a" also "/a/b". Without
// it only the exact path is served. Dropping the Slot removes the object.
Result<Slot> Connection::export_object(std::string_view path, Handler handler, bool fallback) {
    if (!bus_) return fail("D-Bus: not connected");
    Slot slot;
    slot.bus_ = bus_;
    slot.box_ = std::make_shared<Slot::Box>();
    slot.box_->bus = bus_;
    slot.box_->handler = std::move(handler);
    std::string p(path);
    auto g = lock();
    int r =
        fallback
            ? sd().sd_bus_add_fallback(bus_->bus, &slot.slot_, p.c_str(), handler_trampoline, slot.box_.get())
            : sd().sd_bus_add_object(bus_->bus, &slot.slot_, p.c_str(), handler_trampoline, slot.box_.get());
    if (r < 0) return std::unexpected(errno_error(r));
    return slot;
}

Result<NameReply> Connection::request_name(std::string_view name, uint32_t flags,
                                           std::chrono::milliseconds timeout) {
    auto m = new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName");
    if (!m) return std::unexpected(m.error());
    m->append(name).append(flags);
    auto reply = call(*m, timeout);
    if (!reply) return std::unexpected(reply.error());
    auto code = reply->read_uint32();
    if (!code) return std::unexpected(code.error());
    // The D-Bus specification defines four answers: 1 primary owner, 2 in queue, 3 owned by
    // another, 4 already the owner. The check keeps the cast within these.
    if (*code < 1 || *code > 4) return fail("RequestName: unexpected reply {}", *code);
    return static_cast<NameReply>(*code);
}

Result<bool> Connection::name_has_owner(std::string_view name, std::chrono::milliseconds timeout) {
    auto m = new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner");
    if (!m) return std::unexpected(m.error());
    m->append(name);
    auto reply = call(*m, timeout);
    if (!reply) return std::unexpected(reply.error());
    return reply->read_bool();
}

// The bus answers for an unowned name with an error, so that case arrives as an error and not as
// an empty string.
Result<std::string> Connection::get_name_owner(std::string_view name, std::chrono::milliseconds timeout) {
    auto m = new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner");
    if (!m) return std::unexpected(m.error());
    m->append(name);
    auto reply = call(*m, timeout);
    if (!reply) return std::unexpected(reply.error());
    return reply->read_string();
}

// Gives -1 without a connection. Otherwise sd-bus may return a negated errno; poll() ignores any
// negative descriptor.
int Connection::fd() const {
    if (!bus_) return -1;
    auto g = lock();
    return sd().sd_bus_get_fd(bus_->bus);
}

// Flags for poll(). They change with the state, for instance when output is waiting, so ask again
// before each poll. A failure gives 0, no events.
int Connection::events() const {
    if (!bus_) return 0;
    auto g = lock();
    int r = sd().sd_bus_get_events(bus_->bus);
    return r < 0 ? 0 : r;
}

std::optional<uint64_t> Connection::timeout() const {
    if (!bus_) return std::nullopt;
    auto g = lock();
    uint64_t usec = 0;
    // UINT64_MAX is sd-bus's way of saying that no timeout is pending. Any other value is a point
    // in time on the monotonic clock in microseconds, not a duration, so subtract the current time
    // before polling.
    if (sd().sd_bus_get_timeout(bus_->bus, &usec) < 0 || usec == UINT64_MAX) return std::nullopt;
    return usec;
}

// Does one step and returns true if there was something to do. Call it until it returns false
// before polling again, or messages already read may sit unnoticed. Handlers run inside it, with
// the bus lock held.
Result<bool> Connection::process() {
    if (!bus_) return fail("D-Bus: not connected");
    auto g = lock();
    int r = sd().sd_bus_process(bus_->bus, nullptr);
    if (r < 0) return std::unexpected(errno_error(r));
    return r > 0;
}

// Blocks until the queued output is written, and holds the bus lock meanwhile.
Result<> Connection::flush() {
    if (!bus_) return fail("D-Bus: not connected");
    auto g = lock();
    int r = sd().sd_bus_flush(bus_->bus);
    if (r < 0) return std::unexpected(errno_error(r));
    return {};
}

namespace {

// Declared noexcept because an exception must not travel through sd-bus's C frames; both
// trampolines catch and log instead. The box is not touched once done has been called, since done
// may drop the Slot that owns it.
int reply_trampoline(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) noexcept {
    auto* box = static_cast<Slot::Box*>(userdata);
    try {
        if (!box->reply) return 0;
        // Runs once: sd-bus drops an async call's slot after its reply.
        ReplyHandler done = std::move(box->reply);
        // A moved-from std::function may still hold something, so it is cleared to make the test
        // above reliable.
        box->reply = nullptr;
        Message msg = detail::Access::message(box->bus, sd().sd_bus_message_ref(m));
        if (msg.is_error()) {
            const sd_bus_error* e = sd().sd_bus_message_get_error(m);
            int err = sd().sd_bus_message_get_errno(m);
            // The errno, or EIO when there is none, is only a fallback; bus_error() uses the
            // error's name and message when they are set.
            done(std::unexpected(bus_error(e, err ? -err : -EIO)));
        } else {
            done(std::move(msg));
        }
    } catch (const std::exception& e) {
        log_error("D-Bus reply handler failed: {}", e.what());
    } catch (...) {
        log_error("D-Bus reply handler failed");
    }
    return 0;
}

int handler_trampoline(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) noexcept {
    auto* box = static_cast<Slot::Box*>(userdata);
    try {
        if (!box->handler) return 0;
        // A copy, so a handler that drops its own slot does not destroy itself mid-call.
        Handler h = box->handler;
        Message msg = detail::Access::message(box->bus, sd().sd_bus_message_ref(m));
        // 1 tells sd-bus that the message is dealt with and stops it from trying further handlers;
        // 0 passes it on. A handler that throws counts as not having handled it.
        return h(msg) ? 1 : 0;
    } catch (const std::exception& e) {
        log_error("D-Bus handler failed: {}", e.what());
    } catch (...) {
        log_error("D-Bus handler failed");
    }
    return 0;
}

}  // namespace

}  // namespace zolt::platform::dbus
