/*
 * Exercises opening, reading, writing, seeking, sizing and closing of files through real files on
 * disk. The fixture gives a test its own temporary directory and plain stream helpers, so what the
 * file functions did is checked through the standard library and not through the functions under
 * test. Reads and writes report failure as -1, opens as NO_FILE and the remaining calls as false.
 * The later tests cover the link between handle and descriptor, refused arguments, and the
 * translation of backslashes and UTF-16 paths.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random draws go into the name so that test processes running at once do not share a
        // directory.
        dir_ =
            fs::temp_directory_path() / ("qofile-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void write(const fs::path& p, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the caller opens it.
        std::ofstream(p, std::ios::binary) << bytes;
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST_F(FileTest, DispositionsCreateTruncateOrRefuse) {
    struct Case {
        FileDisposition disposition;
        bool exists;
        bool opens;
        int64_t size;  // after opening; -1 when the file must not exist
    } cases[] = {
        {FileDisposition::OPEN_EXISTING, false, false, -1},
        {FileDisposition::OPEN_EXISTING, true, true, 3},
        {FileDisposition::CREATE_NEW, false, true, 0},
        {FileDisposition::CREATE_NEW, true, false, 3},
        {FileDisposition::CREATE_ALWAYS, false, true, 0},
        {FileDisposition::CREATE_ALWAYS, true, true, 0},
        {FileDisposition::OPEN_ALWAYS, false, true, 0},
        {FileDisposition::OPEN_ALWAYS, true, true, 3},
        {FileDisposition::TRUNCATE_EXISTING, false, false, -1},
        {FileDisposition::TRUNCATE_EXISTING, true, true, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        // The row index names the file, so no row sees what an earlier one left behind; the trace
        // above uses the same number because the increment comes after it.
        fs::path p = dir_ / std::to_string(i++);
        if (c.exists) {
            write(p, "old");
        }
        FileHandle h = openFile(p.c_str(), FILE_ACCESS_READ | FILE_ACCESS_WRITE, c.disposition);
        EXPECT_EQ(h != NO_FILE, c.opens);
        if (h != NO_FILE) {
            // -2 is neither a real size nor the -1 marker of the table, so a call that returns
            // true without storing a size is caught.
            int64_t size = -2;
            EXPECT_TRUE(fileSize(h, &size));
            EXPECT_EQ(size, c.size);
            EXPECT_TRUE(closeFile(h));
        }
        // Checked after refused opens too: CREATE_NEW on an existing file must leave its 3 bytes,
        // and OPEN_EXISTING on a missing one must not create it.
        EXPECT_EQ(fs::exists(p), c.size >= 0);
        if (c.size >= 0) {
            EXPECT_EQ(int64_t(fs::file_size(p)), c.size);
        }
    }
}

TEST_F(FileTest, AccessBitsGuardReadsAndWrites) {
    fs::path p = dir_ / "rw.txt";
    FileHandle w = openFile(p.c_str(), FILE_ACCESS_WRITE, FileDisposition::CREATE_ALWAYS);
    ASSERT_NE(w, NO_FILE);
    char out[16] = {};
    EXPECT_EQ(writeFile(w, "hello", 5), 5);
    // A handle without the read bit gives -1, which a caller can tell from the 0 that marks the
    // end of the file.
    EXPECT_EQ(readFile(w, out, 16), -1);
    EXPECT_TRUE(closeFile(w));
    EXPECT_EQ(read(p), "hello");

    FileHandle r = openFile(p.c_str(), FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING);
    ASSERT_NE(r, NO_FILE);
    EXPECT_EQ(writeFile(r, "x", 1), -1);
    EXPECT_EQ(readFile(r, out, 16), 5);
    // The array began zeroed and 5 of its 16 bytes were filled, so a terminator follows the text.
    EXPECT_EQ(std::string(out), "hello");
    EXPECT_EQ(readFile(r, out, 16), 0);
    int64_t at = 42;
    // Two back from the end of 5 bytes is offset 3.
    EXPECT_TRUE(seekFile(r, -2, SEEK_FROM_END, &at));
    EXPECT_EQ(at, 3);
    // From offset 3 this would land at -7, before the start. Neither this refusal nor that of the
    // unknown origin 3 may touch the stored value.
    EXPECT_FALSE(seekFile(r, -10, SEEK_FROM_CURRENT, &at));
    EXPECT_FALSE(seekFile(r, 0, 3, &at));
    EXPECT_EQ(at, 3);
    // A move by zero reports the current offset, which shows that the failed seeks left the
    // position at 3 as well.
    EXPECT_TRUE(seekFile(r, 0, SEEK_FROM_CURRENT, &at));
    EXPECT_EQ(at, 3);
    EXPECT_TRUE(closeFile(r));
}

// The handle is the descriptor plus one; the descriptor is closed on exec.
TEST_F(FileTest, HandleIsDescriptorPlusOneAndClosesOnExec) {
    fs::path p = dir_ / "h.txt";
    write(p, "x");
    FileHandle h = openFile(p.c_str(), FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING);
    ASSERT_NE(h, NO_FILE);
    std::string fd = std::to_string(h - 1);
    // The temporary directory may be reached through a link, while the /proc entry gives the
    // resolved path, hence canonical.
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + fd), fs::canonical(p));
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string key, flags;
    // The fdinfo text is pairs of key and value, so reading word by word up to the key leaves the
    // stream at its value.
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    // The kernel prints the flags in octal, so they are parsed in base 8 before the close-on-exec
    // bit is tested.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << flags;
    EXPECT_TRUE(closeFile(h));
}

TEST_F(FileTest, BadHandlesAndPathsFail) {
    char out[4];
    int64_t value = 7;
    // The middle value minus one is INT_MAX + 1, just past the largest descriptor an int can hold;
    // a narrowing conversion must not turn it into a usable one.
    FileHandle bad[] = {NO_FILE, FileHandle(INT_MAX) + 2, ~FileHandle(0)};
    for (FileHandle h : bad) {
        EXPECT_EQ(readFile(h, out, 4), -1);
        EXPECT_EQ(writeFile(h, "x", 1), -1);
        EXPECT_FALSE(seekFile(h, 0, SEEK_FROM_START, &value));
        EXPECT_FALSE(fileSize(h, &value));
        EXPECT_FALSE(closeFile(h));
    }
    // Failed calls leave the output argument as it was.
    EXPECT_EQ(value, 7);
    EXPECT_EQ(openFile(nullptr, FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING), NO_FILE);
    EXPECT_EQ(openFile("", FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING), NO_FILE);
    EXPECT_EQ(openFileWide(nullptr, FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING), NO_FILE);
    EXPECT_EQ(openFileWide(u"", FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING), NO_FILE);
    // POSIX open accepts a directory for reading, so this refusal has to come from openFile
    // itself.
    EXPECT_EQ(openFile(dir_.c_str(), FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING), NO_FILE);
}

TEST_F(FileTest, BackslashesSeparateInNarrowAndWidePaths) {
    fs::create_directories(dir_ / "a" / "b");
    write(dir_ / "a" / "b" / "c.txt", "abc");
    // The two paths mix both separators in opposite order, so either kind is tried in either
    // position.
    std::string narrow = dir_.string() + "\\a\\b/c.txt";
    std::u16string wide = dir_.u16string() + u"\\a/b\\c.txt";
    FileHandle handles[] = {
        openFile(narrow.c_str(), FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING),
        openFileWide(wide.c_str(), FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING),
    };
    for (FileHandle h : handles) {
        ASSERT_NE(h, NO_FILE);
        char out[4] = {};
        EXPECT_EQ(readFile(h, out, 3), 3);
        EXPECT_EQ(std::string(out), "abc");
        EXPECT_TRUE(closeFile(h));
    }
}

TEST_F(FileTest, WidePathWithUnpairedSurrogateNamesReplacementCharacter) {
    // U+FFFD stands for the lone high surrogate, as the code-page conversion gives it.
    write(dir_ / "x\xEF\xBF\xBDy", "r");
    std::u16string wide = dir_.u16string() + u"/x";
    // The next unit is a plain letter and not a low surrogate, so this high surrogate stays
    // unpaired.
    wide += char16_t(0xD800);
    wide += u"y";
    FileHandle h = openFileWide(wide.c_str(), FILE_ACCESS_READ, FileDisposition::OPEN_EXISTING);
    ASSERT_NE(h, NO_FILE);
    EXPECT_TRUE(closeFile(h));
}

}  // namespace
}  // namespace platform
