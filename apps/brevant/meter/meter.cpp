/*
 * Lays out and paints a step meter, and swaps it with a waiting line when there is no progress to
 * show. A new progress goes through set_progress, which starts the easing of the fills, starts or
 * ends the pulse and lays the step lines out again. One routine, lay_out, both measures the height
 * for Qt and records the lines that paintEvent draws, so measuring and painting have to follow the
 * same geometry. The fractions, the steps and the recorded lines are matched by index.
 */
#include "meter/meter.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace brevant::meter {

namespace tm = brevant_app::pages::theme;
using Look = model::Segment::Look;
using State = StepProgress::State;

namespace {

constexpr int kWrap = Qt::TextWordWrap;
// A height no wrapped text is expected to reach, so that the width alone shapes the text.
constexpr double kTall = 1e6;

QString title_of(const StepProgress::Step& step) {
    return theme::qtext(step.title());
}

// The height `text` takes when wrapped at `width`. A width of zero or less, as in a meter narrower
// than its number column, is measured as 1.
double wrapped_height(const QFont& font, double width, const QString& text) {
    return QFontMetricsF(font)
        .boundingRect(QRectF(0, 0, std::max(1.0, width), kTall), kWrap, text)
        .height();
}

// The target fill of each step, in step order, so that index i here is step i of the bar.
std::vector<double> fractions_of(const StepProgress& progress) {
    std::vector<double> out;
    for (const auto& step : progress.steps) out.push_back(model::Segment{step}.fraction());
    return out;
}

}  // namespace

// The caller's pen, brush, clip and opacity are put back at the end, so segments can be painted
// one after another with the same painter.
void paint_segment(QPainter& p, const QRectF& slot, const model::Segment& segment, double pulse,
                   double fraction) {
    const auto& colours = theme::palette();
    const double r = model::Segment::corner;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    switch (segment.look()) {
        case Look::Done:
            p.setBrush(colours.ink);
            p.drawRoundedRect(slot, r, r);
            break;
        case Look::Ahead:
            p.setBrush(colours.rule);
            p.drawRoundedRect(slot, r, r);
            break;
        case Look::Pulsing:
            // Multiplied, not set, so that an opacity the caller already had still counts: 0.5
            // with a pulse of 0.6 paints at 0.3.
            p.setOpacity(p.opacity() * pulse);
            p.setBrush(colours.accent);
            p.drawRoundedRect(slot, r, r);
            break;
        case Look::Filling: {
            QPainterPath track;
            track.addRoundedRect(slot, r, r);
            // The two fills below are plain rectangles; the clip gives them the rounded ends of
            // the track.
            p.setClipPath(track);
            p.setOpacity(p.opacity() * model::Segment::track_opacity);
            p.fillRect(slot, colours.accent);
            p.setOpacity(1.0);
            // Drawn over the faint track from the left: a fraction of 0.25 in a slot 80 wide fills
            // 20.
            p.fillRect(QRectF(slot.left(), slot.top(), slot.width() * fraction, slot.height()),
                       colours.accent);
            break;
        }
    }
    p.restore();
}

// The title and status fonts are asked of meter_, so meter_ has to stay declared before the fonts
// in the class. The fractions start at their targets, so a new meter shows its fill without
// easing.
StepMeter::StepMeter(const StepProgress& progress, double size, QWidget* parent)
    : QWidget(parent),
      meter_{progress, size},
      heading_font_(theme::font(model::StepMeter::heading_type)),
      number_font_(theme::font(model::StepMeter::number_type)),
      title_font_(theme::font(meter_.title_type())),
      status_font_(theme::font(meter_.status_type())),
      fractions_(fractions_of(progress)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    fill_.setDuration(static_cast<int>(model::Segment::fill_animation.count()));
    fill_.setEasingCurve(QEasingCurve::OutQuad);
    // The animation runs from 0 to 1 for the whole bar and serves as the blend between from_ and
    // to_. Halfway, a segment going from 0.2 to 0.6 shows 0.4.
    fill_.setStartValue(0.0);
    fill_.setEndValue(1.0);
    QObject::connect(&fill_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        // Bounded by all three lists, because from_ and to_ are empty until the first set_progress
        // and may differ in length after it.
        for (std::size_t i = 0; i < fractions_.size() && i < from_.size() && i < to_.size(); ++i)
            fractions_[i] = from_[i] + (to_[i] - from_[i]) * t;
        update();
    });
    setAccessibleName(theme::qtext(meter_.summary()));
    follow_pulse();
}

// Makes the pulse when a step is under way and deletes it when none is. Calling it again with
// nothing changed does nothing, so it can follow any change of progress.
void StepMeter::follow_pulse() {
    const auto& steps = meter_.progress.steps;
    const bool under_way = std::any_of(steps.begin(), steps.end(),
                                       [](const auto& s) { return s.state == State::Now; });
    if (under_way && pulse_ == nullptr) pulse_ = new theme::Pulse(this);
    if (!under_way && pulse_ != nullptr) {
        delete pulse_;
        pulse_ = nullptr;
    }
}

// Full opacity without a pulse, so callers need no check of their own.
double StepMeter::pulse_opacity() const noexcept {
    return pulse_ != nullptr ? pulse_->opacity() : 1.0;
}

void StepMeter::set_progress(const StepProgress& progress) {
    // Stopped before fractions_ is read, so that a change in the middle of an ease starts from
    // what is on screen and doesn't jump. If the last ease had reached 0.4, the next one leaves
    // from 0.4.
    fill_.stop();
    from_ = fractions_;
    to_ = fractions_of(progress);
    meter_.progress = progress;
    if (from_.size() != to_.size()) {
        // With another number of steps the old and new segments can't be paired, so the new fills
        // show at once.
        fractions_ = to_;
    } else if (from_ != to_) {
        fill_.start();
    }
    setAccessibleName(theme::qtext(meter_.summary()));
    follow_pulse();
    // Laid out here because a new progress need not change the widget's size, and then no resize
    // event would refresh the lines. It has to follow the assignment to meter_.progress, which it
    // reads.
    lay_out(width(), &lines_);
    // Titles and statuses may wrap differently now, so the parent layout must ask for the height
    // again.
    updateGeometry();
    update();
}

double StepMeter::bar_top() const {
    return QFontMetricsF(heading_font_).height() + model::StepMeter::heading_gap;
}

// Slots are as wide as slot_width allows for the current width and step count, with a gap between
// neighbours. With slots 50 wide and a gap of 4, slot 2 would start at 2 * 54 = 108.
QRectF StepMeter::slot(std::size_t index) const {
    const double w = model::slot_width(width(), meter_.progress.steps.size());
    return {static_cast<double>(index) * (w + model::Segment::gap), bar_top(), w,
            model::Segment::height};
}

// Places the step lines below the bar for `width` and returns the y where the last one ends, which
// is the height of the whole meter. With null `lines` it only measures, so heightForWidth can try
// any width without touching what is painted.
double StepMeter::lay_out(double width, std::vector<Line>* lines) const {
    const QFontMetricsF number(number_font_), title(title_font_), status(status_font_);
    const double indent = model::StepMeter::number_width;
    double y = bar_top() + model::Segment::height + model::StepMeter::bar_gap;
    if (lines != nullptr) lines->clear();
    const auto& steps = meter_.progress.steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Spacing goes between lines only, so the first sits right under the bar gap and nothing
        // is added after the last.
        if (i > 0) y += meter_.line_spacing();
        const auto& step = steps[i];
        const QString name = title_of(step);
        const auto said = step.status();
        const double status_text = said ? status.horizontalAdvance(theme::qtext(*said)) : 0;
        const double status_w =
            model::StepMeter::status_width(step.state, said.has_value(), status_text);
        const double title_w = title.horizontalAdvance(name);
        Line line;
        line.one_line = model::StepMeter::fits_one_line(width, title_w, status_w);
        double h = 0;
        if (line.one_line) {
            // The three fonts share one baseline here, so the tallest of them sets the height.
            h = std::max({title.height(), number.height(), status.height()});
            line.title = QRectF(indent, y, title_w, title.height());
        } else {
            // When the title and the status don't fit side by side, the title wraps over the full
            // width after the number and the status goes below it.
            const double th = wrapped_height(title_font_, width - indent, name);
            line.title = QRectF(indent, y, width - indent, th);
            double sh = 0;
            if (status_w > 0) {
                double text_w = width - indent;
                // The dot stands before the status and narrows its text. paintEvent takes off the
                // same amount, and if the two differed the text could wrap into more lines than
                // were measured.
                if (step.state == State::Now)
                    text_w -= model::StepMeter::dot + model::StepMeter::dot_gap;
                // A status that has width but no text still keeps one line of height.
                sh = said ? wrapped_height(status_font_, text_w, theme::qtext(*said))
                          : status.height();
            }
            h = th + (sh > 0 ? model::StepMeter::two_line_gap + sh : 0);
        }
        line.bounds = QRectF(0, y, width, h);
        y += h;
        if (lines != nullptr) lines->push_back(line);
    }
    return y;
}

int StepMeter::heightForWidth(int width) const {
    // Rounded up so that the last line keeps its bottom: 90.2 becomes 91.
    return static_cast<int>(std::ceil(lay_out(width, nullptr)));
}

QSize StepMeter::sizeHint() const {
    // Asks for at least 360 across: a meter now 200 wide hints 360, one 500 wide hints 500.
    const int w = std::max(width(), 360);
    return {w, heightForWidth(w)};
}

QSize StepMeter::minimumSizeHint() const {
    return {120, heightForWidth(120)};
}

void StepMeter::resizeEvent(QResizeEvent*) {
    lay_out(width(), &lines_);
}

void StepMeter::paintEvent(QPaintEvent*) {
    // Covers a paint that comes before the lines were laid out for the present steps.
    if (lines_.size() != meter_.progress.steps.size()) lay_out(width(), &lines_);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const auto& colours = theme::palette();
    const QFontMetricsF heading(heading_font_), number(number_font_), title(title_font_),
        status(status_font_);

    p.setFont(heading_font_);
    p.setPen(colours.muted);
    // Text drawn at a point hangs on its baseline, so the ascent puts its top at 0.
    p.drawText(QPointF(0, heading.ascent()), theme::qtext(meter_.heading()));
    if (const auto count = meter_.count()) {
        const QString text = theme::qtext(*count);
        p.drawText(QPointF(width() - heading.horizontalAdvance(text), heading.ascent()), text);
    }

    const auto& steps = meter_.progress.steps;
    for (std::size_t i = 0; i < steps.size(); ++i)
        paint_segment(p, slot(i), model::Segment{steps[i]}, pulse_opacity(),
                      i < fractions_.size() ? fractions_[i] : 0);

    // The breathing dot of the step under way, centred on the status's
    // capitals on `base`; where the status begins.
    const auto now_dot = [&](double x, double base) {
        // For a baseline at 100, capitals 8 high and a dot of 6, the centre is at 96 and the dot
        // spans 93 to 99.
        const double d = model::StepMeter::dot;
        p.save();
        p.setOpacity(pulse_opacity());
        p.setPen(Qt::NoPen);
        p.setBrush(colours.accent);
        p.drawEllipse(QRectF(x, base - status.capHeight() / 2 - d / 2, d, d));
        p.restore();
        return x + d + model::StepMeter::dot_gap;
    };
    const double indent = model::StepMeter::number_width;
    for (std::size_t i = 0; i < steps.size() && i < lines_.size(); ++i) {
        const auto& step = steps[i];
        const auto& line = lines_[i];
        const auto said = step.status();
        const QString name = title_of(step);
        // The largest ascent of the three fonts gives one baseline on which number, title and
        // status all stand without rising above the line.
        const double ascent = std::max({title.ascent(), number.ascent(), status.ascent()});
        const double base = line.bounds.top() + ascent;

        p.setFont(number_font_);
        p.setPen(colours.muted);
        // A wrapped title is drawn from the top of its rectangle, so its first baseline lies at
        // the title's own ascent, and the number goes there with it.
        p.drawText(QPointF(0, line.one_line ? base : line.bounds.top() + title.ascent()),
                   theme::qtext(model::StepMeter::position(i)));

        p.setFont(title_font_);
        p.setPen(theme::colour(model::StepMeter::title_colour(step.state)));
        const QColor status_colour = theme::colour(model::StepMeter::status_colour(step.state));
        if (line.one_line) {
            p.drawText(QPointF(indent, base), name);
            const double status_text = said ? status.horizontalAdvance(theme::qtext(*said)) : 0;
            const double status_w =
                model::StepMeter::status_width(step.state, said.has_value(), status_text);
            const double leader_left = indent + line.title.width();
            const double status_left = width() - status_w;
            // The leader fills what is left between title and status. With an indent of 24, a
            // title of 100, a width of 300 and a status of 60, it runs from 124 to 240.
            theme::paint_leader(p,
                                QRectF(leader_left, base - tm::Leader::height,
                                       status_left - leader_left, tm::Leader::height),
                                colours.muted);
            double x = status_left;
            if (step.state == State::Now) x = now_dot(x, base);
            if (said) {
                p.setFont(status_font_);
                p.setPen(status_colour);
                p.drawText(QPointF(x, base), theme::qtext(*said));
            }
        } else {
            p.drawText(line.title, kWrap, name);
            const double top = line.title.bottom() + model::StepMeter::two_line_gap;
            double x = indent;
            // Here the status starts at `top`, so its first baseline, which the dot is centred on,
            // is one status ascent lower.
            if (step.state == State::Now) x = now_dot(x, top + status.ascent());
            if (said) {
                p.setFont(status_font_);
                p.setPen(status_colour);
                p.drawText(QRectF(x, top, width() - x, kTall), kWrap, theme::qtext(*said));
            }
        }
    }
}

// ProgressOrWaiting

ProgressOrWaiting::ProgressOrWaiting(std::optional<StepProgress> progress,
                                     std::set<StepProgress::Work> shows, const QString& waiting,
                                     double size, QWidget* parent)
    : QWidget(parent), model_{std::nullopt, std::move(shows), waiting.toStdString(), size} {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // The model starts without progress and this call makes the first child. The layout has to
    // exist by then, because the child is added to it.
    set_progress(std::move(progress));
}

// Keeps the child that fits what the model now shows, or deletes it and makes the other. The new
// child is made only after the old one is gone, so the two never share the layout.
void ProgressOrWaiting::set_progress(std::optional<StepProgress> progress) {
    model_.progress = std::move(progress);
    const auto shown = model_.shown();
    if (const auto* m = std::get_if<model::StepMeter>(&shown)) {
        if (meter_ != nullptr) {
            // The same meter is kept, so its fills ease on from where they are; a new one would
            // start at the targets.
            meter_->set_progress(m->progress);
            return;
        }
        delete waiting_;
        waiting_ = nullptr;
        meter_ = new StepMeter(m->progress, m->size, this);
        layout()->addWidget(meter_);
        return;
    }
    // The waiting text and size come from the constructor and don't change here, so a waiting line
    // already there can stay.
    if (waiting_ != nullptr) return;
    delete meter_;
    meter_ = nullptr;
    const auto& w = std::get<tm::Waiting>(shown);
    waiting_ = new theme::Waiting(brevant_app::text::shown(w.text), w.size, this);
    layout()->addWidget(waiting_);
}

}  // namespace brevant::meter
