/*
 * Checks the path-based file system calls: rename, mode change, creation, removal, existence and
 * size, and also the host name query. The fixture makes a private directory with mkdtemp, and at()
 * turns a short name into a full path inside it. Results are compared with what std::filesystem,
 * stat or a plain stream sees, so a call that only claims success is caught.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tmv-fs-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp overwrites the X characters in place and needs a terminated, writable buffer,
        // which is why the pattern is copied out of the string.
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        dir_ = buffer.data();
    }
    void TearDown() override {
        std::error_code ec;
        // Owner access is put back first, since a directory without it could not be emptied.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

// A rename onto an existing file is refused and both files keep their bytes; to
// a free name it moves the file.
TEST_F(FsTest, RenameNeverReplaces) {
    write("a", "first");
    write("b", "second");
    EXPECT_FALSE(renamePath(at("a").c_str(), at("b").c_str()));
    EXPECT_EQ(read("a"), "first");
    EXPECT_EQ(read("b"), "second");
    EXPECT_TRUE(renamePath(at("a").c_str(), at("c").c_str()));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_EQ(read("c"), "first");
    // With no source the rename fails, even though the target name is free.
    EXPECT_FALSE(renamePath(at("missing").c_str(), at("d").c_str()));
}

TEST_F(FsTest, ModeBitsAreThePosixBits) {
    write("f", "x");
    // The hexadecimal rows are the same bits as octal: 0x180 is 0600 and 0x100 is 0400. The last
    // row carries the regular-file type bits above the permissions, and 0755 must remain of it.
    struct Case {
        uint32_t mode;
        mode_t expect;
    } cases[] = {{0x180, 0600}, {0x100, 0400}, {0644, 0644}, {0100755, 0755}};
    for (const Case& c : cases) {
        ASSERT_TRUE(changeMode(at("f").c_str(), c.mode));
        struct stat st;
        ASSERT_EQ(stat(at("f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expect) << std::oct << c.mode;
    }
    EXPECT_FALSE(changeMode(at("missing").c_str(), 0600));
}

// Files against directories, and backslashes as separators.
TEST_F(FsTest, FilesAndDirectoriesByName) {
    std::string sub = at("sub");
    EXPECT_TRUE(makeDirectory(sub.c_str()));
    EXPECT_FALSE(makeDirectory(sub.c_str()));
    EXPECT_TRUE(pathExists(sub.c_str()));
    EXPECT_FALSE(removeFile(sub.c_str()));
    int64_t size = -1;
    EXPECT_FALSE(fileSizeByName(sub.c_str(), &size));
    write("sub/f", "12345");
    std::string backslashed = sub + "\\f";
    EXPECT_TRUE(pathExists(backslashed.c_str()));
    EXPECT_TRUE(fileSizeByName(backslashed.c_str(), &size));
    EXPECT_EQ(size, 5);
    // The directory still holds f, so it is refused here and goes once the file is removed.
    EXPECT_FALSE(removeDirectory(sub.c_str()));
    EXPECT_TRUE(removeFile(backslashed.c_str()));
    EXPECT_FALSE(pathExists(backslashed.c_str()));
    EXPECT_TRUE(removeDirectory(sub.c_str()));
    EXPECT_FALSE(pathExists(sub.c_str()));
    EXPECT_FALSE(pathExists(""));
    EXPECT_FALSE(pathExists(nullptr));
}

TEST_F(FsTest, HostNameFitsItsBuffer) {
    char name[128];
    ASSERT_TRUE(hostName(name, sizeof name));
    EXPECT_GT(std::strlen(name), 0u);
    char tiny[1];
    // One byte has room for the terminator alone. The result is left unchecked; what counts is
    // that the buffer ends up as an empty string.
    hostName(tiny, 1);
    EXPECT_EQ(tiny[0], '\0');
}

}  // namespace
}  // namespace platform
