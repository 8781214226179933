// Truncated and corrupt images are refused before anything runs, each with one
// line that names what is wrong.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/unit/exec/loader_test_support.h"

namespace loadertest {
namespace {

// A program with one of every record the checks look at.
const std::string GOOD = R"tasm(
        endOfCode
.code
init:   returnFromMethod
.link
        nativeStub native[40, 14, 0], "/void@/Demo/one()"
.constants
        static answer int[42]
        alias again @answer
        classcell demoCell
.end)tasm" + DEMO_CLASS_AND_LIBRARY;

// Byte offsets, from the image's start, of the places the cases patch. stub is the native stub
// that opens the link area, entries the first of the constant table's 64-byte entries, and
// imports, symbols and debug are sections in the order they lie in the image.
struct Layout {
    uint64_t link, pool, sections;
    uint64_t stub, table, entries, classRecord;
    uint64_t imports, symbols, debug;
};

// Fits the image built from GOOD: it takes one 28-byte stub, three table entries and one library
// record for granted and checks no bounds, so it has to run before a patch.
Layout layoutOf(const std::vector<uint8_t>& b) {
    Layout l{};
    l.link = readU64(b.data() + 144);
    l.pool = readU64(b.data() + 152);
    l.sections = readU64(b.data() + 160);
    l.stub = l.link;
    l.table = l.link + 28;
    // The pad count sits at table + 4 and the padding itself lies before the entry count, so a pad
    // of 20 puts the count at table + 28 and the first entry at table + 32.
    l.entries = l.table + 12 + b[l.table + 4];
    l.classRecord = l.entries + 3 * 64;
    l.imports = l.sections;
    // The u64 read here is the library record's own length; the 8 added is the section head in
    // front of that record.
    l.symbols = l.imports + readU64(b.data() + l.imports + 8) + 8;
    l.debug = l.symbols + readU64(b.data() + l.symbols + 4);
    return l;
}

TEST_F(LoaderTest, TheUntouchedImageOfTheCorruptionCasesLoads) {
    auto bytes = assemble(GOOD);
    Layout l = layoutOf(bytes);
    // These leading tags prove that the computed offsets land on real records. If the image layout
    // shifts, this test fails too, which tells a moved record apart from a missing check in the
    // cases below.
    ASSERT_EQ(readU32(bytes.data() + l.classRecord), 154u);
    ASSERT_EQ(readU32(bytes.data() + l.imports), 156u);
    ASSERT_EQ(readU32(bytes.data() + l.symbols), 163u);
    ASSERT_EQ(readU32(bytes.data() + l.debug), 162u);
    // Loading the unpatched image shows that a refusal below comes from the patch alone.
    EXPECT_TRUE(load(bytes)) << errorText();
}

TEST_F(LoaderTest, CorruptImagesAreRefusedWithTheirMessage) {
    // corrupt gets the bytes and the offsets taken before any change; message is a fragment of the
    // expected error text. Within a table entry the cell starts at 32, its payload at 40, its type
    // byte at 48 and its owner at 56, so entries + 128 + 32 + 16 is the type byte of the third
    // entry, demoCell. Huge values such as 1ull << 40 point far past the image whatever its exact
    // size.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, const Layout&)> corrupt;
        const char* message;
    } cases[] = {
        {"shorter than the header", [](auto& b, auto&) { b.resize(100); }, "shorter than its"},
        {"wrong magic", [](auto& b, auto&) { b[0] = 'Y'; }, "wrong magic"},
        {"code start inside the header", [](auto& b, auto&) { store64(b, 136, 100); },
         "start of the method code 100 comes before"},
        {"link area past the end", [](auto& b, auto&) { store64(b, 144, b.size() + 1); },
         "start of the link area"},
        {"string pool before the link area",
         [](auto& b, const Layout& l) { store64(b, 152, l.link - 4); }, "start of the string pool"},
        {"section list past the end", [](auto& b, auto&) { store64(b, 160, b.size() + 8); },
         "past the end of the image"},
        {"symbol section outside the section list",
         [](auto& b, const Layout& l) { store64(b, 168, l.link); }, "symbol-name section offset"},
        {"image cut inside the section list",
         [](auto& b, const Layout& l) { b.resize(l.debug + 20); }, "debug section"},
        {"unknown link tag", [](auto& b, const Layout& l) { store32(b, l.table, 77); },
         "unknown link-area tag 77"},
        {"unknown section kind", [](auto& b, const Layout& l) { store32(b, l.debug, 170); },
         "unknown section kind 170"},
        {"stub past the link area", [](auto& b, const Layout& l) { store64(b, 152, l.stub + 20); },
         "native stub at offset"},
        {"stub signature outside the image",
         [](auto& b, const Layout& l) { store64(b, l.stub + 20, 1ull << 40); },
         "signature outside the string pool"},
        {"constant table count too large",
         [](auto& b, const Layout& l) { store32(b, l.table + 8 + b[l.table + 4], 1000); },
         "1000 entries run past the end of the link area"},

        {"entry name outside the image",
         [](auto& b, const Layout& l) { store64(b, l.entries + 4, 1ull << 50); },
         "names a string outside the image"},
        {"entry name longer than the image",
         [](auto& b, const Layout& l) { store32(b, l.entries + 12, 0xFFFFFFF0u); },
         "names a string outside the image"},
        {"static cell holding an object",
         [](auto& b, const Layout& l) {
             b[l.entries + 32 + 16] = 10;
             store64(b, l.entries + 32 + 8, 0x1234560);
         },
         "holds a string, an object or an owner"},
        {"class cell holding a string",
         [](auto& b, const Layout& l) { b[l.entries + 128 + 32 + 16] = 8; },
         "holds a string, an object or an owner"},
        {"static cell with an owner",
         [](auto& b, const Layout& l) { store64(b, l.entries + 32 + 24, 0x1000); },
         "holds a string, an object or an owner"},
        {"member record holding an object",
         [](auto& b, const Layout& l) {
             // The place of the fields depends on the number of methods before them: with 2
             // methods, fields is classRecord + 116 + 8 + 128 + 8 = classRecord + 260, and the
             // patched type byte is at classRecord + 316.
             uint32_t methods = readU32(b.data() + l.classRecord + 120);
             uint64_t fields = l.classRecord + 116 + 8 + 64 * methods + 8;
             b[fields + 8 + 32 + 16] = 10;
         },
         "an object or an owner, which an image cannot carry"},
        {"alias outside the image",
         [](auto& b, const Layout& l) { store64(b, l.entries + 64 + 32, 1ull << 45); },
         "alias cell at offset"},
        {"alias naming bytes that are no idle cell",
         [](auto& b, const Layout& l) {
             // The alias cell is itself at entries + 96, so this displacement added to its place
             // gives offset 0, the header's magic, which is inside the image but no idle cell.
             store64(b, l.entries + 64 + 32, static_cast<uint64_t>(-int64_t(l.entries + 96)));
         },
         "names a cell that is not an idle Value"},
        {"class cell naming the image header",
         [](auto& b, const Layout& l) {
             // The displacement from the record's end back to offset 0, where the
             // magic fills the lock words.
             store64(b, l.classRecord + 8,
                     static_cast<uint64_t>(
                         -int64_t(l.classRecord + readU64(b.data() + l.classRecord + 20))));
         },
         "class cell that is not an empty Value"},
        {"class record past the link area",
         [](auto& b, const Layout& l) { store64(b, l.classRecord + 20, 1ull << 20); },
         "runs past the end of the link area"},
        {"class record shorter than its fixed part",
         [](auto& b, const Layout& l) { store64(b, l.classRecord + 20, 60); },
         "shorter than its fixed part"},
        {"class cell outside the image",
         [](auto& b, const Layout& l) { store64(b, l.classRecord + 8, 1ull << 33); },
         "class cell outside the image"},
        {"class path outside the string pool",
         [](auto& b, const Layout& l) { store64(b, l.classRecord + 80, 4); },
         "class path names no text"},
        {"method block count too large",
         [](auto& b, const Layout& l) { store32(b, l.classRecord + 120, 99); },
         "block 1 runs past the end of the record"},
        {"initialiser outside the image",
         [](auto& b, const Layout& l) { store64(b, l.classRecord + 44, 1ull << 36); },
         "instance initialiser lies outside"},
        {"library record past its section",
         [](auto& b, const Layout& l) { store64(b, l.imports + 8, 1ull << 30); },
         "library record at offset"},
        {"library functions past its record",
         [](auto& b, const Layout& l) {
             uint32_t n = readU32(b.data() + l.imports + 16);
             store32(b, l.imports + 8 + 16 + n, 5);
         },
         "functions run past the end"},
        {"symbol section size too large",
         [](auto& b, const Layout& l) { store64(b, l.symbols + 4, 1ull << 30); },
         "symbol-name section at offset"},
        {"debug counts too large",
         [](auto& b, const Layout& l) { store64(b, l.debug + 16 + 4, 1ull << 40); },
         "a line record runs past"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh image, since the patch before it changed the bytes, and its
        // offsets before the patch, since some patches overwrite fields that layoutOf reads.
        auto bytes = assemble(GOOD);
        Layout l = layoutOf(bytes);
        c.corrupt(bytes, l);
        expectRefused(bytes, c.message);
        EXPECT_EQ(machine.startHookCount(), 0u);
    }
}

TEST_F(LoaderTest, CellsThatAreNotAlignedForAValueAreRefused) {
    const char* text = R"tasm(
        endOfCode
.constants pad=%u
        static answer int[42]
.end
)tasm";
    char buffer[256];
    // The first assembly uses pad 0 just to learn where the link area starts; the pad comes after
    // that point and does not move it.
    std::snprintf(buffer, sizeof buffer, text, 0u);
    auto probe = assemble(buffer);
    // No stub comes before the table here, so the link area's offset at 144 is also the table's.
    uint32_t aligned = exec::tablePadFor(readU64(probe.data() + 144));
    // Four bytes off the right pad breaks the 8-byte alignment of the cells; the remainder keeps
    // the pad below 32, so a right pad of 28 turns into 0.
    std::snprintf(buffer, sizeof buffer, text, (aligned + 4) % 32);
    expectRefused(assemble(buffer), "is not aligned to 8 bytes");
}

}  // namespace
}  // namespace loadertest
