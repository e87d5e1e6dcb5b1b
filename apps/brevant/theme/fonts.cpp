#include "theme/fonts.hpp"

#include <QFontDatabase>
#include <QString>
#include <QStringList>
#include <cmath>
#include <cstdio>
#include <string>

namespace brevant::theme {

namespace {

std::unique_ptr<Fonts>& current() {
    static std::unique_ptr<Fonts> fonts;
    return fonts;
}

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Whether the database now holds the face under its family and style, at
// its weight, as loaded from its own file.
bool loaded(const std::filesystem::path& folder, model::Face face) {
    const auto path = folder / model::file_name(face);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path.string()));
    if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(q(model::family(face))))
        return false;
    const QFont found = QFontDatabase::font(q(model::family(face)), q(model::style_name(face)), 12);
    return found.family() == q(model::family(face)) && found.weight() == model::weight(face);
}

}  // namespace

Fonts::Fonts(const std::filesystem::path& folder, std::function<void(std::string_view)> warn)
    : warn_(std::move(warn)) {
    geist_ = true;
    for (const auto face : model::kFaces) geist_ = loaded(folder, face) && geist_;
}

void Fonts::default_warning(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

QFont Fonts::font(const model::Type& type) const {
    QFont out;
    if (geist_) {
        out = QFont(q(model::family(type.face)));
        out.setStyleName(q(model::style_name(type.face)));
    } else {
        if (!warned_ && warn_) warn_(kFontsMissing);
        warned_ = true;
        out = QFontDatabase::systemFont(model::monospaced(type.face) ? QFontDatabase::FixedFont
                                                                     : QFontDatabase::GeneralFont);
    }
    out.setWeight(static_cast<QFont::Weight>(model::weight(type.face)));
    // Sizes are the app's points, one to a logical pixel, whatever the
    // screen's dots per inch: in Qt's points the pages would come out a
    // third larger at 96 DPI than their windows are laid out for.
    out.setPixelSize(static_cast<int>(std::lround(type.size)));
    out.setLetterSpacing(QFont::AbsoluteSpacing, type.tracking);
    out.setKerning(true);
    return out;
}

std::filesystem::path own_fonts_folder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path() / "fonts";
}

const Fonts& fonts() {
    auto& f = current();
    if (!f) f = std::make_unique<Fonts>(own_fonts_folder());
    return *f;
}

void use_fonts(std::unique_ptr<Fonts> fonts) {
    current() = std::move(fonts);
}

QFont font(const model::Type& type) {
    return fonts().font(type);
}

}  // namespace brevant::theme
