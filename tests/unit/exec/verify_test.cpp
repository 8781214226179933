// The code of an image is verified before anything of it runs: corrupt
// instructions, targets, operands and bodies are refused with one line naming
// what is wrong, and what a valid image holds is kept as its instruction starts
// for the checks of computed targets.

#include "exec/verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exec/instruction.h"
#include "exec/nativeregistry.h"
#include "tests/unit/exec/loader_test_support.h"
#include "vm/context.h"

namespace loadertest {
namespace {

using Bytes = std::vector<uint8_t>;

// Moves a stored 64-bit value by a signed amount. The sum is unsigned and wraps, so a negative
// step works too: adding -8 to 100 gives 92. The tests use it to shift a target a few bytes away
// from a valid one.
void add64(Bytes& b, uint64_t at, int64_t d) {
    store64(b, at, readU64(b.data() + at) + static_cast<uint64_t>(d));
}

// One of everything the verifier looks at.
const std::string PROGRAM = R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        push "text"
        pop local[0]
        newArrayFromConstant 1, 3, b"abc"
        switchTable local[0], @done
        case 1, @done
        jumpIndirect @zero
        assign r0, @answer
        push @spare
done:   returnFromMethod
init:   returnFromMethod
.link
        nativeStub native[40, 14, 0], "/void@/Demo/one()"
.constants
        static answer int[42]
        static zero 0
        method entry @main
        foreign ffi ret=0
        classcell demoCell
        classcell spare
.end)tasm" + DEMO_CLASS_AND_LIBRARY;

// Offsets into the bytes of an assembled image, counted from its first byte. The same numbers
// address the bytes in the test's vector and, added to image, the loaded copy.
struct Layout {
    std::vector<uint64_t> code;  // instruction starts
    // The areas follow each other: the walk over the code stops at link, and the walk over the
    // string records runs from pool to sections.
    uint64_t link = 0, pool = 0, sections = 0;
    uint64_t stub = 0, entries = 0, classRecord = 0, functionRecord = 0;
    // Entries of the table, in order: answer, zero, entry, ffi (96 bytes),
    // demoCell, spare.
    uint64_t entry(int i) const {
        // Entry 3 is 32 bytes longer than the others, so the entries behind it shift by that much:
        // entry 3 starts at entries + 192, entry 4 at entries + 288 and entry 5 at entries + 352.
        return entries + 64 * static_cast<uint64_t>(i) + (i >= 4 ? 32 : 0);
    }
    // Compares the whole opcode word, unmasked, so an instruction that carries a breakpoint bit is
    // not found. When nothing matches, the test is marked as failed but goes on with offset 0,
    // which lies in the header.
    uint64_t first(const Bytes& b, uint32_t opcode) const {
        for (uint64_t at : code) {
            if (readU32(b.data() + at) == opcode) {
                return at;
            }
        }
        ADD_FAILURE() << "no opcode " << opcode;
        return 0;
    }
};

// Finds the parts of an image by reading its header and stepping through the code, so the tests
// need no fixed offsets for single instructions. The fixed sums after the loop fit only the link
// area, constant table and class that PROGRAM declares; a change there must be followed here.
Layout layoutOf(const Bytes& b) {
    Layout l;
    l.link = readU64(b.data() + 144);
    l.pool = readU64(b.data() + 152);
    l.sections = readU64(b.data() + 160);
    // The header takes 176 bytes, and the code runs from there up to the link area.
    for (uint64_t at = 176; at < l.link;) {
        l.code.push_back(at);
        uint32_t op = readU32(b.data() + at) & exec::OPCODE_MASK;
        // An unassigned opcode counts as a single 4-byte word, which keeps the walk moving
        // forward.
        uint64_t length = exec::isAssignedOpcode(op) ? exec::instructionLength(op) : 4;
        // The table's length depends on its case count at +20. Each case adds 28 bytes behind the
        // fixed part, so the next instruction is found only when they are counted in.
        if (op == exec::OP_switchTable) {
            length += 28 * uint64_t{readU32(b.data() + at + 20)};
        }
        at += length;
    }
    l.stub = l.link;
    // The one native stub of PROGRAM fills the first 28 bytes of the link area, and the constant
    // table follows it. A second stub in PROGRAM would move everything computed from here on.
    uint64_t table = l.link + 28;
    l.entries = table + 12 + b[table + 4];
    // Steps over all six entries, five of 64 bytes and one of 96, so the class record starts 416
    // bytes after the first entry.
    l.classRecord = l.entries + 5 * 64 + 96;
    // Section 156: kind, count, then the library record: size, name length, name,
    // mode, function count and the function records.
    uint64_t library = l.sections + 8;
    // The record has 20 fixed bytes plus its name, whose length stands at +8. A name length of 10
    // puts the first function record at library + 30.
    l.functionRecord = library + 20 + readU32(b.data() + library + 8);
    return l;
}

class VerifyTest : public LoaderTest {
protected:
    // Assembles a fresh image on each call and sets layout to match it, so damage done to one copy
    // does not reach the next. It has to run before layout is used.
    Bytes program() {
        Bytes b = assemble(PROGRAM);
        layout = layoutOf(b);
        return b;
    }
    Layout layout;
};

TEST_F(VerifyTest, AValidImageLoadsAndKeepsItsInstructionStarts) {
    Bytes b = program();
    // These two checks guard the offset sums of layoutOf: the class record must begin with 154,
    // and the function record must hold opcode 3, callForeign, at +32. If a sum were off, later
    // tests would damage the wrong bytes.
    ASSERT_EQ(readU32(b.data() + layout.classRecord), 154u);
    ASSERT_EQ(readU32(b.data() + layout.functionRecord + 32), 3u);
    ASSERT_TRUE(load(b)) << errorText();
    const exec::CodeMap& map = module.codeMap;
    for (uint64_t at : layout.code) {
        EXPECT_TRUE(map.isInstructionStart(image + at)) << at;
        // An instruction is at least 4 bytes long, so 2 bytes past a start is always inside it.
        EXPECT_FALSE(map.isInstructionStart(image + at + 2)) << at;
    }
    // Runnable instructions that lie outside the code area: the stub, the bodies of the two method
    // entries, a class method's body and a library function's foreign call. The map must know them
    // as well.
    const uint64_t bodies[] = {layout.stub, layout.entry(2) + 32, layout.entry(3) + 32,
                               layout.classRecord + 116 + 8 + 32, layout.functionRecord + 32};
    for (uint64_t at : bodies) {
        EXPECT_TRUE(map.isInstructionStart(image + at)) << at;
    }
    EXPECT_FALSE(map.isInstructionStart(image + layout.entry(0) + 32)) << "a cell is no code";
    EXPECT_FALSE(map.isInstructionStart(image + layout.pool));
    // The bytes directly before and directly after the image check both bounds of the map.
    EXPECT_FALSE(map.isInstructionStart(image - 1));
    EXPECT_FALSE(map.isInstructionStart(image + b.size()));
}

TEST_F(VerifyTest, CorruptCodeIsRefusedWithItsReason) {
    struct Case {
        const char* what;
        // Damages the intact image in place, using the offsets taken before the change.
        std::function<void(Bytes&, const Layout&)> corrupt;
        const char* message;
    } cases[] = {
        {"a jump past the code",
         [](Bytes& b, const Layout& l) {
             // A target is stored as a distance from the end of its 8-byte field, so this one
             // points 1 MiB past offset 192, far beyond the image.
             store64(b, l.first(b, exec::OP_callProgramEntry) + 8, 1 << 20);
         },
         "callProgramEntry: operand 1 names a target that is no instruction start at offset 176"},
        {"the switch's default inside an instruction",
         [](Bytes& b, const Layout& l) { add64(b, l.first(b, exec::OP_switchTable) + 32, 2); },
         "switchTable: operand 3 names a target that is no instruction start"},
        {"a switch case inside an instruction",
         [](Bytes& b, const Layout& l) { add64(b, l.first(b, exec::OP_switchTable) + 40 + 20, 2); },
         "switchTable: case 1 names a target that is no instruction start"},
        {"a switch whose cases run past the code",
         [](Bytes& b, const Layout& l) { store32(b, l.first(b, exec::OP_switchTable) + 20, 9999); },
         "switchTable with 9999 cases runs past the end of the code"},
        {"a cell operand off its cell's alignment",
         [](Bytes& b, const Layout& l) { add64(b, l.first(b, exec::OP_assign) + 20, 1); },
         "assign: operand 2 names no cell the loader placed"},
        {"a cell operand naming a string record",
         [](Bytes& b, const Layout& l) {
             uint64_t at = l.first(b, exec::OP_assign);
             // The operand field covers +20 to +27, so distances count from +28. The result is
             // exactly the first string record: a valid place, but of the wrong kind for a cell
             // operand.
             store64(b, at + 20, l.pool - (at + 28));
         },
         "assign: operand 2 names no cell the loader placed"},
        {"a cell operand naming a cell whose lock words are not those of an idle cell",
         [](Bytes& b, const Layout& l) { store64(b, l.entry(5) + 32, 1); },
         "push: operand 1 names no cell the loader placed"},
        {"an indirect jump through bytes that are no cell",
         [](Bytes& b, const Layout& l) { add64(b, l.first(b, exec::OP_jumpIndirect) + 8, 16); },
         "jumpIndirect: operand 1 names no cell the loader placed"},
        {"a string operand inside its record",
         [](Bytes& b, const Layout& l) { add64(b, l.first(b, exec::OP_push) + 8, 4); },
         "push: operand 1 names no string-pool record"},
        {"constant bytes of an array that are no record",
         [](Bytes& b, const Layout& l) {
             // Eight bytes before the start of a record is not itself the start of one.
             add64(b, l.first(b, exec::OP_newArrayFromConstant) + 32, -8);
         },
         "newArrayFromConstant: operand 3 names no string-pool record"},
        {"a string pool that is not made of records",
         [](Bytes& b, const Layout& l) { store32(b, l.pool, 99); },
         "string pool: no string record at offset"},
        {"a foreign call in the code", [](Bytes& b, const Layout& l) { store32(b, l.code[1], 3); },
         "code: opcode 3 (callForeign) stands where nothing binds it"},
        {"a class body holding a foreign call",
         [](Bytes& b, const Layout& l) { store32(b, l.classRecord + 116 + 8 + 32, 3); },
         "class record: a method body holds opcode 3 (callForeign)"},
        {"a class body jumping into an instruction",
         [](Bytes& b, const Layout& l) { add64(b, l.classRecord + 116 + 8 + 32 + 8, 2); },
         "class record: a method body jumps to no instruction start of the method code"},
        {"a class body jumping to a cell",
         [](Bytes& b, const Layout& l) {
             uint64_t body = l.classRecord + 116 + 8 + 32;
             // The distance counts from body + 16, the end of the operand. The target is the cell
             // of answer, which the loader did place, so the refusal comes from its being no
             // instruction.
             store64(b, body + 8, l.entry(0) + 32 - (body + 16));
         },
         "class record: a method body jumps to no instruction start of the method code"},
        {"a class initialiser inside an instruction",
         [](Bytes& b, const Layout& l) { add64(b, l.classRecord + 40 + 4, 2); },
         "class record: its instance initialiser is no instruction start"},
        {"a method entry jumping into an instruction",
         [](Bytes& b, const Layout& l) { add64(b, l.entry(2) + 32 + 8, 2); },
         "jump: operand 1 names a target that is no instruction start"},
        {"a method entry holding a native stub",
         [](Bytes& b, const Layout& l) { store32(b, l.entry(2) + 32, 2); },
         "constant table: a method entry holds opcode 2 (nativeStub)"},
        {"a foreign method entry bound in the image",
         [](Bytes& b, const Layout& l) { store64(b, l.entry(3) + 32 + 8, 4096); },
         "constant table: the foreign call of a method entry is bound in the image"},
        {"a lazy library's function bound in the image",
         [](Bytes& b, const Layout& l) { store64(b, l.functionRecord + 40, 4096); },
         "native imports: the foreign call of a library loaded on request is bound"},
        {"a function record without its foreign call",
         [](Bytes& b, const Layout& l) { store32(b, l.functionRecord + 32, 78); },
         "native imports: a function record holds opcode 78 (jump)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before the corruption, which reads the layout that this call sets.
        Bytes b = program();
        c.corrupt(b, layout);
        expectRefused(b, c.message);
    }
}

TEST_F(VerifyTest, BreakpointAndUnassignedCodesStayAllowed) {
    Bytes b = program();
    // A breakpoint bit on an instruction, and an unassigned code in place of the
    // growFrame: its 16 bytes tile as four unassigned words.
    store32(b, layout.code[1], exec::OP_endOfCode | exec::OPCODE_BREAKPOINT);
    uint64_t grow = layout.first(b, exec::OP_growFrame);
    store32(b, grow, 153);
    // With growFrame gone, the words at +8 and +12 are read as opcodes themselves, so the old
    // operand must not stay there.
    store64(b, grow + 8, 0);
    EXPECT_TRUE(load(b)) << errorText();
}

TEST_F(VerifyTest, CacheSlotsOfStringRecordsAreClearedWhenThePoolIsRead) {
    Bytes b = program();
    // Every record of the pool carries a value in its cache slot.
    std::vector<uint64_t> records;
    // Visits the records by their own lengths. A record has 28 fixed bytes, its data with the
    // length at +20, and one more byte when the byte at +16 is zero: 4 bytes of data take 33 bytes
    // then, otherwise 32.
    for (uint64_t at = layout.pool; at < layout.sections;) {
        records.push_back(at);
        store64(b, at + 4, 0xdeadbeefdeadbeefull);
        at += 28 + readU64(b.data() + at + 20) + (b[at + 16] == 0 ? 1 : 0);
    }
    // PROGRAM holds two strings, "text" and b"abc". Without this check an empty walk would let the
    // test pass with nothing tested.
    ASSERT_GE(records.size(), 2u);
    ASSERT_TRUE(load(b)) << errorText();
    for (uint64_t at : records) {
        EXPECT_EQ(readU64(image + at + 4), 0u) << at;
    }
}

TEST_F(VerifyTest, CodeThatRunsOnPastTheEndOfTheImageIsRefused) {
    struct Case {
        const char* text;
        bool refused;
    } cases[] = {
        {"assign r0, 1", true},
        {"assign r0, 1\n endOfCode", false},
        {"jump @back\nback: returnFromMethod", false},
        {"callMethod @back, 0\nback: returnFromMethod", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes b = assemble(c.text);
        // Nothing follows the code: no link area, pool or sections.
        uint64_t end = readU64(b.data() + 144);
        // Cuts the image off where the code ends. The pool and section offsets must then name that
        // end, as their old values would lie outside the shortened image.
        b.resize(end);
        for (uint64_t field : {152u, 160u, 168u}) {
            store64(b, field, field == 168 ? 0 : end);
        }
        EXPECT_EQ(load(b), !c.refused) << errorText();
        if (c.refused) {
            EXPECT_NE(errorText().find("code: the last instruction goes on past the end of the "
                                       "image at offset 176"),
                      std::string::npos)
                << errorText();
        }
    }
    // A filler after the code runs as an instruction, so it must hold its zeros.
    Bytes b = assemble("assign r0, 1\n.filler 20\n.filler 20");
    uint64_t link = readU64(b.data() + 144);
    // The untouched image loads, so the refusal below comes from the one changed byte.
    ASSERT_TRUE(load(b)) << errorText();
    b[link + 16 + 4] = 17;
    expectRefused(b, "the filler after the code holds non-zero bytes");
}

TEST_F(VerifyTest, ComputedTargetsAreInstructionStartsOrTheRuntimesStubs) {
    Bytes b = program();
    ASSERT_TRUE(load(b)) << errorText();
    vm::Context* ctx = machine.newContext();
    ASSERT_NE(ctx, nullptr);
    // Gives the context the base of the loaded code, by which the check finds the image this
    // thread runs.
    ctx->setCode(image + 176, static_cast<int32_t>(b.size() - 176));
    // A stub item made at run time lies outside the image, yet it is an allowed target.
    exec::NativeStubItem* item = exec::newNativeStubItem(nullptr);
    ASSERT_NE(item, nullptr);
    uint8_t outside[16] = {};
    struct Case {
        const uint8_t* target;
        bool runnable;
    } cases[] = {
        {image + layout.code[2], true},
        {image + layout.code[2] + 4, false},
        {image + layout.stub, true},
        {image + layout.entry(0) + 32, false},
        {reinterpret_cast<const uint8_t*>(item), true},
        {outside, false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec::isRunnableTarget(ctx, c.target), c.runnable) << (c.target - image);
    }
    // A thread attached from native code runs with no code base: its positions are
    // addresses, and the image is found by its current instruction.
    ctx->setCode(nullptr, 0);
    ctx->pc = reinterpret_cast<uintptr_t>(image + layout.code[2]);
    // Still refused without a code base, which shows that the image was found through pc; the same
    // address is accepted below, once no image is there.
    EXPECT_FALSE(exec::isRunnableTarget(ctx, outside));
    EXPECT_TRUE(exec::isRunnableTarget(ctx, image + layout.code[3]));
    // Bare code that no verified image holds is not checked.
    module.destroy();
    EXPECT_TRUE(exec::isRunnableTarget(ctx, outside));
    vm::releaseRef(ctx);
}

}  // namespace
}  // namespace loadertest
