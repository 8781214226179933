#pragma once
// The zip archive engine: reads and writes PKWARE zip archives (stored and
// deflated entries, no zip64, no encryption) on any qoistream.
//
// Reading: qoZipArchive::open indexes the central directory of a source stream;
// per entry ZipRecord::openLocal reads its local header into a ZipCodec, and
// ZipCodec::openRead, read and closeRead deliver its data. Writing:
// qoZipArchive::beginWrite, then per entry ZipRecord::initLocal and
// qoZipArchive::writeEntry (deflated data followed by a data descriptor; a
// directory is a stored header without data), and qoZipArchive::close writes
// the central directory and the end record.
//
// Records on disk, little-endian, offsets from the signature:
//   local header  30 bytes + name + extra       sig 04034b50
//     +4 version needed  +6 flags  +8 method  +10 time  +12 date  +14 crc
//     +18 compressed  +22 uncompressed  +26 name length  +28 extra length
//   central header 46 bytes + name + extra + comment   sig 02014b50
//     +4 made by, then the local fields from +6 to +31, +32 comment length
//     +34 disk start  +36 internal attrs  +38 external attrs  +42 local offset
//   end record    22 bytes + comment            sig 06054b50
//     +4 this disk  +6 directory disk  +8 entries here  +10 entries
//     +12 directory size  +16 directory offset  +20 comment length
//   descriptor    16 bytes                      sig 08074b50: crc, sizes
//
// Result codes of the record and codec operations: -1 a signature that is not
// "PK" or of none of the four kinds; -2 no memory for a name or comment or a
// work buffer; -3 a short read or write, damaged data, or a field that does not
// fit its width; -4 a method other than 0 and 8, a directory opened for
// reading, or a compressor that cannot start; -6 reading a codec that is not
// open. Archives, records and codecs belong to one thread.

#include <zlib.h>

#include <cstdint>

#include "foundation/qomap.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"
#include "foundation/stream.h"

namespace qostl {

constexpr uint32_t ZIP_LOCAL_SIGNATURE = 0x04034b50;
constexpr uint32_t ZIP_CENTRAL_SIGNATURE = 0x02014b50;
constexpr uint32_t ZIP_END_SIGNATURE = 0x06054b50;
constexpr uint32_t ZIP_DESCRIPTOR_SIGNATURE = 0x08074b50;

// Work buffers and read windows.
constexpr uint32_t ZIP_CHUNK = 16384;

struct ZipCodec;

// One record of any of the four kinds. A new record has version made by and
// version needed 20, every other number 0 and empty strings; its destructor
// frees the strings.
struct ZipRecord {
    // The stream the record was read from or is written to; for a local record
    // being added to an archive, the stream that supplies its data. Not owned.
    qoistream* stream = nullptr;
    uint32_t signature = 0;
    uint16_t versionMadeBy = 20;
    uint16_t versionNeeded = 20;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t extraLength = 0;
    uint16_t diskNumberStart = 0;
    // Stream position of the signature when the record was read.
    int64_t headerOffset = 0;
    qoString name;
    qoString comment;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset = 0;
    // End-record fields.
    uint16_t thisDisk = 0;
    uint16_t centralDirectoryDisk = 0;
    uint16_t entriesOnDisk = 0;
    uint16_t totalEntries = 0;
    uint32_t centralDirectorySize = 0;
    uint32_t centralDirectoryOffset = 0;

    ZipRecord();
    ~ZipRecord();
    ZipRecord(const ZipRecord&) = delete;
    ZipRecord& operator=(const ZipRecord&) = delete;

    // Prepares a local record for qoZipArchive::writeEntry: the name bytes, the
    // data stream (none for a directory), external attributes 0x10 for a
    // directory and 0x20 otherwise, method 0 for a directory and 8 otherwise,
    // and the DOS date and time of the local time of timeMillis (milliseconds
    // since 1970 UTC). False when the name could not be kept.
    bool initLocal(const char* nameBytes, uint64_t nameLength, qoistream* data, bool directory,
                   int64_t timeMillis);

    // Reads the local header of this central record from its stream into out,
    // then takes CRC-32, sizes and method from this record. 0; -4 for a
    // directory; -3 when the header cannot be read.
    int32_t openLocal(ZipCodec& out) const;

    // Parses the rest of a record whose 4-byte signature was already read
    // from the stream. 0, -1, -2 or -3.
    static int32_t read(ZipRecord& record, qoistream* stream, uint32_t signature);
    // Writes the whole record. 0, -1 or -3; nothing is written when a name,
    // comment or count does not fit its field.
    static int32_t write(const ZipRecord& record, qoistream* stream);
};

// The directory test of a record: bit 0x10 of its external attributes.
struct ZipEntryRecord {
    static bool isDirectory(const ZipRecord& record) {
        return (record.externalAttributes & 0x10) != 0;
    }
};

// DOS date and time (date in the high 16 bits) of a time stamp in local time.
// Times before 1980-01-01 00:00:00 or after 2107-12-31 23:59:58, and times the
// local-time conversion refuses, give the nearer of those two limits.
uint32_t zipDosDateTime(int64_t timeMillis);

// A record with the state for one entry's data: decompression when reading,
// compression when it is being written by qoZipArchive::writeEntry.
struct ZipCodec : ZipRecord {
    ZipCodec() = default;
    ~ZipCodec();

    // Starts a raw inflate and puts the stream at the entry's data; the record
    // must be a local header. False on any failure, with nothing left open.
    bool openRead();
    // Bytes delivered (0 at the end of the entry), or -6 when not open, -4 for
    // an unknown method, -3 on a short read or damaged data: a deflate stream
    // that ends early, or a CRC-32 or length other than the central record's
    // once all the data was delivered.
    int32_t read(void* buffer, uint32_t count);
    // True once inflate has reported the end of the deflate stream; a stored
    // entry never sets it and shows its end as a read result of 0.
    bool atEnd() const { return status == Z_STREAM_END; }
    // Ends the inflate state and frees the buffers; nothing when not open.
    void closeRead();

    // Deflates the record's data stream into target and writes the data
    // descriptor; fills in CRC-32 and sizes. 0, -2, -3 or -4.
    int32_t compressTo(qoistream* target);

    z_stream zlib{};
    uint64_t consumed = 0;
    int32_t status = Z_OK;
    uint8_t* outputBuffer = nullptr;
    uint8_t* inputBuffer = nullptr;
    bool isOpen = false;

private:
    int32_t readStored(uint8_t* out, uint32_t count);
    int32_t readDeflated(uint8_t* out, uint32_t count);
    // -3 when what was delivered differs from the record.
    int32_t checkDelivered() const;
    bool allocateBuffers();
    void freeBuffers();

    bool inflating_ = false;
    uint64_t delivered_ = 0;
    uint32_t deliveredCrc_ = 0;
};

// Counts the bytes written through it to an inner stream; every archive offset
// is such a count, so an archive starts at offset 0 wherever its target stood.
class qoZStream : public qoistream {
public:
    bool open() override { return false; }
    bool isOpen() override { return inner != nullptr && inner->isOpen(); }
    int32_t read(void* destination, uint32_t count) override;
    int32_t write(const void* source, uint32_t count) override;
    int64_t seek(int32_t, int64_t) override { return 0; }
    int64_t position() override { return int64_t(written); }
    int64_t length() override { return int64_t(written); }
    int64_t available() override { return 0; }
    bool close() override { return inner != nullptr && inner->close(); }
    void dispose() override {}

    qoistream* inner = nullptr;
    uint64_t written = 0;
};

// An entry name as UTF-16, the key of an archive's name index.
struct ZipNameKey {
    qoWString text;
    bool initCopy(const ZipNameKey& other);
    bool assign(const ZipNameKey& other) {
        return text.assignUnits(other.text.data, other.text.length);
    }
    void destroy() { text.destroy(); }
};

template <>
struct qoMapKeyOrder<ZipNameKey> {
    static int compare(const ZipNameKey& a, const ZipNameKey& b);
    static bool less(const ZipNameKey& a, const ZipNameKey& b) { return compare(a, b) < 0; }
    static bool equal(const ZipNameKey& a, const ZipNameKey& b) { return compare(a, b) == 0; }
};

// An archive: its end record (the record part), the counting stream it writes
// through, the central records in directory order and an index from name to
// record (a later entry of the same name wins).
class qoZipArchive : public ZipCodec {
public:
    qoZipArchive();
    ~qoZipArchive();

    // Indexes the archive held by source, which stays the records' stream. False
    // when no end record is found or a central record cannot be read.
    bool open(qoistream* source);
    uint64_t entryCount() const { return entries_.size; }
    // The caller keeps index below entryCount.
    ZipRecord* entryAt(uint64_t index) const { return entries_.data[index]; }
    // The record whose name, as UTF-16 from the ANSI code page, equals the
    // NUL-terminated name's; null when there is none.
    ZipRecord* findEntry(const char* name) const;

    // Starts writing a new archive to target. Always true.
    bool beginWrite(qoistream* target);
    // Appends one entry from a record prepared by initLocal. False when the
    // header or the data cannot be written, the compressor cannot start, or the
    // entry would not fit the format (the 65,536th entry, a name over 65,535
    // bytes, a size or offset past 4 GiB).
    bool writeEntry(ZipCodec& local);
    // Writes the central directory and end record when writing; then frees the
    // entries. 0, or -3 when they could not be written.
    int32_t close();

private:
    int32_t writeCentralDirectory();
    // Reads the end record at position, when it is one that fits the stream.
    bool readEndRecordAt(qoistream* source, int64_t position, int64_t streamLength);
    bool readCentralDirectory(qoistream* source);
    void freeEntries();

    qoZStream zstream_;
    qoVector<ZipRecord*> entries_;
    qoMap<ZipNameKey, ZipRecord*> index_;
    bool dirty_ = false;
};

}  // namespace qostl
