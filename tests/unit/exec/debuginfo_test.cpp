// Debug information: the look-ups over section 162 as tmv-asm writes it, the
// source cache over real files, and malformed sections refused without reading
// outside the bytes given.

#include "exec/debuginfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/exec/loader_test_support.h"
#include "tools/asm/assembler.h"

namespace {

// Appends the four bytes in the host's byte order and adds no padding, so the offset of a field in
// a section is just the sum of the sizes before it.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t bytes[4];
    std::memcpy(bytes, &v, 4);
    b.insert(b.end(), bytes, bytes + 4);
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    uint8_t bytes[8];
    std::memcpy(bytes, &v, 8);
    b.insert(b.end(), bytes, bytes + 8);
}
// Overwrites four bytes in place without growing the vector, so every other offset stays valid.
// The caller must keep at + 4 within b.size(), since nothing here checks it.
void set32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
void set64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}
// Copies through memcpy because the offsets read in these tests need not be multiples of 8, as
// with the value at sections + 4.
uint64_t get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
// The stored length counts the closing NUL: "a.x" is written as 4 followed by four bytes, 8 bytes
// in all.
void putName(std::vector<uint8_t>& b, const std::string& name) {
    put32(b, static_cast<uint32_t>(name.size() + 1));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
}

// A section 162 written record by record.
struct SectionText {
    // Three 64-bit values, hence 24 bytes for each record. The pc is an offset from the code base,
    // while method holds the key of a method record or LINE_OUTSIDE_METHOD.
    struct Line {
        uint64_t pc, word, method;
    };
    struct Global {
        uint64_t offset;
        std::string name;
    };
    // The key is the image offset of the method's first instruction, unlike the pc of a line
    // record: main in PROGRAM has key 180 and its first line record has pc 4.
    struct Method {
        uint64_t key;
        std::string name;
        std::vector<std::string> locals;
    };
    std::vector<std::string> files;
    std::vector<Line> lines;
    std::vector<Global> globals;
    std::vector<Method> methods;

    // Writes the section number, then four 12-byte count entries, then the records in the same
    // order as their counts. The header is therefore 4 + 4 * 12 = 52 bytes, with the 64-bit counts
    // at offsets 8, 20, 32 and 44. The counts come from the vectors, so a wrong count has to be
    // patched in afterwards with set64.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        put32(b, exec::SECTION_DEBUG);
        for (uint64_t n : {files.size(), lines.size(), globals.size(), methods.size()}) {
            put32(b, 0);
            put64(b, n);
        }
        for (const std::string& f : files) {
            putName(b, f);
        }
        for (const Line& l : lines) {
            put64(b, l.pc);
            put64(b, l.word);
            put64(b, l.method);
        }
        for (const Global& g : globals) {
            put64(b, g.offset);
            putName(b, g.name);
        }
        for (const Method& m : methods) {
            size_t start = b.size();
            put64(b, m.key);
            // Placeholder for the record size, which is known once the names have been written.
            put32(b, 0);
            putName(b, m.name);
            put32(b, 0);
            put32(b, static_cast<uint32_t>(m.locals.size()));
            for (const std::string& local : m.locals) {
                putName(b, local);
            }
            // The size sits 8 bytes into the record, after the key, and covers the whole record
            // including the key and the size field itself. For key 180, name "m" and one local "v"
            // it is 8 + 4 + 6 + 4 + 4 + 6 = 32.
            set32(b, start + 8, static_cast<uint32_t>(b.size() - start));
        }
        return b;
    }
};

// The debug section of an assembled image (no library: sections 163, then 162).
std::vector<uint8_t> debugSectionOf(const std::vector<uint8_t>& image) {
    // The 64-bit value at image offset 160 locates the first section, and the one 4 bytes into
    // that section is the distance from it to the next. The debug section comes last, so the copy
    // runs to the end of the image.
    uint64_t sections = get64(image.data() + 160);
    uint64_t debug = sections + get64(image.data() + sections + 4);
    return std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(debug), image.end());
}

// An assembly error fails the test with the formatted messages but does not stop it, because
// EXPECT is not fatal; the image is returned either way.
std::vector<uint8_t> assembleImage(const std::string& text) {
    tmvasm::Assembly a = tmvasm::assemble(text);
    EXPECT_TRUE(a.ok()) << tmvasm::formatErrors(a);
    return a.image;
}

// Two methods in two files, code outside any method, two globals.
const char* const PROGRAM = R"tasm(
.file "src/main.x"
.line 3 1
        endOfCode
.code
.method main
.local args, count
.line 7 4
main:   loadThis
        loadThis
.line 8 0
        returnFromMethod
.file "lib/util.x"
.method helper
.line 20 2
helper: returnFromMethod
.endmethod
.constants
        static answer int[42]
        static SLASH
.end
)tasm";

// Image offsets in PROGRAM: the start-up block is one 4-byte instruction.
constexpr uint64_t MAIN_AT = 180;
// main has three 4-byte instructions, so helper starts at 180 + 12 = 192. Changing the
// instructions of PROGRAM moves this value and the code offsets derived from it.
constexpr uint64_t HELPER_AT = 192;

// The image loaded by the runtime's loader, which hands the section to the
// machine's debug information.
class DebugInfoLoaded : public loadertest::LoaderTest {};

TEST_F(DebugInfoLoaded, LineRecordsAreFoundByTheirExactCodeOffset) {
    auto bytes = assembleImage(PROGRAM);
    ASSERT_TRUE(load(bytes)) << errorText();
    exec::DebugInfo& info = machine.debugInfo();
    ASSERT_EQ(info.codeBase(), image + exec::IMAGE_CODE_BASE);

    struct Case {
        uint64_t pc;
        bool found;
        uint32_t file, line, column;
        uint64_t method;
    } cases[] = {
        {0, true, 0, 3, 1, exec::LINE_OUTSIDE_METHOD}, {MAIN_AT - 176, true, 0, 7, 4, MAIN_AT},
        {MAIN_AT - 176 + 4, false, 0, 0, 0, 0},  // inside line 7, no new position
        {MAIN_AT - 176 + 8, true, 0, 8, 0, MAIN_AT},   {HELPER_AT - 176, true, 1, 20, 2, HELPER_AT},
        {MAIN_AT - 176 + 1, false, 0, 0, 0, 0},        {1u << 20, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        exec::LineRecord byOffset = info.findLineRecord(c.pc);
        // The same query by address must land on the same record, or on none when the offset has
        // none.
        exec::LineRecord byAddress = info.findLineRecordAt(info.codeBase() + c.pc);
        ASSERT_EQ(static_cast<bool>(byOffset), c.found) << "pc " << c.pc;
        EXPECT_EQ(byAddress.address(), byOffset.address()) << "pc " << c.pc;
        if (!c.found) {
            continue;
        }
        EXPECT_EQ(byOffset.codeOffset(), c.pc);
        EXPECT_EQ(byOffset.file(), c.file) << "pc " << c.pc;
        EXPECT_EQ(byOffset.line(), c.line) << "pc " << c.pc;
        EXPECT_EQ(byOffset.column(), c.column) << "pc " << c.pc;
        EXPECT_EQ(byOffset.methodKey(), c.method) << "pc " << c.pc;
        EXPECT_EQ(byOffset.isInsideMethod(), c.method != exec::LINE_OUTSIDE_METHOD);
        // The record lies in the image itself.
        EXPECT_GE(byOffset.address(), image);
        EXPECT_LT(byOffset.address(), image + bytes.size());
    }
    // The image starts IMAGE_CODE_BASE bytes below the code base, so this address has no valid
    // code offset and must not wrap round to some record.
    EXPECT_FALSE(info.findLineRecordAt(image));  // before the code base
    // One record for the start-up block, two for main and one for helper.
    EXPECT_EQ(info.lineRecords().count(), 4u);
}

TEST_F(DebugInfoLoaded, MethodLocalAndGlobalNamesAreFoundByTheirKeys) {
    auto bytes = assembleImage(PROGRAM);
    ASSERT_TRUE(load(bytes)) << errorText();
    const exec::DebugInfo& info = machine.debugInfo();

    exec::MethodDebugRecord main = info.findMethodRecord(MAIN_AT);
    ASSERT_TRUE(main);
    EXPECT_STREQ(main.name(), "main");
    EXPECT_EQ(main.nameLength(), 4u);
    EXPECT_EQ(main.word(), 0u);
    ASSERT_EQ(main.localCount(), 2u);
    // The length is an optional output: it is requested here and left out for the next local. It
    // excludes the NUL, so "args" gives 4 although 5 is stored.
    uint32_t length = 0;
    EXPECT_STREQ(main.localName(0, &length), "args");
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(main.localName(1), "count");
    // An index equal to the count gives null, so callers can stop on it.
    EXPECT_EQ(main.localName(2), nullptr);

    exec::MethodDebugRecord helper = info.findMethodRecord(HELPER_AT);
    ASSERT_TRUE(helper);
    EXPECT_STREQ(helper.name(), "helper");
    EXPECT_EQ(helper.localCount(), 0u);
    EXPECT_EQ(helper.localName(0), nullptr);
    // Method look-up takes the exact key; an address in the middle of the method does not find it.
    EXPECT_FALSE(info.findMethodRecord(MAIN_AT + 4));
    EXPECT_FALSE(info.findMethodRecord(MAIN_AT - 176));  // a code offset is not the key

    // The global names are keyed by the code offset of each ConstantTable cell.
    uint64_t link = get64(bytes.data() + 144);
    // Derives the first cell's image offset from the link data located by the value at offset 144.
    // One byte is read at link + 4, so the sum holds while that value fits in a byte. The second
    // cell follows 64 bytes later.
    uint64_t firstCell = link + 12 + bytes[link + 4] + 32;
    struct Case {
        uint64_t cell;
        const char* name;
    } cases[] = {{firstCell, "answer"}, {firstCell + 64, "SLASH"}};
    for (const Case& c : cases) {
        exec::GlobalNameRecord g = info.findGlobalName(c.cell - 176);
        ASSERT_TRUE(g) << c.name;
        EXPECT_STREQ(g.name(), c.name);
        EXPECT_EQ(g.nameLength(), std::strlen(c.name));
        EXPECT_EQ(g.codeOffset(), c.cell - 176);
    }
    // The image offset of a cell is not its key. The two keys are firstCell - 176 and firstCell -
    // 112, so neither can match by chance.
    EXPECT_FALSE(info.findGlobalName(firstCell));
    EXPECT_EQ(info.globalNameRecords().count(), 2u);
}

TEST_F(DebugInfoLoaded, SourceFilesAreNamedByIndexAndFoundByExactName) {
    // The assembled vector is a temporary that is gone after this statement, so the names checked
    // below cannot depend on it.
    ASSERT_TRUE(load(assembleImage(PROGRAM))) << errorText();
    const exec::DebugInfo& info = machine.debugInfo();
    ASSERT_EQ(info.sourceFileCount(), 2u);
    EXPECT_STREQ(info.sourceFileName(0), "src/main.x");
    EXPECT_STREQ(info.sourceFileName(1), "lib/util.x");
    EXPECT_EQ(info.sourceFileName(2), nullptr);
    struct Case {
        const char* name;
        int64_t index;
    } cases[] = {{"src/main.x", 0},  {"lib/util.x", 1},   {"src/main", -1},
                 {"SRC/MAIN.X", -1}, {"src\\main.x", -1}, {"", -1}};
    // Names are compared byte for byte: a prefix, another letter case or a backslash for the slash
    // gives -1, as does an empty or null name.
    for (const Case& c : cases) {
        EXPECT_EQ(info.findSourceFile(c.name), c.index) << c.name;
    }
    EXPECT_EQ(info.findSourceFile(nullptr), -1);
}

TEST_F(DebugInfoLoaded, ClearingTheCacheEmptiesEveryLookup) {
    ASSERT_TRUE(load(assembleImage(PROGRAM))) << errorText();
    exec::DebugInfo& info = machine.debugInfo();
    // Despite its name the call drops the section's records as well as cached file text, so
    // indexes and keys that were valid before now find nothing.
    info.clearSourceCache();
    EXPECT_EQ(info.sourceFileCount(), 0u);
    EXPECT_EQ(info.sourceFileName(0), nullptr);
    EXPECT_FALSE(info.findLineRecord(0));
    EXPECT_FALSE(info.findMethodRecord(MAIN_AT));
    EXPECT_TRUE(info.globalNameRecords().empty());
    EXPECT_EQ(info.sourceLines(0), nullptr);
}

TEST_F(DebugInfoLoaded, MalformedDebugSectionRefusesTheImage) {
    auto bytes = assembleImage(PROGRAM);
    uint64_t sections = get64(bytes.data() + 160);
    uint64_t debug = sections + get64(bytes.data() + sections + 4);
    // The local count of the last method record (helper, no locals) claims one.
    set32(bytes, bytes.size() - 4, 1);
    EXPECT_FALSE(load(bytes));
    // The message gives the section's offset within the image, not the offset of the faulty
    // record.
    EXPECT_NE(errorText().find("debug section at offset " + std::to_string(debug) +
                               ": a method record's local names"),
              std::string::npos)
        << errorText();
    EXPECT_EQ(machine.debugInfo().sourceFileCount(), 0u);
}

// Two records with one key collapse into the later one in each of the line, global and method
// tables, so the line table counts 1 after two were read.
TEST(DebugInfoLoad, LaterRecordOfARepeatedKeyWins) {
    SectionText text;
    text.files = {"a.x"};
    text.lines = {{8, exec::lineInfoWord(0, 1, 0), 100}, {8, exec::lineInfoWord(0, 2, 0), 100}};
    text.globals = {{32, "first"}, {32, "second"}};
    text.methods = {{100, "old", {}}, {100, "new", {"x"}}};
    std::vector<uint8_t> b = text.bytes();
    exec::DebugInfo info;
    // On success load returns the number of bytes the section occupies. The null first argument
    // stands for the absent code base, which the last check relies on.
    ASSERT_EQ(info.load(nullptr, b.data(), b.size()), static_cast<int64_t>(b.size()));
    EXPECT_EQ(info.findLineRecord(8).line(), 2u);
    EXPECT_STREQ(info.findGlobalName(32).name(), "second");
    EXPECT_STREQ(info.findMethodRecord(100).name(), "new");
    EXPECT_EQ(info.lineRecords().count(), 1u);
    // Without a code base no address has a record.
    EXPECT_FALSE(info.findLineRecordAt(b.data() + 8));
}

// One record of each kind; the offsets of the mutations below follow from it:
//   52 file name (n at 52, "a.x" at 56)   60 line record
//   84 global (n at 92, "g" at 96)        98 method (size at 106, n at 110,
//   "m" at 114, word 116, count 120, local n 124, "v" at 128), end 130.
SectionText smallSection() {
    // The sizes add up to 52 + 8 + 24 + 14 + 32 = 130. Changing a name or adding a record shifts
    // the offsets used by the mutation table.
    SectionText text;
    text.files = {"a.x"};
    text.lines = {{4, exec::lineInfoWord(0, 5, 6), 180}};
    text.globals = {{40, "g"}};
    text.methods = {{180, "m", {"v"}}};
    return text;
}

TEST(DebugInfoLoad, EveryCutOfAValidSectionIsRefused) {
    std::vector<uint8_t> whole = smallSection().bytes();
    ASSERT_EQ(whole.size(), 130u);
    exec::DebugInfo info;
    ASSERT_EQ(info.load(nullptr, whole.data(), whole.size()), 130);
    // Bytes after the last record are not the section's.
    std::vector<uint8_t> longer = whole;
    // The extra 70 bytes are not zero, so a loader that read on past the four counts would meet
    // junk instead of harmless zeros. The result must remain 130.
    longer.resize(200, 0xAB);
    EXPECT_EQ(info.load(nullptr, longer.data(), longer.size()), 130);
    // Runs from the empty input to one byte short. Even the last cut must fail, because it removes
    // the NUL of local name "v".
    for (size_t n = 0; n < whole.size(); ++n) {
        // Each cut lies in a block of exactly its size, so a read past it is caught.
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        const char* problem = nullptr;
        EXPECT_EQ(info.load(nullptr, cut.data(), cut.size(), &problem), -1) << n << " bytes";
        EXPECT_NE(problem, nullptr) << n << " bytes";
        EXPECT_EQ(info.sourceFileCount(), 0u) << n << " bytes";
        EXPECT_TRUE(info.lineRecords().empty()) << n << " bytes";
    }
}

TEST(DebugInfoLoad, MalformedRecordsAreRefusedWithTheirProblem) {
    using Mutation = std::function<void(std::vector<uint8_t>&)>;
    // Each case patches one field of the 130-byte section. A line count of 2^32 + 1 would look
    // like the correct 1 if cut to 32 bits. The count ~0 / 24 + 2, multiplied by the 24-byte
    // record size, wraps in 64 bits to 32, which would fit in the 70 bytes left after offset 60. A
    // method size of 20 is below the 24 bytes of its fixed fields, and 33 is one more than the
    // bytes remaining from offset 98.
    struct Case {
        const char* what;
        Mutation corrupt;
        const char* problem;
    } cases[] = {
        {"file name past the end", [](auto& b) { set32(b, 52, 1000); },
         "a file name record runs past"},
        {"file name without its NUL", [](auto& b) { b[59] = '!'; }, "no NUL-terminated name"},
        {"empty file name", [](auto& b) { set32(b, 52, 0); }, "no NUL-terminated name"},
        {"file count too large", [](auto& b) { set64(b, 8, 1ull << 35); }, "runs past"},
        {"line count too large", [](auto& b) { set64(b, 20, 1ull << 40); },
         "a line record runs past"},
        {"line count beyond 32 bits", [](auto& b) { set64(b, 20, (1ull << 32) + 1); },
         "a line record runs past"},
        {"line count wrapping the size", [](auto& b) { set64(b, 20, ~0ull / 24 + 2); },
         "a line record runs past"},
        {"global name past the end", [](auto& b) { set32(b, 92, 1000); },
         "a global name record runs past"},
        {"global name length all ones", [](auto& b) { set32(b, 92, ~0u); },
         "a global name record runs past"},
        {"global name without its NUL", [](auto& b) { b[97] = 'x'; },
         "a global name record holds no NUL"},
        {"method size below its fixed part", [](auto& b) { set32(b, 106, 20); },
         "a method record runs past"},
        {"method size past the end", [](auto& b) { set32(b, 106, 33); },
         "a method record runs past"},
        {"method name longer than the record", [](auto& b) { set32(b, 110, 100); },
         "name does not fit"},
        {"method name without its NUL", [](auto& b) { b[115] = 'n'; }, "name does not fit"},
        {"local count too large", [](auto& b) { set32(b, 120, 5); }, "local names run past"},
        {"local count all ones", [](auto& b) { set32(b, 120, ~0u); }, "local names run past"},
        {"local name past the record", [](auto& b) { set32(b, 124, 10); }, "local names run past"},
        {"local name without its NUL", [](auto& b) { b[129] = 'w'; }, "local names run past"},
        {"method count too large", [](auto& b) { set64(b, 44, 2); }, "a method record runs past"},
    };
    exec::DebugInfo info;
    for (const Case& c : cases) {
        std::vector<uint8_t> b = smallSection().bytes();
        // Loading the good section first fills the tables, so the checks after the refusal prove
        // that the old contents were dropped.
        ASSERT_EQ(info.load(nullptr, b.data(), b.size()), 130) << c.what;
        c.corrupt(b);
        const char* problem = nullptr;
        EXPECT_EQ(info.load(nullptr, b.data(), b.size(), &problem), -1) << c.what;
        ASSERT_NE(problem, nullptr) << c.what;
        // Matches part of the message, so each refusal must come from the expected check and not
        // from another one that happens to fail.
        EXPECT_NE(std::strstr(problem, c.problem), nullptr)
            << c.what << ": got \"" << problem << "\"";
        // A refused section leaves nothing of the earlier one either.
        EXPECT_EQ(info.sourceFileCount(), 0u) << c.what;
        EXPECT_FALSE(info.findMethodRecord(180)) << c.what;
        EXPECT_FALSE(info.findGlobalName(40)) << c.what;
    }
}

// Text under three bytes is not UTF-8, and a sequence is checked when it starts before the last
// three bytes. With "\xE4\x41\x41xyz" the sequence ends before them and is rejected; with
// "\xE4\xB8xyz" its third byte is already one of them, so it is accepted.
TEST(DebugInfoText, Utf8IsRecognisedUpToTheLastThreeBytes) {
    struct Case {
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"", false},
        {"\xC3\xA9", false},  // two bytes are never UTF-8
        {"abc", true},
        {"\xEF\xBB\xBF", true},
        {"\xEF\xBB\xBF\xFF\xFF\xFF\xFF", true},  // the mark decides
        {"x = \xE4\xB8\xAD;\n", true},
        {"caf\xC3\xA9 ok\n", true},
        {"\x80 abcd", false},              // a continuation byte first
        {"\xCE\xDE\xB7\xA8 ok\n", false},  // GBK
        {"\xF0\x9F\x98\x80 abcd", false},  // four-byte sequences are not taken
        {"\xE4\x41\x41xyz", false},        // a lead byte without its continuation
        {"\xE4\xB8xyz", true},             // the sequence reaches the last three bytes
        {"abc\xFF", true},                 // the last three bytes are not examined
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            exec::isUtf8Text(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
            c.utf8)
            << testing::PrintToString(c.bytes);
    }
}

// Source files in a private directory, named by an assembled debug section.
class SourceCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/debuginfo-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        info.clearSourceCache();
        // rmdir succeeds on an empty directory alone, so the files go first. A path written twice
        // is listed twice, and its second removal simply fails.
        for (const std::string& path : written) {
            std::remove(path.c_str());
        }
        rmdir(directory.c_str());
    }

    std::string pathOf(const std::string& name) const { return directory + "/" + name; }
    void writeFile(const std::string& name, const std::string& content) {
        // Binary mode keeps line endings and other bytes as given, and "w" truncates a file that
        // already exists, which lets a test replace its content.
        std::FILE* f = std::fopen(pathOf(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        written.push_back(pathOf(name));
    }
    // Loads an assembled section naming the files, in order.
    void loadNaming(const std::vector<std::string>& names) {
        // The position of a name in the list becomes its source file index. The files need not
        // exist yet, since the assembler text merely names them.
        std::string text;
        for (const std::string& name : names) {
            text += ".file \"" + pathOf(name) + "\"\n.line 0\n        endOfCode\n";
        }
        section = debugSectionOf(assembleImage(text));
        ASSERT_EQ(info.load(nullptr, section.data(), section.size()),
                  static_cast<int64_t>(section.size()));
    }
    static std::vector<std::string> linesOf(const exec::SourceLines* lines) {
        std::vector<std::string> out;
        // Copies by explicit length, so a line need not end in a NUL. The pointer must not be
        // null, and callers assert that first.
        for (const qostl::qoString& line : *lines) {
            out.emplace_back(line.data, line.length);
        }
        return out;
    }

    std::string directory;
    std::vector<std::string> written;
    // Line records point into the bytes they were loaded from, so the section is kept as a member.
    // It is declared before info and is therefore destroyed after it.
    std::vector<uint8_t> section;
    exec::DebugInfo info;
};

// A final line feed ends the last line without adding an empty one, while "a\n\nb\n" keeps its
// empty middle line. Recognition as UTF-8 decides the rest: "abc\xFF" passes because its last
// three bytes are unexamined, so the bad byte becomes U+FFFD, whereas the text starting with
// \xCE\xDE is not recognised and even its \xFF is kept.
TEST_F(SourceCacheTest, FilesAreSplitAtLineFeedsAndUtf8LosesItsMark) {
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"final line feed", "a\nb\n", {"a", "b"}},
        {"no final line feed", "a\nb", {"a", "b"}},
        {"two line feeds in a row", "a\n\nb\n", {"a", "", "b"}},
        {"leading line feed", "\nx\n", {"", "x"}},
        {"CR LF keeps the CR", "one\r\ntwo\r\n", {"one\r", "two\r"}},
        {"UTF-8 with its mark", "\xEF\xBB\xBFx = \xE4\xB8\xAD\r\ny\n", {"x = \xE4\xB8\xAD\r", "y"}},
        {"UTF-8 without a mark", "\xE5\x90\x8D = 1\n", {"\xE5\x90\x8D = 1"}},
        {"another code page unchanged",
         "\xCE\xDE\xB7\xA8 ok\n\xFF\n",
         {"\xCE\xDE\xB7\xA8 ok", "\xFF"}},
        {"bad byte converted in UTF-8 text", "abc\xFF", {"abc\xEF\xBF\xBD"}},
        {"two bytes unchanged", "\xC3\n", {"\xC3"}},
        {"only the mark", "\xEF\xBB\xBF", {}},
        {"empty file", "", {}},
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(cases); ++i) {
        names.push_back("f" + std::to_string(i) + ".x");
        writeFile(names.back(), cases[i].content);
    }
    loadNaming(names);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const exec::SourceLines* lines = info.sourceLines(i);
        ASSERT_NE(lines, nullptr) << cases[i].what;
        EXPECT_EQ(linesOf(lines), cases[i].lines) << cases[i].what;
        // The second request answers from the cache.
        EXPECT_EQ(info.sourceLines(i), lines) << cases[i].what;
    }
    EXPECT_EQ(info.sourceLines(std::size(cases)), nullptr);
}

TEST_F(SourceCacheTest, MissingFileGivesNullAndIsTriedAgain) {
    loadNaming({"later.x"});
    // A failed read must not be remembered, or the file created next would never be found.
    EXPECT_EQ(info.sourceLines(0), nullptr);
    writeFile("later.x", "now here\n");
    const exec::SourceLines* lines = info.sourceLines(0);
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(linesOf(lines), std::vector<std::string>{"now here"});
}

TEST_F(SourceCacheTest, CachedLinesStayWhenTheFileChanges) {
    writeFile("a.x", "first\n");
    loadNaming({"a.x"});
    const exec::SourceLines* lines = info.sourceLines(0);
    ASSERT_NE(lines, nullptr);
    writeFile("a.x", "second\n");
    // Comparing pointers shows that no second read took place; the text is then checked through
    // the pointer obtained earlier, which must still be valid.
    EXPECT_EQ(info.sourceLines(0), lines);
    EXPECT_EQ(linesOf(lines), std::vector<std::string>{"first"});
}

// On Linux fopen can open a directory for reading, so a successful open does not prove there is a
// file to split.
TEST_F(SourceCacheTest, ADirectoryIsNotASourceFile) {
    ASSERT_EQ(mkdir(pathOf("sub").c_str(), 0700), 0);
    loadNaming({"sub"});
    EXPECT_EQ(info.sourceLines(0), nullptr);
    // The directory is not in the written list, and leaving it would make the rmdir in TearDown
    // fail.
    rmdir(pathOf("sub").c_str());
}

TEST_F(SourceCacheTest, ThreadsLoadingOneFileAtOnceShareOneCopy) {
    std::string content;
    for (int i = 0; i < 2000; ++i) {
        content += "line " + std::to_string(i) + "\n";
    }
    writeFile("big.x", content);
    loadNaming({"big.x"});
    const exec::SourceLines* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        // Capturing slot by reference binds to the array element itself, so it stays valid after
        // the loop step ends and each thread writes to its own element.
        threads.emplace_back([this, &slot] { slot = info.sourceLines(0); });
    }
    // All threads are joined before the slots are read, which orders their writes before the
    // comparisons.
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_NE(seen[0], nullptr);
    // Separate copies would give different pointers even with equal text, so equality shows that
    // one result was shared.
    for (const exec::SourceLines* lines : seen) {
        EXPECT_EQ(lines, seen[0]);
    }
    EXPECT_EQ(seen[0]->size, 2000u);
    EXPECT_EQ(info.sourceLines(0), seen[0]);
}

}  // namespace
