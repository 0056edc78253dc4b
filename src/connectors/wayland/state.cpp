/*
 * Gathers the globals a Wayland compositor advertises, binds the ones the connector uses, and
 * keeps its lists of outputs and seats in step with the registry. The registry listener writes to
 * a heap-held RegistryTarget: while its state pointer is null, events only edit the list of
 * globals; once create has set it, they go to handle_global and handle_global_remove. Events about
 * an output gather in its entry's pending description, and publish copies them to info, which
 * collect_output_meta and outputs_described read. init_registry comes first, since create consumes
 * its result, and a newly bound output has no info until its queue is dispatched again.
 */
#include "connectors/wayland/state.hpp"

#include <fmt/format.h>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>
#include <wlr-screencopy-unstable-v1-client-protocol.h>
#include <xdg-activation-v1-client-protocol.h>
#include <xdg-decoration-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>
#include <xdg-shell-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "connectors/wayland/about.hpp"
#include "connectors/wayland/delegates.hpp"
#include "connectors/wayland/oracle.hpp"
#include "platform/wayland/layer_shell.hpp"
#include "platform/wayland/queue.hpp"

namespace zolt::connectors::wayland {

namespace pw = platform::wayland;

// The result points into the globals vector, so it is good only until a global is added or
// removed. Moving the RegistryState does not disturb it, because the vector sits in the heap-held
// target.
const Global* RegistryState::find(std::string_view interface) const noexcept {
    for (const auto& g : target->globals) {
        if (g.interface == interface) return &g;
    }
    return nullptr;
}

// The smallest of the three wins: a seat advertised at 9, with a cap of 10 and linked code that
// knows 8, is bound at 8.
uint32_t bind_version(uint32_t advertised, uint32_t protocol_max, uint32_t known) noexcept {
    return std::min({advertised, protocol_max, known});
}

// Names, descriptions and modes that are not current play no part, so a change in those alone does
// not count as a change of geometry.
bool same_geometry(const OutputInfo& a, const OutputInfo& b) noexcept {
    // The refresh rate is left out on purpose of the pair: going from 60 Hz to 144 Hz at the same
    // width and height compares as equal.
    auto current = [](const OutputInfo& i) -> std::optional<std::pair<int32_t, int32_t>> {
        for (const auto& m : i.modes)
            if (m.current) return std::pair{m.width, m.height};
        return std::nullopt;
    };
    // A value told for the first time completes the description; only one that
    // differs from what was told before is a change.
    auto same = [](const auto& x, const auto& y) { return !x || !y || *x == *y; };
    // The wl_output position, scale and transform have defaults and are compared strictly; the
    // logical values and the current mode may still be untold. A logical size going from nothing
    // to 1920x1080 is no change, while 1920x1080 to 2560x1440 is one.
    return a.location_x == b.location_x && a.location_y == b.location_y &&
           same(a.logical_position, b.logical_position) && same(a.logical_size, b.logical_size) &&
           a.scale_factor == b.scale_factor && a.transform == b.transform && same(current(a), current(b));
}

namespace {

// Publishes what the events since the last publication told, counting a change
// of the output's geometry.
void publish(OutputEntry& e, const OutputInfo& next) {
    // The comparison has to come before info is overwritten. The first publication finds no info
    // and leaves the count at 0. On a version 1 output the geometry event publishes first and the
    // mode event second; the mode is then told for the first time, so the count still stays at 0.
    if (e.info && !same_geometry(*e.info, next)) ++e.changes;
    e.info = next;
}

// ---- registry -------------------------------------------------------------

void registry_handle_global(void* data, wl_registry*, uint32_t name, const char* interface,
                            uint32_t version) {
    auto* t = static_cast<RegistryTarget*>(data);
    if (t->state) {
        t->state->handle_global(name, interface, version);
    } else {
        t->globals.push_back({name, interface ? interface : "", version});
    }
}
void registry_handle_global_remove(void* data, wl_registry*, uint32_t name) {
    auto* t = static_cast<RegistryTarget*>(data);
    // A non-null state means create has taken the registry over; it then edits the list of globals
    // itself, so the event must not be recorded here as well.
    if (t->state) {
        t->state->handle_global_remove(name);
    } else {
        std::erase_if(t->globals, [name](const Global& g) { return g.name == name; });
    }
}
const wl_registry_listener kRegistryListener = {.global = registry_handle_global,
                                                .global_remove = registry_handle_global_remove};

// ---- wl_output --------------------------------------------------------------

void output_handle_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                            const char*, const char*, int32_t transform) {
    auto* e = static_cast<OutputEntry*>(data);
    e->pending.location_x = x;
    e->pending.location_y = y;
    e->pending.transform = transform;
    // Version 1 has no done event: what arrived is all there is.
    if (e->version < WL_OUTPUT_DONE_SINCE_VERSION) publish(*e, e->pending);
}
void output_handle_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height,
                        int32_t refresh) {
    auto* e = static_cast<OutputEntry*>(data);
    const bool current = (flags & WL_OUTPUT_MODE_CURRENT) != 0;
    if (current) {
        // At most one mode may be current, since readers take the first one flagged. After
        // 1920x1080 and then 2560x1440 arrive as current, both remain in the list and only the
        // second keeps the flag.
        for (auto& m : e->pending.modes) m.current = false;
    }
    // A mode sent again, with the same size and refresh rate, updates its entry instead of adding
    // a duplicate, so the list does not grow with each mode switch back and forth.
    auto it = std::find_if(e->pending.modes.begin(), e->pending.modes.end(), [&](const OutputMode& m) {
        return m.width == width && m.height == height && m.refresh == refresh;
    });
    if (it != e->pending.modes.end()) {
        // This can also clear the flag: a known mode sent again without the current bit stops
        // being current.
        it->current = current;
    } else {
        e->pending.modes.push_back({width, height, refresh, current});
    }
    if (e->version < WL_OUTPUT_DONE_SINCE_VERSION) publish(*e, e->pending);
}
// pending is copied, not emptied, so a later batch of events needs to carry only what changed; the
// rest stands from before.
void output_handle_done(void* data, wl_output*) {
    auto* e = static_cast<OutputEntry*>(data);
    publish(*e, e->pending);
}
// Nothing is published here even for old outputs: scale came with version 2, as done did, so an
// output that sends it also sends done.
void output_handle_scale(void* data, wl_output*, int32_t factor) {
    static_cast<OutputEntry*>(data)->pending.scale_factor = factor;
}
void output_handle_name(void* data, wl_output*, const char* name) {
    static_cast<OutputEntry*>(data)->pending.name = name ? name : "";
}
void output_handle_description(void* data, wl_output*, const char* d) {
    static_cast<OutputEntry*>(data)->pending.description = d ? d : "";
}
// These six handlers cover the events up to version 4, the cap in max_version::output. Raising
// that cap calls for a handler for each event the newer version adds.
const wl_output_listener kOutputListener = {
    .geometry = output_handle_geometry,
    .mode = output_handle_mode,
    .done = output_handle_done,
    .scale = output_handle_scale,
    .name = output_handle_name,
    .description = output_handle_description,
};

// ---- zxdg_output_v1 -----------------------------------------------------------

// Before xdg-output version 3 the xdg output has a done event of its own;
// afterwards its state is published by wl_output.done.
void publish_if_old(OutputEntry* e) {
    // Without info the wl_output has not been described yet. The logical values then simply wait
    // in pending and go out with the first wl_output publication.
    if (e->xdg_output && wl_proxy_get_version(reinterpret_cast<wl_proxy*>(e->xdg_output.get())) < 3 &&
        e->info) {
        // Starts from the published description, not from pending, which may hold half of a
        // wl_output batch whose done is still to come. Only the values that xdg-output supplies
        // are carried over.
        OutputInfo next = *e->info;
        next.logical_position = e->pending.logical_position;
        next.logical_size = e->pending.logical_size;
        if (next.name.empty()) next.name = e->pending.name;
        publish(*e, next);
    }
}
void xdg_output_handle_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    static_cast<OutputEntry*>(data)->pending.logical_position = std::pair{x, y};
}
void xdg_output_handle_logical_size(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
    static_cast<OutputEntry*>(data)->pending.logical_size = std::pair{w, h};
}
void xdg_output_handle_done(void* data, zxdg_output_v1*) { publish_if_old(static_cast<OutputEntry*>(data)); }
void xdg_output_handle_name(void* data, zxdg_output_v1*, const char* name) {
    auto* e = static_cast<OutputEntry*>(data);
    // wl_output's own name (version 4) wins; xdg-output's serves older outputs.
    if (e->version < WL_OUTPUT_NAME_SINCE_VERSION && name) e->pending.name = name;
}
// The text is not used, but the slot must be filled: libwayland aborts when an event arrives for
// an empty one.
void xdg_output_handle_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {
    .logical_position = xdg_output_handle_logical_position,
    .logical_size = xdg_output_handle_logical_size,
    .done = xdg_output_handle_done,
    .name = xdg_output_handle_name,
    .description = xdg_output_handle_description,
};

// ---- wl_shm -------------------------------------------------------------------

void shm_handle_format(void* data, wl_shm*, uint32_t format) {
    // The user data is the ShmGlobal inside the state, which is why create adds this listener only
    // after that object is in its final place.
    static_cast<ShmGlobal*>(data)->formats.push_back(format);
}
const wl_shm_listener kShmListener = {.format = shm_handle_format};

// Binds one global and hands the new proxy to the caller, who must own it; null when the version
// comes out as 0 or the wrapper cannot be made. The cast is unchecked, so T and iface have to name
// the same interface.
template <class T>
T* bind(wl_registry* reg, wl_event_queue* queue, const Global& g, const wl_interface* iface, uint32_t max) {
    const uint32_t v = bind_version(g.version, max, static_cast<uint32_t>(iface->version));
    if (v == 0) return nullptr;
    // Without a queue of its own the bound object stays on the registry's queue.
    pw::Wrapper<wl_registry> wrapped;
    // An object made through a wrapper starts out on the wrapper's queue. Moving it there after
    // the bind would leave a gap in which another thread could dispatch its first events from the
    // wrong queue.
    if (queue) {
        wrapped = pw::make_wrapper(reg, queue);
        if (!wrapped) return nullptr;
    }
    return static_cast<T*>(wl_registry_bind(wrapped ? wrapped.get() : reg, g.name, iface, v));
}

}  // namespace

Result<RegistryState> init_registry(wl_display* conn, wl_event_queue* queue) {
    RegistryState rs;
    rs.target = std::make_unique<RegistryTarget>();
    pw::Wrapper<wl_display> wrapped;
    if (queue) {
        wrapped = pw::make_wrapper(conn, queue);
        if (!wrapped) return fail("Failed to create a Wayland proxy wrapper");
    }
    // The registry is made through the wrapper too, so its global events arrive on the queue that
    // the round trip below dispatches.
    rs.registry.reset(wl_display_get_registry(wrapped ? wrapped.get() : conn));
    if (!rs.registry) return fail("Failed to get the Wayland registry");
    // The listener gets the heap address of the target, not that of rs, which is moved on return.
    wl_registry_add_listener(rs.registry.get(), &kRegistryListener, rs.target.get());
    // On the default queue the plain round trip is used, which has no time limit; ROUNDTRIP_BOUND
    // applies only to a queue of its own.
    if (!queue) {
        if (wl_display_roundtrip(conn) < 0)
            return fail("Wayland roundtrip failed: {}", pw::connection_error(conn));
        return rs;
    }
    auto answered = pw::roundtrip_until(conn, queue, std::chrono::steady_clock::now() + ROUNDTRIP_BOUND);
    // A time-out gets a message of its own and keeps the code ETIMEDOUT, so a caller can tell a
    // silent compositor from a broken connection.
    if (!answered && answered.error().code == ETIMEDOUT) {
        Error e(fmt::format("the compositor did not send its globals within {} ms", ROUNDTRIP_BOUND.count()));
        e.code = ETIMEDOUT;
        return std::unexpected(std::move(e));
    }
    if (!answered) return fail("Wayland roundtrip failed: {}", answered.error().message);
    return rs;
}

// ---- the state ----------------------------------------------------------------

std::unique_ptr<ZoltWaylandState> ZoltWaylandState::create(wl_display* conn, RegistryState registry,
                                                           wl_event_queue* queue) {
    // The constructor is private, which rules out make_unique. The heap address matters as well:
    // the registry target and the seat listeners are given this pointer.
    std::unique_ptr<ZoltWaylandState> s(new ZoltWaylandState());
    s->conn = conn;
    s->queue_ = queue;
    // Only ownership moves when the state takes the registry over, so this raw pointer stays
    // usable for the binds after that point.
    wl_registry* reg = registry.registry.get();
    // Serves only until registry is moved into the state below. Its target is null from then on,
    // so later lookups go through registry_state.find.
    auto find = [&](const char* name) { return registry.find(name); };

    // Single globals, in this order.
    if (reg) {
        if (auto* g = find("wl_compositor")) {
            s->compositor.reset(
                bind<wl_compositor>(reg, queue, *g, &wl_compositor_interface, max_version::compositor));
        }
        if (auto* g = find("zwlr_layer_shell_v1")) {
            s->layer_shell.reset(bind<zwlr_layer_shell_v1>(reg, queue, *g, &zwlr_layer_shell_v1_interface,
                                                           max_version::layer_shell));
        }
        if (auto* g = find("xdg_wm_base")) {
            // xdg_shell is set only when wm_base was bound, so a filled xdg_shell has a wm_base.
            // The decoration manager may still be null in it.
            if (auto* wm =
                    bind<xdg_wm_base>(reg, queue, *g, &xdg_wm_base_interface, max_version::xdg_wm_base)) {
                XdgShell shell;
                shell.wm_base.reset(wm);
                if (auto* d = find("zxdg_decoration_manager_v1")) {
                    shell.decoration_manager.reset(bind<zxdg_decoration_manager_v1>(
                        reg, queue, *d, &zxdg_decoration_manager_v1_interface,
                        max_version::decoration_manager));
                }
                listen_wm_base(wm);
                s->xdg_shell = std::move(shell);
            }
        }
        if (auto* g = find("xdg_activation_v1")) {
            s->xdg_activation.reset(bind<xdg_activation_v1>(reg, queue, *g, &xdg_activation_v1_interface,
                                                            max_version::xdg_activation));
        }
        if (auto* g = find("zwlr_screencopy_manager_v1")) {
            s->screencopy_manager.reset(bind<zwlr_screencopy_manager_v1>(
                reg, queue, *g, &zwlr_screencopy_manager_v1_interface, max_version::screencopy_manager));
        }
        if (auto* g = find("wl_shm")) {
            if (auto* shm = bind<wl_shm>(reg, queue, *g, &wl_shm_interface, max_version::shm)) {
                s->shm.emplace();
                s->shm->shm.reset(shm);
            }
        }
        if (auto* g = find("wp_viewporter")) {
            s->viewporter.reset(
                bind<wp_viewporter>(reg, queue, *g, &wp_viewporter_interface, max_version::viewporter));
        }
    }

    s->hyprland_legacy_enter = oracle::hyprland_legacy_enter();

    // The state takes the registry over: later globals reach handle_global.
    s->registry_state = std::move(registry);
    // From here on, registry events reach the state's own handlers. The destructor resets this
    // pointer before anything else goes.
    if (s->registry_state.target) s->registry_state.target->state = s.get();

    if (reg) {
        // Outputs, then the xdg-output manager, then an xdg output for each.
        for (const Global& g : s->registry_state.globals()) {
            if (g.interface == "wl_output") s->add_output(g.name, g.version);
        }
        if (auto* g = s->registry_state.find("zxdg_output_manager_v1")) {
            s->output_state.xdg_output_manager.reset(bind<zxdg_output_manager_v1>(
                reg, queue, *g, &zxdg_output_manager_v1_interface, max_version::xdg_output_manager));
        }
        // Outputs were added before the manager was bound, so each one gets its xdg output here;
        // those announced later get theirs in handle_global.
        for (auto& e : s->output_state.outputs) s->attach_xdg_output(*e);

        // Seats: the cursor-shape manager is only recorded here.
        if (auto* g = s->registry_state.find("wp_cursor_shape_manager_v1"))
            s->seat_state.cursor_shape_manager = *g;
        // The cap differs from the one in handle_global: a seat advertised at 9 may be bound at 8
        // or 9 here, depending on the linked code, but at 7 when it is announced later.
        for (const Global& g : s->registry_state.globals()) {
            if (g.interface == "wl_seat") s->add_seat(g.name, g.version, max_version::seat_at_start);
        }
    }
    // The shm listener needs the ShmGlobal's final address.
    if (s->shm) wl_shm_add_listener(s->shm->shm.get(), &kShmListener, &*s->shm);

    // Without it a re-capture's end is noticed at the next heartbeat instead.
    if (auto fd = platform::make_wake_fd()) s->retake_done = std::move(*fd);

    const char* trace = std::getenv("ZOLT_DAMAGE_TRACE");
    // Only the exact text "1" turns the trace on; "true" or an empty value leaves it off.
    s->damage_trace = trace != nullptr && std::strcmp(trace, "1") == 0;
    return s;
}

// The body ends by hand what depends on order. The remaining members, among them the bound globals
// and the outputs, are destroyed after it has run, so they outlive the threads and surfaces ended
// here.
ZoltWaylandState::~ZoltWaylandState() {
    // No more registry events may reach a half-destroyed state.
    if (registry_state.target) registry_state.target->state = nullptr;
    // Capture threads use the outputs and globals: they end first (cancelled,
    // each stops at its next wait).
    retakes.clear();
    // Goes before gone_outputs, whose entries are kept only because a capture in this list may
    // still name them.
    abandoned.clear();
    gone_outputs.clear();
    redraw_watch.reset();
    // Surfaces go before the globals that made them.
    about.reset();
    overlays.clear();
    overlay_app.reset();
    pool.reset();
    pointer.reset();
    keyboard.reset();
}

// While input is off the capabilities are dropped, not stored, so turning input_enabled on later
// does not bring back an event that has already been handled.
void ZoltWaylandState::seat_capabilities(wl_seat* seat, uint32_t caps) {
    if (input_enabled) take_capabilities(seat, caps);
}

void ZoltWaylandState::add_output(uint32_t name, uint32_t advertised) {
    auto* reg = registry_state.registry.get();
    const Global g{name, "wl_output", advertised};
    auto* out = bind<wl_output>(reg, queue_, g, &wl_output_interface, max_version::output);
    if (!out) return;
    // The entry is heap-held before the listener is added, because its address becomes the
    // listener's user data and must survive growth of the list.
    auto e = std::make_unique<OutputEntry>();
    e->global_name = name;
    // Stores the version actually bound, not the advertised one, as the handlers decide by it. An
    // output bound at 3 waits for done but still takes its name from xdg-output.
    e->version = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(out));
    e->output.reset(out);
    wl_output_add_listener(out, &kOutputListener, e.get());
    output_state.outputs.push_back(std::move(e));
}

void ZoltWaylandState::attach_xdg_output(OutputEntry& e) {
    // Does nothing without a manager or when the entry already has its xdg output, so calling it
    // twice does not add a second listener.
    if (!output_state.xdg_output_manager || e.xdg_output) return;
    e.xdg_output.reset(
        zxdg_output_manager_v1_get_xdg_output(output_state.xdg_output_manager.get(), e.output.get()));
    if (e.xdg_output) zxdg_output_v1_add_listener(e.xdg_output.get(), &kXdgOutputListener, &e);
}

void ZoltWaylandState::add_seat(uint32_t name, uint32_t advertised, uint32_t max) {
    const Global g{name, "wl_seat", advertised};
    auto* seat = bind<wl_seat>(registry_state.registry.get(), queue_, g, &wl_seat_interface, max);
    if (!seat) return;
    // Unlike outputs, seats are held by value and may move as the list grows; that works because
    // listen_seat is given the state and the proxy, not the entry.
    SeatEntry e;
    e.global_name = name;
    e.version = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(seat));
    e.seat.reset(seat);
    listen_seat(this, seat);
    seat_state.seats.push_back(std::move(e));
}

void ZoltWaylandState::handle_global(uint32_t name, const char* interface, uint32_t version) {
    const std::string iface = interface ? interface : "";
    // The listener no longer records globals once the state is set, so this keeps the list
    // current. Interfaces other than wl_output and wl_seat are recorded but not bound here.
    registry_state.target->globals.push_back({name, iface, version});
    if (iface == "wl_output") {
        add_output(name, version);
        // add_output adds nothing when the bind fails, and the last entry would then be some other
        // output; the name check tells the two cases apart.
        if (!output_state.outputs.empty() && output_state.outputs.back()->global_name == name) {
            attach_xdg_output(*output_state.outputs.back());
        }
    } else if (iface == "wl_seat") {
        add_seat(name, version, max_version::seat_later);
    }
}

void ZoltWaylandState::handle_global_remove(uint32_t name) {
    std::erase_if(registry_state.target->globals, [name](const Global& g) { return g.name == name; });
    auto& outs = output_state.outputs;
    auto it =
        std::find_if(outs.begin(), outs.end(), [name](const auto& e) { return e->global_name == name; });
    if (it != outs.end()) {
        wl_output* out = (*it)->output.get();
        // Both calls run while the proxy is still bound and its entry still listed, so they can
        // look the output up. They also come before the check of abandoned, so that a capture they
        // put there is counted.
        output_destroyed(out);
        if (on_output_removed) on_output_removed(out);
        // A capture thread that still names the output must not meet a freed proxy.
        if (std::any_of(abandoned.begin(), abandoned.end(),
                        [out](const auto& c) { return c->meta().output == out; }))
            gone_outputs.push_back(std::move(*it));
        // If the entry was moved to gone_outputs, only an empty pointer is erased here; otherwise
        // this releases the output.
        outs.erase(it);
        return;
    }
    // Reached only when the name was not that of a listed output. It matches nothing if the global
    // was neither an output nor a seat.
    std::erase_if(seat_state.seats, [name](const SeatEntry& e) { return e.global_name == name; });
}

std::vector<OutputMeta> ZoltWaylandState::collect_output_meta() const {
    std::vector<OutputMeta> metas;
    metas.reserve(output_state.outputs.size());
    // Every entry yields a record, even one without info, so the result has the same length and
    // order as the list of outputs; such a record carries the proxy and otherwise default values.
    for (const auto& e : output_state.outputs) {
        OutputMeta m;
        m.output = e->output.get();
        if (e->info) {
            const OutputInfo& info = *e->info;
            m.name = info.name;
            // The xdg-output position is preferred, being in the desktop's logical coordinates;
            // the wl_output geometry stands in when it was not told.
            if (info.logical_position) {
                m.x = info.logical_position->first;
                m.y = info.logical_position->second;
            } else {
                m.x = info.location_x;
                m.y = info.location_y;
            }
            if (info.logical_size) {
                m.width = info.logical_size->first;
                m.height = info.logical_size->second;
            } else {
                auto cur =
                    std::find_if(info.modes.begin(), info.modes.end(), [](auto& md) { return md.current; });
                // With neither a logical size nor a current mode, width and height keep their
                // defaults. outputs_described returns false for such an output, so a caller can
                // wait before relying on the sizes.
                if (cur != info.modes.end()) {
                    std::tie(m.width, m.height) =
                        fallback_logical_size(cur->width, cur->height, info.scale_factor, info.transform);
                }
            }
            m.transform = core::capture::transform_from_code(static_cast<uint32_t>(info.transform));
        }
        metas.push_back(std::move(m));
    }
    return metas;
}

// The context borrows its pointers from this state and must not be used after the state is gone.
std::optional<core::capture::WlrContext> ZoltWaylandState::wlr_context() const noexcept {
    if (!screencopy_manager || !shm || !shm->shm) return std::nullopt;
    return core::capture::WlrContext{conn, screencopy_manager.get(), shm->shm.get()};
}

bool ZoltWaylandState::outputs_described() const noexcept {
    if (output_state.outputs.empty()) return false;
    for (const auto& e : output_state.outputs) {
        // One undescribed output is enough for false. Having info is not enough either: a version
        // 1 output is published right after its geometry event, with no mode yet, and counts as
        // described only once its current mode or a logical size is in.
        if (!e->info) return false;
        const bool has_current =
            std::any_of(e->info->modes.begin(), e->info->modes.end(), [](auto& m) { return m.current; });
        if (!e->info->logical_size && !has_current) return false;
    }
    return true;
}

// Pairs the listeners defined above with their interfaces and the highest versions their objects
// can have, using the same max_version constants as the binds. An xdg output takes its version
// from the manager that made it, hence the manager's cap in its row. A listener added above needs
// a row here too.
std::vector<platform::wayland::ListenerTable> state_listener_tables() {
    using platform::wayland::listener_table;
    return {
        // wl_display.get_registry makes version 1 registries.
        listener_table("wl_registry", &wl_registry_interface, kRegistryListener, 1),
        listener_table("wl_output", &wl_output_interface, kOutputListener, max_version::output),
        listener_table("zxdg_output_v1", &zxdg_output_v1_interface, kXdgOutputListener,
                       max_version::xdg_output_manager),
        listener_table("wl_shm", &wl_shm_interface, kShmListener, max_version::shm),
    };
}

}  // namespace zolt::connectors::wayland
