// The step meter as drawn: one widget that lays out and paints its
// heading, its bar of segments and its step lines itself, so that
// accessibility sees one element that reads the summary.
#pragma once

#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <set>
#include <vector>

#include "brevant_app/pages/meter/meter.hpp"
#include "theme/components.hpp"

namespace brevant::meter {

namespace model = brevant_app::pages::meter;
using brevant_app::view::StepProgress;

// Paints one segment into its slot: `pulse` is the breathing opacity of a
// pulsing one, `fraction` the fill shown now of a filling one.
void paint_segment(QPainter& painter, const QRectF& slot, const model::Segment& segment,
                   double pulse, double fraction);

class StepMeter final : public QWidget {
public:
    StepMeter(const StepProgress& progress, double size, QWidget* parent = nullptr);

    // A newer progress: a filling segment eases to its new share.
    void set_progress(const StepProgress& progress);
    const StepProgress& progress() const noexcept { return meter_.progress; }
    double size() const noexcept { return meter_.size; }

    struct Line {
        bool one_line = true;
        QRectF bounds;
        QRectF title;
    };
    // The step lines as laid out at the current width.
    const std::vector<Line>& lines() const noexcept { return lines_; }
    // The slot of step `index` in the bar.
    QRectF slot(std::size_t index) const;
    // What the step under way breathes with; none while no step is under
    // way, so that a finished meter never wakes the app.
    const theme::Pulse* pulse() const noexcept { return pulse_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    double lay_out(double width, std::vector<Line>* lines) const;
    double bar_top() const;

    model::StepMeter meter_;
    QFont heading_font_, number_font_, title_font_, status_font_;
    void follow_pulse();
    double pulse_opacity() const noexcept;

    theme::Pulse* pulse_ = nullptr;
    std::vector<double> fractions_, from_, to_;
    QVariantAnimation fill_;
    std::vector<Line> lines_;
};

// A meter for the kinds of work a page shows, else a waiting line two
// points smaller.
class ProgressOrWaiting final : public QWidget {
public:
    ProgressOrWaiting(std::optional<StepProgress> progress, std::set<StepProgress::Work> shows,
                      const QString& waiting, double size, QWidget* parent = nullptr);

    void set_progress(std::optional<StepProgress> progress);
    // Exactly one of the two is there.
    StepMeter* meter() const noexcept { return meter_; }
    theme::Waiting* waiting() const noexcept { return waiting_; }

private:
    model::ProgressOrWaiting model_;
    StepMeter* meter_ = nullptr;
    theme::Waiting* waiting_ = nullptr;
};

}  // namespace brevant::meter
