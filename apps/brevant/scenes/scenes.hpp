// The app's windows by identifier: "setup" (titled "Brevant"), "group"
// ("Your devices") and "request" ("Brevant request"). A window is made
// when it is opened and goes when it is closed, by the app or the person.
// Each takes the size its content asks for and can't be resized beyond it.
// No window takes the keyboard as it opens: the setup and group windows
// come forward only when a press asks (activate), and one that opened by
// itself holds every key and click until the person brings it forward or
// clicks it. The request window floats above the others without a frame
// and is first placed 12 in from the right edge and 12 below the top of
// the primary screen's available area.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/pages/windows.hpp"

namespace brevant::scenes {

// How far the request window sits in from the screen's top right corner.
inline constexpr int kRequestInset = 12;

class Scenes final : public QObject, public brevant_app::pages::Windows {
public:
    // Makes the content of a window, owned by the caller's window.
    using Make = std::function<QWidget*()>;

    Scenes(Make setup, Make group, Make request);
    ~Scenes() override;
    Scenes(const Scenes&) = delete;
    Scenes& operator=(const Scenes&) = delete;

    void open(std::string_view id) override;
    void close(std::string_view id) override;
    // Brings the setup or group window opened last to the front, as the
    // person's: its gate lets go and counts it chosen.
    void activate() override;
    void attention(std::string_view id) override;

    // The open window of `id`, or null.
    QWidget* window(std::string_view id) const;

    // The window's title for an identifier.
    static QString title(std::string_view id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Scene {
        Make make;
        QPointer<QWidget> window;
    };
    std::map<std::string, Scene, std::less<>> scenes_;
    QPointer<QWidget> front_;
    // Windows closed that haven't gone yet.
    std::vector<QPointer<QWidget>> closing_;
};

}  // namespace brevant::scenes
