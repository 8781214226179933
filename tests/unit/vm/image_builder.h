#pragma once
// Builds the records of a program image by hand in a test buffer, laid out as the
// image format says: class records with their method and member blocks, string
// pool records, names for ImageStringRefs, Value cells and library records. The
// records go wherever the test puts them, so that odd offsets exercise the
// unaligned reads; cells are 32-byte aligned, as in a ConstantTable.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exec/image_format.h"
#include "exec/imagespan.h"
#include "exec/instruction.h"

namespace imagetest {

class TestImage {
public:
    static constexpr uint64_t SIZE = 1 << 16;

    TestImage() { std::memset(bytes_, 0, sizeof bytes_); }

    uint8_t* at(uint64_t offset) { return bytes_ + offset; }
    uint64_t offsetOf(const uint8_t* p) const { return static_cast<uint64_t>(p - bytes_); }
    exec::ImageSpan span() { return exec::ImageSpan(bytes_, top_); }
    uint64_t top() const { return top_; }

    // n zero bytes at the next multiple of align, plus skew.
    uint64_t reserve(uint64_t n, uint64_t align = 1, uint64_t skew = 0) {
        uint64_t at = (top_ + align - 1) / align * align + skew;
        top_ = at + n;
        return at;
    }
    uint64_t cell() { return reserve(exec::CELL_SIZE, 32); }
    uint64_t text(const std::string& s) {
        uint64_t at = reserve(s.size() + 1);
        std::memcpy(bytes_ + at, s.data(), s.size());
        return at;
    }
    uint64_t poolString(const std::string& s) {
        uint64_t at = reserve(exec::STRING_RECORD_BYTES + s.size() + 1);
        exec::storeU32(bytes_ + at, exec::STRING_RECORD_TAG);
        exec::storeU64(bytes_ + at + exec::STRING_RECORD_LENGTH, s.size());
        std::memcpy(bytes_ + at + exec::STRING_RECORD_BYTES, s.data(), s.size());
        return at;
    }
    // An ImageStringRef at the field naming a copy of the text.
    void stringRef(uint64_t field, const std::string& s) {
        uint64_t t = text(s);
        exec::storeI64(bytes_ + field, static_cast<int64_t>(t) - static_cast<int64_t>(field));
        exec::storeU32(bytes_ + field + 8, static_cast<uint32_t>(s.size()));
    }

private:
    alignas(32) uint8_t bytes_[SIZE];
    uint64_t top_ = 64;
};

struct MethodDraft {
    std::string shortName;
    std::string signature;
    uint32_t opcode = exec::OP_jump;  // 78, 2 or 79
    uint64_t key = 0;                 // the native key of opcode 2
    uint32_t kind = 23;
};

// A member item. target: the image offset of the cell it names (kinds 31 and
// 34, and kind 18 of the tables that name cells elsewhere); -1 for the Value
// image of the item itself.
struct MemberDraft {
    uint32_t kind = 18;
    std::string simpleName;
    std::string qualifiedName;
    int64_t target = -1;
};

constexpr uint32_t SUPER_NONE = 0;
constexpr uint32_t SUPER_CELL = 17;
constexpr uint32_t SUPER_NUMBER = 28;

struct ClassDraft {
    uint64_t cell = 0;  // offset of the class cell
    std::string name;   // empty: item 2 is 0
    std::string path;
    uint64_t constructor = 0;  // image offsets, 0 for none
    uint64_t finaliser = 0;
    uint32_t superKind = SUPER_NONE;
    int64_t superValue = 0;  // class number, or the offset of the cell (-1: none)
    uint64_t library = 0;    // offset of a library record, 0 for none
    uint32_t typeNumber = 0;
    uint32_t groupCodeA = 14;
    uint32_t groupCodeB = 0;
    std::vector<MethodDraft> methodsA, methodsB;
    std::vector<MemberDraft> fields, statics, inner;
};

inline uint64_t recordLength(const ClassDraft& c) {
    auto block = [](size_t n) { return uint64_t{8} + 64 * n; };
    return exec::CLASS_BLOCKS + block(c.methodsA.size()) + block(c.methodsB.size()) +
           block(c.fields.size()) + block(c.statics.size()) + block(c.inner.size());
}

inline void writeItem(TestImage& image, uint64_t at, uint32_t kind, uint64_t value) {
    exec::storeU32(image.at(at), kind);
    exec::storeU64(image.at(at + 4), value);
}

// Writes the class record at the offset (which the test chose) and its names.
inline void writeClassRecord(TestImage& image, uint64_t record, const ClassDraft& c) {
    uint64_t length = recordLength(c);
    int64_t end = static_cast<int64_t>(record + length);
    auto fromEnd = [end](uint64_t offset) {
        return static_cast<uint64_t>(static_cast<int64_t>(offset) - end);
    };
    // A gap after the record: a displacement of 0 would mean "none".
    image.reserve(4);
    exec::storeU32(image.at(record), exec::LINK_CLASS_RECORD);
    writeItem(image, record + exec::CLASS_ITEM_CELL, 17, fromEnd(c.cell));
    writeItem(image, record + exec::CLASS_ITEM_LENGTH, 0, length);
    writeItem(image, record + exec::CLASS_ITEM_NAME, 27,
              c.name.empty() ? 0 : fromEnd(image.poolString(c.name)));
    writeItem(image, record + exec::CLASS_ITEM_INITIALISER, c.constructor ? 17 : 0,
              c.constructor ? fromEnd(c.constructor) : 0);
    writeItem(image, record + exec::CLASS_ITEM_FINALISER, c.finaliser ? 17 : 0,
              c.finaliser ? fromEnd(c.finaliser) : 0);
    uint64_t superValue = static_cast<uint64_t>(c.superValue);
    if (c.superKind == SUPER_CELL && c.superValue >= 0) {
        superValue = fromEnd(static_cast<uint64_t>(c.superValue));
    }
    writeItem(image, record + exec::CLASS_ITEM_SUPERCLASS, c.superKind, superValue);
    writeItem(image, record + exec::CLASS_ITEM_PATH, 27, fromEnd(image.poolString(c.path)));
    writeItem(image, record + exec::CLASS_ITEM_LIBRARY, c.library ? 17 : 0,
              c.library ? fromEnd(c.library) : 0);
    writeItem(image, record + exec::CLASS_ITEM_MODULE, 0, 0x5555);
    exec::storeU32(image.at(record + exec::CLASS_TYPE_CODE), c.typeNumber);

    uint64_t at = record + exec::CLASS_BLOCKS;
    auto methods = [&](uint32_t group, const std::vector<MethodDraft>& list) {
        exec::storeU32(image.at(at), group);
        exec::storeU32(image.at(at + 4), static_cast<uint32_t>(list.size()));
        at += 8;
        for (const MethodDraft& m : list) {
            exec::storeU32(image.at(at), m.kind);
            image.stringRef(at + exec::ENTRY_SHORT_NAME, m.shortName);
            image.stringRef(at + exec::ENTRY_FULL_NAME, m.signature);
            uint64_t body = at + 32;
            exec::storeU32(image.at(body), m.opcode);
            if (m.opcode == exec::OP_nativeStub) {
                writeItem(image, body + 4, 17, m.key);
            } else if (m.opcode == exec::OP_jump) {
                writeItem(image, body + 4, 17, 0x40);
            }
            at += 64;
        }
    };
    auto members = [&](uint32_t tag, const std::vector<MemberDraft>& list) {
        exec::storeU32(image.at(at), tag);
        exec::storeU32(image.at(at + 4), static_cast<uint32_t>(list.size()));
        at += 8;
        for (const MemberDraft& m : list) {
            exec::storeU32(image.at(at), m.kind);
            image.stringRef(at + 4, m.simpleName);
            image.stringRef(at + 16, m.qualifiedName);
            uint64_t word = at + 32;
            int64_t d = m.target < 0 ? 0 : m.target - static_cast<int64_t>(word);
            exec::storeI64(image.at(word), d);
            at += 64;
        }
    };
    methods(c.groupCodeA, c.methodsA);
    methods(c.groupCodeB, c.methodsB);
    members(exec::MEMBER_BLOCK_FIELDS, c.fields);
    members(exec::MEMBER_BLOCK_STATICS, c.statics);
    members(exec::MEMBER_BLOCK_CLASSES, c.inner);
}

// A library record: u64 size, u32 name length, the name, u32 mode, u32 function
// count, then 96-byte function records naming the symbols.
inline uint64_t writeLibraryRecord(TestImage& image, const std::string& name, uint32_t mode,
                                   const std::vector<std::string>& symbols) {
    uint64_t size = 20 + name.size() + 96 * symbols.size();
    uint64_t at = image.reserve(size, 1, 1);
    exec::storeU64(image.at(at), size);
    exec::storeU32(image.at(at + 8), static_cast<uint32_t>(name.size()));
    std::memcpy(image.at(at + 12), name.data(), name.size());
    exec::storeU32(image.at(at + 12 + name.size()), mode);
    exec::storeU32(image.at(at + 16 + name.size()), static_cast<uint32_t>(symbols.size()));
    uint64_t f = at + 20 + name.size();
    for (const std::string& s : symbols) {
        exec::storeU32(image.at(f), 23);
        image.stringRef(f + exec::ENTRY_SHORT_NAME, s);
        image.stringRef(f + exec::ENTRY_FULL_NAME, "/int@/" + s + "()");
        exec::storeU32(image.at(f + 32), exec::OP_callForeign);
        exec::storeU32(image.at(f + 36), 19);
        f += 96;
    }
    return at;
}

}  // namespace imagetest
