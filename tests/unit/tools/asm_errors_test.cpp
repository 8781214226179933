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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Assembly a = assemble(c.text);
        ASSERT_FALSE(a.ok());
        EXPECT_TRUE(a.image.empty());
        EXPECT_EQ(a.errors[0].line, c.line) << a.errors[0].message;
        EXPECT_NE(a.errors[0].message.find(c.message), std::string::npos) << a.errors[0].message;
    }
}

TEST(AssemblerErrors, EveryFaultyLineIsReportedInOrder) {
    Assembly a = assemble(".code\nfrob\njump @x\nok: endOfCode\npush 1,\n");
    ASSERT_EQ(a.errors.size(), 3u) << formatErrors(a);
    EXPECT_EQ(a.errors[0].line, 2);
    EXPECT_EQ(a.errors[1].line, 3);
    EXPECT_EQ(a.errors[2].line, 5);
    EXPECT_EQ(formatErrors(a, "p.tasm").substr(0, 9), "p.tasm:2:");
}

}  // namespace
}  // namespace tmvasm
