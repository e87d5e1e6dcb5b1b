#include "frame/input_gate.hpp"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QInputEvent>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brevant_app/loop/loop.hpp"
#include "brevant_app/pages/frame/frame.hpp"
#include "brevant_app/pages/frame/windows_over.hpp"
#include "brevant_app/text/shown.hpp"
#include "theme/components.hpp"
#include "theme/palette.hpp"

namespace brevant::frame {

namespace {

namespace fm = brevant_app::pages::frame;

GateClock& clock() {
    static GateClock clock;
    return clock;
}

std::vector<InputGate*>& gates() {
    static std::vector<InputGate*> all;
    return all;
}

InputGate* gate_on(xcb_window_t window) {
    for (auto* gate : gates())
        if (gate->window().internalWinId() == window) return gate;
    return nullptr;
}

// Whether sequence `a` is at or after `b` (32 bits that wrap).
bool at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

constexpr char kClockAtom[] = "_BREVANT_GATE_CLOCK";

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> owned(T* reply) {
    return Reply<T>(reply, &std::free);
}

// The SHAPE extension, whose requests libxcb makes here as the extension
// lays them out.
xcb_extension_t& shape_extension() {
    static xcb_extension_t shape{"SHAPE", 0};
    return shape;
}

constexpr std::uint8_t kShapeSelectInput = 6;
constexpr std::uint8_t kShapeGetRectangles = 8;
constexpr std::uint8_t kShapeBounding = 0;

// One request of SHAPE's on `window`, with `last` as its last word's first
// byte: its sequence number. Its error, if it has one, goes with its reply.
unsigned shape_request(xcb_connection_t* c, std::uint8_t opcode, xcb_window_t window, std::uint8_t last,
                       bool replies) {
    std::array<std::uint8_t, 12> request{};
    std::memcpy(request.data() + 4, &window, sizeof window);
    request[8] = last;
    iovec parts[3] = {};
    parts[2].iov_base = request.data();
    parts[2].iov_len = request.size();
    const xcb_protocol_request_t kind{1, &shape_extension(), opcode, replies ? std::uint8_t{0} : std::uint8_t{1}};
    return xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kind);
}

// What the X connection hands Qt, judged before Qt sees it.
//
// Every key and click that a client sent (X's `send_event`) is dropped: the
// server stamps only what it takes from the person's devices, and a sent
// event carries whatever stamp and whatever key its sender likes. Every
// other notice a client sent moves no gate: any client may send one, as
// often as it likes.
//
// A click on a window of the app whose gate holds it is dropped, and its
// release with it: Qt gives the keyboard to a window clicked before any of
// the app's code sees the click, and a click that lands a moment after the
// window came up must not take the person's typing away from the window
// they meant. Qt reads clicks as XInput 2's events where the server has
// them, and as the core protocol's where not: both are judged. So is a
// click (or wheel turn) on a point of the window that another window is
// drawn over, even one that lets clicks through, or on a window where
// another is drawn over the words it shows: the person can't have seen
// what it landed on.
//
// What lies over the app's windows is the screen's model (`WindowsOver`),
// kept from the root window's notices of its children and SHAPE's notices
// (which a compositing manager, that keeps a window from hearing it was
// uncovered, never stops), so that a press is judged with no question to
// the server: another client that makes thousands of windows, or holds
// the server, can't slow or stop the app's judging a press, and the answer
// is about the screen as the press found it. The model is listed once
// (the root's children, then each one's state, place and shape, asked all
// at once and taken as the answers come, never waited for) and listed
// again whenever a notice can't be placed in it; meanwhile every press
// acts on nothing. An answer is taken in the order the server sent it,
// before the first notice that came after it: the model is always the
// screen as some moment of the server's saw it.
//
// A window of the app that the server maps, exposes, moves, resizes,
// restacks or reparents shuts its gate: it shows something new where the
// person looks. So does every other top-level window of the screen that
// comes, goes, moves, restacks or changes its shape where it may cover a
// window of the app. Those notices, which Qt never asked for, go no
// further; nor do the server's notices of the gates' readings (a property
// of the gates' own on the window).
class XWatch final : public QAbstractNativeEventFilter {
public:
    // For the application whose X connection is `connection`.
    void reset(xcb_connection_t* connection) {
        held_.clear();
        xinput_.reset();
        shape_.reset();
        roots_.clear();
        asked_.clear();
        shape_asked_.clear();
        finding_.clear();
        atom_ = XCB_ATOM_NONE;
        connection_ = connection;
        if (connection == nullptr) return;
        constexpr char kName[] = "XInputExtension";
        const auto atom_cookie = xcb_intern_atom(connection, 0, sizeof kClockAtom - 1, kClockAtom);
        Reply<xcb_query_extension_reply_t> reply = owned(
            xcb_query_extension_reply(connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr));
        if (reply && reply->present != 0) xinput_ = reply->major_opcode;
        Reply<xcb_intern_atom_reply_t> atom = owned(xcb_intern_atom_reply(connection, atom_cookie, nullptr));
        if (atom) atom_ = atom->atom;
        const xcb_setup_t* setup = xcb_get_setup(connection);
        own_base_ = setup->resource_id_base;
        own_mask_ = setup->resource_id_mask;
        if (const auto* shape = xcb_get_extension_data(connection, &shape_extension()); shape && shape->present)
            shape_ = shape->first_event;
        for (auto screens = xcb_setup_roots_iterator(setup); screens.rem > 0; xcb_screen_next(&screens))
            watch(screens.data->root);
    }

    xcb_connection_t* connection() const noexcept { return connection_; }
    xcb_atom_t atom() const noexcept { return atom_; }

    // Whether another window is drawn over what a press on the app's
    // `window` acts on: the point `at` of the screen (in its pixels; none
    // for a key) and the words the window shows (`words`), by the model as
    // the latest notice left it. Nothing is asked of the server.
    bool covered(xcb_window_t window, std::optional<fm::Area> at, std::span<const fm::Area> words) {
        xcb_connection_t* c = connection_;
        if (c == nullptr || xcb_connection_has_error(c) != 0) return true;
        for (const auto& root : roots_)
            if (root.windows.top_of(window)) return root.windows.covers(window, at, words);
        // Where it shows is still to be found (or the model is lost).
        return true;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7f;
        const bool sent = (event->response_type & 0x80) != 0;
        // The answers the server sent before this notice, first.
        if (kind != 0) take_answers(event->full_sequence);
        if (sent) {
            switch (kind) {
                case XCB_KEY_PRESS:
                case XCB_KEY_RELEASE:
                case XCB_BUTTON_PRESS:
                case XCB_BUTTON_RELEASE:
                case XCB_MOTION_NOTIFY:
                    return true;
                default:
                    break;
            }
        }
        if (const auto root = about_top_level(*event)) return top_level(*root, *event, sent);
        if (shape_ && kind == *shape_) {
            // Another's window reshaped (the shape of the app's own goes to
            // Qt).
            xcb_window_t window = 0;
            std::memcpy(&window, reinterpret_cast<const std::uint8_t*>(event) + 4, sizeof window);
            if (ours(window)) return false;
            if (!sent) reshaped(*event, window);
            return true;
        }
        switch (kind) {
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                const auto* click = reinterpret_cast<const xcb_button_press_event_t*>(event);
                return this->click(kind == XCB_BUTTON_PRESS, click->event, click->detail, click->time, click->root_x,
                                   click->root_y);
            }
            case XCB_KEY_PRESS: {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                saw_key(key->event, key->time);
                return false;
            }
            case XCB_MAP_NOTIFY:
                return changed(reinterpret_cast<const xcb_map_notify_event_t*>(event)->window, sent);
            case XCB_EXPOSE:
                return changed(reinterpret_cast<const xcb_expose_event_t*>(event)->window, sent);
            // A window manager that moves the frame around the window tells
            // it with a notice it sends, which moves no gate: the frame's
            // own move, a top-level window's, does.
            case XCB_CONFIGURE_NOTIFY:
                return changed(reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window, sent);
            case XCB_REPARENT_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
                // One of the app's windows put into another's (a window
                // manager's frame): where it shows is where that one is.
                if (!sent && e->event == e->window && ours(e->window)) nest(e->window, e->parent);
                return changed(e->window, sent);
            }
            case XCB_CIRCULATE_NOTIFY:
                return changed(reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->window, sent);
            case XCB_PROPERTY_NOTIFY: {
                const auto* notice = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (atom_ == XCB_ATOM_NONE || notice->atom != atom_) return false;
                // Only the server's own notice answers: one a client sent is
                // nobody's.
                if (!sent && notice->state == XCB_PROPERTY_NEW_VALUE)
                    if (auto* gate = gate_on(notice->window)) gate->answered(event->full_sequence, notice->time);
                return true;
            }
            default:
                break;
        }
        if (kind == XCB_GE_GENERIC && xinput_ && reinterpret_cast<const std::uint8_t*>(event)[1] == *xinput_) {
            // XInput 2's device event, as libxcb lays it out: its type at
            // byte 8, then its time, detail, root, event and child windows,
            // then (after libxcb's full sequence number at 32) its place on
            // the screen, fixed point 16.16; its flags 60 bytes in.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
            std::uint16_t xi_type = 0;
            std::uint32_t length = 0, time = 0, detail = 0, window = 0, flags = 0;
            std::int32_t root_x = 0, root_y = 0;
            std::memcpy(&length, bytes + 4, sizeof length);
            std::memcpy(&xi_type, bytes + 8, sizeof xi_type);
            if (xi_type != kXIButtonPress && xi_type != kXIButtonRelease && xi_type != kXIKeyPress) return false;
            // Past the 32 bytes, in words: the flags end 28 bytes in.
            if (length < 7) return false;
            std::memcpy(&time, bytes + 12, sizeof time);
            std::memcpy(&detail, bytes + 16, sizeof detail);
            std::memcpy(&window, bytes + 24, sizeof window);
            std::memcpy(&root_x, bytes + 36, sizeof root_x);
            std::memcpy(&root_y, bytes + 40, sizeof root_y);
            std::memcpy(&flags, bytes + 60, sizeof flags);
            if (xi_type == kXIKeyPress) {
                saw_key(window, time);
                return false;
            }
            // A click a touch screen's touch stands for: Qt makes its own
            // from the touch, which the gate judges.
            if ((flags & kXIPointerEmulated) != 0) return false;
            return click(xi_type == kXIButtonPress, window, detail, time, root_x >> 16, root_y >> 16);
        }
        return false;
    }

private:
    static constexpr std::uint16_t kXIKeyPress = 2;
    static constexpr std::uint16_t kXIButtonPress = 4;
    static constexpr std::uint16_t kXIButtonRelease = 5;
    static constexpr std::uint32_t kXIPointerEmulated = 1u << 16;
    static constexpr std::uint8_t kShapeNotify = 0;
    // How deep a window of the app may be put inside another's.
    static constexpr int kDeepest = 32;

    struct Root {
        xcb_window_t window;
        // Whether Qt asked for its children's notices itself: if not, they
        // are the gates' alone.
        bool qt_watches;
        // The request after which the latest list of its children held:
        // older notices were in it.
        std::uint32_t listed = 0;
        // Which list it is: answers asked for an older one are dropped.
        std::uint64_t listing = 0;
        // Whether a list is asked and not yet taken.
        bool listing_asked = false;
        fm::WindowsOver windows;
    };

    // A question asked of the server and not yet answered, in the order
    // asked: its answer is taken once a notice sent after it comes.
    struct Asked {
        enum class Kind { children, place, shape, parent } kind;
        // Its request (for a place: the second, the geometry's; the first,
        // the attributes', is one before it).
        std::uint32_t sequence;
        std::uint32_t first;
        std::size_t root;
        std::uint64_t listing;
        xcb_window_t window;
        // For a parent: the app's window whose top-level window it seeks,
        // and how deep it went.
        xcb_window_t ours = XCB_WINDOW_NONE;
        int depth = 0;
    };

    // A window the app made.
    bool ours(xcb_window_t window) const { return (window & ~own_mask_) == own_base_; }

    // Hears from now on of every top-level window of `root`, and lists
    // those there are.
    void watch(xcb_window_t root) {
        xcb_connection_t* c = connection_;
        const auto attributes = owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr));
        if (!attributes) return;
        const bool qt_watches = (attributes->your_event_mask & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) != 0;
        if (!qt_watches) {
            const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        }
        auto& added = roots_.emplace_back();
        added.window = root;
        added.qt_watches = qt_watches;
        added.windows.own(own_base_, own_mask_);
        list(roots_.size() - 1);
    }

    // Asks for the list of root `r`'s children again: until it comes, the
    // model is lost.
    void list(std::size_t r) {
        Root& root = roots_[r];
        root.windows.lose();
        ++root.listing;
        root.listing_asked = true;
        const auto asked = xcb_query_tree(connection_, root.window);
        root.listed = asked.sequence;
        asked_.push_back({Asked::Kind::children, asked.sequence, asked.sequence, r, root.listing, root.window});
        xcb_flush(connection_);
    }

    void ask_place(std::size_t r, xcb_window_t window) {
        const auto attributes = xcb_get_window_attributes(connection_, window);
        const auto geometry = xcb_get_geometry(connection_, window);
        asked_.push_back(
            {Asked::Kind::place, geometry.sequence, attributes.sequence, r, roots_[r].listing, window});
    }

    // Where `window` draws, asked; what an older question says of it is
    // dropped.
    void ask_shape(std::size_t r, xcb_window_t window) {
        if (!shape_) return;
        const unsigned asked = shape_request(connection_, kShapeGetRectangles, window, kShapeBounding, true);
        shape_asked_[window] = asked;
        asked_.push_back({Asked::Kind::shape, asked, asked, r, roots_[r].listing, window});
    }

    // Tells the gates of the changes to `window`'s shape from now on.
    void select_shape(xcb_window_t window) {
        if (!shape_) return;
        xcb_discard_reply(connection_, shape_request(connection_, kShapeSelectInput, window, 1, false));
    }

    // A window of another's that came to root `r`: its shape followed, its
    // place and shape asked.
    void follow(std::size_t r, xcb_window_t window) {
        if (ours(window)) return;
        select_shape(window);
        ask_place(r, window);
        ask_shape(r, window);
        xcb_flush(connection_);
    }

    // Seeks the top-level window that holds `parent`, for the app's `ours`.
    void find_top(std::size_t r, xcb_window_t ours, xcb_window_t parent, int depth) {
        const auto asked = xcb_query_tree(connection_, parent);
        finding_[ours] = asked.sequence;
        asked_.push_back({Asked::Kind::parent, asked.sequence, asked.sequence, r, roots_[r].listing, parent, ours,
                          depth});
        xcb_flush(connection_);
    }

    // The app's `window` is now a child of `parent`.
    void nest(xcb_window_t window, xcb_window_t parent) {
        finding_.erase(window);
        for (const auto& root : roots_)
            if (parent == root.window) return;
        for (auto& root : roots_) root.windows.nested(window, parent);
        for (const auto& root : roots_)
            if (root.windows.knows(parent)) return;
        if (!roots_.empty()) find_top(0, window, parent, 0);
    }

    // Takes every answer the server sent before the notice numbered
    // `sequence`, in the order it sent them.
    void take_answers(std::uint32_t sequence) {
        while (!asked_.empty() && at_or_after(sequence, asked_.front().sequence)) {
            if (!take(asked_.front())) return;
            asked_.pop_front();
        }
    }

    // One answer, when it came; false if it hasn't.
    bool take(const Asked& asked) {
        xcb_connection_t* c = connection_;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, asked.sequence, &reply, &error) == 0) return false;
        std::free(error);
        const auto answer = owned(static_cast<std::uint8_t*>(reply));
        Root& root = roots_[asked.root];
        const bool current = asked.listing == root.listing;
        switch (asked.kind) {
            case Asked::Kind::children: {
                if (!current) break;
                root.listing_asked = false;
                const auto* tree = reinterpret_cast<const xcb_query_tree_reply_t*>(answer.get());
                if (tree == nullptr) {
                    list(asked.root);
                    break;
                }
                const xcb_window_t* children = xcb_query_tree_children(tree);
                const int count = xcb_query_tree_children_length(tree);
                tell(root.windows.listed(std::span(children, static_cast<std::size_t>(count))));
                for (int i = 0; i < count; ++i) follow(asked.root, children[i]);
                break;
            }
            case Asked::Kind::place: {
                void* first = nullptr;
                xcb_generic_error_t* first_error = nullptr;
                xcb_poll_for_reply(c, asked.first, &first, &first_error);
                std::free(first_error);
                const auto attributes = owned(static_cast<xcb_get_window_attributes_reply_t*>(first));
                const auto* geometry = reinterpret_cast<const xcb_get_geometry_reply_t*>(answer.get());
                if (!current || !attributes || geometry == nullptr) break;
                const int border = geometry->border_width;
                tell(root.windows.placed(asked.window,
                                         {geometry->x, geometry->y, geometry->width + 2 * border,
                                          geometry->height + 2 * border},
                                         border, attributes->map_state != XCB_MAP_STATE_UNMAPPED,
                                         attributes->_class != XCB_WINDOW_CLASS_INPUT_ONLY));
                break;
            }
            case Asked::Kind::shape: {
                const auto latest = shape_asked_.find(asked.window);
                if (latest == shape_asked_.end() || latest->second != asked.sequence) break;
                shape_asked_.erase(latest);
                if (!current || !answer) break;
                std::uint32_t length = 0, count = 0;
                std::memcpy(&length, answer.get() + 4, sizeof length);
                std::memcpy(&count, answer.get() + 8, sizeof count);
                count = std::min<std::uint32_t>(count, length / 2);
                std::vector<fm::Area> rectangles;
                rectangles.reserve(count);
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::int16_t x = 0, y = 0;
                    std::uint16_t width = 0, height = 0;
                    const std::uint8_t* at = answer.get() + 32 + 8 * i;
                    std::memcpy(&x, at, 2);
                    std::memcpy(&y, at + 2, 2);
                    std::memcpy(&width, at + 4, 2);
                    std::memcpy(&height, at + 6, 2);
                    rectangles.push_back({x, y, width, height});
                }
                root.windows.shaped(asked.window, std::move(rectangles));
                break;
            }
            case Asked::Kind::parent: {
                const auto seeking = finding_.find(asked.ours);
                if (seeking == finding_.end() || seeking->second != asked.sequence) break;
                finding_.erase(seeking);
                const auto* tree = reinterpret_cast<const xcb_query_tree_reply_t*>(answer.get());
                // Gone: the window of the app is told where it went.
                if (tree == nullptr) break;
                if (tree->parent == root.window) {
                    root.windows.inside(asked.ours, asked.window);
                } else if (root.windows.knows(tree->parent)) {
                    root.windows.inside(asked.ours, tree->parent);
                } else if (asked.depth < kDeepest && tree->parent != XCB_WINDOW_NONE) {
                    find_top(asked.root, asked.ours, tree->parent, asked.depth + 1);
                }
                break;
            }
        }
        return true;
    }

    // The root whose children's notice `event` is, when it is one.
    Root* about_top_level(const xcb_generic_event_t& event) {
        xcb_window_t parent = XCB_WINDOW_NONE, window = XCB_WINDOW_NONE;
        switch (event.response_type & 0x7f) {
            case XCB_CREATE_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_create_notify_event_t&>(event);
                parent = e.parent;
                window = e.window;
                break;
            }
            case XCB_DESTROY_NOTIFY:
            case XCB_UNMAP_NOTIFY:
            case XCB_MAP_NOTIFY:
            case XCB_REPARENT_NOTIFY:
            case XCB_CONFIGURE_NOTIFY:
            case XCB_GRAVITY_NOTIFY:
            case XCB_CIRCULATE_NOTIFY:
                // Each begins with the window told and the window it is
                // about.
                std::memcpy(&parent, reinterpret_cast<const std::uint8_t*>(&event) + 4, sizeof parent);
                std::memcpy(&window, reinterpret_cast<const std::uint8_t*>(&event) + 8, sizeof window);
                break;
            default:
                return nullptr;
        }
        if (window == parent) return nullptr;
        for (auto& root : roots_)
            if (root.window == parent) return &root;
        return nullptr;
    }

    // A notice of a top-level window of `root`'s: whether it goes no
    // further.
    bool top_level(Root& root, const xcb_generic_event_t& event, bool sent) {
        const bool theirs = !root.qt_watches;
        const std::uint8_t kind = event.response_type & 0x7f;
        xcb_window_t window = XCB_WINDOW_NONE;
        std::memcpy(&window, reinterpret_cast<const std::uint8_t*>(&event) + 8, sizeof window);
        // What a client sent never happened; what came before the list of
        // windows was in it.
        if (sent || !at_or_after(event.full_sequence, root.listed)) return theirs;
        std::size_t r = 0;
        while (&roots_[r] != &root) ++r;
        auto& windows = root.windows;
        // The app's own windows tell their own gates.
        const auto told = [&](const fm::Changed& changed) {
            if (!ours(window)) tell(changed);
        };
        switch (kind) {
            case XCB_CREATE_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_create_notify_event_t&>(event);
                told(windows.created(window,
                                     {e.x, e.y, e.width + 2 * e.border_width, e.height + 2 * e.border_width},
                                     e.border_width));
                follow(r, window);
                break;
            }
            case XCB_DESTROY_NOTIFY:
                told(windows.left(window));
                shape_asked_.erase(window);
                break;
            case XCB_UNMAP_NOTIFY:
                told(windows.unmapped(window));
                break;
            case XCB_MAP_NOTIFY:
                told(windows.mapped(window));
                break;
            case XCB_REPARENT_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
                if (e.parent == root.window) {
                    told(windows.arrived(window));
                    follow(r, window);
                } else {
                    told(windows.left(window));
                    shape_asked_.erase(window);
                    if (ours(window)) nest(window, e.parent);
                }
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
                told(windows.configured(window,
                                        {e.x, e.y, e.width + 2 * e.border_width, e.height + 2 * e.border_width},
                                        e.above_sibling, e.border_width));
                break;
            }
            case XCB_GRAVITY_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_gravity_notify_event_t&>(event);
                told(windows.moved(window, e.x, e.y));
                break;
            }
            case XCB_CIRCULATE_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_circulate_notify_event_t&>(event);
                told(windows.circulated(window, e.place == XCB_PLACE_ON_TOP));
                break;
            }
            default:
                break;
        }
        // A notice it couldn't place: listed again, and every gate told.
        if (!windows.following() && !root.listing_asked) {
            tell({true, {}});
            list(r);
        }
        return theirs;
    }

    // SHAPE's notice about another's `window`.
    void reshaped(const xcb_generic_event_t& event, xcb_window_t window) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&event);
        const std::uint8_t region = bytes[1];
        std::int16_t x = 0, y = 0;
        std::uint16_t width = 0, height = 0;
        std::memcpy(&x, bytes + 8, 2);
        std::memcpy(&y, bytes + 10, 2);
        std::memcpy(&width, bytes + 12, 2);
        std::memcpy(&height, bytes + 14, 2);
        const bool shaped = bytes[20] != 0;
        for (std::size_t r = 0; r < roots_.size(); ++r) {
            auto& windows = roots_[r].windows;
            if (!windows.knows(window)) continue;
            // Where it takes clicks (or its clip) changes nothing it draws,
            // but what shows may be new all the same.
            if (region != kShapeBounding) {
                tell(windows.where(window));
                return;
            }
            tell(windows.reshaped(window, shaped, {x, y, width, height}));
            shape_asked_.erase(window);
            if (shaped) {
                ask_shape(r, window);
                xcb_flush(connection_);
            }
            return;
        }
    }

    // Every gate whose window is on screen where what shows may have
    // changed starts its wait again.
    static void tell(const fm::Changed& changed) {
        if (!changed.anywhere && changed.areas.empty()) return;
        for (auto* gate : gates())
            if (gate->window().isVisible() && changed.meets(gate->area())) gate->overlaid();
    }

    // Qt handles the notice as ever; only the server's own moves a gate.
    static bool changed(xcb_window_t window, bool sent) {
        if (sent) return false;
        if (auto* gate = gate_on(window)) gate->shut();
        return false;
    }

    // A key the server sent the app's `window`, stamped `stamp`: whether
    // another window covers the words it shows as it was pressed.
    void saw_key(xcb_window_t window, std::uint32_t stamp) {
        auto* gate = gate_on(window);
        if (gate == nullptr) return;
        const auto words = gate->words();
        const bool unseen = !words.empty() && covered(window, std::nullopt, words);
        gate->saw_key(stamp, unseen);
    }

    bool click(bool down, xcb_window_t window, std::uint32_t button, std::uint32_t stamp, int x, int y) {
        const std::pair<xcb_window_t, std::uint32_t> which{window, button};
        if (!down) return std::erase(held_, which) > 0;
        // A press again of a button whose release went elsewhere.
        std::erase(held_, which);
        InputGate* gate = gate_on(window);
        if (gate == nullptr) return false;
        // Wheel turns (buttons 4 to 7) bring nothing forward: Qt's own
        // events judge when they came.
        const bool wheel = button >= 4 && button <= 7;
        if ((wheel || !gate->holds_click(stamp)) && !covered(window, fm::Area{x, y, 1, 1}, gate->words())) return false;
        held_.push_back(which);
        return true;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t atom_ = XCB_ATOM_NONE;
    std::optional<std::uint8_t> xinput_;
    // SHAPE's first event, where the server has the extension.
    std::optional<std::uint8_t> shape_;
    std::uint32_t own_base_ = 0, own_mask_ = 0;
    std::deque<Root> roots_;
    std::deque<Asked> asked_;
    // The latest question of each window's shape: an older answer is
    // dropped.
    std::unordered_map<xcb_window_t, std::uint32_t> shape_asked_;
    // The latest question of where each of the app's windows shows.
    std::unordered_map<xcb_window_t, std::uint32_t> finding_;
    // Presses dropped, by window and button: their releases go too.
    std::vector<std::pair<xcb_window_t, std::uint32_t>> held_;
};

XWatch& x_watch() {
    static XWatch watch;
    return watch;
}

bool on_x() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// A button's accessible face, as Qt's own, whose actions act only while
// the gate of the button's window is open: "Press" through accessibility
// is a press like any other.
class GatedButton final : public QAccessibleWidget {
public:
    explicit GatedButton(QAbstractButton* button)
        : QAccessibleWidget(button, button->isCheckable() ? QAccessible::CheckBox : QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QAccessibleWidget::text(t);
        if (!button()->accessibleName().isEmpty()) return button()->accessibleName();
        QString name = button()->text();
        name.remove(QLatin1Char('&'));
        return name;
    }
    QAccessible::State state() const override {
        auto st = QAccessibleWidget::state();
        st.pressed = button()->isDown();
        st.checkable = button()->isCheckable();
        st.checked = button()->isChecked();
        return st;
    }
    QStringList actionNames() const override {
        QStringList names{pressAction()};
        if (button()->isCheckable()) names << toggleAction();
        return names;
    }
    void doAction(const QString& name) override {
        if (!button()->isEnabled()) return;
        if (name != pressAction() && name != toggleAction()) return;
        if (const auto* gate = gate_of(*button()); gate != nullptr && !gate->open()) return;
        button()->click();
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* gated_buttons(const QString&, QObject* object) {
    if (auto* button = qobject_cast<QAbstractButton*>(object)) return new GatedButton(button);
    return nullptr;
}

}  // namespace

void use_gate_clock(GateClock c) { clock() = std::move(c); }

std::chrono::milliseconds gate_now() {
    if (clock()) return clock()();
    return std::chrono::milliseconds(brevant_app::loop::boottime_ns() / 1'000'000);
}

InputGate* gate_of(const QWidget& widget) {
    const QWidget* window = widget.window();
    for (auto* gate : gates())
        if (&gate->window() == window) return gate;
    return nullptr;
}

namespace {

// How long a reading may take before the window says it waits for one,
// and asks again.
constexpr std::chrono::milliseconds kLate{250};
constexpr std::size_t kAskedAtMost = 8;

}  // namespace

InputGate::InputGate(QWidget& window)
    : QObject(&window),
      window_(window),
      gate_(on_x() ? fm::InputGate::Judge::server : fm::InputGate::Judge::own) {
    // Asked after Qt's own: the buttons' accessible faces are the gated
    // ones, whoever made the button.
    static const bool installed = [] {
        QAccessible::installFactory(gated_buttons);
        return true;
    }();
    // Once for each application (tests make several).
    static QPointer<QCoreApplication> filtered;
    if (on_x() && filtered != QCoreApplication::instance()) {
        filtered = QCoreApplication::instance();
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        x_watch().reset(x11 != nullptr ? x11->connection() : nullptr);
        qApp->installNativeEventFilter(&x_watch());
        // Qt drops every notice of a window's configuring but the latest
        // when several wait for the same window: the root's notices of its
        // children all name the root, so the model would lose restacks.
        // Each one reaches the gates.
        QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
    }
    (void)installed;
    late_.setSingleShot(true);
    late_.setInterval(kLate);
    connect(&late_, &QTimer::timeout, this, [this] {
        if (!window_.isVisible()) return;
        // Nothing drew, or the reading never came (its request failed, or
        // its notice went astray): asked again, as it stands, until the
        // server answers.
        if (owed_ || waiting()) ask();
        if (!waiting()) return;
        say_waiting(true);
        late_.start();
    });
    gates().push_back(this);
    // On the application, not the window: a key goes to the focused child
    // first, and shortcuts are tried before the window ever hears of it.
    qApp->installEventFilter(this);
    if (window_.isVisible()) shut();
}

InputGate::~InputGate() {
    std::erase(gates(), this);
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void InputGate::shut() {
    gate_.shut(gate_now());
    if (gate_.judge() != fm::InputGate::Judge::server) return;
    // Read once the window drew what is new: drawn later than read, it
    // would open the wait before the person could see it.
    owed_ = true;
    window_.update();
    late_.start();
}

void InputGate::ask() {
    owed_ = false;
    xcb_connection_t* c = x_watch().connection();
    const auto window = static_cast<xcb_window_t>(window_.internalWinId());
    // Not on the server yet: it comes on screen later, and is read then.
    if (c == nullptr || x_watch().atom() == XCB_ATOM_NONE || window == 0 || xcb_connection_has_error(c) != 0)
        return;
    // The keys first: their answer comes before the notice. The property
    // is replaced, which nothing another client leaves in it (a value of
    // another type or format) can make fail.
    const auto keys = xcb_query_keymap(c);
    const auto property =
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, x_watch().atom(), XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    // A server that answers none keeps the few latest.
    if (asked_.size() >= kAskedAtMost) {
        xcb_discard_reply(c, asked_.front().keys);
        asked_.pop_front();
    }
    asked_.push_back({property.sequence, keys.sequence, gate_.shuts(), gate_now()});
}

void InputGate::answered(std::uint32_t sequence, std::uint32_t stamp) {
    xcb_connection_t* c = x_watch().connection();
    // The latest reading asked at or before the request the notice follows:
    // those before it got theirs, or a later one holds them.
    std::optional<Asked> reading;
    while (!asked_.empty() && at_or_after(sequence, asked_.front().property)) {
        if (reading) xcb_discard_reply(c, reading->keys);
        reading = asked_.front();
        asked_.pop_front();
    }
    // Someone else's change of the property, before ours.
    if (!reading) return;
    std::optional<fm::InputGate::Keys> down;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, reading->keys, &reply, &error) != 0 && reply != nullptr) {
        const auto* keys = static_cast<const xcb_query_keymap_reply_t*>(reply);
        fm::InputGate::Keys held;
        for (std::size_t code = 0; code < held.size(); ++code) held[code] = (keys->keys[code / 8] >> (code % 8)) & 1;
        down = held;
    } else if (reply == nullptr && error == nullptr) {
        xcb_discard_reply(c, reading->keys);
    }
    std::free(reply);
    std::free(error);
    gate_.read({stamp, reading->at, down, gate_now(), reading->shut});
    if (!waiting()) say_waiting(false);
}

void InputGate::say_waiting(bool shown) {
    if ((note_ != nullptr && note_->isVisible()) == shown) return;
    if (shown && note_ == nullptr) {
        auto* note = new theme::PlainLabel(brevant_app::text::shown(fm::InputGate::kWaiting), fm::MacWindow::foot_type,
                                           theme::palette().ink, &window_);
        note->wrap();
        note->setAutoFillBackground(true);
        note->setContentsMargins(12, 6, 12, 6);
        note_ = note;
    }
    if (shown) {
        const int width = std::max(0, window_.width() - 24);
        const int height = note_->heightForWidth(width);
        note_->setGeometry(12, std::max(0, window_.height() - height - 12), width, height);
        note_->raise();
    }
    note_->setVisible(shown);
}

void InputGate::overlaid() {
    shut();
    // What a press let through landed on may have changed under it: its
    // release clicks nothing.
    pressed_ = nullptr;
}

fm::Area InputGate::area() const {
    const QRect frame = window_.frameGeometry();
    const qreal scale = window_.devicePixelRatioF();
    // A pixel more all round, for the rounding.
    const auto left = static_cast<int>(std::floor(frame.x() * scale)) - 1;
    const auto top = static_cast<int>(std::floor(frame.y() * scale)) - 1;
    return {left, top, static_cast<int>(std::ceil(frame.width() * scale)) + 2,
            static_cast<int>(std::ceil(frame.height() * scale)) + 2};
}

bool InputGate::covered(const QInputEvent& event, QPointF global) {
    if (!on_x() || x_watch().connection() == nullptr) return false;
    // Held anyway: no need to judge.
    const auto stamp = static_cast<std::uint32_t>(event.timestamp());
    if (!gate_.admits_press(gate_now(), stamp)) return false;
    // Judged once, however many widgets it passes.
    if (covered_ && covered_->first == stamp) return covered_->second;
    const qreal scale = window_.devicePixelRatioF();
    const bool under = x_watch().covered(static_cast<xcb_window_t>(window_.internalWinId()),
                                         fm::Area{static_cast<int>(std::lround(global.x() * scale)),
                                                  static_cast<int>(std::lround(global.y() * scale)), 1, 1},
                                         words());
    covered_ = {stamp, under};
    return under;
}

void InputGate::show_words(std::vector<QPointer<QWidget>> words) { words_ = std::move(words); }

std::vector<fm::Area> InputGate::words() const {
    std::vector<fm::Area> out;
    const qreal scale = window_.devicePixelRatioF();
    for (const auto& word : words_) {
        if (word == nullptr || !word->isVisible()) continue;
        // The part the window shows (inside every widget it is in, a
        // scrolled frame's too), on the screen, in its pixels.
        QRect shown(word->mapTo(&window_, QPoint(0, 0)), word->size());
        for (const QWidget* in = word->parentWidget(); in != nullptr && in != &window_; in = in->parentWidget())
            shown &= QRect(in->mapTo(&window_, QPoint(0, 0)), in->size());
        shown &= window_.rect();
        if (shown.isEmpty()) continue;
        const QPoint at = window_.mapToGlobal(shown.topLeft());
        const auto left = static_cast<int>(std::floor(at.x() * scale));
        const auto top = static_cast<int>(std::floor(at.y() * scale));
        out.push_back({left, top, static_cast<int>(std::ceil(shown.width() * scale)),
                       static_cast<int>(std::ceil(shown.height() * scale))});
    }
    return out;
}

bool InputGate::open() const { return !held_ && gate_.open(gate_now()); }

void InputGate::hold(bool held) {
    if (held_ == held) return;
    held_ = held;
    if (held_) chosen_ = false;
    // Let go: what shows is new to the person from now.
    if (!held_) shut();
}

void InputGate::choose() {
    hold(false);
    chosen_ = true;
}

InputGate::Press InputGate::press(std::uint32_t stamp, bool wheel) {
    // Pressed before the wait was over: held, and the wait starts again.
    if (!gate_.press(gate_now(), stamp)) {
        if (waiting()) say_waiting(true);
        return Press::held;
    }
    // Turning the wheel over a window is no coming to it.
    if (wheel) return held_ ? Press::held : Press::acts;
    if (held_) {
        choose();
        return Press::chooses;
    }
    chosen_ = true;
    return Press::acts;
}

bool InputGate::holds_click(std::uint32_t stamp) {
    if (gate_.admits_press(gate_now(), stamp)) return false;
    return press(stamp, false) == Press::held;
}

bool InputGate::admits_text() {
    if (held_) return false;
    if (gate_.judge() != fm::InputGate::Judge::server) return gate_.press(gate_now());
    // Text with no key behind it is nobody's press.
    if (!last_key_) return false;
    if (unseen(*last_key_)) return false;
    if (gate_.press(gate_now(), *last_key_)) return true;
    if (waiting()) say_waiting(true);
    return false;
}

namespace {

// X's stamps are 32 bits; Qt widens them.
std::uint32_t stamp_of(const QEvent& event) {
    return static_cast<std::uint32_t>(static_cast<const QInputEvent&>(event).timestamp());
}

brevant_app::pages::frame::InputGate::Key key_of(const QEvent& event) {
    const auto& key = static_cast<const QKeyEvent&>(event);
    return {stamp_of(event), key.nativeScanCode(), key.isAutoRepeat()};
}

}  // namespace

bool InputGate::ours(QObject* watched) const {
    if (watched->isWidgetType()) return static_cast<QWidget*>(watched)->window() == &window_;
    if (watched->isWindowType()) return watched == window_.windowHandle();
    return false;
}

QRect InputGate::place(const QWidget& widget) const {
    return QRect(widget.mapTo(&window_, QPoint(0, 0)), widget.size());
}

bool InputGate::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
            // Appeared: nobody brought it forward yet.
            if (watched == &window_) chosen_ = false;
            [[fallthrough]];
        case QEvent::WindowActivate:
            // Appeared or came forward, by the app's doing or the person's.
            if (watched == &window_) shut();
            return false;
        case QEvent::Expose:
        case QEvent::UpdateRequest:
            // Drawn (the handler draws and sends it to the server before
            // anything posted now runs): the reading owed is asked after it.
            if (owed_ && (watched == &window_ || watched == window_.windowHandle()))
                QMetaObject::invokeMethod(
                    this, [this] { if (owed_) ask(); }, Qt::QueuedConnection);
            return false;
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            // A press comes as a shortcut first (taken by the window while
            // the gate holds it, so that no shortcut acts), then, unless a
            // shortcut took it, as the key itself, to the window and then
            // to the widget with the focus: judged the same each time.
            if (!ours(watched)) return false;
            // Judged even while held: the key is down from now.
            const bool acts = gate_.key(gate_now(), key_of(*event));
            // Typed while another window was drawn over the words the
            // window shows: the person can't have read what they answer.
            if (!held_ && acts && !unseen(stamp_of(*event))) return false;
            if (!acts && waiting()) say_waiting(true);
            if (event->type() == QEvent::ShortcutOverride) event->accept();
            return true;
        }
        case QEvent::KeyRelease: {
            if (!ours(watched)) return false;
            const auto& key = static_cast<const QKeyEvent&>(*event);
            // A repeat's release (where the keyboard sends them) lets go of
            // nothing.
            if (!key.isAutoRepeat()) gate_.release(gate_now(), key.nativeScanCode(), stamp_of(*event));
            return held_ || !gate_.admits_press(gate_now(), stamp_of(*event));
        }
        case QEvent::InputMethod: {
            // An input method's text types as the key behind it would.
            if (!ours(watched)) return false;
            const auto& text = static_cast<const QInputMethodEvent&>(*event);
            if (text.commitString().isEmpty() && text.replacementLength() == 0) return false;
            return !admits_text();
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            if (!ours(watched)) return false;
            const auto& mouse = static_cast<const QMouseEvent&>(*event);
            // A click Qt made (from a touch) never came through the X
            // connection's judgement of what covers it.
            const bool made = mouse.source() != Qt::MouseEventNotSynthesized;
            if ((made && covered(mouse, mouse.globalPosition())) || press(stamp_of(*event), false) != Press::acts) {
                holding_press_ = true;
                return true;
            }
            if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
                pressed_ = button;
                pressed_at_ = place(*button);
            }
            return false;
        }
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
        case QEvent::Wheel:
        case QEvent::NativeGesture: {
            if (!ours(watched)) return false;
            const auto& pointing = static_cast<const QPointerEvent&>(*event);
            const bool wheel = event->type() == QEvent::Wheel || event->type() == QEvent::NativeGesture;
            // Where it landed, another window may be drawn over: it changes
            // nothing then.
            if (!pointing.points().empty() && covered(pointing, pointing.points().front().globalPosition()))
                return true;
            return press(stamp_of(*event), wheel) != Press::acts;
        }
        case QEvent::MouseButtonRelease: {
            if (!ours(watched)) return false;
            auto* button = qobject_cast<QAbstractButton*>(watched);
            const bool held = holding_press_ ||
                              (button != nullptr && (pressed_ != button || place(*button) != pressed_at_));
            holding_press_ = false;
            if (button != nullptr) pressed_ = nullptr;
            if (!held) return false;
            // Released without a click, wherever it was pressed.
            if (button != nullptr) button->setDown(false);
            return true;
        }
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            // Dropped text is nobody's press.
            if (!ours(watched)) return false;
            event->ignore();
            return true;
        default:
            return false;
    }
}

}  // namespace brevant::frame
