/*
 * Reads and writes zip archives over seekable byte streams, with zlib doing the deflate work. One
 * routine pair converts records to and from bytes, choosing the layout by signature, and the
 * archive is itself the end record. Opening finds that record from the stream's end, then loads
 * the central records into an owning list and a name index; a found record is turned into a codec
 * that streams the entry's data out. Writing runs beginWrite, writeEntry per entry, then close,
 * which appends the central directory. A counting stream supplies the offsets. Results of 0 or
 * more mean success, negative ones name the kind of failure.
 */
#include "foundation/zip.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/memory.h"
#include "foundation/textconv.h"
#include "platform/localtime.h"

namespace qostl {

namespace {

// Limits of the format's 16-bit and 32-bit fields, held in 64 bits so that lengths and offsets are
// compared before they are narrowed.
constexpr uint64_t MAX_U16 = 0xffff;
constexpr uint64_t MAX_U32 = 0xffffffff;
// The zip64 end-of-central-directory locator, 20 bytes before a classic end record.
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr uint64_t ALL_BYTES = ~uint64_t{0};

// Stores the low byte first and moves the caller's pointer on, so successive calls lay fields side
// by side: 0x4b50 becomes the bytes 50 4b, "PK".
void put16(uint8_t*& at, uint16_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at += 2;
}

void put32(uint8_t*& at, uint32_t value) {
    put16(at, uint16_t(value));
    put16(at, uint16_t(value >> 16));
}

uint16_t get16(const uint8_t* at) {
    return uint16_t(at[0] | at[1] << 8);
}

// The upper half is widened before the shift; as a promoted int, a value of 0x8000 or more would
// be shifted into the sign bit.
uint32_t get32(const uint8_t* at) {
    return uint32_t(get16(at)) | uint32_t(get16(at + 2)) << 16;
}

// Reads until count bytes arrived or a read delivers none; the bytes read.
uint32_t readUpTo(qoistream* stream, void* buffer, uint32_t count) {
    auto* at = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        // A stream may deliver less than asked for, so the rest is requested again at the advanced
        // position.
        int32_t n = stream->read(at + done, count - done);
        if (n <= 0) {
            break;
        }
        done += uint32_t(n);
    }
    return done;
}

// A short read counts as failure, but the bytes it took stay consumed, so callers seek again
// before trying anything else.
bool readFully(qoistream* stream, void* buffer, uint32_t count) {
    return readUpTo(stream, buffer, count) == count;
}

bool writeFully(qoistream* stream, const void* buffer, uint64_t count) {
    auto* at = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        // Pieces of at most 1 GiB keep both the 32-bit count and the signed result in range; 2.5
        // GiB goes out in at least three calls.
        uint32_t chunk = uint32_t(std::min<uint64_t>(count, 0x40000000));
        int32_t n = stream->write(at, chunk);
        // A write that accepts nothing is a failure too, otherwise the loop would never end.
        if (n <= 0) {
            return false;
        }
        at += n;
        count -= uint64_t(n);
    }
    return true;
}

// Reads count bytes of text into the string through a buffer of its own.
int32_t readText(qoistream* stream, qoString& text, uint32_t count) {
    // The sum is made in 64 bits so it cannot wrap, and the extra byte keeps the request above
    // zero for an empty text.
    auto* buffer = static_cast<char*>(qoAlloc(uint64_t(count) + 1));
    if (buffer == nullptr) {
        return -2;
    }
    // The codes used by the record routines: -2 when memory is short, -3 when the stream does not
    // deliver.
    int32_t result = 0;
    if (!readFully(stream, buffer, count)) {
        result = -3;
    } else if (!text.assignBytes(buffer, count)) {
        result = -2;
    }
    qoFree(buffer);
    return result;
}

ZipRecord* newRecord() {
    void* block = qoAlloc(sizeof(ZipRecord));
    return block == nullptr ? nullptr : new (block) ZipRecord();
}

// The destructor must run first, since it releases the two strings; qoFree then returns only the
// block that newRecord took.
void freeRecord(ZipRecord* record) {
    record->~ZipRecord();
    qoFree(record);
}

}  // namespace

// ---- Records ----

ZipRecord::ZipRecord() {
    // Both strings are valid from the start, so a record whose reading failed halfway can still be
    // destroyed.
    name.initEmpty();
    comment.initEmpty();
}

ZipRecord::~ZipRecord() {
    name.destroy();
    comment.destroy();
}

// Packs local time with the date in the upper 16 bits and the time in the lower. 2024-03-15
// 14:30:21 gives date 44<<9 | 3<<5 | 15 = 22639 and time 14<<11 | 30<<5 | 10 = 29642; seconds are
// stored halved, so the odd one is lost. Times outside the format's years are clamped to its first
// or last moment.
uint32_t zipDosDateTime(int64_t timeMillis) {
    // 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
    constexpr uint32_t EARLIEST = uint32_t(0 << 9 | 1 << 5 | 1) << 16;
    constexpr uint32_t LATEST = uint32_t(127 << 9 | 12 << 5 | 31) << 16 | (23 << 11 | 59 << 5 | 29);
    constexpr int64_t SECONDS_1980 = 315532800;
    int64_t seconds = timeMillis / 1000;
    platform::LocalTime local;
    // Without a broken-down time the year is unknown, so the raw seconds decide which end of the
    // range to use.
    if (!platform::localTime(seconds, &local)) {
        return seconds < SECONDS_1980 ? EARLIEST : LATEST;
    }
    // The platform's year counts from 1900 and its month from 0, hence the two corrections here
    // and below.
    int32_t year = local.year + 1900;
    if (year < 1980) {
        return EARLIEST;
    }
    if (year > 2107) {
        return LATEST;
    }
    uint32_t date =
        uint32_t(year - 1980) << 9 | uint32_t(local.month + 1) << 5 | uint32_t(local.day);
    uint32_t time =
        uint32_t(local.hour) << 11 | uint32_t(local.minute) << 5 | uint32_t(local.second / 2);
    return date << 16 | time;
}

// Prepares a local header for writeEntry. The name is assigned first, so a failure leaves the
// other fields as they were. The data stream is only pointed to and must live until the entry has
// been written.
bool ZipRecord::initLocal(const char* nameBytes, uint64_t nameLength, qoistream* data,
                          bool directory, int64_t timeMillis) {
    if (nameBytes == nullptr && nameLength != 0) {
        return false;
    }
    if (!name.assignBytes(nameBytes != nullptr ? nameBytes : "", nameLength)) {
        return false;
    }
    signature = ZIP_LOCAL_SIGNATURE;
    // These are the MS-DOS attribute bits for a directory and for an ordinary archive file.
    externalAttributes = directory ? 0x10 : 0x20;
    method = directory ? 0 : 8;
    uint32_t dos = zipDosDateTime(timeMillis);
    dosDate = uint16_t(dos >> 16);
    dosTime = uint16_t(dos);
    crc32 = 0;
    compressedSize = 0;
    uncompressedSize = 0;
    stream = data;
    return true;
}

// Turns a central record into a codec for its data: seeks to the local header, parses it into out,
// then puts the central values over it. The caller still has to call openRead on out, which
// refuses anything but a local signature. Directories give -4, every other failure -3.
int32_t ZipRecord::openLocal(ZipCodec& out) const {
    if (ZipEntryRecord::isDirectory(*this)) {
        return -4;
    }
    if (stream == nullptr || stream->seek(0, localHeaderOffset) != int64_t(localHeaderOffset)) {
        return -3;
    }
    uint8_t head[4];
    // The parser expects the signature to be consumed already, so these four bytes are read
    // separately and passed in.
    if (!readFully(stream, head, 4) || ZipRecord::read(out, stream, get32(head)) != 0) {
        return -3;
    }
    // A local header may hold zero sizes and checksum when they follow the data in a descriptor;
    // the central record has the final values.
    out.crc32 = crc32;
    out.compressedSize = compressedSize;
    out.uncompressedSize = uncompressedSize;
    out.method = method;
    return 0;
}

// The stream must stand just behind the four signature bytes. Returns 0, -1 for an unknown
// signature, -2 when memory is short or -3 when the stream ends early; after a failure the record
// may be partly filled.
int32_t ZipRecord::read(ZipRecord& record, qoistream* stream, uint32_t signature) {
    if ((signature & 0xffff) != 0x4b50) {
        return -1;
    }
    uint8_t b[26];
    record.signature = signature;
    record.stream = stream;
    if (signature == ZIP_LOCAL_SIGNATURE || signature == ZIP_CENTRAL_SIGNATURE) {
        bool central = signature == ZIP_CENTRAL_SIGNATURE;
        // The signature has been read already, so the header began 4 bytes back; openRead computes
        // the data's place from this.
        record.headerOffset = stream->position() - 4;
        // A central header has one more field before the 26 bytes that both kinds share, and 14
        // more bytes after them.
        if (central) {
            if (!readFully(stream, b, 2)) {
                return -3;
            }
            record.versionMadeBy = get16(b);
        }
        if (!readFully(stream, b, 26)) {
            return -3;
        }
        record.versionNeeded = get16(b);
        record.flags = get16(b + 2);
        record.method = get16(b + 4);
        record.dosTime = get16(b + 6);
        record.dosDate = get16(b + 8);
        record.crc32 = get32(b + 10);
        record.compressedSize = get32(b + 14);
        record.uncompressedSize = get32(b + 18);
        uint16_t nameLength = get16(b + 22);
        record.extraLength = get16(b + 24);
        uint16_t commentLength = 0;
        if (central) {
            if (!readFully(stream, b, 14)) {
                return -3;
            }
            commentLength = get16(b);
            record.diskNumberStart = get16(b + 2);
            record.internalAttributes = get16(b + 4);
            record.externalAttributes = get32(b + 6);
            record.localHeaderOffset = get32(b + 10);
        }
        // The texts follow the whole fixed part, so all lengths had to be collected before the
        // first one can be read.
        int32_t result = readText(stream, record.name, nameLength);
        if (result != 0) {
            return result;
        }
        if (!central) {
            // Steps over the extra field and the data to what follows. The first operand is
            // widened so the sum cannot wrap at 32 bits.
            stream->seek(1, int64_t(record.extraLength) + record.compressedSize);
            return 0;
        }
        // The comment lies behind the extra field, which is skipped unread.
        stream->seek(1, record.extraLength);
        return readText(stream, record.comment, commentLength);
    }
    if (signature == ZIP_END_SIGNATURE) {
        if (!readFully(stream, b, 18)) {
            return -3;
        }
        record.thisDisk = get16(b);
        record.centralDirectoryDisk = get16(b + 2);
        record.entriesOnDisk = get16(b + 4);
        record.totalEntries = get16(b + 6);
        record.centralDirectorySize = get32(b + 8);
        record.centralDirectoryOffset = get32(b + 12);
        return readText(stream, record.comment, get16(b + 16));
    }
    if (signature == ZIP_DESCRIPTOR_SIGNATURE) {
        if (!readFully(stream, b, 12)) {
            return -3;
        }
        record.crc32 = get32(b);
        record.compressedSize = get32(b + 4);
        record.uncompressedSize = get32(b + 8);
        return 0;
    }
    return -1;
}

// Writes the record in the layout its signature selects. Returns 0, -1 for an unknown signature,
// or -3 when a text is too long or the stream refuses bytes; earlier bytes may have gone out by
// then.
int32_t ZipRecord::write(const ZipRecord& record, qoistream* stream) {
    uint32_t signature = record.signature;
    if ((signature & 0xffff) != 0x4b50) {
        return -1;
    }
    // Large enough for the longest fixed part, the central one: 4 + 2 + 26 + 14 = 46 bytes. A
    // local header fills 30 and an end record 22.
    uint8_t b[46];
    uint8_t* at = b;
    put32(at, signature);
    if (signature == ZIP_LOCAL_SIGNATURE || signature == ZIP_CENTRAL_SIGNATURE) {
        bool central = signature == ZIP_CENTRAL_SIGNATURE;
        // Checked before any byte is written, because the casts below would silently cut a longer
        // length to 16 bits.
        if (record.name.length > MAX_U16 || (central && record.comment.length > MAX_U16)) {
            return -3;
        }
        // Bit 3 says that checksum and sizes follow the data in a descriptor, which compressTo
        // writes for every non-directory. Local and central headers both get it here, so they
        // agree whatever flags the record holds.
        uint16_t flags =
            ZipEntryRecord::isDirectory(record) ? record.flags : uint16_t(record.flags | 8);
        if (central) {
            put16(at, record.versionMadeBy);
        }
        put16(at, record.versionNeeded);
        put16(at, flags);
        put16(at, record.method);
        put16(at, record.dosTime);
        put16(at, record.dosDate);
        put32(at, record.crc32);
        put32(at, record.compressedSize);
        put32(at, record.uncompressedSize);
        put16(at, uint16_t(record.name.length));
        // No extra field is ever written, so its length is 0.
        put16(at, 0);
        if (central) {
            put16(at, uint16_t(record.comment.length));
            put16(at, record.diskNumberStart);
            put16(at, record.internalAttributes);
            put32(at, record.externalAttributes);
            put32(at, record.localHeaderOffset);
        }
        if (!writeFully(stream, b, uint64_t(at - b)) ||
            !writeFully(stream, record.name.data, record.name.length) ||
            (central && !writeFully(stream, record.comment.data, record.comment.length))) {
            return -3;
        }
        return 0;
    }
    if (signature == ZIP_END_SIGNATURE) {
        if (record.comment.length > MAX_U16) {
            return -3;
        }
        put16(at, record.thisDisk);
        put16(at, record.centralDirectoryDisk);
        put16(at, record.entriesOnDisk);
        put16(at, record.totalEntries);
        put32(at, record.centralDirectorySize);
        put32(at, record.centralDirectoryOffset);
        put16(at, uint16_t(record.comment.length));
        if (!writeFully(stream, b, uint64_t(at - b)) ||
            !writeFully(stream, record.comment.data, record.comment.length)) {
            return -3;
        }
        return 0;
    }
    if (signature == ZIP_DESCRIPTOR_SIGNATURE) {
        put32(at, record.crc32);
        put32(at, record.compressedSize);
        put32(at, record.uncompressedSize);
        return writeFully(stream, b, uint64_t(at - b)) ? 0 : -3;
    }
    return -1;
}

// ---- Codec ----

ZipCodec::~ZipCodec() {
    closeRead();
}

// Leaves both buffers in place or neither, and keeps any that already exist.
bool ZipCodec::allocateBuffers() {
    if (outputBuffer == nullptr) {
        outputBuffer = static_cast<uint8_t*>(qoAlloc(ZIP_CHUNK));
    }
    if (inputBuffer == nullptr) {
        inputBuffer = static_cast<uint8_t*>(qoAlloc(ZIP_CHUNK));
    }
    if (outputBuffer == nullptr || inputBuffer == nullptr) {
        freeBuffers();
        return false;
    }
    return true;
}

// Clearing the pointers makes the next allocateBuffers take new buffers instead of reusing freed
// ones.
void ZipCodec::freeBuffers() {
    qoFree(outputBuffer);
    qoFree(inputBuffer);
    outputBuffer = nullptr;
    inputBuffer = nullptr;
}

// Starts reading the entry from its first byte, ending any earlier read. It can be called again to
// rewind, and on failure nothing stays allocated.
bool ZipCodec::openRead() {
    closeRead();
    if (signature != ZIP_LOCAL_SIGNATURE || stream == nullptr) {
        return false;
    }
    consumed = 0;
    status = Z_OK;
    delivered_ = 0;
    deliveredCrc_ = 0;
    zlib = z_stream{};
    // A negative window size selects raw deflate data without the zlib header and trailer, which
    // is how zip stores it.
    if (inflateInit2(&zlib, -15) != Z_OK) {
        return false;
    }
    inflating_ = true;
    // The data follows the 30 fixed bytes, the name and the extra field of the local header: a
    // header at 100 with an 8-byte name and no extra field puts it at 138.
    int64_t dataStart = headerOffset + 30 + int64_t(name.length) + extraLength;
    if (stream->seek(0, dataStart) != dataStart || !allocateBuffers()) {
        inflateEnd(&zlib);
        inflating_ = false;
        return false;
    }
    // Set last, so that closeRead frees buffers only after a complete open.
    isOpen = true;
    return true;
}

void ZipCodec::closeRead() {
    if (inflating_) {
        inflateEnd(&zlib);
        inflating_ = false;
    }
    if (isOpen) {
        freeBuffers();
        isOpen = false;
    }
}

// Compares everything handed out so far with the recorded size and checksum. Its 0 also serves the
// read methods as the end-of-data result.
int32_t ZipCodec::checkDelivered() const {
    return delivered_ == uncompressedSize && deliveredCrc_ == crc32 ? 0 : -3;
}

int32_t ZipCodec::read(void* buffer, uint32_t count) {
    if (!isOpen) {
        return -6;
    }
    // The byte count is returned as a signed 32-bit number, so a larger request is cut to fit.
    count = std::min<uint32_t>(count, 0x7fffffff);
    if (method == 0) {
        return readStored(static_cast<uint8_t*>(buffer), count);
    }
    if (method == 8) {
        return readDeflated(static_cast<uint8_t*>(buffer), count);
    }
    return -4;
}

int32_t ZipCodec::readStored(uint8_t* out, uint32_t count) {
    uint32_t n = uint32_t(std::min<uint64_t>(compressedSize - consumed, count));
    if (n == 0) {
        // At the end of the data each further read repeats the check, so a damaged entry keeps
        // reporting -3 rather than a clean end.
        return count == 0 ? 0 : checkDelivered();
    }
    if (!readFully(stream, out, n)) {
        return -3;
    }
    consumed += n;
    delivered_ += n;
    deliveredCrc_ = uint32_t(::crc32(deliveredCrc_, out, n));
    // The check comes with the last bytes: a mismatch turns this read into -3, though earlier
    // reads have already delivered their part.
    if (consumed == compressedSize && checkDelivered() != 0) {
        return -3;
    }
    return int32_t(n);
}

int32_t ZipCodec::readDeflated(uint8_t* out, uint32_t count) {
    // Errors stick: once the status is negative no later call touches the stream again.
    // Z_STREAM_END is positive and is handled next.
    if (status < 0) {
        return -3;
    }
    // With no compressed bytes there is no deflate stream to run; such an entry passes only if its
    // size and checksum are 0 as well.
    if (status == Z_STREAM_END || compressedSize == 0) {
        return checkDelivered();
    }
    uint32_t delivered = 0;
    while (delivered < count) {
        if (zlib.avail_in == 0 && consumed < compressedSize) {
            // Never reads past the entry's compressed size, so bytes of the following record are
            // not fed to inflate.
            uint32_t n = uint32_t(std::min<uint64_t>(compressedSize - consumed, ZIP_CHUNK));
            if (!readFully(stream, inputBuffer, n)) {
                status = Z_DATA_ERROR;
                return -3;
            }
            consumed += n;
            zlib.next_in = inputBuffer;
            zlib.avail_in = n;
        }
        // Each round produces at most one output buffer: a request for 40,000 bytes takes at least
        // three rounds with 16,384-byte buffers.
        uint32_t room = std::min(count - delivered, ZIP_CHUNK);
        zlib.next_out = outputBuffer;
        zlib.avail_out = room;
        int rc = inflate(&zlib, Z_NO_FLUSH);
        uint32_t produced = room - zlib.avail_out;
        if (produced != 0) {
            std::memcpy(out + delivered, outputBuffer, produced);
            delivered += produced;
            delivered_ += produced;
            deliveredCrc_ = uint32_t(::crc32(deliveredCrc_, outputBuffer, produced));
        }
        if (rc == Z_STREAM_END) {
            status = Z_STREAM_END;
            if (checkDelivered() != 0) {
                status = Z_DATA_ERROR;
                return -3;
            }
            return int32_t(delivered);
        }
        // No progress with all input used up. Bytes already produced in this call are returned
        // first; the stored status makes the next call fail.
        if (rc == Z_BUF_ERROR && zlib.avail_in == 0 && consumed == compressedSize) {
            // The compressed bytes ran out before the deflate stream ended.
            status = Z_DATA_ERROR;
            return delivered != 0 ? int32_t(delivered) : -3;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // Z_NEED_DICT is positive, so it is mapped to an error code that the check for a
            // negative status will recognise.
            status = rc < 0 ? rc : Z_DATA_ERROR;
            return -3;
        }
        // Z_BUF_ERROR with input still to come only means that this round made no progress; the
        // loop refills and goes on.
        status = Z_OK;
    }
    return int32_t(delivered);
}

// Compresses the whole source stream from its start into the target and appends the descriptor.
// Checksum and sizes are set only once all data has been written, and writeEntry copies them into
// the central record. Returns -2 for memory, -3 for stream or size failures, -4 when deflate
// fails.
int32_t ZipCodec::compressTo(qoistream* target) {
    // Reading uses the same zlib state and buffers, so an open read has to end first.
    closeRead();
    method = 8;
    if (stream == nullptr) {
        return -3;
    }
    zlib = z_stream{};
    if (deflateInit2(&zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return -4;
    }
    stream->seek(0, 0);
    if (!allocateBuffers()) {
        deflateEnd(&zlib);
        return -2;
    }
    uint64_t total = 0;
    uint64_t packed = 0;
    uint32_t crc = 0;
    bool inputDone = false;
    int32_t result = 0;
    zlib.next_out = outputBuffer;
    zlib.avail_out = ZIP_CHUNK;
    for (;;) {
        // New input is fetched only when deflate has used up the last block, since the buffer is
        // overwritten.
        if (zlib.avail_in == 0 && !inputDone) {
            int32_t n = stream->read(inputBuffer, ZIP_CHUNK);
            if (n < 0) {
                result = -3;
                break;
            }
            if (n == 0) {
                inputDone = true;
            } else {
                total += uint32_t(n);
                crc = uint32_t(::crc32(crc, inputBuffer, uint32_t(n)));
                zlib.next_in = inputBuffer;
                zlib.avail_in = uint32_t(n);
            }
        }
        // After the input ends, Z_FINISH is repeated, with the output emptied whenever it is full,
        // until deflate reports the end of the stream.
        int rc = deflate(&zlib, inputDone ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
            result = -4;
            break;
        }
        uint32_t filled = ZIP_CHUNK - zlib.avail_out;
        // Output collects over several rounds and goes out only when the buffer is full or the
        // stream has ended; next_out carries on where the last round stopped.
        if (filled == ZIP_CHUNK || (rc == Z_STREAM_END && filled != 0)) {
            if (!writeFully(target, outputBuffer, filled)) {
                result = -3;
                break;
            }
            packed += filled;
            zlib.next_out = outputBuffer;
            zlib.avail_out = ZIP_CHUNK;
        }
        // Sizes past 4 GiB do not fit the format.
        if (total > MAX_U32 || packed > MAX_U32) {
            result = -3;
            break;
        }
        if (rc == Z_STREAM_END) {
            break;
        }
    }
    deflateEnd(&zlib);
    freeBuffers();
    if (result != 0) {
        return result;
    }
    crc32 = crc;
    uncompressedSize = uint32_t(total);
    compressedSize = uint32_t(packed);
    // The descriptor carries the values that the local header, written before the data, could not
    // know.
    ZipRecord descriptor;
    descriptor.signature = ZIP_DESCRIPTOR_SIGNATURE;
    descriptor.crc32 = crc32;
    descriptor.compressedSize = compressedSize;
    descriptor.uncompressedSize = uncompressedSize;
    return ZipRecord::write(descriptor, target);
}

// ---- Counting stream ----

int32_t qoZStream::read(void* destination, uint32_t count) {
    // Without an inner stream reads and writes give 0, which the helpers above treat as end of
    // data and as failure.
    return inner != nullptr ? inner->read(destination, count) : 0;
}

int32_t qoZStream::write(const void* source, uint32_t count) {
    if (inner == nullptr) {
        return 0;
    }
    int32_t n = inner->write(source, count);
    // Only bytes really accepted are counted, because the archive takes its header and directory
    // offsets from this total.
    if (n > 0) {
        written += uint64_t(n);
    }
    return n;
}

// ---- Name index ----

bool ZipNameKey::initCopy(const ZipNameKey& other) {
    text.units().resetFields();
    text.length = 0;
    return other.text.data == nullptr || text.assignUnits(other.text.data, other.text.length);
}

// Orders by length first and by text unit only among equal lengths, so "z" comes before "aa". This
// is a lookup order, not an alphabetical one, and names match only when every unit is equal.
int qoMapKeyOrder<ZipNameKey>::compare(const ZipNameKey& a, const ZipNameKey& b) {
    if (a.text.length != b.text.length) {
        return a.text.length < b.text.length ? -1 : 1;
    }
    for (uint64_t i = 0; i < a.text.length; ++i) {
        if (a.text.data[i] != b.text.data[i]) {
            return a.text.data[i] < b.text.data[i] ? -1 : 1;
        }
    }
    return 0;
}

// ---- Archive ----

qoZipArchive::qoZipArchive() {
    // The archive is written and read as an end record itself, so it carries that signature.
    signature = ZIP_END_SIGNATURE;
    index_.construct();
}

qoZipArchive::~qoZipArchive() {
    // An archive destroyed without close frees its records without writing them.
    freeEntries();
    index_.destroy();
    entries_.destroy();
}

// The list owns the records and the index only points to them, so the index is emptied before they
// are freed. Pointers from findEntry end here.
void qoZipArchive::freeEntries() {
    index_.clear();
    for (ZipRecord* record : entries_) {
        freeRecord(record);
    }
    entries_.clear(false);
}

// Loads the directory of an existing archive. The records keep a pointer to the source and read
// entry data through it later, so it must outlive their use.
bool qoZipArchive::open(qoistream* source) {
    if (source == nullptr) {
        return false;
    }
    int64_t length = source->seek(2, 0);
    if (length <= 0) {
        return false;
    }
    auto* window = static_cast<uint8_t*>(qoAlloc(ZIP_CHUNK));
    if (window == nullptr) {
        return false;
    }
    // Windows of 16,384 bytes from the end backwards, each overlapping the one
    // after it by 4 bytes so that a signature across their seam is seen. The hit
    // nearest the end that reads as a fitting end record is taken.
    bool found = false;
    int64_t end = length;
    // Start of the region already searched; hits at or beyond it are skipped, so no position is
    // tried twice. For 40,000 bytes the windows start at 23620, 7240 and 0.
    int64_t examined = length;
    while (end > 0 && !found) {
        int64_t start = std::max<int64_t>(end - (ZIP_CHUNK - 4), 0);
        end = start;
        if (source->seek(0, start) != start) {
            break;
        }
        uint32_t n = readUpTo(source, window, ZIP_CHUNK);
        if (n >= 5) {
            // Starts 4 bytes before the end of what was read, so the four-byte comparison stays
            // inside the window.
            for (int64_t i = int64_t(n) - 4; i >= 0 && !found; --i) {
                int64_t at = start + i;
                if (at < examined && window[i] == 'P' && window[i + 1] == 'K' &&
                    window[i + 2] == 5 && window[i + 3] == 6) {
                    // A rejected hit may leave its values in the archive's own fields; the next
                    // hit that is read replaces them.
                    found = readEndRecordAt(source, at, length);
                }
            }
        }
        examined = start;
    }
    qoFree(window);
    return found && readCentralDirectory(source);
}

bool qoZipArchive::readEndRecordAt(qoistream* source, int64_t position, int64_t streamLength) {
    // 22 bytes is an end record without a comment; the seek goes past the signature, which the
    // search has already matched.
    if (position + 22 > streamLength || source->seek(0, position + 4) != position + 4 ||
        ZipRecord::read(*this, source, ZIP_END_SIGNATURE) != 0) {
        return false;
    }
    // The comment must end within the stream and the directory lie before it.
    if (position + 22 + int64_t(comment.length) > streamLength ||
        int64_t(centralDirectoryOffset) + int64_t(centralDirectorySize) > position ||
        centralDirectoryOffset == MAX_U32 || centralDirectorySize == MAX_U32) {
        return false;
    }
    // A zip64 locator right before the end record means the real directory is
    // described by a zip64 record, which this engine does not read.
    uint8_t locator[4];
    // Accepts the record when there is no room for a locator or none can be read there; only a
    // matching signature rejects it.
    return position < 20 || source->seek(0, position - 20) != position - 20 ||
           !readFully(source, locator, 4) || get32(locator) != ZIP64_LOCATOR_SIGNATURE;
}

// Reads records until the end signature appears; the entry count in the end record does not steer
// the loop. Any failure frees everything loaded so far.
bool qoZipArchive::readCentralDirectory(qoistream* source) {
    if (source->seek(0, centralDirectoryOffset) != int64_t(centralDirectoryOffset)) {
        return false;
    }
    for (;;) {
        uint8_t head[4];
        if (!readFully(source, head, 4)) {
            close();
            return false;
        }
        uint32_t kind = get32(head);
        if (kind == ZIP_END_SIGNATURE) {
            return true;
        }
        ZipRecord* record = newRecord();
        if (record == nullptr) {
            close();
            return false;
        }
        // Until pushBack succeeds the record belongs to this function and is freed here;
        // afterwards the list owns it and close frees it.
        if (ZipRecord::read(*record, source, kind) != 0 || entries_.pushBack(record) == 0) {
            freeRecord(record);
            close();
            return false;
        }
        ZipNameKey key;
        bool indexed = key.text.initFromAnsiBytes(record->name.data, record->name.length) &&
                       index_.insertUnique(key, record, true) != nullptr;
        // The local key is released whether or not the record was indexed.
        key.destroy();
        if (!indexed) {
            close();
            return false;
        }
    }
}

// Finds entries loaded by open; writeEntry adds to the list but not to the index. The archive
// keeps ownership of the result, and null means no match or no memory for the key.
ZipRecord* qoZipArchive::findEntry(const char* entryName) const {
    if (entryName == nullptr) {
        return nullptr;
    }
    ZipNameKey key;
    ZipRecord* found = nullptr;
    if (key.text.initFromAnsiBytes(entryName, ALL_BYTES)) {
        auto* node = index_.findNode(key);
        found = node != nullptr ? node->value : nullptr;
    }
    key.destroy();
    return found;
}

// Offsets count from 0 at this call, whatever the target's own position. The dirty flag makes
// close write a directory even if no entry follows.
bool qoZipArchive::beginWrite(qoistream* target) {
    zstream_.inner = target;
    zstream_.written = 0;
    stream = &zstream_;
    signature = ZIP_END_SIGNATURE;
    dirty_ = true;
    return true;
}

// Writes the local header, then the compressed data with its descriptor, and keeps a central
// record for close. The local record is changed on the way: its flags, sizes and checksum are
// reset.
bool qoZipArchive::writeEntry(ZipCodec& local) {
    // Entry count, header offset and name length are 16- and 32-bit fields.
    if (local.signature != ZIP_LOCAL_SIGNATURE || entries_.size >= MAX_U16 ||
        zstream_.written > MAX_U32 || local.name.length > MAX_U16) {
        return false;
    }
    ZipRecord* central = newRecord();
    if (central == nullptr) {
        return false;
    }
    bool directory = ZipEntryRecord::isDirectory(local);
    central->signature = ZIP_CENTRAL_SIGNATURE;
    central->externalAttributes = local.externalAttributes;
    central->flags = 0;
    // Must be taken before the header is written, since that write moves the counter.
    central->localHeaderOffset = uint32_t(zstream_.written);
    local.flags = 0;
    local.versionNeeded = 20;
    local.crc32 = 0;
    local.compressedSize = 0;
    local.uncompressedSize = 0;
    local.extraLength = 0;
    // The order is that of the bytes in the archive. If a step fails, what was already written
    // stays in the target, but no central record refers to it.
    if (ZipRecord::write(local, &zstream_) != 0 ||
        (!directory && local.compressTo(&zstream_) != 0) || !central->name.assign(local.name)) {
        freeRecord(central);
        return false;
    }
    // Copied only now because compressTo has just computed them; for a directory they are still
    // the zeros set above.
    central->uncompressedSize = local.uncompressedSize;
    central->compressedSize = local.compressedSize;
    central->dosDate = local.dosDate;
    central->dosTime = local.dosTime;
    central->crc32 = local.crc32;
    central->method = 8;
    if (entries_.pushBack(central) == 0) {
        freeRecord(central);
        return false;
    }
    return true;
}

int32_t qoZipArchive::writeCentralDirectory() {
    uint64_t directoryStart = zstream_.written;
    if (entries_.size > MAX_U16 || directoryStart > MAX_U32) {
        return -3;
    }
    for (ZipRecord* record : entries_) {
        if (ZipRecord::write(*record, &zstream_) != 0) {
            return -3;
        }
    }
    // The counter's growth is the directory's size, names and comments included.
    uint64_t directorySize = zstream_.written - directoryStart;
    if (directorySize > MAX_U32) {
        return -3;
    }
    thisDisk = 0;
    centralDirectoryDisk = 0;
    // The check at the top guarantees that the count fits in 16 bits.
    entriesOnDisk = uint16_t(entries_.size);
    totalEntries = uint16_t(entries_.size);
    centralDirectorySize = uint32_t(directorySize);
    centralDirectoryOffset = uint32_t(directoryStart);
    return ZipRecord::write(*this, &zstream_) != 0 ? -3 : 0;
}

// Finishes a written archive and frees all records even when writing fails, so a failed close
// cannot be repeated: the flag is cleared and a second call returns 0.
int32_t qoZipArchive::close() {
    int32_t result = 0;
    if (dirty_) {
        result = writeCentralDirectory();
        dirty_ = false;
    }
    freeEntries();
    return result;
}

}  // namespace qostl
