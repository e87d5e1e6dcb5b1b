// Another client of a test's X server, on a connection of its own, as any
// program of the person's may be: it reads the server's time, moves,
// covers, raises and lowers the app's windows, shapes its own windows,
// writes the app's windows' properties and sends them notices, clicks
// through XTEST, holds the server, and stands in for a window manager that maps a window
// when it likes or a compositing manager. Used from one thread at a time.
#pragma once

#include <poll.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevant::test {

class OtherClient {
public:
    explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c_) != 0) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        clock_ = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, clock_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;
    ~OtherClient() { xcb_disconnect(c_); }

    bool ok() const { return root_ != 0 && xcb_connection_has_error(c_) == 0; }

    // The server's time now: a property of its own window appended to with
    // nothing, whose notice carries it.
    std::uint32_t time() {
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, clock_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c_);
        std::uint32_t stamp = 0;
        next([&](const xcb_generic_event_t& e) {
            const auto& notice = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY || notice.window != clock_) return false;
            stamp = notice.time;
            return true;
        });
        return stamp;
    }

    // Hears of every top-level window mapped from now on.
    void watch_maps() {
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | redirect_;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        watching_ = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_flush(c_);
    }
    // As a window manager: every top-level window asks it to be mapped
    // (and placed, which it grants), from now on. False when another
    // client is one.
    bool redirect() {
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | watching_;
        auto* error = xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask));
        std::free(error);
        if (error != nullptr) return false;
        redirect_ = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        return true;
    }
    // The next window that asks to be mapped; none within `limit`.
    std::optional<xcb_window_t> map_requested(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        xcb_window_t window = 0;
        const bool came = next(
            [&](const xcb_generic_event_t& e) {
                if ((e.response_type & 0x7f) != XCB_MAP_REQUEST) return false;
                window = reinterpret_cast<const xcb_map_request_event_t&>(e).window;
                return true;
            },
            limit);
        return came ? std::optional(window) : std::nullopt;
    }
    // Waits until `window` is mapped (watch_maps first); false after `limit`.
    bool mapped(xcb_window_t window, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return next(
            [&](const xcb_generic_event_t& e) {
                return (e.response_type & 0x7f) == XCB_MAP_NOTIFY &&
                       reinterpret_cast<const xcb_map_notify_event_t&>(e).window == window;
            },
            limit);
    }
    void map(xcb_window_t window) {
        xcb_map_window(c_, window);
        xcb_flush(c_);
    }
    void unmap(xcb_window_t window) {
        xcb_unmap_window(c_, window);
        xcb_flush(c_);
    }
    void move(xcb_window_t window, int x, int y) {
        const std::uint32_t at[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        xcb_flush(c_);
    }
    void raise(xcb_window_t window) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(c_);
    }
    // A plain window of its own over the given place, on top (no window
    // manager places it).
    xcb_window_t cover(int x, int y, int width, int height) {
        const xcb_window_t window = xcb_generate_id(c_);
        const std::uint32_t values[] = {0x202020, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        map(window);
        return window;
    }

    // Holds the server: it handles no other client's requests until let
    // go (this client's, XTEST's input included, go on).
    void grab() {
        xcb_grab_server(c_);
        sync();
    }
    void let_go() {
        xcb_ungrab_server(c_);
        sync();
    }

    void lower(xcb_window_t window) {
        const std::uint32_t below = XCB_STACK_MODE_BELOW;
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
        xcb_flush(c_);
    }
    // Where `window` draws (SHAPE's bounding region) or takes clicks (its
    // input region): these rectangles of it, none for nothing.
    struct Rect {
        std::int16_t x, y;
        std::uint16_t width, height;
    };
    void draws_on(xcb_window_t window, const std::vector<Rect>& rects) { shape(window, 0, rects); }
    void takes_clicks_on(xcb_window_t window, const std::vector<Rect>& rects) { shape(window, 2, rects); }

    // As a compositing manager does: every top-level window drawn off the
    // screen (Composite's redirection: here automatic, the server putting
    // them on screen itself), and the overlay it draws the screen on, over
    // every window, letting every click through. False without Composite.
    bool composite() {
        static xcb_extension_t composite{"Composite", 0};
        std::array<std::uint8_t, 12> version{};
        version[8] = 4;  // 0.4
        auto* reply = xcb_wait_for_reply(c_, request(composite, 0, version.data(), version.size(), false), nullptr);
        if (reply == nullptr) return false;
        std::free(reply);
        std::array<std::uint8_t, 12> redirect{};
        std::memcpy(redirect.data() + 4, &root_, sizeof root_);
        if (!done(request(composite, 2, redirect.data(), redirect.size(), true))) return false;
        std::array<std::uint8_t, 8> overlay{};
        std::memcpy(overlay.data() + 4, &root_, sizeof root_);
        auto* got = static_cast<std::uint8_t*>(
            xcb_wait_for_reply(c_, request(composite, 7, overlay.data(), overlay.size(), false), nullptr));
        if (got == nullptr) return false;
        xcb_window_t window = 0;
        std::memcpy(&window, got + 8, sizeof window);
        std::free(got);
        takes_clicks_on(window, {});
        sync();
        return true;
    }
    // `name` on `window` set to one atom (type ATOM, format 32).
    void set_atom(xcb_window_t window, const std::string& name) {
        auto* atom = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t value = atom != nullptr ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        if (atom != nullptr)
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, value, XCB_ATOM_ATOM, 32, 1, &value);
        std::free(atom);
        xcb_flush(c_);
    }
    // Notices as the server would send them `window` (whose place is
    // `x`, `y`, `width`, `height`), sent by this client: exposed, and
    // configured where it is.
    void send_shown(xcb_window_t window, int x, int y, int width, int height) {
        xcb_expose_event_t expose{};
        expose.response_type = XCB_EXPOSE;
        expose.window = window;
        expose.width = static_cast<std::uint16_t>(width);
        expose.height = static_cast<std::uint16_t>(height);
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_EXPOSURE, reinterpret_cast<const char*>(&expose));
        xcb_configure_notify_event_t configure{};
        configure.response_type = XCB_CONFIGURE_NOTIFY;
        configure.event = configure.window = window;
        configure.x = static_cast<std::int16_t>(x);
        configure.y = static_cast<std::int16_t>(y);
        configure.width = static_cast<std::uint16_t>(width);
        configure.height = static_cast<std::uint16_t>(height);
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&configure));
        xcb_flush(c_);
    }

    // The pointer to (x, y) on the screen, and button 1 pressed and let go
    // where it is, as the person's devices would (XTEST).
    void pointer(int x, int y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    void click() {
        press();
        release();
    }
    void press() { fake(XCB_BUTTON_PRESS, 1, 0, 0); }
    void release() { fake(XCB_BUTTON_RELEASE, 1, 0, 0); }
    // Waits until the server has handled everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    // One request of an extension's, `bytes` long with its header: its
    // sequence number. `checked`: a request with no reply whose error is
    // kept for `done`.
    unsigned request(xcb_extension_t& extension, std::uint8_t opcode, std::uint8_t* bytes, std::size_t size,
                     bool checked) {
        iovec parts[3] = {};
        parts[2].iov_base = bytes;
        parts[2].iov_len = size;
        const xcb_protocol_request_t kind{1, &extension, opcode, checked ? std::uint8_t{1} : std::uint8_t{0}};
        const unsigned sequence = xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &kind);
        xcb_flush(c_);
        return sequence;
    }
    // Whether the request with no reply numbered `sequence` went through.
    bool done(unsigned sequence) {
        auto* error = xcb_request_check(c_, xcb_void_cookie_t{sequence});
        std::free(error);
        return error == nullptr;
    }
    // SHAPE's Rectangles: region `kind` of `window` set to `rects`.
    void shape(xcb_window_t window, std::uint8_t kind, const std::vector<Rect>& rects) {
        static xcb_extension_t shape{"SHAPE", 0};
        std::vector<std::uint8_t> bytes(16 + 8 * rects.size());
        bytes[5] = kind;
        std::memcpy(bytes.data() + 8, &window, sizeof window);
        for (std::size_t i = 0; i < rects.size(); ++i) std::memcpy(bytes.data() + 16 + 8 * i, &rects[i], 8);
        done(request(shape, 1, bytes.data(), bytes.size(), true));
    }

    // XTEST's FakeInput: one core event, as the extension lays it out.
    void fake(std::uint8_t type, std::uint8_t detail, int x, int y) {
        static xcb_extension_t xtest{"XTEST", 0};
        std::array<std::uint8_t, 36> request{};
        request[4] = type;
        request[5] = detail;
        if (type == XCB_MOTION_NOTIFY) {
            std::memcpy(request.data() + 12, &root_, sizeof root_);
            const auto rx = static_cast<std::int16_t>(x), ry = static_cast<std::int16_t>(y);
            std::memcpy(request.data() + 24, &rx, sizeof rx);
            std::memcpy(request.data() + 26, &ry, sizeof ry);
        }
        iovec parts[3] = {};
        parts[2].iov_base = request.data();
        parts[2].iov_len = request.size();
        const xcb_protocol_request_t kind{1, &xtest, 2, 1};
        xcb_send_request(c_, 0, parts + 2, &kind);
        xcb_flush(c_);
    }

    // Turns the connection until `match` takes an event, at most `limit`;
    // asked to place or restack a window meanwhile, grants it.
    bool next(const std::function<bool(const xcb_generic_event_t&)>& match,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (auto* event = xcb_poll_for_event(c_)) {
                std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
                if ((event->response_type & 0x7f) == XCB_CONFIGURE_REQUEST) grant(*event);
                if (match(*event)) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(c_) != 0) return false;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    void grant(const xcb_generic_event_t& event) {
        const auto& ask = reinterpret_cast<const xcb_configure_request_event_t&>(event);
        std::uint32_t values[7];
        int n = 0;
        if (ask.value_mask & XCB_CONFIG_WINDOW_X) values[n++] = static_cast<std::uint32_t>(ask.x);
        if (ask.value_mask & XCB_CONFIG_WINDOW_Y) values[n++] = static_cast<std::uint32_t>(ask.y);
        if (ask.value_mask & XCB_CONFIG_WINDOW_WIDTH) values[n++] = ask.width;
        if (ask.value_mask & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = ask.height;
        if (ask.value_mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values[n++] = ask.border_width;
        if (ask.value_mask & XCB_CONFIG_WINDOW_SIBLING) values[n++] = ask.sibling;
        if (ask.value_mask & XCB_CONFIG_WINDOW_STACK_MODE) values[n++] = ask.stack_mode;
        xcb_configure_window(c_, ask.window, ask.value_mask, values);
        xcb_flush(c_);
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_window_t clock_ = 0;
    std::uint32_t watching_ = 0;
    std::uint32_t redirect_ = 0;
};

}  // namespace brevant::test
