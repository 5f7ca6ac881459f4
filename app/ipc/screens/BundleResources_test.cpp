// The bundle has what the app's code asks it for: an English text for every text key the app looks
// up, a picture (or the UI layer's own drawing of it) for every picture it names. A key or a picture
// the bundle lacks shows as an empty label, or as nothing with a warning in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "mcore/test_support.h"
#include "platform/localizer.h"
#include "platform/ui/testing_ui.h"
#include "platform/ui/ui.h"

namespace ipc::testing {
namespace {

namespace fs = std::filesystem;

// The string literals matching `pattern` in the app's own sources (tests, fuzz targets and test
// support left out), each with the first file that holds it.
std::map<std::string, std::string> literalsOfTheApp(const std::regex &pattern) {
    std::map<std::string, std::string> out;
    const fs::path app = fs::path(test_support::source_dir()) / "app";
    for (const auto &entry : fs::recursive_directory_iterator(app)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        if (name.find("_test.") != std::string::npos || name.find("_fuzz.") != std::string::npos ||
            name.find("_testing.") != std::string::npos)
            continue;
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
            out.emplace((*it)[1].str(), fs::relative(entry.path(), app).string());
    }
    return out;
}

TEST(BundleResources, EveryTextKeyOfTheAppHasAnEnglishText) {
    std::ifstream in(test_support::source_dir() + "/app/bundle/en.lproj/Localizable.strings");
    std::stringstream ss;
    ss << in.rdbuf();
    const platform::StringTable table = platform::parse_strings_table(ss.str());
    const auto keys = literalsOfTheApp(std::regex("\"(mcs_[A-Za-z0-9_]+)\""));
    EXPECT_GT(keys.size(), 200u) << "the sources were not found";
    for (const auto &[key, file] : keys) {
        auto it = table.find(key);
        EXPECT_TRUE(it != table.end() && !it->second.empty())
            << key << " (" << file << ") has no English text";
    }
}

TEST(BundleResources, EveryPictureTheAppNamesIsThere) {
    platform::ui::testing::ensure_test_application();
    const auto pictures = literalsOfTheApp(std::regex("\"([A-Za-z0-9_@-]+\\.(png|jpg|jpeg))\""));
    EXPECT_GT(pictures.size(), 30u) << "the sources were not found";
    const std::string bundle = test_support::source_dir() + "/app/bundle/";
    // Not a picture of the bundle: the file name of a mailed snapshot.
    const std::set<std::string> others = {"photo.jpg"};
    for (const auto &[name, file] : pictures)
        EXPECT_TRUE(others.count(name) || fs::exists(bundle + name) ||
                    !platform::ui::builtin_picture(name).isNull())
            << name << " (" << file << ") is neither in the bundle nor drawn by the UI layer";
}

}  // namespace
}  // namespace ipc::testing
