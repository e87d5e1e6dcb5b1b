// The pieces of the pairing pages the setup and group windows share: the
// code a phone scans, and the numbered emoji the person compares.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "brevant_app/pages/pairing/pairing.hpp"
#include "theme/components.hpp"

namespace brevant::pairing {

namespace model = brevant_app::pages::pairing;

// The QR code of `link`, as the page draws it before scaling: black and
// white, a pixel per point of the code's picture. Null when no code holds
// the link.
QImage code_image(const std::string& link);

// The pairing link's QR code on a white card, then a waiting line; with no
// code for the link, the waiting line alone. The card is read aloud as
// `label`.
class CodeToScan final : public QWidget {
public:
    CodeToScan(const std::string& link, const QString& label,
               const brevant_app::text::Shown& waiting, QWidget* parent = nullptr);

    // The white card with the code; null when the link has none.
    QWidget* code() const noexcept { return code_; }
    theme::Waiting& waiting() const noexcept { return *waiting_; }

private:
    QWidget* code_ = nullptr;
    theme::Waiting* waiting_;
};

// The emoji, four to a row, each under its position "01", "02", ...
class EmojiGrid final : public QWidget {
public:
    explicit EmojiGrid(std::vector<std::string> emoji, QWidget* parent = nullptr);

    // The font the emoji are drawn in: the colour emoji face first, then
    // the system font.
    static QFont emoji_font();
    // The position and emoji labels of cell `index`, in list order.
    theme::PlainLabel& position(std::size_t index) const { return *positions_.at(index); }
    QLabel& emoji(std::size_t index) const { return *emoji_.at(index); }
    std::size_t count() const noexcept { return emoji_.size(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<theme::PlainLabel*> positions_;
    std::vector<QLabel*> emoji_;
};

}  // namespace brevant::pairing
