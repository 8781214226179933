/*
 * Reads the debug section of a program image and answers lookups of lines, methods, globals and
 * source text. load first lets checkSection walk the whole section, then fills the name list and
 * the maps with pointers into it, so the image must stay in memory and unchanged as long as the
 * DebugInfo is used. The later readers rely on that one check and test no bounds again. Source
 * files are read on first request and kept in one slot per file name until clearSourceCache, which
 * load and the destructor both call.
 */
#include "exec/debuginfo.h"

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/memory.h"
#include "foundation/stream.h"
#include "foundation/textconv.h"

namespace exec {

namespace {

// Fixed parts of the records, before their names.
constexpr uint64_t FILE_NAME_FIXED = 4;
constexpr uint64_t GLOBAL_NAME_FIXED = 12;
// The name starts at byte 16, ahead of the word and the local count, so those two move with its
// length. With a name length of 5 the count is at 16 + 5 + 4 = 25 and the first local at 24 + 5 =
// 29.
constexpr uint64_t METHOD_FIXED = 24;  // key, size, name length, word, local count
constexpr uint64_t METHOD_NAME = 16;
constexpr uint64_t LOCAL_FIXED = 4;

// Checks a length-prefixed name of n bytes at `at` that must end within `left`
// bytes: at least its NUL, and the NUL as its last byte.
bool nameFits(const uint8_t* at, uint32_t n, uint64_t left) {
    // The order matters: n is known to be at least 1 and within left before the last byte is read.
    return n >= 1 && n <= left && at[n - 1] == 0;
}

// The size of the method record at `at` when its name and every local name lie
// inside the record and inside `left`; 0 otherwise.
uint64_t checkMethodRecord(const uint8_t* at, uint64_t left, const char** problem) {
    // The fixed part must be there before the size at byte 8 and the name length at byte 12 can be
    // read.
    if (left < METHOD_FIXED) {
        *problem = "a method record runs past the end of the image";
        return 0;
    }
    uint64_t size = readImageU32(at + 8);
    // A size of at least 24 keeps the subtractions below from wrapping, and it keeps a good
    // record's size apart from the 0 that means failure.
    if (size < METHOD_FIXED || size > left) {
        *problem = "a method record runs past the end of the image";
        return 0;
    }
    uint32_t nameLength = readImageU32(at + 12);
    // Taking the whole fixed part off the size leaves room for the word and the count behind the
    // name. A record of 40 bytes can hold a name of at most 16, its NUL included.
    if (!nameFits(at + METHOD_NAME, nameLength, size - METHOD_FIXED)) {
        *problem = "a method record's name does not fit in the record";
        return 0;
    }
    uint64_t used = METHOD_FIXED + nameLength;
    uint32_t locals = readImageU32(at + METHOD_NAME + nameLength + 4);
    // Each local takes at least five bytes, so the loop ends within the record.
    for (uint32_t i = 0; i < locals; ++i) {
        // used never passes size, because each name was checked against what was left, so this
        // difference cannot wrap.
        if (size - used < LOCAL_FIXED) {
            *problem = "a method record's local names run past the end of the record";
            return 0;
        }
        uint32_t n = readImageU32(at + used);
        if (!nameFits(at + used + LOCAL_FIXED, n, size - used - LOCAL_FIXED)) {
            *problem = "a method record's local names run past the end of the record";
            return 0;
        }
        used += LOCAL_FIXED + n;
    }
    // The stored size counts, not the bytes used: a record may have more bytes after its last
    // local, and the walk steps over them.
    return size;
}

// Walks the records without keeping any: the bytes they take, or 0 with the
// problem set. Counts are taken whole; one that cannot fit is refused by the
// same check as a record that runs past the end.
uint64_t checkSection(const uint8_t* section, uint64_t bytesLeft, uint64_t counts[4],
                      const char** problem) {
    if (bytesLeft < DEBUG_RECORDS) {
        *problem = "its header runs past the end of the image";
        return 0;
    }
    const uint32_t countAt[4] = {DEBUG_FILE_COUNT, DEBUG_LINE_COUNT, DEBUG_GLOBAL_COUNT,
                                 DEBUG_METHOD_COUNT};
    for (int i = 0; i < 4; ++i) {
        counts[i] = readImageU64(section + countAt[i] + ITEM_VALUE);
    }
    uint64_t used = DEBUG_RECORDS;
    for (uint64_t i = 0; i < counts[0]; ++i) {
        uint64_t left = bytesLeft - used;
        // The length word is read only once four bytes are known to be left, which also keeps the
        // subtraction from wrapping.
        if (left < FILE_NAME_FIXED || readImageU32(section + used) > left - FILE_NAME_FIXED) {
            *problem = "a file name record runs past the end of the image";
            return 0;
        }
        uint32_t n = readImageU32(section + used);
        // The length already fits here, so this fails only for a length of 0 or a last byte that
        // is not NUL.
        if (!nameFits(section + used + FILE_NAME_FIXED, n, left - FILE_NAME_FIXED)) {
            *problem = "a file name record holds no NUL-terminated name";
            return 0;
        }
        used += FILE_NAME_FIXED + n;
    }
    // Dividing the space left, instead of multiplying the count, keeps a huge 64-bit count from
    // wrapping to a small product. After this test the multiplication below cannot overflow.
    if ((bytesLeft - used) / LINE_RECORD_SIZE < counts[1]) {
        *problem = "a line record runs past the end of the image";
        return 0;
    }
    used += counts[1] * LINE_RECORD_SIZE;
    for (uint64_t i = 0; i < counts[2]; ++i) {
        uint64_t left = bytesLeft - used;
        // The eight bytes of the key come first, so the name length is at byte 8 and the name at
        // byte 12.
        if (left < GLOBAL_NAME_FIXED ||
            readImageU32(section + used + 8) > left - GLOBAL_NAME_FIXED) {
            *problem = "a global name record runs past the end of the image";
            return 0;
        }
        uint32_t n = readImageU32(section + used + 8);
        if (!nameFits(section + used + GLOBAL_NAME_FIXED, n, left - GLOBAL_NAME_FIXED)) {
            *problem = "a global name record holds no NUL-terminated name";
            return 0;
        }
        used += GLOBAL_NAME_FIXED + n;
    }
    for (uint64_t i = 0; i < counts[3]; ++i) {
        uint64_t size = checkMethodRecord(section + used, bytesLeft - used, problem);
        // checkMethodRecord has already set the problem, so only the failure is passed on.
        if (size == 0) {
            return 0;
        }
        used += size;
    }
    return used;
}

// Reads the whole file named in the ANSI code page; null when it cannot be
// opened or read to its end. The block is NUL-terminated and *length counts the bytes
// before that NUL.
uint8_t* readWholeFile(const char* name, uint64_t* length) {
    int32_t units = 0;
    char16_t* path = qostl::convertEncodingWide(qostl::ENCODING_ANSI, name, -1,
                                                qostl::ENCODING_UTF16, 0, &units);
    if (path == nullptr) {
        return nullptr;
    }
    uint8_t* block = nullptr;
    if (units > 0) {
        qostl::qoFileInputStream stream(path);
        int64_t size = stream.open() ? stream.length() : -1;
        if (size >= 0) {
            // The extra byte holds the NUL. It also means that an empty file gives a block of its
            // own with length 0, which is different from the null of a failed read.
            block = static_cast<uint8_t*>(qostl::qoAlloc(static_cast<uint64_t>(size) + 1));
        }
        if (block != nullptr) {
            uint64_t got = 0;
            while (got < static_cast<uint64_t>(size)) {
                uint64_t want = static_cast<uint64_t>(size) - got;
                // Reads are cut to 1 GiB because the count comes back as an int32_t.
                int32_t n = stream.read(
                    block + got, want > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(want));
                if (n <= 0) {
                    break;
                }
                got += static_cast<uint64_t>(n);
            }
            // A read that ends early (a directory, a read error, a file cut
            // while it was read) gives no text; the next request tries again.
            if (got != static_cast<uint64_t>(size)) {
                qostl::qoFree(block);
                block = nullptr;
            } else {
                block[got] = 0;
                *length = got;
            }
        }
        stream.close();
    }
    qostl::qoFree(path);
    return block;
}

// The file's text as the report shows it: UTF-8 without its byte-order mark,
// converted to the ANSI code page; other bytes unchanged. A conversion that
// cannot be made keeps the bytes, so nothing of the file is lost.
bool appendSourceText(qostl::qoString& text, const uint8_t* bytes, uint64_t length) {
    const char* from = reinterpret_cast<const char*>(bytes);
    // isUtf8Text refuses fewer than three bytes, so the three bytes of the mark can be read
    // without another length check.
    if (isUtf8Text(bytes, length)) {
        if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            from += 3;
            length -= 3;
        }
        // A file that holds nothing but the byte-order mark ends here as an empty text.
        if (length == 0) {
            return text.initEmpty();
        }
        // The converter takes an int32_t length; a longer text skips it and keeps its bytes.
        if (length <= INT32_MAX) {
            int32_t converted = 0;
            char* block =
                qostl::convertEncoding(qostl::ENCODING_UTF8, from, static_cast<int32_t>(length),
                                       qostl::ENCODING_ANSI, 0, &converted);
            if (block != nullptr && converted > 0) {
                bool made = text.initFromBytes(block, static_cast<uint64_t>(converted));
                qostl::qoFree(block);
                return made;
            }
            qostl::qoFree(block);
        }
    }
    // from and length have already moved past a byte-order mark, so the mark is gone even when the
    // conversion failed.
    return text.initFromBytes(from, length);
}

// Null stands for a file that could not be read as well as for lack of memory. Whatever was made
// up to the failure is freed here, so the caller owns either a complete SourceLines or nothing.
SourceLines* loadSourceFile(const char* name) {
    uint64_t length = 0;
    uint8_t* bytes = readWholeFile(name, &length);
    if (bytes == nullptr) {
        return nullptr;
    }
    qostl::qoString text;
    bool made = appendSourceText(text, bytes, length);
    qostl::qoFree(bytes);
    if (!made) {
        text.destroy();
        return nullptr;
    }
    auto* lines = static_cast<SourceLines*>(qostl::qoAlloc(sizeof(SourceLines)));
    if (lines != nullptr) {
        // The block comes from qoAlloc, so the object is constructed in place and must be taken
        // down by hand: destroy, then the destructor, then qoFree.
        new (lines) SourceLines();
        if (!text.splitByChar(*lines, '\n')) {
            lines->destroy();
            lines->~SourceLines();
            qostl::qoFree(lines);
            lines = nullptr;
        }
    }
    text.destroy();
    return lines;
}

void freeSourceLines(SourceLines* lines) {
    // Slots whose file was never loaded hold null, and clearSourceCache passes them too.
    if (lines != nullptr) {
        lines->destroy();
        lines->~SourceLines();
        qostl::qoFree(lines);
    }
}

const uint8_t* findRecord(const DebugInfo::RecordMap& map, uint64_t key) {
    // The cast keeps all 64 bits, and load casts its keys in the same way, so both sides agree
    // even on keys with the top bit set.
    auto* node = map.findNode(static_cast<int64_t>(key));
    return node != nullptr ? node->value : nullptr;
}

}  // namespace

const char* MethodDebugRecord::localName(uint32_t index, uint32_t* length) const {
    if (at_ == nullptr || index >= localCount()) {
        return nullptr;
    }
    // load checked that every local lies inside the record.
    const uint8_t* at = at_ + METHOD_FIXED + readImageU32(at_ + 12);
    // Locals have no index of their own, so the walk steps over each earlier one. With the locals
    // "i" and "sum" the first takes 4 + 2 = 6 bytes, so index 1 starts 6 bytes on; its stored
    // length 4 counts the NUL and is reported as 3.
    for (uint32_t i = 0; i < index; ++i) {
        at += LOCAL_FIXED + readImageU32(at);
    }
    if (length != nullptr) {
        *length = readImageU32(at) - 1;
    }
    return reinterpret_cast<const char*>(at + LOCAL_FIXED);
}

bool isUtf8Text(const uint8_t* bytes, uint64_t length) {
    // This also keeps length - 3 below from wrapping.
    if (length < 3) {
        return false;
    }
    // The byte-order mark decides alone; the bytes after it are not looked at.
    if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return true;
    }
    uint64_t limit = length - 3;
    uint64_t at = 0;
    while (at < limit) {
        uint8_t b = bytes[at];
        uint64_t follow;
        // ASCII bytes pass one at a time, so a plain ASCII text counts as UTF-8.
        if (b < 0x80) {
            ++at;
            continue;
        }
        if (b < 0xC0) {
            return false;
        }
        if (b < 0xE0) {
            follow = 1;
        } else if (b < 0xF0) {
            follow = 2;
        } else {
            return false;
        }
        if (at + follow >= limit) {
            return true;
        }
        for (uint64_t k = 1; k <= follow; ++k) {
            // Following bytes must have the form 10xxxxxx. For 0xC3 0xA9, follow is 1 and 0xA9 &
            // 0xC0 is 0x80, so the pair passes and at moves on by 2.
            if ((bytes[at + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        at += follow + 1;
    }
    return true;
}

DebugInfo::~DebugInfo() {
    // The cached lines hang on plain pointers in sourceCaches_, so they are freed before the array
    // itself goes.
    clearSourceCache();
    fileNames_.destroy();
    sourceCaches_.destroy();
}

int64_t DebugInfo::load(const uint8_t* codeBase, const uint8_t* section, uint64_t bytesLeft,
                        const char** problem) {
    const char* ignored = nullptr;
    if (problem == nullptr) {
        problem = &ignored;
    }
    // The old contents go before the new section is checked, so a refused section leaves the
    // object empty, not with its former data.
    clearSourceCache();
    uint64_t counts[4];
    // counts is filled in only when used is not 0; the return below keeps the loops from reading
    // it otherwise.
    uint64_t used = section != nullptr ? checkSection(section, bytesLeft, counts, problem) : 0;
    if (used == 0) {
        if (section == nullptr) {
            *problem = "there is no section";
        }
        return -1;
    }
    codeBase_ = codeBase;
    bool complete = true;
    uint64_t at = DEBUG_RECORDS;
    for (uint64_t i = 0; i < counts[0] && complete; ++i) {
        // Each name gets an empty cache slot at the same index. sourceLines checks an index
        // against the slots alone and then uses it for the names, so the two lists must stay
        // equally long.
        complete = fileNames_.pushBack(reinterpret_cast<const char*>(section + at + 4)) != 0 &&
                   sourceCaches_.pushBack(nullptr) != 0;
        at += FILE_NAME_FIXED + readImageU32(section + at);
    }
    for (uint64_t i = 0; i < counts[1] && complete; ++i) {
        const uint8_t* record = section + at;
        complete = lineMap_.insertUnique(static_cast<int64_t>(readImageU64(record)), record,
                                         true) != nullptr;
        at += LINE_RECORD_SIZE;
    }
    for (uint64_t i = 0; i < counts[2] && complete; ++i) {
        const uint8_t* record = section + at;
        complete = globalMap_.insertUnique(static_cast<int64_t>(readImageU64(record)), record,
                                           true) != nullptr;
        at += GLOBAL_NAME_FIXED + readImageU32(record + 8);
    }
    for (uint64_t i = 0; i < counts[3] && complete; ++i) {
        const uint8_t* record = section + at;
        complete = methodMap_.insertUnique(static_cast<int64_t>(readImageU64(record)), record,
                                           true) != nullptr;
        // Steps by the stored size, as checkSection did, so both passes find the same record
        // starts.
        at += readImageU32(record + 8);
    }
    // A partly filled set of maps is dropped whole, so a failed load does not leave lookups that
    // know only some of the records.
    if (!complete) {
        clearSourceCache();
        *problem = "out of memory for the debug information";
        return -1;
    }
    return static_cast<int64_t>(used);
}

LineRecord DebugInfo::findLineRecordAt(const uint8_t* address) const {
    // codeBase_ is null until a load succeeds. An address below it would wrap to a huge offset, so
    // both cases give an empty record.
    if (codeBase_ == nullptr || address < codeBase_) {
        return LineRecord();
    }
    return findLineRecord(static_cast<uint64_t>(address - codeBase_));
}

LineRecord DebugInfo::findLineRecord(uint64_t codeOffset) const {
    return LineRecord(findRecord(lineMap_, codeOffset));
}

MethodDebugRecord DebugInfo::findMethodRecord(uint64_t imageOffset) const {
    return MethodDebugRecord(findRecord(methodMap_, imageOffset));
}

GlobalNameRecord DebugInfo::findGlobalName(uint64_t codeOffset) const {
    return GlobalNameRecord(findRecord(globalMap_, codeOffset));
}

const char* DebugInfo::sourceFileName(uint64_t index) const {
    return index < fileNames_.size ? fileNames_.data[index] : nullptr;
}

int64_t DebugInfo::findSourceFile(const char* name) const {
    if (name == nullptr) {
        return -1;
    }
    for (uint64_t i = 0; i < fileNames_.size; ++i) {
        // The match is exact, upper and lower case included, and the first of two equal names
        // wins.
        if (std::strcmp(fileNames_.data[i], name) == 0) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

const SourceLines* DebugInfo::sourceLines(uint64_t index) {
    if (index >= sourceCaches_.size) {
        return nullptr;
    }
    // The slots are plain pointers in a growable array, so the atomic access goes through a
    // reference. The acquire here pairs with the release in the exchange below: a thread that sees
    // the pointer also sees the finished lines.
    std::atomic_ref<SourceLines*> slot(sourceCaches_.data[index]);
    SourceLines* cached = slot.load(std::memory_order_acquire);
    if (cached != nullptr) {
        return cached;
    }
    SourceLines* lines = loadSourceFile(fileNames_.data[index]);
    // A failure is not stored, so the next request reads the file again.
    if (lines == nullptr) {
        return nullptr;
    }
    SourceLines* expected = nullptr;
    // The file is read without a lock, so two threads may both load it, but only one copy gets
    // into the slot. On failure the exchange puts the winner's pointer into expected. The returned
    // lines live until clearSourceCache, which must not run while a caller still uses them.
    if (!slot.compare_exchange_strong(expected, lines, std::memory_order_acq_rel)) {
        // Another thread stored its copy first; both callers see that one.
        freeSourceLines(lines);
        return expected;
    }
    return lines;
}

void DebugInfo::clearSourceCache() {
    // The lines are freed while the array still points to them. The names and records lie in the
    // image, so for those only the pointers are dropped.
    for (SourceLines* lines : sourceCaches_) {
        freeSourceLines(lines);
    }
    sourceCaches_.clear(true);
    fileNames_.clear(true);
    lineMap_.clear();
    globalMap_.clear();
    methodMap_.clear();
    codeBase_ = nullptr;
}

}  // namespace exec
