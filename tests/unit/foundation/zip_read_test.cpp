// Archives read by the zip engine: made by the zip tool, by Python's zipfile
// and by the engine itself, whole and damaged.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "zip_helpers.h"

using namespace qostl;
using namespace ziptest;

namespace {

// An archive held in memory and opened.
struct Opened {
    // The archive is opened in the body, after both members exist, and the outcome is kept in ok
    // because some tests expect a failure.
    explicit Opened(const Bytes& bytes) : stream(bytes.data(), bytes.size(), true) {
        ok = archive.open(&stream);
    }
    // Declared before the archive, which is given its address, so it is constructed first and
    // destroyed last.
    qoByteStream stream;
    qoZipArchive archive;
    bool ok = false;
};

// The offset of the first central record, read from the end record at the end.
size_t centralStart(const Bytes& archive) {
    // The end record takes 22 bytes when the archive has no comment, and the directory offset is
    // at byte 16 of it. An archive with a comment would give a wrong position.
    return le32(archive, archive.size() - 22 + 16);
}

// Gives a test a temporary folder to build archives in with outside programs. Files written
// through file are also remembered in memory, and expectEntriesMatch compares what the engine
// reads with those bytes.
class ZipReadToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a machine without the tools reports
        // a skip and not a failure.
        if (!peer::haveTool("zip") || !peer::haveTool("python3")) {
            GTEST_SKIP() << "zip or python3 is not installed";
        }
        ASSERT_TRUE(folder.ok());
    }
    // Runs a command in the folder.
    void shell(const std::string& command) {
        std::string log;
        // Changes into the folder first, so commands can use bare names and archives get relative
        // entry names. A failed assertion returns from this helper but not from the test that
        // called it.
        ASSERT_EQ(peer::run("cd " + peer::quote(folder.path()) + " && " + command, &log), 0)
            << command << "\n"
            << log;
    }
    void file(const std::string& name, const Bytes& data) {
        // The key is the path inside the folder, which is also the entry name once the file is
        // archived from there.
        files[name] = data;
        ASSERT_TRUE(peer::writeFile(folder.file(name), data));
    }
    // Every entry of the archive matches the file it was made from.
    void expectEntriesMatch(const Bytes& bytes, const std::vector<std::string>& names) {
        // The names must be given in directory order, since they are compared by index. They must
        // also be unique, because the lookup by name has to return the very same record.
        Opened opened(bytes);
        ASSERT_TRUE(opened.ok);
        ASSERT_EQ(opened.archive.entryCount(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            ZipRecord* record = opened.archive.entryAt(i);
            EXPECT_EQ(nameOf(*record), names[i]);
            EXPECT_EQ(opened.archive.findEntry(names[i].c_str()), record);
            Bytes data;
            if (names[i].back() == '/') {
                EXPECT_TRUE(ZipEntryRecord::isDirectory(*record));
                // A directory has no data to read, and the attempt is answered with -4, the code
                // an unsupported method gets too.
                EXPECT_EQ(readEntry(*record, &data), -4);
                continue;
            }
            EXPECT_FALSE(ZipEntryRecord::isDirectory(*record));
            EXPECT_EQ(readEntry(*record, &data), 0);
            // Compared as a plain condition, so a mismatch does not print thousands of bytes. A
            // name that was not registered through file would be compared with empty data.
            EXPECT_TRUE(data == files[names[i]]) << "entry data differs";
        }
    }

    peer::TempFolder folder;
    std::map<std::string, Bytes> files;
};

TEST_F(ZipReadToolTest, ArchivesFromTheZipTool) {
    // The last stored entry carries "PK" 05 06 and a plausible end record.
    Bytes tail = toBytes("before the fake record ");
    const uint8_t fake[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Stored without compression, these bytes appear unchanged in the archive ahead of the real
    // end record, where a search from the front would meet them first.
    tail.insert(tail.end(), fake, fake + sizeof fake);
    file("a.txt", textData(250000));
    file("empty.txt", {});
    ASSERT_TRUE(std::filesystem::create_directory(folder.file("sub")));
    file("sub/b.bin", noiseData(50000, 3));
    file("tail.bin", tail);
    // Longer than 16 KiB, so the end record lies outside the last 16,384 bytes of the archive.
    std::string comment(17000, 'c');
    for (size_t i = 0; i < comment.size(); i += 100) {
        // A varying letter every 100 bytes makes a shifted or wrongly joined comment differ from
        // the original.
        comment[i] = char('a' + i % 26);
    }
    ASSERT_TRUE(peer::writeFile(folder.file("comment.txt"), comment.data(), comment.size()));

    shell("zip -q -r deflated.zip a.txt empty.txt sub && zip -q -z deflated.zip < comment.txt");
    shell("zip -q -0 stored.zip a.txt empty.txt tail.bin");
    // Writes the same bytes back, which registers the archive as a known file for the check of
    // outer.zip.
    file("stored.zip", peer::readFile(folder.file("stored.zip")));
    shell("zip -q -0 outer.zip a.txt stored.zip");

    {
        SCOPED_TRACE("deflated, with a long comment");
        Bytes bytes = peer::readFile(folder.file("deflated.zip"));
        expectEntriesMatch(bytes, {"a.txt", "empty.txt", "sub/", "sub/b.bin"});
        Opened opened(bytes);
        ASSERT_TRUE(opened.ok);
        // The zip tool breaks the comment into lines.
        std::string stored(opened.archive.comment.data, opened.archive.comment.length);
        EXPECT_GT(stored.size(), 16384u);
        // The original has no line breaks, so dropping those in the stored comment must give it
        // back exactly.
        std::string joined;
        for (char c : stored) {
            if (c != '\r' && c != '\n') {
                joined += c;
            }
        }
        EXPECT_TRUE(joined == comment) << "the archive comment differs";
        // Method 8 is deflate, which shows that the decompressing path was used and not plain
        // copying.
        EXPECT_EQ(opened.archive.entryAt(0)->method, 8);
    }
    {
        SCOPED_TRACE("stored, the fake end record in the last entry");
        Bytes bytes = peer::readFile(folder.file("stored.zip"));
        expectEntriesMatch(bytes, {"a.txt", "empty.txt", "tail.bin"});
    }
    {
        SCOPED_TRACE("a stored inner archive as the last entry");
        Bytes bytes = peer::readFile(folder.file("outer.zip"));
        expectEntriesMatch(bytes, {"a.txt", "stored.zip"});
        Opened opened(bytes);
        ASSERT_TRUE(opened.ok);
        Bytes inner;
        // The extracted entry is itself an archive, and opening it shows that the outer search did
        // not stop at the inner end record.
        ASSERT_EQ(readEntry(*opened.archive.findEntry("stored.zip"), &inner), 0);
        expectEntriesMatch(inner, {"a.txt", "empty.txt", "tail.bin"});
    }
}

TEST_F(ZipReadToolTest, ReadsDeliverWhatIsAskedForAndStoredEntriesNeverSetAtEnd) {
    file("a.txt", textData(250000));
    shell("zip -q deflated.zip a.txt && zip -q -0 stored.zip a.txt");
    struct Case {
        const char* archive;
        bool endsWithAtEnd;
    } cases[] = {{"deflated.zip", true}, {"stored.zip", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Bytes bytes = peer::readFile(folder.file(c.archive));
        Opened opened(bytes);
        ASSERT_TRUE(opened.ok);
        ZipCodec codec;
        Bytes buffer(100000);
        // A codec that has not been opened answers -6. Locating the entry with openLocal does not
        // change that; reading starts with openRead.
        EXPECT_EQ(codec.read(buffer.data(), 100), -6);
        ASSERT_EQ(opened.archive.entryAt(0)->openLocal(codec), 0);
        EXPECT_EQ(codec.read(buffer.data(), 100), -6);
        ASSERT_TRUE(codec.openRead());
        Bytes data;
        int32_t n = 0;
        // The 250,000 bytes must arrive as 100,000, 100,000 and 50,000, and then 0. The limit on
        // rounds ends the loop if the codec keeps delivering.
        for (int round = 0; round < 10 && (n = codec.read(buffer.data(), 100000)) > 0; ++round) {
            EXPECT_EQ(n, std::min<int32_t>(100000, int32_t(250000 - data.size())));
            data.insert(data.end(), buffer.begin(), buffer.begin() + n);
        }
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(data == files["a.txt"]);
        // A stored entry ends with a read of 0 and atEnd still false, so a caller must go by the
        // result and not by this flag.
        EXPECT_EQ(codec.atEnd(), c.endsWithAtEnd);
        // Reading again after the end repeats 0, until closeRead brings the codec back to -6.
        EXPECT_EQ(codec.read(buffer.data(), 100000), 0);
        codec.closeRead();
        EXPECT_EQ(codec.read(buffer.data(), 100), -6);
    }
}

TEST_F(ZipReadToolTest, DuplicateNamesFromPythonAreBothListedAndTheLaterFound) {
    shell("python3 " + peer::quote(peer::supportScript("zip_peer.py")) + " duplicates dupes.zip");
    Bytes bytes = peer::readFile(folder.file("dupes.zip"));
    Opened opened(bytes);
    ASSERT_TRUE(opened.ok);
    ASSERT_EQ(opened.archive.entryCount(), 3u);
    EXPECT_EQ(nameOf(*opened.archive.entryAt(0)), "same.txt");
    EXPECT_EQ(nameOf(*opened.archive.entryAt(2)), "same.txt");
    ZipRecord* found = opened.archive.findEntry("same.txt");
    // Both records stay reachable by index, but a lookup by name gives the later one, whose
    // contents differ from the first.
    EXPECT_EQ(found, opened.archive.entryAt(2));
    Bytes first, later;
    ASSERT_EQ(readEntry(*opened.archive.entryAt(0), &first), 0);
    ASSERT_EQ(readEntry(*found, &later), 0);
    EXPECT_EQ(std::string(first.begin(), first.end()), "first");
    EXPECT_EQ(std::string(later.begin(), later.end()), "second");
    EXPECT_EQ(opened.archive.findEntry("missing.txt"), nullptr);
    EXPECT_EQ(opened.archive.findEntry(nullptr), nullptr);
}

TEST(ZipRead, EndRecordIsFoundBehindCommentsOfAnyLength) {
    // Comments of 16,359 to 16,361 bytes put the signature across the seam of
    // the first two 16 KiB windows.
    for (size_t length : {0, 1, 16356, 16358, 16359, 16360, 16361, 16362, 16364, 32740, 65535}) {
        SCOPED_TRACE(length);
        // The longest case, 65,535, is the largest value the 16-bit comment length of the end
        // record can hold.
        std::string comment(length, 'x');
        Bytes bytes = writeArchive({{"only.txt", toBytes("hello"), false, 0}}, comment);
        // writeArchive returns no bytes when writing or closing fails, so this separates a writer
        // problem from a reader problem.
        ASSERT_FALSE(bytes.empty());
        Opened opened(bytes);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened.archive.comment.length, length);
        ASSERT_EQ(opened.archive.entryCount(), 1u);
        Bytes data;
        EXPECT_EQ(readEntry(*opened.archive.entryAt(0), &data), 0);
        EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    }
}

TEST(ZipRead, HitsThatDoNotFitThePlaceArePassedOver) {
    Bytes archive = writeArchive(
        {{"one.txt", toBytes("one"), false, 0}, {"two.txt", toBytes("two"), false, 0}});
    ASSERT_FALSE(archive.empty());
    uint8_t runsPastTheEnd[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0,    0,
                                0,   0,   0, 0, 0, 0, 0, 0, 0, 0x40, 0};
    uint8_t directoryAfterIt[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 1,    0, 1,
                                  0,   46,  0, 0, 0, 0, 0, 0, 0x7f, 0, 0};
    // Eight bytes have room for the signature but not for the 22 bytes of a full end record.
    uint8_t cutShort[] = {'P', 'K', 5, 6, 0, 0, 0, 0};
    struct Case {
        const char* what;
        const uint8_t* trailer;
        size_t size;
    } cases[] = {
        {"a comment past the end", runsPastTheEnd, sizeof runsPastTheEnd},
        {"a directory after the record", directoryAfterIt, sizeof directoryAfterIt},
        {"a record cut by the end", cutShort, sizeof cutShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = archive;
        // The trailer goes behind an intact archive, so a search from the end meets it first and
        // must move on to the real record. That record is then followed by bytes its comment
        // length does not cover, and has to be accepted all the same.
        bytes.insert(bytes.end(), c.trailer, c.trailer + c.size);
        Opened opened(bytes);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened.archive.entryCount(), 2u);
        // The expected offset comes from the untouched archive, since the last bytes of the
        // changed one belong to the trailer.
        EXPECT_EQ(opened.archive.centralDirectoryOffset, centralStart(archive));
    }
}

TEST(ZipRead, StreamsThatHoldNoArchiveFailToOpen) {
    Bytes archive = writeArchive(
        {{"one.txt", toBytes("one"), false, 0}, {"two.txt", toBytes("two"), false, 0}});
    ASSERT_FALSE(archive.empty());
    Bytes unknownKind = archive;
    // The second central record becomes a record of no known kind.
    size_t second = centralStart(archive) + 46 + 7;
    // The position assumes 46 fixed bytes plus the 7 letters of "one.txt" and nothing else in the
    // first record. This check stops the test if the writer ever adds more.
    ASSERT_EQ(le32(unknownKind, second), ZIP_CENTRAL_SIGNATURE);
    // Little-endian order puts 0x50 0x4b first, so the record still begins with "PK"; the next
    // variant loses that as well.
    put32(unknownKind, second, 0x09094b50);
    Bytes notPk = archive;
    put32(notPk, second, 0x12345678);
    // Keeps 30 bytes of the first central record, less than its 46 fixed bytes. The end record is
    // then put back, and its directory offset is still right because nothing before the directory
    // moved.
    Bytes cut(archive.begin(), archive.begin() + long(centralStart(archive)) + 30);
    cut.insert(cut.end(), archive.end() - 22, archive.end());
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"no end record", textData(100000)},
        {"a central record of no kind", unknownKind},
        {"a central record without PK", notPk},
        {"a central record cut short", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened opened(c.bytes);
        EXPECT_FALSE(opened.ok);
        // Nothing may be left over from a failed open, even where the first central record was
        // intact and could be read.
        EXPECT_EQ(opened.archive.entryCount(), 0u);
    }
}

TEST(ZipRead, DamagedDataReadsAsAnError) {
    Bytes data = textData(120000);
    Bytes archive = writeArchive({{"data.txt", data, false, 0}});
    ASSERT_FALSE(archive.empty());
    size_t central = centralStart(archive);
    // In a central record the CRC is at byte 16, the compressed size at 20 and the uncompressed
    // size at 24.
    uint32_t packed = le32(archive, central + 20);
    // The first five cases change the central record and leave the local header as it was. The
    // last overwrites the start of the deflate data, behind 30 header bytes and the 8 letters of
    // "data.txt"; all one bits select a block type that deflate reserves.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"wrong CRC", central + 16, le32(archive, central + 16) ^ 0x100},
        {"deflate data cut short", central + 20, packed - 10},
        {"one byte of deflate data", central + 20, 1},
        {"a longer uncompressed size", central + 24, uint32_t(data.size() + 1)},
        {"a shorter uncompressed size", central + 24, uint32_t(data.size() - 1)},
        {"an invalid deflate block", 30 + 8, 0xffffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = archive;
        put32(bytes, c.at, c.value);
        Opened opened(bytes);
        // Opening reads the directory and not the entry data, so the damage must not show before
        // the entry is read.
        ASSERT_TRUE(opened.ok);
        Bytes out;
        EXPECT_EQ(readEntry(*opened.archive.entryAt(0), &out), -3);
        Bytes small;
        // With small requests the error has to surface after many successful reads as well, not
        // just in a single large one.
        EXPECT_EQ(readEntry(*opened.archive.entryAt(0), &small, 1000), -3);
    }
}

TEST(ZipRead, StoredEntriesAreCheckedToo) {
    // An archive with one stored entry, built by hand.
    Bytes data = toBytes("stored bytes of the entry");
    uint32_t crc = 0;
    {
        // The CRC covers the uncompressed bytes, so the value the engine writes for this data also
        // holds for a stored entry.
        Bytes abc = writeArchive({{"x", data, false, 0}});
        crc = le32(abc, centralStart(abc) + 16);
    }
    // Lays out a local header, the data, one central record and the end record. The CRC and size
    // passed in go to the central record, while the local header keeps the true ones; the method
    // goes into both.
    auto build = [&](uint32_t centralCrc, uint32_t size, uint16_t method) {
        Bytes b;
        auto add16 = [&](uint16_t v) {
            // Zip fields are little-endian, so the low byte goes first, and add32 builds on the
            // same order.
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        };
        auto add32 = [&](uint32_t v) {
            add16(uint16_t(v));
            add16(uint16_t(v >> 16));
        };
        add32(ZIP_LOCAL_SIGNATURE);
        add16(10);
        add16(0);
        add16(method);
        // Time and date, two 16-bit fields, written as one zero.
        add32(0);
        add32(crc);
        add32(uint32_t(data.size()));
        add32(uint32_t(data.size()));
        add16(1);
        add16(0);
        b.push_back('x');
        b.insert(b.end(), data.begin(), data.end());
        // Taken before the central record is added: 30 header bytes, 1 for the name and 25 of data
        // put the directory at 56.
        size_t directory = b.size();
        add32(ZIP_CENTRAL_SIGNATURE);
        add16(20);
        add16(10);
        add16(0);
        add16(method);
        add32(0);
        add32(centralCrc);
        add32(size);
        add32(size);
        add16(1);
        add16(0);
        add16(0);
        add16(0);
        add16(0);
        add32(0);
        // The offset of the local header, which is 0 because the archive begins with it.
        add32(0);
        b.push_back('x');
        // 46 fixed bytes and the one-letter name make 47.
        size_t directorySize = b.size() - directory;
        add32(ZIP_END_SIGNATURE);
        add32(0);
        // The entry count is stored twice, for this disk and for the whole archive.
        add16(1);
        add16(1);
        add32(uint32_t(directorySize));
        add32(uint32_t(directory));
        add16(0);
        return b;
    };
    // A size 100 too large reaches beyond the end of the archive, and one that is 1 too small
    // gives a CRC over 24 bytes that does not match. Both must end in -3, as a wrong CRC does,
    // while an unsupported method gives -4.
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t result;
        size_t delivered;
    } cases[] = {
        {"whole", build(crc, uint32_t(data.size()), 0), 0, data.size()},
        {"wrong CRC", build(crc ^ 1, uint32_t(data.size()), 0), -3, 0},
        {"a size past the data", build(crc, uint32_t(data.size() + 100), 0), -3, 0},
        {"a shorter size", build(crc, uint32_t(data.size() - 1), 0), -3, 0},
        {"method 12", build(crc, uint32_t(data.size()), 12), -4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened opened(c.bytes);
        ASSERT_TRUE(opened.ok);
        Bytes out;
        EXPECT_EQ(readEntry(*opened.archive.entryAt(0), &out), c.result);
        // The contents are compared after a clean end; for the failing cases the result code is
        // what counts.
        if (c.result == 0) {
            EXPECT_TRUE(out == data);
        }
    }
}

}  // namespace
