// The Wayland back end: a data-control source on a connection of its own.

#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/clipboard/clipboard_backend.hpp"
#include "platform/fd.hpp"
#include "platform/wayland/proxy.hpp"
#include "platform/wayland/queue.hpp"

namespace zolt::core::clipboard::detail {
namespace {

namespace pw = platform::wayland;
using Clock = std::chrono::steady_clock;

// How long the compositor may take to answer a round trip, and a reader to
// take the text.
constexpr std::chrono::seconds ROUNDTRIP_TIMEOUT{2};
constexpr std::chrono::seconds SEND_TIMEOUT{2};

constexpr const char* MIME_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT",
                                      "STRING"};

bool is_text_type(const char* mime) {
    return std::any_of(std::begin(MIME_TYPES), std::end(MIME_TYPES),
                       [&](const char* t) { return std::strcmp(t, mime) == 0; });
}

class WaylandBackend final : public Backend {
  public:
    explicit WaylandBackend(TakeOver& take_over) : take_over_(take_over) {}

    Result<void> connect() {
        auto display = pw::connect_display();
        if (!display) return std::unexpected(unknown_error(display.error().message));
        display_ = std::move(*display);
        queue_ = pw::make_event_queue(display_.get());
        if (!queue_) return std::unexpected(unknown_error("cannot create a Wayland event queue"));
        display_wrapper_ = pw::make_wrapper(display_.get(), queue_.get());
        if (!display_wrapper_) return std::unexpected(unknown_error("cannot wrap the Wayland display"));

        registry_.reset(wl_display_get_registry(display_wrapper_.get()));
        if (!registry_) return std::unexpected(unknown_error("cannot get the Wayland registry"));
        wl_registry_add_listener(registry_.get(), &REGISTRY_LISTENER, this);
        if (auto r = roundtrip(); !r) return r;
        if (!manager_ || !seat_) return std::unexpected(Error(std::string(UNSUPPORTED)));
        if (auto r = make_device(); !r) return r;
        // Let the compositor describe the current selection before anything else.
        return roundtrip();
    }

    Result<void> set(std::string text, std::uint64_t generation) override {
        if (!device_) {
            if (auto r = make_device(); !r) return r;
        }
        pw::Proxy<zwlr_data_control_source_v1> source(
            zwlr_data_control_manager_v1_create_data_source(manager_.get()));
        if (!source) return std::unexpected(unknown_error("cannot create a data source"));
        zwlr_data_control_source_v1_add_listener(source.get(), &SOURCE_LISTENER, this);
        for (const char* mime : MIME_TYPES) zwlr_data_control_source_v1_offer(source.get(), mime);
        zwlr_data_control_device_v1_set_selection(device_.get(), source.get());
        // The previous source is cancelled by the compositor; destroying it
        // here only makes us deaf to that.
        source_ = std::move(source);
        text_ = std::move(text);
        generation_ = generation;
        return roundtrip();
    }

    Result<void> serve_once(int wake_fd) override {
        return pw::dispatch_queue_or_wake(display_.get(), queue_.get(), wake_fd);
    }

  private:
    Result<void> make_device() {
        device_.reset(zwlr_data_control_manager_v1_get_data_device(manager_.get(), seat_.get()));
        if (!device_) return std::unexpected(unknown_error("cannot create a data-control device"));
        zwlr_data_control_device_v1_add_listener(device_.get(), &DEVICE_LISTENER, this);
        return {};
    }

    // A bounded round trip on our queue; events that arrive meanwhile
    // (requests of readers among them) are handled as they come.
    Result<void> roundtrip() {
        if (auto r = pw::roundtrip_until(display_.get(), queue_.get(), Clock::now() + ROUNDTRIP_TIMEOUT); !r)
            return std::unexpected(unknown_error(r.error().message));
        return {};
    }

    // Offers the compositor announces are kept while they describe a
    // selection and destroyed once they no longer do.
    void prune_offers() {
        std::erase_if(offers_, [&](const pw::Proxy<zwlr_data_control_offer_v1>& o) {
            return o.get() != selection_offer_ && o.get() != primary_offer_;
        });
    }

    static void registry_handle_global(void* data, wl_registry* registry, uint32_t name,
                                       const char* interface, uint32_t version) noexcept {
        auto* self = static_cast<WaylandBackend*>(data);
        if (!self->manager_ && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
            // 2, the newest in the protocol files; its devices' primary_selection
            // event is handled.
            const uint32_t v = std::min(
                {version, 2u, static_cast<uint32_t>(zwlr_data_control_manager_v1_interface.version)});
            self->manager_.reset(static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, v)));
        } else if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0) {
            // Only an argument for the device: no seat events are needed, and
            // release (5) lets its owner give it back.
            const uint32_t v = std::min({version, static_cast<uint32_t>(WL_SEAT_RELEASE_SINCE_VERSION),
                                         static_cast<uint32_t>(wl_seat_interface.version)});
            self->seat_.reset(static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, v)));
        }
    }
    static void registry_handle_global_remove(void*, wl_registry*, uint32_t) noexcept {}
    static constexpr wl_registry_listener REGISTRY_LISTENER{
        .global = &WaylandBackend::registry_handle_global,
        .global_remove = &WaylandBackend::registry_handle_global_remove};

    static void data_control_device_handle_data_offer(void* data, zwlr_data_control_device_v1*,
                                                      zwlr_data_control_offer_v1* offer) noexcept {
        auto* self = static_cast<WaylandBackend*>(data);
        pw::Proxy<zwlr_data_control_offer_v1> owned(offer);
        try {
            self->offers_.push_back(std::move(owned));
        } catch (...) {
            // Out of memory: the offer is destroyed by its owner right here.
        }
    }
    static void data_control_device_handle_selection(void* data, zwlr_data_control_device_v1*,
                                                     zwlr_data_control_offer_v1* offer) noexcept {
        auto* self = static_cast<WaylandBackend*>(data);
        self->selection_offer_ = offer;
        self->prune_offers();
    }
    static void data_control_device_handle_primary_selection(void* data, zwlr_data_control_device_v1*,
                                                             zwlr_data_control_offer_v1* offer) noexcept {
        auto* self = static_cast<WaylandBackend*>(data);
        self->primary_offer_ = offer;
        self->prune_offers();
    }
    // The device has become invalid (the seat went away); the next text
    // asks for a new one.
    static void data_control_device_handle_finished(void* data, zwlr_data_control_device_v1*) noexcept {
        auto* self = static_cast<WaylandBackend*>(data);
        self->selection_offer_ = nullptr;
        self->primary_offer_ = nullptr;
        self->offers_.clear();
        self->source_.reset();
        self->device_.reset();
        self->take_over_.taken(self->generation_);
    }
    static constexpr zwlr_data_control_device_v1_listener DEVICE_LISTENER{
        .data_offer = &WaylandBackend::data_control_device_handle_data_offer,
        .selection = &WaylandBackend::data_control_device_handle_selection,
        .finished = &WaylandBackend::data_control_device_handle_finished,
        .primary_selection = &WaylandBackend::data_control_device_handle_primary_selection};

    static void data_control_source_handle_send(void* data, zwlr_data_control_source_v1* source,
                                                const char* mime, int32_t fd) noexcept {
        auto* self = static_cast<WaylandBackend*>(data);
        platform::UniqueFd out(fd);
        if (source != self->source_.get() || !is_text_type(mime)) return;
        // A reader that stops reading costs at most SEND_TIMEOUT; one that
        // has gone only fails its own transfer.
        (void)platform::write_all_until(out.get(), self->text_, Clock::now() + SEND_TIMEOUT);
        out.reset();
        self->take_over_.taken(self->generation_);
    }
    static void data_control_source_handle_cancelled(void* data,
                                                     zwlr_data_control_source_v1* source) noexcept {
        auto* self = static_cast<WaylandBackend*>(data);
        if (source != self->source_.get()) return;
        self->source_.reset();
        self->take_over_.taken(self->generation_);
    }
    static constexpr zwlr_data_control_source_v1_listener SOURCE_LISTENER{
        .send = &WaylandBackend::data_control_source_handle_send,
        .cancelled = &WaylandBackend::data_control_source_handle_cancelled};

    TakeOver& take_over_;
    pw::Display display_;
    pw::EventQueue queue_;
    pw::Wrapper<wl_display> display_wrapper_;
    pw::Proxy<wl_registry> registry_;
    pw::Proxy<zwlr_data_control_manager_v1> manager_;
    pw::Proxy<wl_seat> seat_;
    pw::Proxy<zwlr_data_control_device_v1> device_;
    std::vector<pw::Proxy<zwlr_data_control_offer_v1>> offers_;
    zwlr_data_control_offer_v1* selection_offer_ = nullptr;
    zwlr_data_control_offer_v1* primary_offer_ = nullptr;
    pw::Proxy<zwlr_data_control_source_v1> source_;
    std::string text_;
    std::uint64_t generation_ = 0;
};

}  // namespace

Result<std::unique_ptr<Backend>> open_wayland(TakeOver& take_over) {
    return connect_backend<WaylandBackend>(take_over);
}

}  // namespace zolt::core::clipboard::detail
