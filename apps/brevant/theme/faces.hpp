// The faces outside text is drawn in, a cluster at a time.
//
// The app's faces draw Latin and many combining marks, not all: Qt falls
// back face by face for each character, so a letter under a mark its face
// lacks is split into runs, the letter and the marks it has in the app's
// face and the others in the fallback face, each run shaped on its own. A
// mark shaped apart from its letter is placed as if over nothing, and each
// run is a shaping of its own: 4 KiB of a letter under eight marks was
// three runs a letter, each shaped for every layout and measure.
//
// A cluster (a grapheme: a letter and its marks, say) that the text's face
// can't draw whole is drawn whole in one face: the face Qt falls back to
// for the first of its characters the text's face lacks, when that face
// has every character of the cluster and draws outlines. A colour face's
// pictures are left to Qt character by character, as the display mapping
// counts them, and so is a cluster with a joiner or a variation selector
// (which choose a join or a presentation) or that no such face draws
// whole. Text that the app's face draws whole is drawn exactly as Qt
// draws it.
//
// Whatever lays out, measures or draws a value another party chose goes
// through these, so that a value is measured in the faces it is drawn in.
#pragma once

#include <QFont>
#include <QList>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTextLayout>

namespace brevant::theme {

// The ranges of `text` to draw in another face than `font`'s own, as a
// layout's formats: none when `font` draws every cluster of it whole.
QList<QTextLayout::FormatRange> cluster_faces(const QString& text, const QFont& font);

// `layout`'s text in those faces, before it is laid out.
void set_cluster_faces(QTextLayout& layout);

// The width of `text` on one line in `font`, each cluster in its face: as
// QFontMetricsF::horizontalAdvance, which it is when `font` draws every
// cluster whole.
double advance(const QString& text, const QFont& font);

// One line of `text` in the painter's font, in `rect` at its top and at
// its left or right as `alignment` says, clipped to it, each cluster in
// its face: as QPainter::drawText, which it is when the font draws every
// cluster whole.
void draw_line(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, const QString& text);

// The face each of the app's faces falls back to for `c`, as Qt picks it
// (its family), or none when the face has it itself or nothing draws it.
QString fallback_family(const QFont& font, char32_t c);

// Loads the faces the app's text may fall back to, and Qt's lists of them,
// for each of the app's faces: once, at the app's start, so that the first
// confirmation or window showing a script the app's faces lack doesn't
// pay for reading them.
void load_fallbacks();

}  // namespace brevant::theme
