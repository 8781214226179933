// Archives written by the zip engine, checked byte by byte and by unzip and
// Python's zipfile and zlib.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <sstream>

#include "zip_helpers.h"

using namespace qostl;
using namespace ziptest;

namespace {

// An empty entry gives 0, because zlib returns the starting value when there are no bytes to add.
uint32_t crcOf(const Bytes& data) {
    return uint32_t(::crc32(0, data.data(), uInt(data.size())));
}

class ZipWriteTest : public ::testing::Test {
protected:
    // DOS times are local times, so the fixture sets the zone to UTC; the clock values given to
    // utcMillis then reach the archive without an hour shift.
    TimeZone zone{"UTC0"};
};

TEST_F(ZipWriteTest, ArchivePassesUnzipAndPython) {
    if (!peer::haveTool("unzip") || !peer::haveTool("python3")) {
        GTEST_SKIP() << "unzip or python3 is not installed";
    }
    // Apart from the plain first file, the entries cover an empty file, a directory, the last time
    // the DOS format can hold and a time before 1980.
    std::vector<Entry> entries = {
        {"abc.txt", toBytes("abc"), false, utcMillis(2023, 5, 17, 10, 20, 31)},
        {"empty.txt", {}, false, utcMillis(1999, 12, 31, 23, 59, 59)},
        {"folder/", {}, true, utcMillis(2010, 1, 2, 3, 4, 6)},
        {"folder/text.txt", textData(300000), false, utcMillis(2107, 12, 31, 23, 59, 58)},
        {"noise.bin", noiseData(70000, 7), false, 0},
    };
    Bytes archive = writeArchive(entries);
    ASSERT_FALSE(archive.empty());
    peer::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::string path = folder.file("written.zip");
    ASSERT_TRUE(peer::writeFile(path, archive));

    // unzip -t inflates the entries and compares their CRCs, so the data and the stored sums have
    // to agree.
    std::string log;
    EXPECT_EQ(peer::run("unzip -t " + peer::quote(path), &log), 0) << log;
    EXPECT_NE(log.find("No errors detected"), std::string::npos) << log;

    // The report is expected to hold one line for each entry in archive order and then a closing
    // testzip line; the loop below reads it in step with the entries.
    ASSERT_EQ(peer::run("python3 " + peer::quote(peer::supportScript("zip_peer.py")) + " inspect " +
                            peer::quote(path),
                        &log),
              0)
        << log;
    // DOS times count seconds in steps of two, so 10:20:31 reads back as 10:20:30 and 23:59:59 as
    // 23:59:58. The time 0 of noise.bin lies in 1970 and becomes the start of 1980.
    const char* dates[] = {"2023-05-17 10:20:30", "1999-12-31 23:59:58", "2010-01-02 03:04:06",
                           "2107-12-31 23:59:58", "1980-01-01 00:00:00"};
    std::istringstream lines(log);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", crcOf(e.data));
        // The method is 8 for the directory too, because zipfile takes it from the central record,
        // and the engine writes deflated there even for an entry whose local header says stored.
        std::ostringstream expected;
        // name|flags|method|date|CRC|size|compressed size (not compared)|attributes|is_dir|CRC of
        // the data
        expected << e.name << "|" << (e.directory ? 0 : 8) << "|8|" << dates[i] << "|" << crc << "|"
                 << e.data.size() << "|";
        // The line is checked in two pieces, the start up to the uncompressed size and the end
        // from the attributes on, which leaves out the compressed size between them.
        EXPECT_EQ(line.substr(0, expected.str().size()), expected.str()) << line;
        std::ostringstream tail;
        // 0x10 is the DOS directory attribute and 0x20 the archive attribute. The closing CRC is
        // taken over the data as read back, so it matches only when inflating gave the original
        // bytes.
        tail << "|" << (e.directory ? "10|1|" : "20|0|") << crc;
        EXPECT_EQ(line.substr(line.size() - tail.str().size()), tail.str()) << line;
    }
    std::string last;
    ASSERT_TRUE(std::getline(lines, last));
    // zipfile's testzip returns the name of the first bad entry, or None when there is none.
    EXPECT_EQ(last, "testzip|None");
}

TEST_F(ZipWriteTest, BytesOfAFileAnEmptyFileAndADirectory) {
    int64_t when = utcMillis(2023, 5, 17, 10, 20, 31);
    Bytes b = writeArchive(
        {{"abc", toBytes("abc"), false, when}, {"e", {}, false, when}, {"d/", {}, true, when}});
    ASSERT_FALSE(b.empty());
    // 10:20:31 packs as 10 << 11 | 20 << 5 | 15, which is 0x528F; the 15 is 31 seconds halved and
    // rounded down.
    const uint16_t dosTime = 0x528F;
    const uint16_t dosDate = uint16_t((2023 - 1980) << 9 | 5 << 5 | 17);

    // 'abc': local header with flag 8 and zero CRC and sizes, five deflated bytes,
    // the descriptor.
    EXPECT_EQ(le32(b, 0), ZIP_LOCAL_SIGNATURE);
    EXPECT_EQ(le16(b, 4), 20);
    EXPECT_EQ(le16(b, 6), 8);
    EXPECT_EQ(le16(b, 8), 8);
    EXPECT_EQ(le16(b, 10), dosTime);
    EXPECT_EQ(le16(b, 12), dosDate);
    // With flag 8 set, the CRC and both sizes stay zero in the local header, and a reader takes
    // the real values from the descriptor behind the data or from the central record.
    EXPECT_EQ(le32(b, 14), 0u);
    EXPECT_EQ(le32(b, 18), 0u);
    EXPECT_EQ(le32(b, 22), 0u);
    EXPECT_EQ(le16(b, 26), 3);
    EXPECT_EQ(le16(b, 28), 0);
    // Three name bytes, five deflated bytes and a 16-byte descriptor: signature, CRC 0x352441c2
    // low byte first, packed size 5, size 3. With the 30-byte header that makes 54, the offset of
    // the next entry.
    EXPECT_EQ(Bytes(b.begin() + 30, b.begin() + 54),
              (Bytes{'a',  'b',  'c',  0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x50, 0x4B, 0x07, 0x08,
                     0xc2, 0x41, 0x24, 0x35, 0x05, 0,    0,    0,    0x03, 0,    0,    0}));

    // The empty file: 03 00, CRC 0, sizes 2 and 0.
    size_t second = 54;
    EXPECT_EQ(le32(b, second), ZIP_LOCAL_SIGNATURE);
    // One name byte, the two-byte stream and the 16-byte descriptor make 19, so this entry takes
    // 30 + 19 = 49 bytes.
    EXPECT_EQ(Bytes(b.begin() + second + 30, b.begin() + second + 49),
              (Bytes{'e', 0x03, 0x00, 0x50, 0x4B, 0x07, 0x08, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));

    // The directory: flags 0, method 0, no data and no descriptor.
    size_t third = second + 49;
    EXPECT_EQ(le32(b, third), ZIP_LOCAL_SIGNATURE);
    EXPECT_EQ(le16(b, third + 6), 0);
    EXPECT_EQ(le16(b, third + 8), 0);
    EXPECT_EQ(le32(b, third + 18), 0u);
    // The directory entry is its 30-byte header and two name bytes, so the central directory
    // starts at 54 + 49 + 32 = 135.
    size_t central = third + 32;
    EXPECT_EQ(le32(b, central), ZIP_CENTRAL_SIGNATURE);

    // The central records must carry the CRC and sizes that the local headers left at zero, and
    // offset must lead back to the entry's local header.
    struct Expect {
        const char* name;
        uint16_t flags;
        uint32_t crc;
        uint32_t packed;
        uint32_t size;
        uint32_t attributes;
        uint32_t offset;
    } expected[] = {
        {"abc", 8, 0x352441c2, 5, 3, 0x20, 0},
        {"e", 8, 0, 2, 0, 0x20, uint32_t(second)},
        {"d/", 0, 0, 0, 0, 0x10, uint32_t(third)},
    };
    size_t at = central;
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(le32(b, at), ZIP_CENTRAL_SIGNATURE);
        EXPECT_EQ(le16(b, at + 4), 20);
        EXPECT_EQ(le16(b, at + 6), 20);
        EXPECT_EQ(le16(b, at + 8), e.flags);
        EXPECT_EQ(le16(b, at + 10), 8) << "every central record says deflated";
        EXPECT_EQ(le16(b, at + 12), dosTime);
        EXPECT_EQ(le16(b, at + 14), dosDate);
        EXPECT_EQ(le32(b, at + 16), e.crc);
        EXPECT_EQ(le32(b, at + 20), e.packed);
        EXPECT_EQ(le32(b, at + 24), e.size);
        size_t nameLength = std::strlen(e.name);
        EXPECT_EQ(le16(b, at + 28), nameLength);
        EXPECT_EQ(le16(b, at + 30), 0);
        EXPECT_EQ(le16(b, at + 32), 0);
        EXPECT_EQ(le32(b, at + 38), e.attributes);
        EXPECT_EQ(le32(b, at + 42), e.offset);
        // A central record is 46 fixed bytes and the name; nothing more is added because the extra
        // field and comment lengths were just checked to be zero.
        at += 46 + nameLength;
    }
    EXPECT_EQ(le32(b, at), ZIP_END_SIGNATURE);
    EXPECT_EQ(le16(b, at + 8), 3);
    EXPECT_EQ(le16(b, at + 10), 3);
    // The three records take 49 + 47 + 48 = 144 bytes, and the end record must give that length
    // and the start offset 135.
    EXPECT_EQ(le32(b, at + 12), at - central);
    EXPECT_EQ(le32(b, at + 16), central);
    // The end record is 22 bytes long without an archive comment, so the file has to stop right
    // there.
    EXPECT_EQ(b.size(), at + 22);
}

TEST_F(ZipWriteTest, DeflatedDataEqualsPythonZlib) {
    if (!peer::haveTool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // Text with stretches of noise: several 16 KiB input and output chunks.
    Bytes data = textData(600000);
    Bytes noise = noiseData(100000, 99);
    // The noise goes in at byte 200000 and the text goes on after it, 700000 bytes in all.
    data.insert(data.begin() + 200000, noise.begin(), noise.end());
    Bytes archive = writeArchive({{"data", data, false, 0}});
    ASSERT_FALSE(archive.empty());
    // Counted from the end of the archive: 22 bytes of end record, then the only central record,
    // 46 bytes and the four of the name "data"; the packed size stands at offset 20 in it.
    uint32_t packed = le32(archive, archive.size() - 22 - 50 + 20);
    // The deflated bytes start after the 30-byte local header and the four name bytes.
    Bytes ours(archive.begin() + 34, archive.begin() + 34 + packed);

    peer::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(peer::writeFile(folder.file("data"), data));
    std::string log;
    ASSERT_EQ(
        peer::run("python3 " + peer::quote(peer::supportScript("zip_peer.py")) + " deflate " +
                      peer::quote(folder.file("data")) + " " + peer::quote(folder.file("deflated")),
                  &log),
        0)
        << log;
    // Inflating back to the same data would not be enough here. The streams must be identical, so
    // a change of compression level or strategy that alters the output fails the test.
    EXPECT_TRUE(peer::readFile(folder.file("deflated")) == ours)
        << "our deflate stream differs from zlib's";
}

TEST(ZipDosTime, LocalTimesClampToTheDosRange) {
    // The New York cases are 10:20:31 local time, five hours behind UTC in January and four in
    // July, so both give 0x528F. The earliest date 0x0021 is year 0, month 1, day 1; the latest,
    // 0xFF9F and 0xBF7D, is 31 December 2107, 23:59:58.
    struct Case {
        const char* zone;
        int64_t millis;
        uint16_t date;
        uint16_t time;
    } cases[] = {
        {"UTC0", utcMillis(2023, 5, 17, 10, 20, 31), uint16_t(43 << 9 | 5 << 5 | 17), 0x528F},
        {"UTC0", utcMillis(2023, 5, 17, 10, 20, 31) + 999, uint16_t(43 << 9 | 5 << 5 | 17), 0x528F},
        {"EST5EDT,M3.2.0,M11.1.0", utcMillis(2023, 1, 17, 15, 20, 31),
         uint16_t(43 << 9 | 1 << 5 | 17), 0x528F},
        {"EST5EDT,M3.2.0,M11.1.0", utcMillis(2023, 7, 17, 14, 20, 31),
         uint16_t(43 << 9 | 7 << 5 | 17), 0x528F},
        // Before 1980, negative and refused times: the earliest DOS time.
        {"UTC0", 0, 0x0021, 0},
        {"UTC0", -1500, 0x0021, 0},
        {"UTC0", utcMillis(1979, 12, 31, 23, 59, 59), 0x0021, 0},
        {"UTC0", utcMillis(1980, 1, 1, 0, 0, 0), 0x0021, 0},
        // After 2107: the latest.
        {"UTC0", utcMillis(2107, 12, 31, 23, 59, 59), 0xFF9F, 0xBF7D},
        {"UTC0", utcMillis(2108, 1, 1, 0, 0, 0), 0xFF9F, 0xBF7D},
        {"UTC0", 32535244800LL * 1000, 0xFF9F, 0xBF7D},
        {"UTC0", INT64_MAX, 0xFF9F, 0xBF7D},
        {"UTC0", INT64_MIN, 0x0021, 0},
    };
    for (const Case& c : cases) {
        // zipDosDateTime takes no zone, so this object has to be alive during the call for the
        // case's zone to apply.
        TimeZone zone(c.zone);
        uint32_t dos = zipDosDateTime(c.millis);
        // The date is the high half of the result and the time the low half.
        EXPECT_EQ(dos >> 16, c.date) << c.zone << " " << c.millis;
        EXPECT_EQ(dos & 0xffff, c.time) << c.zone << " " << c.millis;
    }
}

TEST_F(ZipWriteTest, FieldsThatWouldWrapAreRefused) {
    qoByteStream target;
    qoZipArchive archive;
    archive.beginWrite(&target);
    std::vector<Entry> directories;
    // The end record counts entries in 16 bits, so 65535 is the largest number it can hold.
    for (int i = 0; i < 65535; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "d%d/", i);
        directories.push_back({name, {}, true, 0});
    }
    ASSERT_TRUE(writeEntries(archive, directories));
    // The next entry is refused whether it is a directory or a file. The refusals leave the
    // archive usable, since close still returns 0 and the reader finds 65535 entries.
    EXPECT_FALSE(writeEntries(archive, {{"one too many/", {}, true, 0}}));
    EXPECT_FALSE(writeEntries(archive, {{"file", toBytes("x"), false, 0}}));
    ASSERT_EQ(archive.close(), 0);

    qoByteStream written(target.data(), uint64_t(target.length()), true);
    qoZipArchive reader;
    ASSERT_TRUE(reader.open(&written));
    EXPECT_EQ(reader.entryCount(), 65535u);
    EXPECT_EQ(nameOf(*reader.entryAt(65534)), "d65534/");
    reader.close();

    qoByteStream second;
    qoZipArchive small;
    small.beginWrite(&second);
    // A name's length field has 16 bits as well: 65536 bytes are refused, and 65535 are taken
    // afterwards by the same archive.
    EXPECT_FALSE(writeEntries(small, {{std::string(65536, 'n'), toBytes("x"), false, 0}}));
    EXPECT_TRUE(writeEntries(small, {{std::string(65535, 'n'), toBytes("x"), false, 0}}));
    // The comment is one byte too long for its 16-bit length, which shows up only when close comes
    // to write the end record.
    small.comment.assignBytes(std::string(65536, 'c').data(), 65536);
    EXPECT_EQ(small.close(), -3);
}

// Takes bytes until its limit, then no more.
class LimitedSink : public qoByteStream {
public:
    explicit LimitedSink(int64_t limit) : limit_(limit) {}
    int32_t write(const void* source, uint32_t count) override {
        // length() is what the stream has stored so far, so the room shrinks with each write. With
        // a limit of 10 and 8 bytes stored, a write of 5 stores 2 and reports 2, and the next one
        // reports 0.
        int64_t room = limit_ - length();
        if (room <= 0) {
            return 0;
        }
        return qoByteStream::write(source, uint32_t(std::min<int64_t>(room, count)));
    }

private:
    int64_t limit_;
};

TEST_F(ZipWriteTest, TargetWhoseWritesFailFailsWriteAndClose) {
    std::vector<Entry> entries = {{"a.txt", textData(50000), false, 0}, {"d/", {}, true, 0}};
    int64_t whole = int64_t(writeArchive(entries).size());
    ASSERT_GT(whole, 0);
    // The limits cut the archive at different parts: before any byte, inside the first local
    // header, and in its data, since header and name take 35 bytes. The central directory and the
    // end record take 99 + 22 = 121 bytes, so the last three limits let both entries through and
    // stop in a central record or in the end record.
    struct Case {
        int64_t limit;
        bool entriesWritten;
    } cases[] = {
        {0, false},          {10, false},        {40, false},
        {whole - 100, true}, {whole - 23, true}, {whole - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        LimitedSink sink(c.limit);
        qoZipArchive archive;
        archive.beginWrite(&sink);
        bool written = writeEntries(archive, entries);
        EXPECT_EQ(written, c.entriesWritten);
        // close reports the failure in each case, also when writing the entries had already
        // failed.
        EXPECT_EQ(archive.close(), -3);
    }
    // Room for exactly the whole archive is enough, so the writer must not ask for a byte more.
    LimitedSink roomy(whole);
    qoZipArchive archive;
    archive.beginWrite(&roomy);
    EXPECT_TRUE(writeEntries(archive, entries));
    EXPECT_EQ(archive.close(), 0);
}

}  // namespace
