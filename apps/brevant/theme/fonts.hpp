// The app's faces, loaded from a folder the app names itself: the app's
// own `fonts/` beside its program, never one the environment names (the
// installed app runs setgid and its environment is scrubbed). Without all
// four Geist faces the app draws in the system's faces and says so once.
#pragma once

#include <QFont>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "brevant_app/pages/theme/theme.hpp"

namespace brevant::theme {

namespace model = brevant_app::pages::theme;

inline constexpr std::string_view kFontsMissing =
    "brevant: the Geist fonts are missing; using the system's fonts";

class Fonts {
public:
    // Loads the four faces from `folder`; `warn` gets the fallback line
    // the first time a font is asked for without them.
    explicit Fonts(const std::filesystem::path& folder,
                   std::function<void(std::string_view)> warn = default_warning);

    // The face at the type's size and letter spacing; the system's general
    // (or, for the monospaced faces, fixed) font when Geist is missing.
    QFont font(const model::Type& type) const;
    bool geist() const noexcept { return geist_; }

    // One line on standard error.
    static void default_warning(std::string_view line);

private:
    bool geist_ = false;
    std::function<void(std::string_view)> warn_;
    mutable bool warned_ = false;
};

// The fonts every component draws with (main thread). Until the program
// names a folder they come from `fonts/` beside the running program.
const Fonts& fonts();
void use_fonts(std::unique_ptr<Fonts> fonts);
// The folder beside the running program (/proc/self/exe).
std::filesystem::path own_fonts_folder();

// Shorthand for fonts().font(type).
QFont font(const model::Type& type);

}  // namespace brevant::theme
