/*
 * Runs the functions under test on real directories, processes and threads, and compares return
 * codes, file contents, modes and log lines. The tests that save or load files each make a
 * temporary directory of their own, so listing it shows whether a save left anything behind.
 * Failures are provoked for real: a size limit cuts a write short, SIGKILL stops a writer, a held
 * lock marks a live one. The umask, the environment and the clock source belong to the whole
 * process, so the tests that set them also reset them.
 */
#include "mcore/file_ex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mcore/mtime.h"
#include "mcore/test_support.h"

TEST(DirMake, CreatesEveryLevel) {
    test_support::temp_dir t;
    EXPECT_EQ(dir_make((t.path + "/a/b/c/").c_str()), 0);
    EXPECT_TRUE(test_support::is_dir(t.path + "/a/b/c"));
    EXPECT_EQ(dir_make((t.path + "/a/b/c/").c_str()), 0);  // again: all there
    EXPECT_EQ(dir_make((t.path + "/a/x/y").c_str()), 0);   // no trailing separator
    EXPECT_TRUE(test_support::is_dir(t.path + "/a/x/y"));
    EXPECT_EQ(dir_make((t.path + "\\b1\\b2").c_str()), 0);  // backslashes separate too
    EXPECT_TRUE(test_support::is_dir(t.path + "/b1/b2"));
    EXPECT_EQ(dir_make(nullptr), 0);
    EXPECT_EQ(dir_make(""), 0);
}

TEST(DirMake, PlainFileInTheWay) {
    test_support::temp_dir t;
    test_support::write_file(t.file("f"), "x");
    test_support::log_capture cap;
    EXPECT_EQ(dir_make((t.path + "/f/sub/").c_str()), -2);
    EXPECT_EQ(cap.count("err: dir_make(path[" + t.path + "/f/sub/]) failed when mkdir(" + t.path +
                        "/f/) with syserr["),
              1u)
        << cap.all();
    // The last component being a plain file is not "the directory exists".
    EXPECT_EQ(dir_make(t.file("f").c_str()), -2);
}

TEST(FileLoad, WholeFileWithATerminatingNul) {
    test_support::temp_dir t;
    test_support::write_file(t.file("three"), "abc");
    int64_t len = -1;
    char *d = file_load(t.file("three").c_str(), &len, FILE_FLAG_LOCK);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(len, 3);
    // Four bytes are compared although the length is 3, so the NUL behind the data is checked as
    // well.
    EXPECT_EQ(std::string(d, 4), std::string("abc\0", 4));
    EXPECT_EQ(file_unload(d), 0);
    d = file_load(t.file("three").c_str(), nullptr, 0);  // no length wanted
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(file_unload(d), 0);

    // The capture adds up from here on, so each count covers the calls made so far: nothing for
    // the empty file, one line for the missing one, two for the null and the empty name.
    test_support::log_capture cap;
    test_support::write_file(t.file("empty"), "");
    EXPECT_EQ(file_load(t.file("empty").c_str(), &len, 0), nullptr);
    EXPECT_EQ(cap.lines.size(), 0u);  // an empty file is no error worth a line
    EXPECT_EQ(file_load(t.file("missing").c_str(), &len, 0), nullptr);
    EXPECT_EQ(cap.count("failed when fopen() with syserr["), 1u);
    EXPECT_EQ(file_load(nullptr, &len, 0), nullptr);
    EXPECT_EQ(file_load("", &len, 0), nullptr);
    EXPECT_EQ(cap.count("failed with invalid param."), 2u);
    EXPECT_EQ(file_unload(nullptr), -1);
}

TEST(FileSave, WritesReplacesAndKeepsTheMode) {
    test_support::temp_dir t;
    const std::string p = t.file("conf.js");
    ASSERT_EQ(file_save(p.c_str(), "first", 5, 0), 0);
    EXPECT_EQ(test_support::read_file(p), "first");
    // With the common umask of 022 a new file would come out as 0644, so finding 0640 after the
    // second save shows that the mode was carried over.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(file_save(p.c_str(), "second, longer", 14, FILE_FLAG_LOCK), 0);
    EXPECT_EQ(test_support::read_file(p), "second, longer");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(file_save(p.c_str(), "", 0, 0), 0);  // length 0: an empty file
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(test_support::dir_entries(t.path), std::vector<std::string>{"conf.js"});  // no temporary left
}

TEST(FileSave, RefusalsTouchNothing) {
    test_support::temp_dir t;
    const std::string p = t.file("keep");
    test_support::write_file(p, "old");
    EXPECT_EQ(file_save(p.c_str(), nullptr, 0, 0), -1);
    EXPECT_EQ(file_save(p.c_str(), "x", -1, 0), -1);
    EXPECT_EQ(file_save(nullptr, "x", 1, 0), -1);
    EXPECT_EQ(file_save("", "x", 1, 0), -1);
    EXPECT_EQ(test_support::read_file(p), "old");
    // The target is a directory: the rename fails, the temporary goes away.
    ASSERT_EQ(mkdir(t.file("dir").c_str(), 0755), 0);
    EXPECT_EQ(file_save(t.file("dir").c_str(), "x", 1, 0), -1);
    EXPECT_TRUE(test_support::is_dir(t.file("dir")));
    EXPECT_EQ(test_support::dir_entries(t.path), (std::vector<std::string>{"dir", "keep"}));
    // No such folder.
    EXPECT_EQ(file_save(t.file("no/such").c_str(), "x", 1, 0), -1);
}

TEST(FileSave, WriteFailingHalfWayLeavesTheOldContent) {
    test_support::temp_dir t;
    const std::string p = t.file("records.js");
    const std::string old_content(3000, 'o');
    test_support::write_file(p, old_content);
    // The file-size limit makes the write stop after 4 KiB, as a full disk would.
    test_support::file_size_limit limit;
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(limit.set(4096));
    // 64 KiB is sixteen times the limit, so the save fails after 4096 bytes have gone into the
    // temporary file, and the 3000 old bytes have to survive in the target.
    const std::string fresh(64 * 1024, 'n');
    const int64_t rc = file_save(p.c_str(), fresh.data(), static_cast<int64_t>(fresh.size()), FILE_FLAG_LOCK);
    limit.lift();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(test_support::read_file(p), old_content);
    EXPECT_EQ(test_support::dir_entries(t.path), std::vector<std::string>{"records.js"});
}

TEST(FileSave, NewFilesGetTheModeAskedReplacedOnesKeepTheirs) {
    test_support::temp_dir t;
    // A fixed umask makes the modes predictable: 0600 loses nothing to 022, while 0666 becomes
    // 0644. The old mask is put back at the end because later tests run in the same process.
    const mode_t old_mask = umask(022);
    struct stat st;
    const std::string secret = t.file("secret");
    ASSERT_EQ(file_save_mode(secret.c_str(), "s", 1, 0, 0600), 0);
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string plain = t.file("plain");
    ASSERT_EQ(file_save(plain.c_str(), "p", 1, 0), 0);  // 0666 less the umask
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The mode asked applies to new files only.
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
    ASSERT_EQ(file_save_mode(plain.c_str(), "q", 1, 0, 0644), 0);
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    umask(old_mask);
}

namespace {

// The id of a process that has ended (and been reaped).
pid_t gone_pid() {
    // The child leaves through _exit, which skips the exit handlers and stdio buffers copied from
    // the parent. Until waitpid collects it, the child remains as a zombie and its id still
    // exists; afterwards the id names no process until the system hands it out again.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

TEST(FileSave, RemovesTemporariesWhoseWriterIsGone) {
    test_support::temp_dir t;
    const std::string p = t.file("devlist.js");
    const std::string dead = std::to_string(gone_pid());
    const std::string self = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    // Left by a killed writer of this target: removed.
    test_support::write_file(p + ".tmp-" + dead + "-0", "torn");
    test_support::write_file(p + ".tmp-" + dead + "-17", "torn too");
    // Writes in progress (this process, a live one), another target's, and names that are no
    // temporary file of a save: kept.
    const std::vector<std::string> kept = {
        "devlist.js.tmp-" + self + "-5",  "devlist.js.tmp-" + parent + "-5", "other.js.tmp-" + dead + "-0",
        "devlist.js.tmp-" + dead + "-0x", "devlist.js.tmp-" + dead,          "devlist.js.tmp-" + dead + "-",
        "xdevlist.js.tmp-" + dead + "-1",
    };
    // In order: a temporary of this process, of its parent, of another target, one with a stray
    // letter after the count, one without a count part, one with an empty count, and one whose
    // target name merely ends like ours. Matching by prefix or substring alone would delete some
    // of them.
    for (const std::string &k : kept) test_support::write_file(t.file(k), "keep");
    // A writer whose id means nothing here (another process-id space) still holds its lock.
    const std::string locked = "devlist.js.tmp-" + dead + "-99";
    test_support::write_file(t.file(locked), "live");
    // flock works on a descriptor opened read-only, and the lock lives as long as that descriptor
    // stays open. It must be closed after the save below, not before, or the file would look like
    // one left by a dead writer.
    int lock_fd = open(t.file(locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);

    ASSERT_EQ(file_save(p.c_str(), "new", 3, 0), 0);
    close(lock_fd);
    std::vector<std::string> want = kept;
    want.push_back(locked);
    want.push_back("devlist.js");
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = test_support::dir_entries(t.path);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(test_support::read_file(p), "new");
}

// A writer killed at any point of a save leaves the old or the new content, and the next save
// clears whatever temporary file it left.
TEST(FileSave, KilledWritersLeaveOldOrNewAndNoTemporaryAfterTheNextSave) {
    test_support::temp_dir t;
    const std::string p = t.file("records.js");
    // The three contents differ in letter and length, so a cut or mixed file cannot equal any of
    // them.
    const std::string a(200 * 1024, 'a'), b(300 * 1024, 'b'), c = "settled";
    ASSERT_EQ(file_save(p.c_str(), c.data(), static_cast<int64_t>(c.size()), 0), 0);
    std::mt19937 rng(12345);
    int torn_left = 0;
    for (int round = 0; round < 50; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Saves until killed (bounded, should the kill never come).
            for (int i = 0; i < 100000; ++i) {
                // The content changes with i % 2 and the lock is left out when i % 3 is 0, so six
                // saves cover both contents with and without it: 0 writes b unlocked, 1 a locked,
                // 2 b locked, 3 a unlocked.
                const std::string &s = i % 2 ? a : b;
                file_save(p.c_str(), s.data(), static_cast<int64_t>(s.size()), i % 3 ? FILE_FLAG_LOCK : 0);
            }
            _exit(0);
        }
        usleep(static_cast<useconds_t>(1000 + rng() % 14000));
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting first matters twice: the child can change nothing any more, so the file read
        // below is final, and its process id is gone, so the next save can tell its temporary file
        // from one in use.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string now = test_support::read_file(p);
        // The settled content counts as well, since the kill may come before the child's first
        // rename.
        EXPECT_TRUE(now == a || now == b || now == c) << "round " << round << ": " << now.size() << " bytes";
        if (test_support::dir_entries(t.path).size() > 1) ++torn_left;
        ASSERT_EQ(file_save(p.c_str(), c.data(), static_cast<int64_t>(c.size()), 0), 0);
        EXPECT_EQ(test_support::dir_entries(t.path), std::vector<std::string>{"records.js"})
            << "round " << round;
    }
    // How many kills hit a save between its temporary file and the rename.
    RecordProperty("kills_that_left_a_temporary", torn_left);
}

TEST(FileSaveConcurrency, ReadersSeeOneWholeVersion) {
    test_support::temp_dir t;
    const std::string p = t.file("devlist.js");
    const std::string a(5000, 'a'), b(9000, 'b');
    ASSERT_EQ(file_save(p.c_str(), a.data(), static_cast<int64_t>(a.size()), 0), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        for (int i = 0; i < 5000 && !done.load(); ++i) {
            int64_t len = 0;
            char *d = file_load(p.c_str(), &len, i % 2 ? FILE_FLAG_LOCK : 0);
            // A null result counts as bad: the file exists before the threads start, is not empty,
            // and a rename leaves no moment without it. The length is compared first, so that the
            // string is built from no more bytes than were loaded.
            if (!d ||
                !((len == 5000 && std::string(d, 5000) == a) || (len == 9000 && std::string(d, 9000) == b)))
                ++bad;
            if (d) file_unload(d);
            ++reads;
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string &s = i % 2 ? a : b;
            if (file_save(p.c_str(), s.data(), static_cast<int64_t>(s.size()), i % 3 ? FILE_FLAG_LOCK : 0))
                ++bad;
        }
        done = true;
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(test_support::dir_entries(t.path), std::vector<std::string>{"devlist.js"});
}

namespace {
// Time source for the naming test: it gives the same instant at each call, so two names built one
// after the other carry the same date.
void fixed_clock(int64_t *sec, int64_t *usec) {
    *sec = 1700000000;  // 2023-11-14 22:13:20 UTC
    *usec = 0;
}
}  // namespace

TEST(FileLogName, DumpNamesFromTheEnvironment) {
    char buf[1024] = {};
    unsetenv("h264_log");
    unsetenv("h264_log_module");
    EXPECT_EQ(file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264", "decode", 3,
                                    "h264", sizeof buf, buf),
              0);
    EXPECT_EQ(buf[0], 0);
    setenv("h264_log", "/tmp/dumps/", 1);
    setenv("h264_log_module", "media.channels.faacx,media.other", 1);
    EXPECT_EQ(file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264", "decode", 3,
                                    "h264", sizeof buf, buf),
              0);
    EXPECT_EQ(buf[0], 0);

    // The entry is longer than the module name and still selects it, so a module matches when its
    // name is found inside an entry, not just when the two are equal.
    setenv("h264_log_module", "media.channels.fh264.h264_decode_channel", 1);
    mtime_source_set(fixed_clock);
    // Expected calendar fields of the test clock in the local zone.
    time_t when = 1700000000;
    struct tm tm {};
    // The name carries local time, so the expected date is computed here; a literal
    // 20231114-221320 would hold in UTC but not in other zones.
    localtime_r(&when, &tm);
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_EQ(file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264", "decode", 3,
                                    "h264", sizeof buf, buf),
              0);
    const std::string first = buf;
    const std::string head = std::string("/tmp/dumps/media.channels.fh264-decode-") + date + "-3-";
    ASSERT_EQ(first.compare(0, head.size(), head), 0) << first;
    ASSERT_EQ(first.substr(first.size() - 5), ".h264");
    // The count runs on across calls, so its start is not known here. atol reads the digits after
    // the head and stops at the dot: a name ending in "-3-7.h264" gives 7, and the next name must
    // then end in "-4-8".
    const long n1 = std::atol(first.c_str() + head.size());
    ASSERT_EQ(file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264", nullptr, 4,
                                    nullptr, sizeof buf, buf),
              0);
    // Without a type there is no type part; the count goes on.
    EXPECT_EQ(std::string(buf),
              std::string("/tmp/dumps/media.channels.fh264-") + date + "-4-" + std::to_string(n1 + 1));
    mtime_source_set(nullptr);

    test_support::log_capture cap;
    // The prefix (11 characters) and the module (20) alone need more than these 16 bytes. The byte
    // checked afterwards shows that no beginning of a name was left behind.
    char small[16] = {};
    EXPECT_EQ(file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264", "decode", 3,
                                    "h264", sizeof small, small),
              -2);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(cap.count("buffer overflow, at least size ["), 1u);
    EXPECT_EQ(file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264", "decode", 3,
                                    "h264", 0, buf),
              -1);
    EXPECT_EQ(file_log_name_prepare("h264_log", "h264_log_module", "media.channels.fh264", "decode", 3,
                                    "h264", 16, nullptr),
              -1);
    EXPECT_EQ(cap.count("failed with invlaid param."), 2u);
    unsetenv("h264_log");
    unsetenv("h264_log_module");
}
