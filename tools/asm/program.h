#pragma once
// The assembler's picture of a program between parsing and layout: the items of
// each region in text order, each a run of bytes with the fix-ups that are filled
// once every item has its image offset, and the tables that become the string
// pool and the sections.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/asm/assembler.h"

namespace tmvasm {

// The regions of the image in their order. The string pool and the generated
// sections come after the link area; TAIL holds data the text appends after them.
enum Region { STARTUP, CODE, LINK, TAIL, REGION_COUNT };

// What a fix-up points at: a label (code, cell or record), a string-pool record or
// a name of the SymbolNameSection.
struct Ref {
    enum Type { LABEL, POOL, SYMBOL } type = LABEL;
    std::string label;
    uint32_t index = 0;
};

enum class FixMode {
    DISPLACEMENT,  // signed 64-bit target minus (item offset + anchor)
    ABSOLUTE,      // the target's image offset
    CODE_OFFSET,   // the target's image offset minus the code base (176)
};

struct Fixup {
    uint32_t at = 0;      // where the 8 bytes go, from the item's first byte
    uint32_t anchor = 0;  // for DISPLACEMENT: the anchor, from the item's first byte
    FixMode mode = FixMode::DISPLACEMENT;
    Ref ref;
    int line = 0;
};

// One line of the listing: a run of an item's bytes and the text beside it.
struct Row {
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string text;
};

// An entry of a ConstantTable: its EntryDescriptor and body, placed once the
// table's padding is known.
struct TableEntry {
    uint32_t kind = 0;
    std::string label;  // names the body (the cell); anonymous labels begin with '#'
    uint32_t shortName = 0;
    uint32_t fullName = 0;
    std::vector<uint8_t> body;  // 32 bytes, or 64 for a foreign-call entry
    std::vector<Fixup> fixups;  // offsets from the body's first byte
    int line = 0;
    std::string text;
};

struct SwitchCase {
    int64_t key = 0;
    std::string label;
    int line = 0;
    std::string text;
};

struct Item {
    enum Kind { PLAIN, TABLE, SWITCH } kind = PLAIN;
    int line = 0;
    std::string text;
    bool instruction = false;
    std::vector<uint8_t> bytes;
    std::vector<Fixup> fixups;
    std::vector<std::pair<std::string, uint32_t>> labels;  // defined at offsets in the item
    std::vector<Row> rows;                                 // empty: one row for the item

    // TABLE: the entries and the padding count (-1: align to 32 bytes).
    int pad = -1;
    std::vector<TableEntry> entries;
    // SWITCH: the case entries that follow the instruction.
    std::vector<SwitchCase> cases;

    // A LineRecord for this instruction.
    bool hasLine = false;
    uint64_t lineWord = 0;
    std::string methodLabel;  // the enclosing method's start, empty outside any method
    std::string lineLabel;    // the instruction's own anonymous label
};

struct PoolString {
    uint8_t mode = 0;
    std::string bytes;
};

struct ForeignSignature {
    uint8_t convention = 0;
    uint8_t argumentCount = 0;
    uint8_t returnCode = 0;
    std::vector<uint8_t> parameters;
};

struct LibraryFunction {
    std::string label;  // names the opcode-3 instruction at +32
    uint32_t symbol = 0;
    uint32_t signature = 0;
    ForeignSignature foreign;
    int line = 0;
    std::string text;
};

struct Library {
    std::string label;  // names the LibraryRecord's first byte
    std::string name;
    uint32_t mode = 0;
    std::vector<LibraryFunction> functions;
    int line = 0;
    std::string text;
};

struct MethodDebug {
    std::string name;
    std::string label;  // the method's first instruction
    std::vector<std::string> locals;
};

struct HeaderFields {
    uint32_t magic = 0x20214258;
    uint32_t format = 1009;
    uint64_t version = 0;
    uint32_t word16 = 4096;
    uint32_t word20 = 0;
    uint32_t word24 = 0;
    uint64_t word28 = 0;
    uint64_t timestamp = 0;
    bool hasIcon = false;
    uint32_t icon = 0;  // pool index
};

struct Program {
    HeaderFields header;
    std::vector<Item> regions[REGION_COUNT];
    std::vector<PoolString> pool;
    std::map<std::pair<uint8_t, std::string>, uint32_t> poolIndex;
    std::vector<std::string> symbols;
    std::map<std::string, uint32_t> symbolIndex;
    std::vector<std::string> files;
    std::vector<Library> libraries;
    std::vector<MethodDebug> methods;
    std::vector<std::string> entryLabels;  // every ConstantTable entry, for the global names
    std::vector<std::string> entryNames;
    uint32_t anonymous = 0;

    uint32_t internPool(uint8_t mode, const std::string& bytes) {
        auto key = std::make_pair(mode, bytes);
        auto it = poolIndex.find(key);
        if (it != poolIndex.end()) {
            return it->second;
        }
        uint32_t index = static_cast<uint32_t>(pool.size());
        pool.push_back({mode, bytes});
        poolIndex.emplace(std::move(key), index);
        return index;
    }
    uint32_t internSymbol(const std::string& name) {
        auto it = symbolIndex.find(name);
        if (it != symbolIndex.end()) {
            return it->second;
        }
        uint32_t index = static_cast<uint32_t>(symbols.size());
        symbols.push_back(name);
        symbolIndex.emplace(name, index);
        return index;
    }
    std::string anonymousLabel(char tag) {
        return std::string("#") + tag + std::to_string(anonymous++);
    }
};

// Parses the text into the program; errors go to the list, one per faulty line.
void parseProgram(std::string_view text, Program& program, std::vector<Diagnostic>& errors);

// Lays the program out and writes the image (and the listing when asked).
void emitImage(Program& program, const Options& options, Assembly& out);

// Little-endian writers into a byte vector.
inline void putU8(std::vector<uint8_t>& b, uint8_t v) {
    b.push_back(v);
}
inline void putU16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
inline void putU64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
inline void patchU64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void patchU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace tmvasm
