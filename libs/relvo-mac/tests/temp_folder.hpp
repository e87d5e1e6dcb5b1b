// A private folder for one test, made with mode 0700 as the installer makes
// the state folder, and removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "relvo_mac/store/disk.hpp"

namespace relvo_mac::test {

class TempFolder {
public:
    // Under `base`, by default the system's temporary folder.
    explicit TempFolder(
        const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "relvo-store.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // The folder's entries, sorted.
    std::vector<std::string> entries() const {
        auto names = store::real_disk().list(path_);
        EXPECT_TRUE(names.has_value());
        std::vector<std::string> out = names.value_or(std::vector<std::string>{});
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::filesystem::path path_;
};

}  // namespace relvo_mac::test
