/*
 * Checks three stream classes by driving them through small tables of calls and comparing the
 * counts, positions and bytes that come back. The in-memory stream runs its shared cases twice,
 * once copying the caller's bytes and once borrowing them, and is then fed by a scripted source
 * whose bytes open() appends to the content. The file stream reads real files in a fresh folder
 * for each test. Rows of a table often share one stream, so the result of a row can depend on the
 * position the previous one left.
 */
#include "foundation/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qostl {
namespace {

namespace fs = std::filesystem;

// Takes the whole content from data() and length(), so it neither uses nor moves the read
// position. The explicit length also keeps any zero bytes.
std::string contentOf(qoByteStream& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), size_t(s.length()));
}

// The buffer is filled with 'k' so that a read which returns 0 but still touches it would be
// noticed. dispose() comes before delete, so it must not free the object itself.
TEST(BaseStream, AnswersFalseOrZeroToEveryOperation) {
    qoistream* s = new qoistream;
    ASSERT_NE(s, nullptr);
    char buffer[4] = {'k', 'k', 'k', 'k'};
    EXPECT_FALSE(s->open());
    EXPECT_FALSE(s->isOpen());
    EXPECT_EQ(s->read(buffer, 4), 0);
    EXPECT_EQ(s->write(buffer, 4), 0);
    EXPECT_EQ(s->seek(0, 10), 0);
    EXPECT_EQ(s->position(), 0);
    EXPECT_EQ(s->length(), 0);
    EXPECT_EQ(s->available(), 0);
    EXPECT_FALSE(s->close());
    s->dispose();
    EXPECT_EQ(std::string(buffer, 4), "kkkk");
    delete s;
}

// Both construction modes behave the same for reading.
class ByteStreamModes : public ::testing::TestWithParam<bool> {};

TEST_P(ByteStreamModes, ReadsInChunksUntilTheEnd) {
    char text[] = "abcdef";
    qoByteStream s(text, 6, GetParam());
    EXPECT_TRUE(s.isOpen());
    EXPECT_TRUE(s.open());
    // In borrow mode data() is the caller's own array, in copy mode it is a different address.
    EXPECT_EQ(s.data() == reinterpret_cast<uint8_t*>(text), GetParam());
    struct Step {
        uint32_t count;
        const char* got;
        int64_t position;
        int64_t available;
    } steps[] = {{4, "abcd", 4, 2}, {4, "ef", 6, 0}, {4, "", 6, 0}, {0, "", 6, 0}};
    // The steps continue on one stream. The first read takes 4 of 6 bytes and leaves 2, the second
    // asks for 4 and gets those 2, and later reads return 0 without moving the position.
    for (const Step& step : steps) {
        char out[8] = {};
        int32_t n = s.read(out, step.count);
        // A negative result would turn into a huge size_t, so it is treated as an empty read here
        // and reported by the comparison of n below.
        EXPECT_EQ(std::string(out, size_t(n > 0 ? n : 0)), step.got);
        EXPECT_EQ(n, int32_t(strlen(step.got)));
        EXPECT_EQ(s.position(), step.position);
        EXPECT_EQ(s.available(), step.available);
    }
}

TEST_P(ByteStreamModes, SeekCountsOriginTwoBackFromTheEnd) {
    qoByteStream s("abcdef", 6, GetParam());
    // Each step starts where the last one ended. Origin 2 subtracts: 6 - 1 = 5, and an offset of
    // -3 gives 9, past the end. Origin 1 adds to the position, 5 - 2 = 3. The unknown origins 7
    // and -1 leave it at 4. The last row wraps round to a negative position, and its expected
    // value is computed unsigned because signed overflow is undefined in C++.
    struct Step {
        int32_t origin;
        int64_t offset;
        int64_t position;
    } steps[] = {
        {2, 1, 5},
        {1, -2, 3},
        {0, 4, 4},
        {7, 3, 4},
        {-1, 3, 4},
        {2, 0, 6},
        {2, 6, 0},
        {2, -3, 9},
        {1, -10, -1},
        {0, 100, 100},
        {1, INT64_MAX, int64_t(uint64_t(100) + uint64_t(INT64_MAX))},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.origin) + "," + std::to_string(step.offset));
        EXPECT_EQ(s.seek(step.origin, step.offset), step.position);
        EXPECT_EQ(s.position(), step.position);
    }
}

// The position is kept unclamped, and available reports it, but no read ever
// copies a byte from outside the content.
TEST_P(ByteStreamModes, ReadOutsideTheDataCopiesNothing) {
    qoByteStream s("abcdef", 6, GetParam());
    // available is length minus position with no lower limit: 6 - 100 = -94 past the end, and 6 -
    // (-1) = 7 before the start. A read starting before the content returns nothing, even when its
    // count would reach into it, as with -3 and 10.
    struct Case {
        int64_t at;
        uint32_t count;
        const char* got;
        int64_t available;
    } cases[] = {
        {100, 4, "", -94}, {6, 4, "", 0},
        {7, 1, "", -1},    {-1, 4, "", 7},
        {-3, 10, "", 9},   {INT64_MIN, 8, "", int64_t(uint64_t(6) - uint64_t(INT64_MIN))},
        {5, 10, "f", 1},   {0, 0xffffffffu, "abcdef", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        ASSERT_EQ(s.seek(0, c.at), c.at);
        EXPECT_EQ(s.available(), c.available);
        char out[16];
        memset(out, '#', sizeof(out));
        // The count is held to the 16 bytes of out, so the 0xffffffff row asks for 16 and gets the
        // six that exist.
        int32_t n = s.read(out, c.count > sizeof(out) ? uint32_t(sizeof(out)) : c.count);
        EXPECT_EQ(n, int32_t(strlen(c.got)));
        EXPECT_EQ(std::string(out, strlen(c.got)), c.got);
        EXPECT_EQ(out[strlen(c.got)], '#');  // nothing beyond what was read was written
        // The position moves by the bytes delivered, so a read that gives nothing leaves it where
        // it was, even outside the content.
        EXPECT_EQ(s.position(), c.at + n);
    }
}

TEST_P(ByteStreamModes, WriteAppendsAtTheEndWhateverThePosition) {
    char text[] = "abcdef";
    qoByteStream s(text, 6, GetParam());
    // The position is moved off the end so that an append can be told from a write at the
    // position. Afterwards 9 - 2 = 7 bytes remain to read, old and new in one run.
    s.seek(0, 2);
    EXPECT_EQ(s.write("xyz", 3), 3);
    EXPECT_EQ(s.length(), 9);
    EXPECT_EQ(s.position(), 2);
    EXPECT_EQ(contentOf(s), "abcdefxyz");
    EXPECT_EQ(std::string(text), "abcdef");  // a borrowed buffer is never written
    char out[16] = {};
    EXPECT_EQ(s.read(out, 16), 7);
    EXPECT_EQ(std::string(out), "cdefxyz");
    // A null source or a zero count adds nothing and returns 0, which the unchanged length
    // confirms.
    EXPECT_EQ(s.write(nullptr, 4), 0);
    EXPECT_EQ(s.write("q", 0), 0);
    EXPECT_EQ(s.length(), 9);
}

TEST_P(ByteStreamModes, CloseEmptiesButKeepsPositionAndStaysUsable) {
    // Declared outside the inner block so that it can still be inspected after the stream is
    // destroyed.
    char text[] = "abcdef";
    {
        qoByteStream s(text, 6, GetParam());
        s.seek(0, 4);
        EXPECT_TRUE(s.close());
        EXPECT_EQ(s.length(), 0);
        // Only the content goes. The position stays at 4, now beyond the end of an empty stream,
        // and the write that follows still lands at the start of the new content.
        EXPECT_EQ(s.position(), 4);
        EXPECT_EQ(std::string(text), "abcdef");
        EXPECT_EQ(s.write("hi", 2), 2);
        EXPECT_EQ(contentOf(s), "hi");
        // Closing again still returns true, unlike the file stream, whose second close returns
        // false.
        EXPECT_TRUE(s.close());
        EXPECT_TRUE(s.close());
    }
    EXPECT_EQ(std::string(text), "abcdef");  // the stream's end did not touch it
}

// The parameter is the constructor's third argument: false copies the bytes, true borrows the
// buffer. The lambda turns it into a readable suffix for the test names.
INSTANTIATE_TEST_SUITE_P(CopyAndBorrow, ByteStreamModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Borrowed" : "Copied"; });

TEST(ByteStream, CopyModeOwnsItsBytes) {
    char text[] = "abcdef";
    qoByteStream s(text, 6, false);
    // Changes the caller's array after construction. The read must still deliver the old first
    // letter.
    text[0] = 'Z';
    char out[6];
    EXPECT_EQ(s.read(out, 6), 6);
    EXPECT_EQ(std::string(out, 6), "abcdef");
}

TEST(ByteStream, EmptyStreamIsASinkForWrites) {
    qoByteStream* s = new qoByteStream;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length(), 0);
    char out[4];
    EXPECT_EQ(s->read(out, 4), 0);
    std::string expected;
    // Many small writes make the content grow step by step to 10 + 180 + 300 = 490 bytes, so
    // earlier pieces must survive each growth.
    for (int i = 0; i < 200; ++i) {
        std::string piece = std::to_string(i);
        ASSERT_EQ(s->write(piece.data(), uint32_t(piece.size())), int32_t(piece.size()));
        expected += piece;
    }
    EXPECT_EQ(contentOf(*s), expected);
    // Deleting through the base type works only while the base destructor is virtual.
    delete static_cast<qoistream*>(s);
}

// A source that hands out its bytes in pieces and records what it was asked.
class ChunkSource : public qoistream {
public:
    // piece limits what one read delivers, and last is the answer once the bytes run out, so a
    // test can choose 0 or a negative end mark.
    ChunkSource(std::string bytes, uint32_t piece, int32_t last, bool overclaim = false)
        : bytes_(std::move(bytes)), piece_(piece), last_(last), overclaim_(overclaim) {}

    // Delivers the smallest of the count asked, the piece size and what is left. With overclaim
    // set it still copies only that much but reports 100 more than was asked.
    int32_t read(void* destination, uint32_t count) override {
        asked.push_back(count);
        size_t n = std::min<size_t>({count, piece_, bytes_.size() - at_});
        if (n == 0) {
            return last_;
        }
        memcpy(destination, bytes_.data() + at_, n);
        at_ += n;
        return overclaim_ ? int32_t(count + 100) : int32_t(n);
    }
    // Counts the calls, so a test can tell whether the drain closes a source it was only lent.
    bool close() override {
        ++closes;
        return true;
    }

    std::vector<uint32_t> asked;
    int closes = 0;

private:
    std::string bytes_;
    size_t piece_;
    int32_t last_;
    bool overclaim_;
    size_t at_ = 0;
};

// The letters repeat every 26 bytes, which does not divide 64. The second chunk starts with 'M'
// and not 'A', so swapped or doubled chunks change the text.
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += char('A' + i % 26);
    }
    return s;
}

TEST(ByteStream, OpenDrainsTheSourceInChunksOfAtMost64Bytes) {
    // The read count includes the final one that finds nothing: 150 bytes come as 64, 64 and 22,
    // then the end, making 4. With pieces of 10, 30 bytes also take 4, so a short read does not
    // stop the drain. Zero and negative end marks stop it alike.
    struct Case {
        size_t bytes;
        uint32_t piece;
        int32_t last;
        size_t reads;
    } cases[] = {
        {150, 64, 0, 4}, {128, 64, -1, 3}, {0, 64, 0, 1}, {30, 10, 0, 4}, {64, 1000, -5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ChunkSource source(pattern(c.bytes), c.piece, c.last);
        qoByteStream s("head", 4, false);
        s.attachSource(&source);
        // Attaching a source makes the stream count as not open until open() has drained it.
        // Without a source it is open from the start.
        EXPECT_FALSE(s.isOpen());
        EXPECT_TRUE(s.open());
        EXPECT_TRUE(s.isOpen());
        EXPECT_EQ(contentOf(s), "head" + pattern(c.bytes));
        EXPECT_EQ(source.asked, std::vector<uint32_t>(c.reads, 64));
        EXPECT_EQ(source.closes, 0);
        // The source is forgotten: another open reads nothing more.
        EXPECT_TRUE(s.open());
        EXPECT_EQ(source.asked.size(), c.reads);
    }
}

TEST(ByteStream, DrainIntoABorrowedBufferLeavesTheBufferAlone) {
    char text[] = "abc";
    ChunkSource source(pattern(100), 64, 0);
    qoByteStream s(text, 3, true);
    s.attachSource(&source);
    EXPECT_TRUE(s.open());
    EXPECT_EQ(contentOf(s), "abc" + pattern(100));
    // Appending moved the content into storage of the stream's own, since the borrowed array has
    // no room for the extra 100 bytes and must stay as it was.
    EXPECT_NE(s.data(), reinterpret_cast<uint8_t*>(text));
    EXPECT_EQ(std::string(text), "abc");
}

// A source that reports more bytes than it was asked for never makes the drain
// take more than its 64-byte chunk per read.
TEST(ByteStream, SourceClaimingMoreThanAskedGivesOnlyTheChunk) {
    ChunkSource source(pattern(100), 64, 0, true);
    qoByteStream s;
    s.attachSource(&source);
    EXPECT_TRUE(s.open());
    EXPECT_EQ(source.asked.size(), 3u);
    // The source delivers 64 and then 36 bytes but claims 164 each time. Each claim is cut to 64,
    // giving 128, and the third read ends the drain. The source never supplied the last 28 bytes,
    // so only the first 100 are compared.
    EXPECT_EQ(s.length(), 128);
    EXPECT_EQ(contentOf(s).substr(0, 100), pattern(100));
}

// A fresh directory under the system's temporary directory, removed afterwards.
class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep test processes running side by side out of each
        // other's folders.
        dir_ =
            fs::temp_directory_path() / ("qostream-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so cleanup cannot
        // break a test that passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path makeFile(const fs::path& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        // The temporary ofstream closes at the end of this statement, so the bytes are in the file
        // before a test opens it.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    static std::u16string wide(const fs::path& p) { return p.u16string(); }

    fs::path dir_;
};

TEST_F(FileStreamTest, SeekOriginTwoIsEndPlusOffset) {
    std::u16string path = wide(makeFile("six.bin", "abcdef"));
    qoFileInputStream s(path.c_str());
    ASSERT_TRUE(s.open());
    EXPECT_TRUE(s.isOpen());
    EXPECT_EQ(s.length(), 6);
    // Here origin 2 adds the offset, 6 - 1 = 5, where the in-memory stream subtracts it. A seek
    // that would go below zero, such as 3 - 10, or that has an unknown origin leaves the position
    // alone. Going past the end is accepted, and available then turns negative: 6 - 100 = -94.
    struct Step {
        int32_t origin;
        int64_t offset;
        int64_t position;
    } steps[] = {
        {2, -1, 5}, {0, 2, 2},  {1, 1, 3}, {1, -10, 3},   {0, -1, 3},
        {9, 0, 3},  {-1, 0, 3}, {2, 0, 6}, {0, 100, 100}, {2, -6, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.origin) + "," + std::to_string(step.offset));
        EXPECT_EQ(s.seek(step.origin, step.offset), step.position);
        EXPECT_EQ(s.position(), step.position);
        EXPECT_EQ(s.available(), 6 - step.position);
    }
    s.seek(0, 4);
    char out[8] = {};
    EXPECT_EQ(s.read(out, 8), 2);
    EXPECT_EQ(std::string(out), "ef");
    EXPECT_EQ(s.read(out, 8), 0);
    // The stream is for input only, so a write takes nothing even while the file is open.
    EXPECT_EQ(s.write("x", 1), 0);
    EXPECT_TRUE(s.close());
    EXPECT_FALSE(s.isOpen());
    EXPECT_FALSE(s.close());
}

TEST_F(FileStreamTest, UnopenableFileBehavesAsClosed) {
    makeFile("sub/inner.txt", "x");
    // Four ways to fail: no such file, a folder, an empty path, and a path that goes through a
    // regular file as if it were a folder.
    const char* names[] = {"missing.txt", "sub", "", "sub/inner.txt/below"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // The empty name is passed on as an empty path, because joining it to dir_ would name the
        // test folder instead.
        std::u16string path = *name ? wide(dir_ / name) : u"";
        qoFileInputStream s(path.c_str());
        char out[4] = {'k'};
        EXPECT_FALSE(s.open());
        EXPECT_FALSE(s.isOpen());
        // A length of -1 tells a closed stream from an open but empty file, while read, seek and
        // position just answer 0.
        EXPECT_EQ(s.length(), -1);
        EXPECT_EQ(s.read(out, 4), 0);
        EXPECT_EQ(out[0], 'k');
        EXPECT_EQ(s.seek(0, 3), 0);
        EXPECT_EQ(s.position(), 0);
        EXPECT_FALSE(s.close());
        s.dispose();
    }
    qoFileInputStream none(nullptr);
    EXPECT_FALSE(none.open());
}

TEST_F(FileStreamTest, BackslashesAndWidePathsReachTheFile) {
    // U+00E9, U+20AC and U+1F600 (a surrogate pair) in the name.
    fs::path made = makeFile(fs::path(u"dir") / u"donn\u00e9es \u20ac\U0001F600.txt", "payload");
    std::u16string path = wide(dir_) + u"\\dir\\donn\u00e9es \u20ac\U0001F600.txt";
    qoFileInputStream* s = new qoFileInputStream(path.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->open()) << made;
    char out[16] = {};
    EXPECT_EQ(s->read(out, 16), 7);
    EXPECT_EQ(std::string(out), "payload");
    delete static_cast<qoistream*>(s);  // the destructor closes the file
}

// Counts the entries Linux lists for this process. The iterator holds a descriptor of its own
// while it runs, but that adds the same one to both counts being compared.
size_t openDescriptors() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

TEST_F(FileStreamTest, ReopeningStartsAfreshWithoutLeakingDescriptors) {
    std::u16string path = wide(makeFile("f.txt", "0123456789"));
    size_t before = openDescriptors();
    {
        qoFileInputStream s(path.c_str());
        char out[4] = {};
        ASSERT_TRUE(s.open());
        EXPECT_EQ(s.read(out, 3), 3);
        // Opened again without a close in between. The stream has to give up its first descriptor
        // and start from position 0, or the final count would be one too high.
        ASSERT_TRUE(s.open());
        EXPECT_EQ(s.position(), 0);
        EXPECT_EQ(s.read(out, 3), 3);
        EXPECT_EQ(std::string(out), "012");
        EXPECT_TRUE(s.close());
        ASSERT_TRUE(s.open());
        EXPECT_EQ(s.read(out, 3), 3);
        EXPECT_EQ(std::string(out), "012");
    }
    // The last open has no matching close. The stream's destructor, at the end of the block, must
    // release it before this count is taken.
    EXPECT_EQ(openDescriptors(), before);
}

// With standard input closed the next file opened gets descriptor 0; the
// stream must still count itself open and read, seek and close it.
bool streamWorksOnDescriptorZero(const std::u16string& path, const fs::path& file) {
    // POSIX hands out the lowest free descriptor, so closing standard input makes 0 the next one.
    fclose(stdin);
    qoFileInputStream s(path.c_str());
    if (!s.open() || !s.isOpen()) {
        return false;
    }
    std::error_code ec;
    // Confirms that the file really landed on descriptor 0, since the checks below would prove
    // nothing on another number. The link shows a fully resolved path, so the caller has to pass a
    // canonical one.
    if (fs::read_symlink("/proc/self/fd/0", ec) != file) {
        return false;
    }
    char out[4] = {};
    if (s.length() != 3 || s.read(out, 4) != 3 || std::string(out) != "abc" || s.seek(0, 1) != 1 ||
        s.position() != 1) {
        return false;
    }
    // The order matters: the first close must succeed, and only after it may the stream report
    // itself closed, refuse a second close and give -1 as its length.
    return s.close() && !s.isOpen() && !s.close() && s.length() == -1;
}

TEST_F(FileStreamTest, DescriptorZeroIsAnOpenFile) {
    // The work is done in a child process because closing standard input would affect the tests
    // that follow. The threadsafe style starts the program anew for that child instead of carrying
    // on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::path file = fs::canonical(makeFile("zero.txt", "abc"));
    std::u16string path = wide(file);
    // The child runs the fixture's SetUp again but exits without its TearDown:
    // it removes its own folder before it exits.
    EXPECT_EXIT(
        {
            bool works = streamWorksOnDescriptorZero(path, file);
            TearDown();
            exit(works ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qostl
