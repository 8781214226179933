/*
 * Feeds short programs to assemble() and checks what it reports for faulty ones. A table pairs
 * each bad text with the line and a fragment of its first error, and a failed run must leave the
 * image empty. A second list holds texts close to some of those faults that must still assemble,
 * which keeps the operand and area checks from growing too strict. The last test puts several
 * faults into one program and expects them reported by line.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/asm/assembler.h"

namespace tmvasm {
namespace {

TEST(AssemblerErrors, EachFaultNamesItsLineAndNoImageIsWritten) {
    struct Case {
        const char* text;
        int line;
        const char* message;  // a part of the message
    } cases[] = {
        {".code\nfrobnicate r0\n", 2, "unknown instruction 'frobnicate'"},
        {".code\n\njump @a, @b\n", 3, "jump takes 1 operand, 2 given"},
        {".code\nassign r0\n", 2, "assign takes 2 operands, 1 given"},
        {".code\njump @nowhere\n", 2, "undefined label 'nowhere'"},
        {".code\na: endOfCode\na: endOfCode\n", 3, "label 'a' is defined twice"},
        {"push r5\n", 1, "unknown operand 'r5'"},
        {"push 4294967296\n", 1, "out of range"},
        {"push byte[256]\n", 1, "out of range"},
        {"push local[-1]\n", 1, "out of range"},
        {"push \"open\n", 1, "string without closing quote"},
        {"push x\"abc\"\n", 1, "even number of hexadecimal digits"},
        {"push 12ab\n", 1, "malformed number"},
        {".frob\n", 1, "unknown directive .frob"},
        {"case 1, @a\n", 1, "case must follow a switchTable"},
        {"switchTable r0, @d\ncase 1, @d\ncase 1, @d\nd: endOfCode\n", 3, "case 1 is given twice"},
        {"\n.constants\nstatic A 1\n", 2, "block is not closed with .end"},
        {".link\n.constants\nfrob A\n.end\n", 3, "unknown constant entry 'frob'"},
        {".link\n.constants\nstatic A \"x\" \"y\"\n.end\n", 3, "a number, a bool"},
        {".link\n.constants\nalias A @B kind=32\nstatic B 0\n.end\n", 3, "kind 31 or 34"},
        {".class Foo path=\"/Foo\"\n.end\n", 1, "needs cell=@label"},
        {".constants\nclasscell C\n.end\n.class Foo cell=@C\n.end\n", 4, "needs path="},
        {".constants\nclasscell C\n.end\n.class Foo cell=@C path=\"/Foo\"\nmethod m \"s\"\n.end\n",
         5, "a method's body is"},
        {".constants\nclasscell C\n.end\n.class Foo cell=@C path=\"/Foo\"\nfield f \"q\" "
         "@C\n.end\n",
         5, "names no cell"},
        {".file \"a\"\n.line 3\n.link\n", 2, ".line is not followed by an instruction"},
        {".line 3\nendOfCode\n", 1, ".line needs a .file"},
        {".file \"a\"\n.line 1\n.line 2\nendOfCode\n", 3, "two .line directives"},
        {".local x\n", 1, ".local needs an open .method"},
        {".sections\nendOfCode\n", 2, "not .sections"},
        {".library \"libx\" eager\n.end\n", 1, "the library's mode"},
        {".library \"libx\" lazy\nfunction f params=1,2\nnop\n.end\n", 3, "holds function lines"},
        {".filler 21\n", 1, "20, 25 or 26"},
        {".header colour=3\n", 1, "unknown header field 'colour'"},
        // Each operand's kind against what the instruction makes of it.
        {".code\njumpIfLess local[0]\n", 2,
         "jumpIfLess: operand 1 is a local; it takes a code label (@label)"},
        {"assign 5, local[0]\n", 1,
         "assign: operand 1 is an int immediate; it takes a local, register, member, captured "
         "variable, image cell or exception"},
        {"callMethod local[1], 0\n", 1,
         "callMethod: operand 1 is a local; it takes a code label (@label), a method or a "
         "register"},
        {"growFrame \"four\"\n", 1, "growFrame: operand 1 is a string; it takes an integer"},
        {"countedLoop local[0], 5, 2, local[0], 1, @e, @e\ne: endOfCode\n", 1,
         "countedLoop: operand 3 is an int immediate; it takes a loop code (loop[n])"},
        {"newArrayFromConstant 1, 3, local[0]\n", 1,
         "newArrayFromConstant: operand 3 is a local; it takes a string"},
        {"switchTable r0, r1\n", 1, "switchTable: operand 2 is a register; it takes a code label"},
        {"addCatchClause class[10], 8\n", 1,
         "addCatchClause: operand 2 is an int immediate; it takes a code label"},
        {"loadField @main, 0, 0\nmain: endOfCode\n", 1,
         "loadField: operand 1 @main names code; it takes a cell"},
        {"push @entry\n.constants\nmethod entry @main\n.end\nmain: endOfCode\n", 1,
         "push: operand 1 @entry names code"},
        {".code\nnativeStub native[1, 14, 0], \"f\"\n", 2,
         "nativeStub stands only in the link area (.link) or a class body, where the loader binds "
         "it, not in .code"},
        {"nativeStub native[1, 14, 0], \"f\"\n", 1, "not in .startup"},
        {".link\ncallForeign 0\n", 2, "callForeign stands only in a native-function record"},
    };
    for (const Case& c : cases) {
        // The cases share the assertions below, so this trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        Assembly a = assemble(c.text);
        // ASSERT leaves the whole test, because errors[0] is read below; later cases are then not
        // run.
        ASSERT_FALSE(a.ok());
        EXPECT_TRUE(a.image.empty());
        EXPECT_EQ(a.errors[0].line, c.line) << a.errors[0].message;
        EXPECT_NE(a.errors[0].message.find(c.message), std::string::npos) << a.errors[0].message;
    }
}

// A raw operand passes the check of operand kinds: jumpIfLess rejects local[0] in the table above
// but takes raw[7, 0], although a local is encoded as kind 7 too. In the same way loadField takes
// a label on a static but not one on code, and nativeStub is accepted once it stands under .link.
TEST(AssemblerErrors, RawOperandsAndCellLabelsAreTakenAsWritten) {
    const char* const texts[] = {
        "jumpIfLess raw[7, 0]\n",
        "assign raw[0, 5], local[0]\n",
        "loadField @cell, 0, 0\nendOfCode\n.constants\nstatic cell 0\n.end\n",
        "newObject @boxCell\nendOfCode\n.constants\nclasscell boxCell\n.end\n",
        ".link\nnativeStub native[1, 14, 0], \"f\"\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Assembly a = assemble(text);
        EXPECT_TRUE(a.ok()) << formatErrors(a);
    }
}

TEST(AssemblerErrors, EveryFaultyLineIsReportedInOrder) {
    Assembly a = assemble(".code\nfrob\njump @x\nok: endOfCode\npush 1,\n");
    // Must hold before errors[2] is read.
    ASSERT_EQ(a.errors.size(), 3u) << formatErrors(a);
    EXPECT_EQ(a.errors[0].line, 2);
    EXPECT_EQ(a.errors[1].line, 3);
    EXPECT_EQ(a.errors[2].line, 5);
    // The 9 characters are the given file name, a colon, the first error's line and a colon.
    EXPECT_EQ(formatErrors(a, "p.tasm").substr(0, 9), "p.tasm:2:");
}

}  // namespace
}  // namespace tmvasm
