#pragma once
// DebugInfo: the image's debug section (source files, line records, global
// names, method and local names) and the cache of source files read for reports
// and the debugger.
//
// The records stay in the image; the maps hold pointers to them and the record
// views below read their fields in place. load checks every record of the
// section against the bytes it was given before it keeps any of them, so a view
// handed out later never reads outside the section, and every name it returns
// ends with its NUL inside the record.

#include <cstdint>

#include "exec/image_format.h"
#include "foundation/qomap.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace exec {

// The image byte order is little-endian (both byte-order flags are set in every
// program and nothing clears them), so these read the bytes as they lie.
inline uint64_t readImageU64(const uint8_t* at) {
    return loadU64(at);
}
inline uint32_t readImageU32(const uint8_t* at) {
    return loadU32(at);
}
// Reads the u64 at the cursor and moves the cursor past it.
inline uint64_t readImageU64At(const uint8_t*& cursor) {
    uint64_t value = loadU64(cursor);
    cursor += 8;
    return value;
}

// A LineRecord (24 bytes) where it lies, or the null view.
class LineRecord {
public:
    LineRecord() = default;
    explicit LineRecord(const uint8_t* at) : at_(at) {}

    explicit operator bool() const { return at_ != nullptr; }
    const uint8_t* address() const { return at_; }

    uint64_t codeOffset() const { return readImageU64(at_); }
    uint64_t lineInfo() const { return readImageU64(at_ + 8); }
    // The image offset of the method's first instruction, the key of its
    // MethodDebugRecord; LINE_OUTSIDE_METHOD for code outside any method.
    uint64_t methodKey() const { return readImageU64(at_ + 16); }
    bool isInsideMethod() const { return methodKey() != LINE_OUTSIDE_METHOD; }
    uint32_t file() const { return lineInfoFile(lineInfo()); }
    uint32_t line() const { return lineInfoLine(lineInfo()); }
    uint32_t column() const { return lineInfoColumn(lineInfo()); }

private:
    const uint8_t* at_ = nullptr;
};

// A GlobalNameRecord where it lies, or the null view.
class GlobalNameRecord {
public:
    GlobalNameRecord() = default;
    explicit GlobalNameRecord(const uint8_t* at) : at_(at) {}

    explicit operator bool() const { return at_ != nullptr; }
    const uint8_t* address() const { return at_; }

    // The cell's offset from the code base.
    uint64_t codeOffset() const { return readImageU64(at_); }
    // The short name and its length without the NUL.
    const char* name() const { return reinterpret_cast<const char*>(at_ + 12); }
    uint32_t nameLength() const { return readImageU32(at_ + 8) - 1; }

private:
    const uint8_t* at_ = nullptr;
};

// A MethodDebugRecord where it lies, or the null view:
//   +0 u64 key  +8 u32 record size  +12 u32 n  +16 n name bytes with NUL
//   +16+n u32 word  +20+n u32 local count  +24+n per local u32 m, m bytes with NUL
class MethodDebugRecord {
public:
    MethodDebugRecord() = default;
    explicit MethodDebugRecord(const uint8_t* at) : at_(at) {}

    explicit operator bool() const { return at_ != nullptr; }
    const uint8_t* address() const { return at_; }

    uint64_t key() const { return readImageU64(at_); }
    uint32_t recordSize() const { return readImageU32(at_ + 8); }
    const char* name() const { return reinterpret_cast<const char*>(at_ + 16); }
    uint32_t nameLength() const { return readImageU32(at_ + 12) - 1; }
    // The word after the name (0 in the records the compiler writes).
    uint32_t word() const { return readImageU32(at_ + 16 + readImageU32(at_ + 12)); }
    uint32_t localCount() const { return readImageU32(at_ + 20 + readImageU32(at_ + 12)); }
    // The name of local slot i (NUL-terminated), or null when i is not below
    // localCount(); *length, when given, receives its length without the NUL.
    const char* localName(uint32_t index, uint32_t* length = nullptr) const;

private:
    const uint8_t* at_ = nullptr;
};

// The lines of one source file, in file order, carriage returns kept.
using SourceLines = qostl::qoVector<qostl::qoString>;

// Whether the bytes look like UTF-8: a byte-order mark, or multi-byte sequences
// of two or three bytes only, checked up to the last three bytes (which are not
// examined). Fewer than three bytes are never UTF-8.
bool isUtf8Text(const uint8_t* bytes, uint64_t length);

class DebugInfo {
public:
    // Maps keyed as signed 64-bit numbers, values the records in the image.
    using RecordMap = qostl::qoMap<int64_t, const uint8_t*>;

    DebugInfo() = default;
    ~DebugInfo();
    DebugInfo(const DebugInfo&) = delete;
    DebugInfo& operator=(const DebugInfo&) = delete;

    // Parses section 162 of an image whose code base (pc 0) is codeBase: the
    // bytes from the section's first byte to the end of its last record, or -1
    // when the section does not fit in bytesLeft or a record is malformed; then
    // *problem (when given) names what is wrong and the debug information is
    // empty. Earlier content is dropped first. A key met twice keeps the later
    // record.
    int64_t load(const uint8_t* codeBase, const uint8_t* section, uint64_t bytesLeft,
                 const char** problem = nullptr);

    const uint8_t* codeBase() const { return codeBase_; }

    // The record whose code offset is exactly the address minus the code base.
    LineRecord findLineRecordAt(const uint8_t* address) const;
    // The record whose code offset equals the offset; instructions that do not
    // begin a source position have none.
    LineRecord findLineRecord(uint64_t codeOffset) const;
    MethodDebugRecord findMethodRecord(uint64_t imageOffset) const;
    GlobalNameRecord findGlobalName(uint64_t codeOffset) const;

    // Every record in ascending key order, for the debugger's own maps.
    const RecordMap& lineRecords() const { return lineMap_; }
    const RecordMap& globalNameRecords() const { return globalMap_; }
    const RecordMap& methodRecords() const { return methodMap_; }

    uint64_t sourceFileCount() const { return fileNames_.size; }
    // The path of source file index as the compiler saw it, or null when the
    // index is not below the file count.
    const char* sourceFileName(uint64_t index) const;
    // The index of the first file name equal to the name byte for byte, or -1.
    int64_t findSourceFile(const char* name) const;

    // The lines of source file index, read from disk at the first request: UTF-8
    // text (with or without a byte-order mark) is converted to the ANSI code
    // page, other text is kept as it is. Null when the index is out of range or
    // the file cannot be read; a failed file is tried again at the next request.
    // Two threads that load the same file at once both read it, and the first
    // to finish gives the lines both return.
    const SourceLines* sourceLines(uint64_t index);

    // Frees every cached file and empties the name list and the three maps.
    void clearSourceCache();

private:
    const uint8_t* codeBase_ = nullptr;
    qostl::qoVector<const char*> fileNames_;
    // One slot per file: null until its lines are loaded.
    qostl::qoVector<SourceLines*> sourceCaches_;
    RecordMap lineMap_;
    RecordMap globalMap_;
    RecordMap methodMap_;
};

}  // namespace exec
