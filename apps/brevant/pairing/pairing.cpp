/*
 * Shows the two pictures used in pairing: a code made from a link, beside a waiting line, and a
 * grid of numbered emoji. The link is turned into pixels by code_image, which CodeToScan calls
 * once to learn whether there is a code at all and CodeCard calls again at each paint. The emoji
 * grid is built once from its list, and its top margin leaves room for the rule that paintEvent
 * draws.
 */
#include "pairing/pairing.hpp"

#include <QAccessible>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace brevant::pairing {

namespace {

// The white card the code sits on, the code scaled without smoothing.
class CodeCard final : public QWidget {
public:
    CodeCard(std::string link, const QString& label, QWidget* parent)
        : QWidget(parent), link_(std::move(link)) {
        // The margin is counted on both sides, so the code drawn at (margin, margin) sits in the
        // middle of the card.
        const int side = model::CodeToScan::code_size + 2 * model::CodeToScan::margin;
        setFixedSize(side, side);
        setAccessibleName(label);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), model::CodeToScan::corner, model::CodeToScan::corner);
        // Made afresh each time it is drawn.
        const QImage code = code_image(link_);
        // Without an image the card stays plain white.
        if (code.isNull()) return;
        const int size = model::CodeToScan::code_size;
        p.setRenderHint(QPainter::Antialiasing, false);
        // Also off in the painter, which scales the image once more on a screen with a pixel ratio
        // above 1; smoothing would blur the edges of the code to grey.
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.drawImage(QRect(model::CodeToScan::margin, model::CodeToScan::margin, size, size),
                    code.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }

private:
    std::string link_;
};

}  // namespace

// The code for `link` as a greyscale image with one pixel for each pixel of the model, or a null
// image when the model gives none.
QImage code_image(const std::string& link) {
    const auto image = model::CodeToScan{link, {}, {}}.image();
    if (!image) return {};
    QImage out(static_cast<int>(image->width), static_cast<int>(image->height),
               QImage::Format_Grayscale8);
    for (std::size_t y = 0; y < image->height; ++y) {
        // Fetched row by row because QImage may pad its rows, while the model's pixels follow each
        // other without gaps: at a width of 33, x 5 in row 2 is pixel 71. The threshold leaves
        // pure black and white, 127 becoming 0 and 128 becoming 255.
        auto* line = out.scanLine(static_cast<int>(y));
        for (std::size_t x = 0; x < image->width; ++x)
            line[x] = image->pixels[y * image->width + x] < 128 ? 0 : 255;
    }
    return out;
}

CodeToScan::CodeToScan(const std::string& link, const QString& label,
                       const brevant_app::text::Shown& waiting, QWidget* parent)
    : QWidget(parent),
      waiting_(new theme::Waiting(waiting, model::CodeToScan::waiting_size, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(static_cast<int>(model::CodeToScan::spacing));
    // A link that gives no image gets no card, and the waiting line then stands alone at the left.
    if (!code_image(link).isNull()) {
        code_ = new CodeCard(link, label, this);
        row->addWidget(code_, 0, Qt::AlignVCenter);
    }
    row->addWidget(waiting_, 0, Qt::AlignVCenter);
    // Takes the spare width, so that card and text stay together at the left.
    row->addStretch(1);
}

QFont EmojiGrid::emoji_font() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QString system = font.family();
    // The emoji family comes first and the system's own family stands in for characters it lacks.
    font.setFamilies({QString::fromUtf8(model::EmojiGrid::emoji_family.data(),
                                        static_cast<qsizetype>(model::EmojiGrid::emoji_family.size())),
                      system});
    // In pixels, as every other size of the app.
    font.setPixelSize(static_cast<int>(model::EmojiGrid::emoji_size));
    return font;
}

EmojiGrid::EmojiGrid(std::vector<std::string> emoji, QWidget* parent) : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    // Room for the rule and the space below it; without it the first row would lie under the line.
    const int top = static_cast<int>(model::EmojiGrid::top + model::EmojiGrid::rule);
    grid->setContentsMargins(0, top, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(static_cast<int>(model::EmojiGrid::row_spacing));
    // Keeps the cells packed in the top left corner when the widget is larger than they need.
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const QFont font = emoji_font();
    for (std::size_t i = 0; i < emoji.size(); ++i) {
        auto* cell = new QWidget(this);
        // A fixed width keeps the columns even, however wide each glyph turns out.
        cell->setFixedWidth(static_cast<int>(model::EmojiGrid::column_width));
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(static_cast<int>(model::EmojiGrid::cell_spacing));
        auto* position =
            new theme::PlainLabel(brevant_app::text::shown(model::EmojiGrid::position(i)),
                                  model::EmojiGrid::position_type, theme::palette().muted, cell);
        auto* glyph = new QLabel(cell);
        glyph->setFont(font);
        theme::set_plain_text(*glyph, theme::qtext(emoji[i]));
        column->addWidget(position, 0, Qt::AlignLeft);
        column->addWidget(glyph, 0, Qt::AlignLeft);
        grid->addWidget(cell, static_cast<int>(model::EmojiGrid::row(i)),
                        static_cast<int>(model::EmojiGrid::column(i)), Qt::AlignLeft | Qt::AlignTop);
        // Both lists grow together, so index i in each belongs to emoji i. The labels are owned by
        // their cell; the lists only point to them.
        positions_.push_back(position);
        emoji_.push_back(glyph);
    }
}

void EmojiGrid::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Spans the current width and is drawn even when the grid has no emoji.
    p.fillRect(QRectF(0, 0, width(), model::EmojiGrid::rule), theme::palette().rule);
}

}  // namespace brevant::pairing
