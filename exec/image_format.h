#pragma once
// The program image: one block of bytes, little-endian throughout, in this order:
//
//   0    ImageHeader (176 bytes)
//   176  start-up block          code that initialises the statics and calls the entry
//   [136] method code            the instruction stream continues; code base = image + 176
//   [144] link area              ConstantTables, native stubs, ClassRecords, fillers
//   [152] string pool            StringPoolRecords, one after another
//   [160] section list           sections 156, 162, 163 to the end of the image
//
// [n] is the u64 header field at offset n that gives where the region begins.
// An offset is counted from the first byte of the image. A displacement is a
// signed 64-bit distance from a stated anchor: an ImageStringRef from its own first
// byte, a ClassRecord item from the record's end, an instruction operand from the
// end of its instruction, an alias cell from the cell itself.
//
// Fields are read and written through loadU32 and its kin below (memcpy), never by
// casting a pointer: nothing in the image is aligned except the cells of a
// ConstantTable, which start on 32-byte boundaries of the image.

#include <bit>
#include <cstdint>
#include <cstring>

namespace exec {

inline uint8_t loadU8(const uint8_t* p) {
    return *p;
}
inline uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t loadU64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline int64_t loadI64(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeU32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void storeU64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void storeI64(uint8_t* p, int64_t v) {
    std::memcpy(p, &v, sizeof v);
}

static_assert(std::endian::native == std::endian::little,
              "the image is little-endian and the helpers copy bytes unchanged");

// ---------------------------------------------------------------------------
// Header
//
//   +0   u32 magic "XB! "          +4   u32 format version (read, not validated)
//   +8   u64 application version   +16  u32, +20 u32, +24 u32, +28 u64 (application words)
//   +36  u64 application timestamp +44  16 bytes
//   +60  u64 offset of the application icon (a byte-data StringPoolRecord)
//   +68  68 reserved zero bytes
//   +136 u64 end of the start-up block = start of the method code
//   +144 u64 start of the link area    +152 u64 start of the string pool
//   +160 u64 start of the section list +168 u64 offset of the SymbolNameSection

constexpr uint32_t IMAGE_MAGIC = 0x20214258;
constexpr uint32_t IMAGE_FORMAT_VERSION = 1009;
constexpr uint32_t IMAGE_HEADER_SIZE = 176;
constexpr uint32_t IMAGE_CODE_BASE = 176;  // code offset 0, the first start-up instruction

constexpr uint32_t HEADER_MAGIC = 0;
constexpr uint32_t HEADER_FORMAT_VERSION = 4;
constexpr uint32_t HEADER_APPLICATION = 8;  // the 60-byte application block
constexpr uint32_t HEADER_APPLICATION_SIZE = 60;
constexpr uint32_t HEADER_APP_VERSION = 8;
constexpr uint32_t HEADER_APP_WORD16 = 16;  // 4096 in images the compiler writes
constexpr uint32_t HEADER_APP_WORD20 = 20;
constexpr uint32_t HEADER_APP_WORD24 = 24;
constexpr uint32_t HEADER_APP_WORD28 = 28;  // u64
constexpr uint32_t HEADER_APP_TIMESTAMP = 36;
constexpr uint32_t HEADER_APP_BYTES44 = 44;  // 16 bytes
constexpr uint32_t HEADER_APP_ICON = 60;
constexpr uint32_t HEADER_RESERVED = 68;
constexpr uint32_t HEADER_RESERVED_SIZE = 68;
constexpr uint32_t HEADER_CODE_START = 136;
constexpr uint32_t HEADER_LINK_AREA = 144;
constexpr uint32_t HEADER_STRING_POOL = 152;
constexpr uint32_t HEADER_SECTIONS = 160;
constexpr uint32_t HEADER_SYMBOL_SECTION = 168;

static_assert(HEADER_APPLICATION + HEADER_APPLICATION_SIZE == HEADER_RESERVED);
static_assert(HEADER_RESERVED + HEADER_RESERVED_SIZE == HEADER_CODE_START);
static_assert(HEADER_SYMBOL_SECTION + 8 == IMAGE_HEADER_SIZE);

// ---------------------------------------------------------------------------
// Small shapes
//
// Item (12 bytes), as an instruction operand:  +0 u32 kind  +4 u64 value
// ImageStringRef (12 bytes):                   +0 i64 displacement from its own first
//                                              byte to the text  +8 u32 length; the
//                                              text is followed by a NUL
// EntryDescriptor (32 bytes), the head of constant-table entries, method and
// member records and NativeFunctionRecords:
//   +0 u32 kind  +4 ImageStringRef short name  +16 ImageStringRef full name  +28 u32 0
// The names of EntryDescriptors live in the SymbolNameSection.

constexpr uint32_t ITEM_SIZE = 12;
constexpr uint32_t ITEM_KIND = 0;
constexpr uint32_t ITEM_VALUE = 4;

constexpr uint32_t STRING_REF_SIZE = 12;
constexpr uint32_t STRING_REF_DISPLACEMENT = 0;
constexpr uint32_t STRING_REF_LENGTH = 8;

constexpr uint32_t ENTRY_DESCRIPTOR_SIZE = 32;
constexpr uint32_t ENTRY_KIND = 0;
constexpr uint32_t ENTRY_SHORT_NAME = 4;
constexpr uint32_t ENTRY_FULL_NAME = 16;
constexpr uint32_t ENTRY_ZERO = 28;
constexpr uint32_t ENTRY_BODY = 32;

static_assert(ENTRY_SHORT_NAME + STRING_REF_SIZE == ENTRY_FULL_NAME);
static_assert(ENTRY_FULL_NAME + STRING_REF_SIZE == ENTRY_ZERO);

// A Value cell as the image holds it (the cell of vm/value.h):
//   +0 i32 lock count  +4 u16 guard  +6 u16 0   (in a kind-18 entry: the u64 key)
//   +8 u64 payload     +16 u8 type: TypeCode low nibble, flags high nibble
//   +20 u32 String length  +24 u64 owner
// Numbers narrower than 8 bytes sit zero-extended in the payload.
constexpr uint32_t CELL_SIZE = 32;
constexpr uint32_t CELL_LOCK = 0;
constexpr uint32_t CELL_PAYLOAD = 8;
constexpr uint32_t CELL_TYPE = 16;
constexpr uint32_t CELL_LENGTH = 20;
constexpr uint32_t CELL_OWNER = 24;

// The TypeCodes a cell stores in the low nibble of its type byte.
enum CellType : uint8_t {
    CELL_NULL = 0,
    CELL_BYTE = 1,
    CELL_CHAR = 2,
    CELL_SHORT = 3,
    CELL_INT = 4,
    CELL_LONG = 5,
    CELL_DOUBLE = 6,
    CELL_BOOL = 7,
    CELL_STRING = 8,
    CELL_TYPE_MARKER = 9,
    CELL_OBJECT = 10,
};

// ---------------------------------------------------------------------------
// Link area: records in any order, each starting with a u32 tag.

enum LinkTag : uint32_t {
    LINK_NATIVE_STUB = 2,  // 28 bytes: a native stub instruction with a key to bind
    LINK_FILLER_20 = 20,   // 16 bytes: the tag and 12 zero bytes
    LINK_FILLER_25 = 25,
    LINK_FILLER_26 = 26,
    LINK_ABSTRACT_STUB = 79,  // 28 bytes: the stub of an abstract method
    LINK_CONSTANT_TABLE = 99,
    LINK_CLASS_RECORD = 154,
};

constexpr uint32_t FILLER_SIZE = 16;

// NativeMethodStub (tags 2 and 79), one instruction of 28 bytes:
//   +0 u32 opcode 2 or 79   +4 u32 kind (17 for 2, 0 for 79)
//   +8 u64 NativeRegistry key, replaced when bound by the displacement from +28 to
//      the native function
//   +16 u32 kind 27         +20 i64 displacement from +28 to the StringPoolRecord of
//      the method's signature
constexpr uint32_t STUB_SIZE = 28;
constexpr uint32_t STUB_KEY_KIND = 4;
constexpr uint32_t STUB_KEY = 8;
constexpr uint32_t STUB_SIGNATURE_KIND = 16;
constexpr uint32_t STUB_SIGNATURE = 20;

// NativeRegistry key: class number << 48 | group code << 32 | ordinal.
constexpr uint32_t NATIVE_GROUP_INSTANCE = 14;
constexpr uint32_t NATIVE_GROUP_STATIC = 23;
constexpr uint64_t nativeKey(uint32_t classNumber, uint32_t groupCode, uint32_t ordinal) {
    return (static_cast<uint64_t>(classNumber & 0xFFFF) << 48) |
           (static_cast<uint64_t>(groupCode & 0xFFFF) << 32) | ordinal;
}

// ConstantTable (tag 99):
//   +0 u32 99   +4 u8 N   +5 N + 3 zero bytes   +8+N u32 entry count
//   +12+N entries, the first on a 32-byte boundary of the image when N is chosen so
// An entry is an EntryDescriptor and a 32-byte body (64 bytes), except a kind-23
// entry whose body begins with the byte 3: a 64-byte body, 96 bytes in all.
constexpr uint32_t TABLE_PAD = 4;
constexpr uint32_t TABLE_FIXED_SIZE = 12;  // tag, N, 3 zero bytes, count; plus N
constexpr uint32_t TABLE_ALIGNMENT = 32;
constexpr uint32_t TABLE_ENTRY_SIZE = 64;
constexpr uint32_t TABLE_FOREIGN_ENTRY_SIZE = 96;

constexpr uint32_t tableCountOffset(uint32_t pad) {
    return 8 + pad;
}
constexpr uint32_t tableEntriesOffset(uint32_t pad) {
    return TABLE_FIXED_SIZE + pad;
}
// The N that puts the entries of a table starting at this image offset on a
// 32-byte boundary.
constexpr uint32_t tablePadFor(uint64_t tableOffset) {
    return static_cast<uint32_t>(
        (TABLE_ALIGNMENT - (tableOffset + TABLE_FIXED_SIZE) % TABLE_ALIGNMENT) % TABLE_ALIGNMENT);
}

enum EntryKind : uint32_t {
    ENTRY_STATIC = 18,  // a static or global cell; its first 8 bytes hold a key
    ENTRY_METHOD = 23,  // a jump (opcode 78) to a method, or an opcode-3 foreign call
    ENTRY_ALIAS = 31,   // a cell whose first 8 bytes hold the displacement to another cell
    ENTRY_ALIAS_34 = 34,
    ENTRY_CLASS_CELL = 85,  // zero; its ClassRecord stores the class object here
};

// A kind-18 key: class number in the high 32 bits, static-member index in the low 32.
constexpr uint64_t staticKey(uint32_t classNumber, uint32_t index) {
    return (static_cast<uint64_t>(classNumber) << 32) | index;
}

// ClassRecord (tag 154); its displacements are measured from the end of the
// record, its first byte plus item 1:
//   +0 u32 154
//   +4   item 0, kind 17: to the class cell (a kind-85 entry's Value)
//   +16  item 1, kind 0: length of the whole record
//   +28  item 2, kind 27: to the StringPoolRecord of the short name
//   +40  item 3, kind 17 or 0: to the instance-initialiser code
//   +52  item 4, kind 17 or 0: to the finaliser method's code
//   +64  item 5: kind 28 built-in class number, kind 17 to the superclass's cell
//        (-1 none), or kind 0 none
//   +76  item 6, kind 27: to the StringPoolRecord of the class path
//   +88  item 7, kind 17 or 0: to the LibraryRecord of a native library
//   +100 item 8, kind 0: the library's module handle, 0 in the image
//   +112 u32 type code
//   +116 method block 1 (instance), method block 2 (group), member blocks
//        12 (instance variables), 13 (statics), 11 (class references)
constexpr uint32_t CLASS_ITEM_CELL = 4;
constexpr uint32_t CLASS_ITEM_LENGTH = 16;
constexpr uint32_t CLASS_ITEM_NAME = 28;
constexpr uint32_t CLASS_ITEM_INITIALISER = 40;
constexpr uint32_t CLASS_ITEM_FINALISER = 52;
constexpr uint32_t CLASS_ITEM_SUPERCLASS = 64;
constexpr uint32_t CLASS_ITEM_PATH = 76;
constexpr uint32_t CLASS_ITEM_LIBRARY = 88;
constexpr uint32_t CLASS_ITEM_MODULE = 100;
constexpr uint32_t CLASS_TYPE_CODE = 112;
constexpr uint32_t CLASS_BLOCKS = 116;
constexpr int64_t CLASS_NO_SUPERCLASS = -1;

static_assert(CLASS_ITEM_MODULE + ITEM_SIZE == CLASS_TYPE_CODE);

// A block of a ClassRecord: u32 code, u32 count, then count 64-byte records.
constexpr uint32_t BLOCK_HEADER_SIZE = 8;
constexpr uint32_t BLOCK_RECORD_SIZE = 64;
constexpr uint32_t METHOD_BLOCK_INSTANCE_GROUP = 14;
enum MemberBlockCode : uint32_t {
    MEMBER_BLOCK_CLASSES = 11,
    MEMBER_BLOCK_FIELDS = 12,
    MEMBER_BLOCK_STATICS = 13,
};

// Method record: EntryDescriptor (kind 23 for a method with a body) and a 32-byte
// body holding one instruction: a jump (opcode 78, from +48) to the code, a native
// stub (opcode 2, its key at +40, bound from +60), or opcode 79 for an abstract method.
constexpr uint32_t METHOD_BODY = 32;
constexpr uint32_t METHOD_BODY_OPERAND = 40;

// Member record: EntryDescriptor (kind 18 variable, 31 or 34 reference) and a
// 32-byte Value image whose first 8 bytes hold the displacement from +32 to the
// member's cell (0: the Value image itself is the cell).
constexpr uint32_t MEMBER_CELL = 32;

// ---------------------------------------------------------------------------
// String pool
//
// StringPoolRecord: +0 u32 155  +4 u64 cache slot (0)  +12 u32 0  +16 u8 mode
//   +17 3 zero bytes  +20 u64 length  +28 the bytes, then a NUL for text only.
constexpr uint32_t STRING_RECORD_TAG = 155;
constexpr uint32_t STRING_RECORD_CACHE = 4;
constexpr uint32_t STRING_RECORD_MODE = 16;
constexpr uint32_t STRING_RECORD_LENGTH = 20;
constexpr uint32_t STRING_RECORD_BYTES = 28;
constexpr uint8_t STRING_MODE_TEXT = 0;
constexpr uint8_t STRING_MODE_BYTES = 2;

// ---------------------------------------------------------------------------
// Sections, from the offset at 160 to the end of the image, each starting with a u32 kind.

enum SectionKind : uint32_t {
    SECTION_NATIVE_IMPORTS = 156,
    SECTION_DEBUG = 162,
    SECTION_SYMBOL_NAMES = 163,
};

// Section 156: +4 u32 library count, then LibraryRecords:
//   +0 u64 size of the record   +8 u32 name length n   +12 n name bytes (no NUL)
//   +12+n u32 mode (25 at start-up, 26 on request)   +16+n u32 function count
//   +20+n that many NativeFunctionRecords
constexpr uint32_t IMPORTS_LIBRARY_COUNT = 4;
constexpr uint32_t IMPORTS_LIBRARIES = 8;
constexpr uint32_t LIBRARY_SIZE = 0;
constexpr uint32_t LIBRARY_NAME_LENGTH = 8;
constexpr uint32_t LIBRARY_NAME = 12;
constexpr uint32_t LIBRARY_FIXED_SIZE = 20;  // plus the name
constexpr uint32_t LIBRARY_MODE_STARTUP = 25;
constexpr uint32_t LIBRARY_MODE_LAZY = 26;

// NativeFunctionRecord (96 bytes): EntryDescriptor of kind 23 (short name the
// exported symbol, full name the script signature), then
//   +32 u32 opcode 3   +36 u32 kind 19   +40 i64 displacement from +48 to the bound
//   function, 0 while unbound   +48 u8 calling convention   +49 u8 argument count
//   +50 u8 return code   +51 one u8 parameter code per argument, zeros to +96
// A kind-23 ConstantTable entry whose body begins with the byte 3 has this body.
constexpr uint32_t FUNCTION_RECORD_SIZE = 96;
constexpr uint32_t FUNCTION_CALL = 32;
constexpr uint32_t FUNCTION_DISPLACEMENT = 40;
constexpr uint32_t FUNCTION_DESCRIPTOR = 48;
constexpr uint32_t FUNCTION_CONVENTION = 48;
constexpr uint32_t FUNCTION_ARGUMENT_COUNT = 49;
constexpr uint32_t FUNCTION_RETURN_CODE = 50;
constexpr uint32_t FUNCTION_PARAMETERS = 51;
constexpr uint32_t FUNCTION_MAX_PARAMETERS = FUNCTION_RECORD_SIZE - FUNCTION_PARAMETERS;

// Section 162, debug information (offsets from the section's first byte):
//   +0 u32 162   +4, +16, +28, +40 four items (u32 0, u64 count): F file names,
//   L LineRecords, G GlobalNameRecords, M MethodDebugRecords; then the records:
//   file name          u32 n, n bytes of the path with its NUL
//   LineRecord (24)    u64 code offset, u64 LineInfoWord, u64 image offset of the
//                      method's first instruction or all ones outside any method
//   GlobalNameRecord   u64 code offset of the cell, u32 n, n bytes of the name with NUL
//   MethodDebugRecord  u64 image offset of the first instruction, u32 size of the
//                      record, u32 n, n bytes of the name with NUL, u32 0, u32 count
//                      of locals, then per local u32 n and n bytes with NUL
// The section has no size field; its end follows from the counts and records.
constexpr uint32_t DEBUG_FILE_COUNT = 4;
constexpr uint32_t DEBUG_LINE_COUNT = 16;
constexpr uint32_t DEBUG_GLOBAL_COUNT = 28;
constexpr uint32_t DEBUG_METHOD_COUNT = 40;
constexpr uint32_t DEBUG_RECORDS = 52;
constexpr uint32_t LINE_RECORD_SIZE = 24;
constexpr uint64_t LINE_OUTSIDE_METHOD = ~0ull;

// LineInfoWord: bits 48 to 63 the file index, 24 to 47 the line, 0 to 23 the
// column, line and column counted from 0.
constexpr uint64_t lineInfoWord(uint32_t file, uint32_t line, uint32_t column) {
    return (static_cast<uint64_t>(file & 0xFFFF) << 48) |
           (static_cast<uint64_t>(line & 0xFFFFFF) << 24) | (column & 0xFFFFFF);
}
constexpr uint32_t lineInfoFile(uint64_t word) {
    return static_cast<uint32_t>(word >> 48);
}
constexpr uint32_t lineInfoLine(uint64_t word) {
    return static_cast<uint32_t>((word >> 24) & 0xFFFFFF);
}
constexpr uint32_t lineInfoColumn(uint64_t word) {
    return static_cast<uint32_t>(word & 0xFFFFFF);
}
constexpr uint32_t LINE_INFO_MAX_FILE = 0xFFFF;
constexpr uint32_t LINE_INFO_MAX_LINE = 0xFFFFFF;

// Section 163, the SymbolNameSection: +4 u64 size of the section from its first
// byte, then NUL-terminated names.
constexpr uint32_t SYMBOLS_SIZE = 4;
constexpr uint32_t SYMBOLS_NAMES = 12;

static_assert(lineInfoLine(lineInfoWord(3, 41, 7)) == 41);
static_assert(lineInfoFile(lineInfoWord(3, 41, 7)) == 3);
static_assert(tablePadFor(0) == 20 && tablePadFor(20) == 0 && tablePadFor(21) == 31);

}  // namespace exec
