/*
 * Assembles small programs and compares the bytes of the image with offsets worked out by hand
 * from instruction and record lengths. assembleOk() yields the image, the fixed-width readers pick
 * out fields, and target() turns a stored displacement into an image offset. The anchor passed to
 * target() matters most, since it differs by field: the end of an instruction, of a switch case or
 * of a class record, or the displacement's own offset. Header words at 144, 152, 160 and 168 lead
 * to the link area, the string pool, the libraries and the symbol section, and the debug section
 * follows the symbols.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/tools/image_reader.h"
#include "tools/asm/assembler.h"

namespace tmvasm::testing {
namespace {

// The header fills bytes 0 to 175 and the first instruction follows it. A pc counts from here, so
// pc 20 is image offset 196.
constexpr uint64_t CODE = 176;

// The offset of the first entry of the ConstantTable at the start of the link area.
uint64_t firstEntry(const std::vector<uint8_t>& image) {
    // This holds only when the table is the first thing under .link; a stub placed before it would
    // be misread as the table.
    uint64_t table = u64(image, 144);
    // The head is 12 bytes plus the padding whose length is stored at byte 4. The padding lies
    // before the entry count, so the count is always the 4 bytes just ahead of the first entry.
    return table + 12 + u8(image, table + 4);
}

// The regions follow each other without gaps: 176 + 16 + 4 = 196 for .code, + 16 + 4 = 216 for
// .link, + 28 = 244 for the pool, + 32 = 276 for the symbols, + 12 = 288 for the debug section,
// whose bare head of 52 bytes ends the image at 340.
TEST(AssemblerLayout, HeaderOffsetsFollowTheRegions) {
    auto image = assembleOk(R"tasm(
.header version=0x0102030405060708 timestamp=1700000000123
.startup
        callProgramEntry @entry         ; 176, 16 bytes
        endOfCode                       ; 192, 4 bytes
.code
entry:  growFrame 1                     ; 196
        returnFromMethod                ; 212
.link
        nativeStub native[9, 14, 2], "sig"   ; 216, 28 bytes
)tasm");
    // assembleOk() reports errors without stopping the test, so an empty image has to end it here.
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(image.size(), 340u);
    EXPECT_EQ(u32(image, 0), 0x20214258u);
    EXPECT_EQ(u32(image, 4), 1009u);
    EXPECT_EQ(u64(image, 8), 0x0102030405060708u);
    EXPECT_EQ(u32(image, 16), 4096u);
    EXPECT_EQ(u64(image, 36), 1700000000123u);
    EXPECT_EQ(u64(image, 60), 0u);
    EXPECT_EQ(u64(image, 136), 196u);
    EXPECT_EQ(u64(image, 144), 216u);
    EXPECT_EQ(u64(image, 152), 244u);
    // One record: 28 bytes of head, "sig" and its NUL.
    EXPECT_EQ(u64(image, 160), 276u);
    // No library: the SymbolNameSection comes first, then the debug section.
    EXPECT_EQ(u64(image, 168), 276u);
    EXPECT_EQ(u32(image, 276), 163u);
    EXPECT_EQ(u64(image, 280), 12u);
    EXPECT_EQ(u32(image, 288), 162u);
    // The three numbers of native[9, 14, 2] share one word: 16 bits, 16 bits and the low 32 bits.
    EXPECT_EQ(u64(image, 216 + 8), 9ull << 48 | 14ull << 32 | 2);
    // The stub's second operand names its string. The stub ends at 244, where the pool begins, so
    // the stored displacement is 0.
    EXPECT_EQ(target(image, 216 + 20, 216 + 28), 244u);
}

TEST(AssemblerLayout, DisplacementsAreMeasuredFromTheEndOfTheirInstruction) {
    auto image = assembleOk(R"tasm(
.code
back:   nop 0, 0                        ; 176, 28 bytes
        jump @back                      ; 204, 16
        callMethod @fwd, 2              ; 220, 28
        countedLoop local[0], 10, loop[2], local[0], loop[1], @fwd, @back  ; 248, 88
fwd:    push @CELL                      ; 336, 16
        push "text"                     ; 352, 16
        returnFromMethod                ; 368
.link
.constants
        static CELL 1
.end
)tasm");
    ASSERT_FALSE(image.empty());
    // A label on a constant names its cell, which starts 32 bytes into the entry, after the
    // entry's head.
    uint64_t cell = firstEntry(image) + 32;
    uint64_t pool = u64(image, 152);
    struct Case {
        uint64_t instruction;
        uint32_t length;
        uint32_t operand;
        uint64_t expected;
    } cases[] = {
        {204, 16, 0, 176},   // backwards
        {220, 28, 0, 336},   // forwards past a longer instruction
        {248, 88, 5, 336},   // exit target: the loop's end itself
        {248, 88, 6, 176},   // return target
        {336, 16, 0, cell},  // an image cell
        {352, 16, 0, pool},  // a string constant
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        // An instruction is a 4-byte opcode followed by 12 bytes per operand: a 4-byte kind, then
        // an 8-byte value. Operand 5 of the loop at 248 therefore has its value at 248 + 8 + 60 =
        // 316.
        uint64_t value = c.instruction + 8 + 12 * c.operand;
        // The jump at 204 ends at 220 and goes back to 176, so it stores -44. The loop's exit
        // target is its own end, 336, so that one stores 0.
        EXPECT_EQ(target(image, value, c.instruction + c.length), c.expected);
    }
    EXPECT_EQ(u32(image, 204), 78u);
    // Kind 17 marks an operand that holds a displacement to a label; a string operand has kind 27,
    // checked last.
    EXPECT_EQ(u32(image, 204 + 4), 17u);
    EXPECT_EQ(u32(image, 220 + 16), 0u);
    EXPECT_EQ(u64(image, 220 + 20), 2u);
    EXPECT_EQ(u32(image, 248 + 4 + 24), 29u);
    EXPECT_EQ(u64(image, 248 + 8 + 24), 2u);
    EXPECT_EQ(u32(image, 352 + 4), 27u);
}

TEST(AssemblerLayout, OperandFormsEncodeKindAndValue) {
    auto image = assembleOk(R"tasm(
.code
        push -3
        push long[-1]
        push 2.5
        push true
        push byte[200]
        push 'A'
        push short[-2]
        push local[3]
        push captured[1, 2]
        push this
        push thisat[2]
        push member[0, 5]
        push exception
        push r4
        push type[8]
        push class[12]
        push null
        push raw[200, 0x1234]
        push -inf
)tasm");
    ASSERT_FALSE(image.empty());
    struct Case {
        uint32_t kind;
        // Narrow integers are sign-extended to 64 bits, so short[-2] gives ~1. Pairs put the first
        // number in the high half: captured[1, 2] is 1 << 32 | 2. this and thisat[2] share kind 10
        // and differ in the value alone.
        uint64_t value;
    } cases[] = {
        {0, ~uint64_t{2}},
        {1, ~uint64_t{0}},
        {2, std::bit_cast<uint64_t>(2.5)},
        {3, 1},
        {4, 200},
        {5, 65},
        {6, ~uint64_t{1}},
        {7, 3},
        {9, 1ull << 32 | 2},
        {10, 0},
        {10, 2},
        {12, 5},
        {18, 0},
        {19, 4},
        {20, 8},
        {28, 12},
        {255, 0},
        {200, 0x1234},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Each push takes 16 bytes, so case i has to stay in step with the i-th push of the
        // program.
        uint64_t at = CODE + 16 * i;
        EXPECT_EQ(u32(image, at), 33u);
        EXPECT_EQ(u32(image, at + 4), cases[i].kind);
        EXPECT_EQ(u64(image, at + 8), cases[i].value);
    }
}

TEST(AssemblerLayout, StringPoolKeepsOneRecordPerEqualString) {
    auto image = assembleOk(R"tasm(
.code
        push "hello"        ; 176
        push "hello"        ; 192
        push b"hello"       ; 208: the same bytes as byte data
        push "world"        ; 224
)tasm");
    ASSERT_FALSE(image.empty());
    // The push at 176 has its value at 184 and ends at 192. The second push stores a displacement
    // 16 smaller and must reach the same record.
    uint64_t first = target(image, 184, 192);
    EXPECT_EQ(target(image, 200, 208), first);
    uint64_t bytes = target(image, 216, 224);
    uint64_t world = target(image, 232, 240);
    EXPECT_NE(bytes, first);
    EXPECT_NE(world, first);
    EXPECT_EQ(u32(image, first), 155u);
    EXPECT_EQ(u8(image, first + 16), 0u);
    // Byte 16 of a record tells text (0) from byte data (2). It takes part in the comparison of
    // strings, which is why equal bytes of both sorts get two records.
    EXPECT_EQ(u8(image, bytes + 16), 2u);
    EXPECT_EQ(poolText(image, first), "hello");
    EXPECT_EQ(poolText(image, bytes), "hello");
    EXPECT_EQ(poolText(image, world), "world");
    EXPECT_EQ(u8(image, first + 28 + 5), 0u);  // text records end with a NUL
    // Three records: 34 + 33 (byte data has no NUL) + 34 bytes.
    EXPECT_EQ(u64(image, 160) - u64(image, 152), 101u);
}

// Each endOfCode moves the table by 4 bytes, so eight programs cover the eight 4-byte positions
// within 32 bytes. With none, the table is at 192 and 192 + 12 = 204 needs a pad of 20 to reach
// 224; with five, it is at 212 and the pad is 0.
TEST(AssemblerLayout, ConstantTableEntriesStartOn32ByteBoundary) {
    for (int before = 0; before < 8; ++before) {
        SCOPED_TRACE(before);
        std::string text = ".code\n";
        for (int i = 0; i < before; ++i) {
            text += "endOfCode\n";
        }
        text += "push @B\n.link\n.constants\nstatic A 1\nstatic B 2\n.end\n";
        auto image = assembleOk(text);
        ASSERT_FALSE(image.empty());
        uint64_t table = u64(image, 144);
        uint32_t pad = u8(image, table + 4);
        uint64_t entries = table + 12 + pad;
        EXPECT_EQ(u32(image, table), 99u);
        // Together with the next check this admits a single value, the smallest pad that reaches
        // the boundary.
        EXPECT_LT(pad, 32u);
        EXPECT_EQ(entries % 32, 0u);
        EXPECT_EQ(u32(image, table + 8 + pad), 2u);
        EXPECT_EQ(u32(image, entries + 64), 18u);
        uint64_t push = CODE + 4 * before;
        // B is the second entry: 64 bytes for A's entry, then 32 for B's own head.
        EXPECT_EQ(target(image, push + 8, push + 16), entries + 64 + 32);
    }
    // A pad given in the source is kept even where it breaks the alignment. The table is at 176
    // here, so the entries start at 191, while a computed pad would be 4.
    auto image = assembleOk(".link\n.constants pad=3\nstatic A 1\n.end\n");
    ASSERT_FALSE(image.empty());
    uint64_t table = u64(image, 144);
    EXPECT_EQ(u8(image, table + 4), 3u);
    EXPECT_EQ(u32(image, table + 11), 1u);
    EXPECT_EQ(u32(image, table + 15), 18u);
}

TEST(AssemblerLayout, CellEntriesHoldTheirValueImage) {
    auto image = assembleOk(R"tasm(
.link
.constants
        static K short[-2] key=11:3
        static D "/double@/Foo/D" 2.5
        static N
        classcell C
        alias A @C
        alias A34 @K kind=34
        entry E kind=40
.end
)tasm");
    ASSERT_FALSE(image.empty());
    uint64_t e = firstEntry(image);
    // Each of these entries is a 32-byte head and a 32-byte cell, so the cells lie 64 bytes apart,
    // beginning at e + 32.
    uint64_t k = e + 32, d = e + 96, n = e + 160, c = e + 224, a = e + 288, a34 = e + 352;
    EXPECT_EQ(u32(image, e), 18u);
    EXPECT_EQ(refText(image, e + 4), "K");
    EXPECT_EQ(refText(image, e + 64 + 16), "/double@/Foo/D");
    // key=11:3 goes into the cell's first word, 11 in the high half and 3 in the low.
    EXPECT_EQ(u64(image, k), 11ull << 32 | 3);
    EXPECT_EQ(u64(image, k + 8), 0xFFFEu);  // a short sits zero-extended in the payload
    EXPECT_EQ(u8(image, k + 16), 3u);
    EXPECT_EQ(u64(image, d + 8), std::bit_cast<uint64_t>(2.5));
    EXPECT_EQ(u8(image, d + 16), 6u);
    // A static without a value and a class cell are both 32 zero bytes.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(u8(image, n + i), 0u);
        EXPECT_EQ(u8(image, c + i), 0u);
    }
    EXPECT_EQ(u32(image, e + 192), 85u);
    EXPECT_EQ(u32(image, e + 256), 31u);
    EXPECT_EQ(target(image, a, a), c);  // an alias is measured from its own cell
    EXPECT_EQ(u32(image, e + 320), 34u);
    // A34 sits at e + 352 and K at e + 32, so the stored displacement is -320.
    EXPECT_EQ(target(image, a34, a34), k);
    EXPECT_EQ(u32(image, e + 384), 40u);
}

TEST(AssemblerLayout, ClassRecordItemsAreMeasuredFromTheRecordEnd) {
    auto image = assembleOk(R"tasm(
.code
init:   endInitializer                  ; 176
fin:    returnFromMethod                ; 180
bar:    returnFromMethod                ; 184
.link
.constants
        classcell FooCell
        classcell BaseCell
        static COUNT 0
.end
.class Foo cell=@FooCell path="/pkg/Foo" init=@init finalizer=@fin super=@BaseCell type=3
        method bar "/void@/pkg/Foo/bar()" @bar
        method nat "/int@/pkg/Foo/nat()" native[70, 14, 1]
        groupmethod abs "/void@/pkg/Foo/abs()" abstract
        field x "/int@/pkg/Foo/x"
        static COUNT "/int@/pkg/Foo/COUNT" @COUNT
        inner Inner "/pkg/Foo$Inner" @BaseCell
.end
.class Bar cell=@BaseCell path="/Bar" super=class[1] name=none
.end
)tasm");
    ASSERT_FALSE(image.empty());
    uint64_t e = firstEntry(image);
    uint64_t fooCell = e + 32, baseCell = e + 96, count = e + 160;
    // The class record follows the three 64-byte entries directly.
    uint64_t r = e + 3 * 64;
    ASSERT_EQ(u32(image, r), 154u);
    uint64_t length = u64(image, r + 20);
    // A head of 116 bytes, then five blocks, each with 8 bytes of code and count and 64 bytes per
    // member: two methods, one group method, and one each of field, static and inner class. That
    // makes 540.
    EXPECT_EQ(length, 116u + (8 + 2 * 64) + (8 + 64) + 3 * (8 + 64));
    uint64_t end = r + length;
    EXPECT_EQ(u32(image, r + 4), 17u);
    // References in the record's head are measured from the end of the whole record, members
    // included, so adding a member changes every one of them.
    EXPECT_EQ(target(image, r + 8, end), fooCell);
    EXPECT_EQ(u32(image, r + 28), 27u);
    EXPECT_EQ(poolText(image, target(image, r + 32, end)), "Foo");
    EXPECT_EQ(target(image, r + 44, end), 176u);
    EXPECT_EQ(target(image, r + 56, end), 180u);
    EXPECT_EQ(u32(image, r + 64), 17u);
    EXPECT_EQ(target(image, r + 68, end), baseCell);
    EXPECT_EQ(poolText(image, target(image, r + 80, end)), "/pkg/Foo");
    EXPECT_EQ(u32(image, r + 88), 0u);
    EXPECT_EQ(u64(image, r + 92), 0u);
    EXPECT_EQ(u64(image, r + 104), 0u);
    EXPECT_EQ(u32(image, r + 112), 3u);

    uint64_t block1 = r + 116;
    EXPECT_EQ(u32(image, block1), 14u);
    EXPECT_EQ(u32(image, block1 + 4), 2u);
    uint64_t m0 = block1 + 8, m1 = m0 + 64;
    EXPECT_EQ(u32(image, m0), 23u);
    EXPECT_EQ(refText(image, m0 + 4), "bar");
    EXPECT_EQ(refText(image, m0 + 16), "/void@/pkg/Foo/bar()");
    // A method entry carries an instruction at byte 32. For a body in code it is a jump, measured
    // from the jump's own end at m0 + 48.
    EXPECT_EQ(u32(image, m0 + 32), 78u);
    EXPECT_EQ(target(image, m0 + 40, m0 + 48), 184u);
    EXPECT_EQ(u32(image, m1 + 32), 2u);
    EXPECT_EQ(u32(image, m1 + 36), 17u);
    // The same packing as in a nativeStub operand: 70, 14 and 1 in 16, 16 and 32 bits.
    EXPECT_EQ(u64(image, m1 + 40), 70ull << 48 | 14ull << 32 | 1);
    uint64_t block2 = m1 + 64;
    EXPECT_EQ(u32(image, block2), 0u);
    EXPECT_EQ(u32(image, block2 + 4), 1u);
    EXPECT_EQ(u32(image, block2 + 8 + 32), 79u);

    // Blocks of one member take 8 + 64 = 72 bytes.
    uint64_t fields = block2 + 72, statics = fields + 72, inner = statics + 72;
    EXPECT_EQ(u32(image, fields), 12u);
    EXPECT_EQ(u32(image, fields + 8), 18u);
    EXPECT_EQ(refText(image, fields + 12), "x");
    EXPECT_EQ(u64(image, fields + 8 + 32), 0u);
    EXPECT_EQ(u32(image, statics), 13u);
    // Unlike the head's references, those of static and inner members are measured from their own
    // offset.
    EXPECT_EQ(target(image, statics + 40, statics + 40), count);
    EXPECT_EQ(u32(image, inner), 11u);
    EXPECT_EQ(target(image, inner + 40, inner + 40), baseCell);
    EXPECT_EQ(inner + 72, end);

    uint64_t bar = end;
    ASSERT_EQ(u32(image, bar), 154u);
    // A class without members still writes the five block heads, each with a count of 0.
    EXPECT_EQ(u64(image, bar + 20), 116u + 5 * 8);
    EXPECT_EQ(u32(image, bar + 28), 27u);
    // name=none keeps the string kind but stores 0 in place of a displacement.
    EXPECT_EQ(u64(image, bar + 32), 0u);
    // super=class[1] stores the number itself under kind 28, where Foo's super had a displacement
    // under kind 17.
    EXPECT_EQ(u32(image, bar + 64), 28u);
    EXPECT_EQ(u64(image, bar + 68), 1u);
}

// The source gives 7, -2, 0 and the image must hold -2, 0, 7. The order is signed; compared as
// unsigned words, -2 would come last.
TEST(AssemblerLayout, SwitchCasesAreSortedAndMeasuredFromTheirOwnEnd) {
    auto image = assembleOk(R"tasm(
.code
        switchTable local[0], @dflt     ; 176: 40 bytes and 3 cases of 28
        case 7, @seven
        case -2, @minus
        case 0, @zero
dflt:   endOfCode                       ; 300
zero:   endOfCode                       ; 304
minus:  endOfCode                       ; 308
seven:  endOfCode                       ; 312
)tasm");
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(u32(image, 176 + 16), 0u);
    // The case count is an operand that the assembler puts between the two written in the source.
    EXPECT_EQ(u64(image, 176 + 20), 3u);
    // The default target is measured from the end of the 40-byte head, 216, not from the end of
    // the cases.
    EXPECT_EQ(target(image, 176 + 32, 176 + 40), 300u);
    struct Case {
        int64_t key;
        uint64_t expected;
    } cases[] = {{-2, 308}, {0, 304}, {7, 312}};
    for (size_t i = 0; i < 3; ++i) {
        uint64_t entry = 216 + 28 * i;
        EXPECT_EQ(i64(image, entry + 8), cases[i].key);
        EXPECT_EQ(u32(image, entry + 16), 17u);
        // The first case spans 216 to 244 and goes to 308, so it stores 64.
        EXPECT_EQ(target(image, entry + 20, entry + 28), cases[i].expected);
    }
}

TEST(AssemblerLayout, LibrariesAndForeignEntriesCarryTheirCallDescriptors) {
    auto image = assembleOk(R"tasm(
.code
        callMethod @puts, 1
.link
.constants
        foreign sqrt "/double@/sqrt(/double)" ret=6 params=6 conv=1
        static After 0
.end
.library libc "libc.so.6" startup
        function puts "/int@/puts(/String)" ret=4 params=8
        function abs ret=4 params=4,4 args=1
.end
.library "$library_lazy" lazy
.end
)tasm");
    ASSERT_FALSE(image.empty());
    uint64_t e = firstEntry(image);
    EXPECT_EQ(u32(image, e), 23u);
    // The entry holds an instruction at byte 32, opcode 3 with a register operand of 0, and the
    // call descriptor follows it at byte 48: convention, argument count, return type, then one
    // byte per parameter type.
    EXPECT_EQ(u32(image, e + 32), 3u);
    EXPECT_EQ(u32(image, e + 36), 19u);
    EXPECT_EQ(u64(image, e + 40), 0u);
    EXPECT_EQ(u8(image, e + 48), 1u);
    EXPECT_EQ(u8(image, e + 49), 1u);
    EXPECT_EQ(u8(image, e + 50), 6u);
    EXPECT_EQ(u8(image, e + 51), 6u);
    EXPECT_EQ(u32(image, e + 96), 18u);  // a foreign entry takes 96 bytes

    uint64_t s = u64(image, 160);
    ASSERT_EQ(u32(image, s), 156u);
    EXPECT_EQ(u32(image, s + 4), 2u);
    uint64_t lib = s + 8;
    // The length counts its own 8 bytes, the name's length and its 9 characters, the mode, the
    // function count and two 96-byte functions: 221.
    EXPECT_EQ(u64(image, lib), 8u + 4 + 9 + 4 + 4 + 2 * 96);
    EXPECT_EQ(u32(image, lib + 8), 9u);
    // The name has no NUL after it, so cstr() runs on into the mode at lib + 21 and the result
    // must be cut to 9 characters.
    EXPECT_EQ(cstr(image, lib + 12).substr(0, 9), "libc.so.6");
    EXPECT_EQ(u32(image, lib + 21), 25u);
    EXPECT_EQ(u32(image, lib + 25), 2u);
    uint64_t f0 = lib + 29, f1 = f0 + 96;
    EXPECT_EQ(u32(image, f0), 23u);
    EXPECT_EQ(refText(image, f0 + 4), "puts");
    EXPECT_EQ(refText(image, f0 + 16), "/int@/puts(/String)");
    EXPECT_EQ(u32(image, f0 + 32), 3u);
    EXPECT_EQ(u8(image, f0 + 49), 1u);
    EXPECT_EQ(u8(image, f0 + 50), 4u);
    EXPECT_EQ(u8(image, f0 + 51), 8u);
    // A call to a library function goes to the instruction inside its record, 32 bytes in, past
    // the names.
    EXPECT_EQ(target(image, CODE + 8, CODE + 28), f0 + 32);
    // args=1 overrides the count that the two listed types would give, while both types are still
    // written.
    EXPECT_EQ(u8(image, f1 + 49), 1u);
    EXPECT_EQ(u8(image, f1 + 52), 4u);
    uint64_t lazy = lib + u64(image, lib);
    EXPECT_EQ(u64(image, lazy), 8u + 4 + 13 + 4 + 4);
    EXPECT_EQ(u32(image, lazy + 25), 26u);
    EXPECT_EQ(u64(image, 168), lazy + u64(image, lazy));
}

TEST(AssemblerLayout, DebugSectionRecordsLinesGlobalsAndMethods) {
    auto image = assembleOk(R"tasm(
.file "a.src"
.startup
.line 0
        callProgramEntry @entry         ; pc 0
        endOfCode
.code
.file "b.src"
.method entry
.local args, i
entry:
.line 4 2
        growFrame 2                     ; pc 20
        returnFromMethod
.endmethod
.link
.constants
        static G1 1
        static G2 2
.end
)tasm");
    ASSERT_FALSE(image.empty());
    uint64_t symbols = u64(image, 168);
    // The symbol section stores its length at byte 4, and the debug section starts where it ends.
    uint64_t d = symbols + u64(image, symbols + 4);
    ASSERT_EQ(u32(image, d), 162u);
    EXPECT_EQ(u64(image, d + 8), 2u);   // files
    EXPECT_EQ(u64(image, d + 20), 2u);  // line records
    EXPECT_EQ(u64(image, d + 32), 2u);  // global names
    EXPECT_EQ(u64(image, d + 44), 1u);  // methods

    // Walk the records as a reader that has only the counts must.
    uint64_t p = d + 52;
    for (const char* file : {"a.src", "b.src"}) {
        EXPECT_EQ(u32(image, p), 6u);
        EXPECT_EQ(cstr(image, p + 4), file);
        // The length covers the NUL but not its own 4 bytes.
        p += 4 + u32(image, p);
    }
    EXPECT_EQ(u64(image, p), 0u);
    EXPECT_EQ(u64(image, p + 8), 0u);
    // A line outside any .method stores all ones here; the next record stores the image offset of
    // its method.
    EXPECT_EQ(u64(image, p + 16), ~uint64_t{0});
    p += 24;
    EXPECT_EQ(u64(image, p), 20u);
    EXPECT_EQ(u64(image, p + 8), 1ull << 48 | 4ull << 24 | 2);
    EXPECT_EQ(u64(image, p + 16), CODE + 20);
    p += 24;
    uint64_t cells = firstEntry(image) + 32;
    for (const char* name : {"G1", "G2"}) {
        // Globals are stored relative to the start of the code, like a pc, whereas the method
        // record below holds an image offset.
        EXPECT_EQ(u64(image, p), cells - CODE);
        EXPECT_EQ(cstr(image, p + 12), name);
        p += 12 + u32(image, p + 8);
        cells += 64;
    }
    EXPECT_EQ(u64(image, p), CODE + 20);
    uint32_t size = u32(image, p + 8);
    // This size, 45, counts the whole record with its leading offset and the size field itself.
    EXPECT_EQ(size, 8u + 4 + 4 + 6 + 4 + 4 + (4 + 5) + (4 + 2));
    EXPECT_EQ(cstr(image, p + 16), "entry");
    EXPECT_EQ(u32(image, p + 26), 2u);
    EXPECT_EQ(cstr(image, p + 34), "args");
    p += size;
    // The last record must end exactly at the end of the image, which proves that no length on the
    // way was misread.
    EXPECT_EQ(p, image.size());
}

TEST(AssemblerLayout, ListingShowsOffsetPcAndBytes) {
    Options options;
    options.listing = true;
    Assembly a = assemble(".code\npush 5\ncallMethod @f, 0\nf: returnFromMethod\n", options);
    ASSERT_TRUE(a.ok()) << formatErrors(a);
    // Offset 0xb0 is 176 and 0x21 is opcode 33, shown in the image's little-endian byte order.
    EXPECT_NE(a.listing.find("000000b0  00000000  21 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00  "
                             "push 5\n"),
              std::string::npos)
        << a.listing;
    // A 28-byte instruction continues on a second line with its own offset and pc.
    EXPECT_NE(a.listing.find("000000d0  00000020  00 00 00 00 00 00 00 00 00 00 00 00\n"),
              std::string::npos)
        << a.listing;
}

}  // namespace
}  // namespace tmvasm::testing
