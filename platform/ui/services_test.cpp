// The desktop's photo album: a folder of PNG files.
#include "platform/ui/services.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mcore/test_support.h"
#include "platform/ui/testing_ui.h"

namespace platform::ui {
namespace {

QImage solid(int w, int h, QColor c) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

struct AlbumCase : ::testing::Test {
    testing::UiTestBed bed;
    test_support::temp_dir dir{"album_test"};
    std::vector<int> results;
    std::function<void(int)> record() {
        return [this](int r) { results.push_back(r); };
    }
};

// Each picture a new numbered PNG in the folder it was given (made on the first save), the result
// reported later on the main loop, with one info line naming the file.
TEST_F(AlbumCase, SavesNumberedPicturesIntoItsFolder) {
    const std::string folder = dir.path + "/home/Pictures";
    FolderAlbum album(bed.loop(), folder);
    EXPECT_EQ(album.folder(), folder);
    test_support::log_capture log;
    // The saved file's path is in the log at its default level (2): the owner finds the picture.
    printf_ex_level_set("app.platform.ui.services", 2);
    album.save(solid(32, 18, Qt::red), record());
    EXPECT_TRUE(results.empty()) << "reported on the main loop, not at once";
    bed.flush();
    album.save(solid(8, 8, Qt::blue), record());
    bed.flush();
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    const QImage first(QString::fromStdString(folder + "/IMG_1.png"));
    const QImage second(QString::fromStdString(folder + "/IMG_2.png"));
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(first.size(), QSize(32, 18));
    EXPECT_EQ(QColor(first.pixel(5, 5)), QColor(Qt::red));
    EXPECT_EQ(QColor(second.pixel(1, 1)), QColor(Qt::blue));
    EXPECT_EQ(test_support::dir_entries(folder, false).size(), 2u) << "no temporary file left";
    EXPECT_EQ(log.count("info: FolderAlbum::save() wrote " + folder + "/IMG_1.png."), 1u) << log.all();
    EXPECT_EQ(log.count("info: FolderAlbum::save() wrote " + folder + "/IMG_2.png."), 1u) << log.all();
}

// A save before the last one reported is refused as busy; a folder that cannot be made is access
// denied; an empty picture is refused; the album works again once a result came.
TEST_F(AlbumCase, BusyDeniedAndEmptyPictures) {
    test_support::write_file(dir.path + "/file", "x");
    const struct {
        std::string folder;
        bool twice;
        bool empty;
        std::vector<int> want;
    } cases[] = {
        {dir.path + "/a", true, false, {kAlbumBusy, 0}},
        {dir.path + "/file/below", false, false, {kAlbumAccessDenied}},
        {dir.path + "/b", false, true, {-1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        results.clear();
        FolderAlbum album(bed.loop(), c.folder);
        test_support::log_capture log;
        album.save(c.empty ? QImage() : solid(4, 4, Qt::green), record());
        if (c.twice) album.save(solid(4, 4, Qt::green), record());
        bed.flush();
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, c.want);
        for (int r : c.want) {
            if (r != 0) {
                EXPECT_EQ(log.count("with " + std::to_string(r) + "."), 1u) << log.all();
            }
        }
        // Free again once the result came.
        results.clear();
        if (c.want.back() == 0 || c.twice) {
            album.save(solid(4, 4, Qt::green), record());
            bed.flush();
            EXPECT_EQ(results, std::vector<int>{0});
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/b")) << "nothing made for an empty picture";
}

}  // namespace
}  // namespace platform::ui
