// The /XDomNode natives called directly: walking, building, editing and
// printing documents; parse errors with their offsets; the nesting cap of the
// parser and the printer; documents that outlive the instance that made them;
// and a corpus printed by the runtime and read back by Python's ElementTree and
// xmllint.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classlib/builtinclasses.h"
#include "classlib/pattern_support.h"
#include "classlib/xml.h"
#include "unit/classlib/native_test_support.h"

namespace classlib {
// Declares one native with the parameters that run() passes: context, receiver, arguments,
// argument count and result. The declarations must stay in namespace classlib and match the
// definitions, or the tests that call them do not link.
#define XML_NATIVE(name) void name(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
XML_NATIVE(xDomNodeConstruct)
XML_NATIVE(xDomNodeConstructText)
XML_NATIVE(xDomNodeCreatePINode)
XML_NATIVE(xDomNodeCreateNode)
XML_NATIVE(xDomNodeCreateCommentNode)
XML_NATIVE(xDomNodePut)
XML_NATIVE(xDomNodePutAttribute)
XML_NATIVE(xDomNodeChild)
XML_NATIVE(xDomNodeNext)
XML_NATIVE(xDomNodeRemoveNode)
XML_NATIVE(xDomNodeGetValue)
XML_NATIVE(xDomNodeGetName)
XML_NATIVE(xDomNodeAttribute)
XML_NATIVE(xDomNodeToString)
XML_NATIVE(xDomNodeFinalize)
#undef XML_NATIVE
}  // namespace classlib

namespace classlibtest {
namespace {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
using namespace classlib;

// An array rather than a pointer, because a test below takes the prefix length as sizeof ILLEGAL -
// 1.
const char ILLEGAL[] = "/IllegalArgumentException|";

// Instances the fixture holds; at the end each is finalised, as the collector
// would, in the order they were made (owners first, the hardest order).
class XmlNatives : public NativeTest {
protected:
    void TearDown() override {
        for (Held& held : cells_) {
            if (held.instance) {
                // run() marks each result cell as an instance, so the finaliser is also called on
                // cells that hold null, a bool or a string, and on documents a test has already
                // finalised. It has to do nothing for those.
                xDomNodeFinalize(ctx, &held.cell, nullptr, 0, nullptr);
            }
            held.cell.clear();
        }
        cells_.clear();
        NativeTest::TearDown();
    }

    // Pass true for a cell that TearDown should finalise before clearing it; plain argument cells
    // are only cleared.
    vm::Value& cell(bool instance = false) {
        Held& held = cells_.emplace_back();
        held.instance = instance;
        return held.cell;
    }

    // A null pointer leaves the cell unset, which is how the tests pass a null argument. The
    // length comes from strlen, so text with a NUL inside has to go through bytesText.
    vm::Value* text(const char* bytes) {
        vm::Value& c = cell();
        if (bytes != nullptr) {
            EXPECT_TRUE(c.setString(ctx, bytes, std::strlen(bytes)));
        }
        return &c;
    }

    // Takes the length from the string, so NUL bytes reach the native as part of the text.
    vm::Value* bytesText(const std::string& bytes) {
        vm::Value& c = cell();
        EXPECT_TRUE(c.setString(ctx, bytes.data(), bytes.size()));
        return &c;
    }

    vm::Value& run(Native native, vm::Value* self, std::vector<vm::Value*> args = {}) {
        // The native gets its arguments as one contiguous array. They are copies, so whatever it
        // does to its slots leaves the caller's cells as they were, and a test can pass the same
        // cell again.
        std::vector<vm::Value> copies(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            copies[i].assign(*args[i]);
        }
        vm::Value& result = cell(true);
        native(ctx, self, copies.data(), static_cast<int32_t>(copies.size()), &result);
        for (vm::Value& copy : copies) {
            copy.clear();
        }
        // Each call overwrites raised, including those made inside child, next, str and print. A
        // test has to look at it before it calls another helper.
        raised = takeRaised();
        return result;
    }

    // A new instance, run through the constructor with the text (none: the
    // empty document).
    vm::Value& document(const std::string* source) {
        vm::Value& self = cell(true);
        EXPECT_TRUE(newInstanceOf(ctx, XDomNodeClass, self));
        if (source == nullptr) {
            run(xDomNodeConstruct, &self);
        } else {
            run(xDomNodeConstructText, &self, {bytesText(*source)});
        }
        // The instance comes back even when the constructor raised; the caller sees that in
        // raised, or by the missing peer.
        return self;
    }
    vm::Value& parsed(const std::string& source) { return document(&source); }
    vm::Value& empty() { return document(nullptr); }

    std::string str(Native native, vm::Value& self, std::vector<vm::Value*> args = {}) {
        vm::Value& result = run(native, &self, std::move(args));
        // The marker keeps a null result apart from an empty text: the name of a document is "",
        // while a refused print gives "<null>".
        return result.isNull() ? "<null>" : textOf(result);
    }
    std::string print(vm::Value& self, bool indented = false) {
        // A local is enough for the flag, because run() has finished with its copy before this
        // returns.
        vm::Value flag;
        flag.setBool(indented);
        return str(xDomNodeToString, self, {&flag});
    }
    vm::Value& child(vm::Value& self, const char* name) {
        return run(xDomNodeChild, &self, {text(name)});
    }
    vm::Value& next(vm::Value& self, const char* name) {
        return run(xDomNodeNext, &self, {text(name)});
    }
    // A null result counts as false too, so EXPECT_FALSE on this does not tell a refusal that
    // returns false from a call that raised.
    bool flag(vm::Value& result) { return result.typeCode() == vm::TYPE_BOOL && result.payload; }

    struct Held {
        vm::Value cell;
        bool instance = false;
    };
    // Tests keep references to cells while later calls add more. A deque leaves its elements in
    // place when it grows at the end; a vector would move them and leave those references
    // dangling.
    std::deque<Held> cells_;
    std::string raised;
};

TEST_F(XmlNatives, ChildAndNextWalkElementsByCaseSensitiveName) {
    vm::Value& doc = parsed("<a x='1'><b>t</b><b>u</b></a>");
    ASSERT_EQ(raised, "");
    vm::Value& a = child(doc, "a");
    EXPECT_EQ(str(xDomNodeGetName, a), "a");
    EXPECT_TRUE(child(doc, "A").isNull());
    vm::Value& b1 = child(a, "b");
    // The value of an element is the text inside it, while that of an attribute, as with x below,
    // is its quoted value.
    EXPECT_EQ(str(xDomNodeGetValue, b1), "t");
    vm::Value& b2 = next(b1, "b");
    EXPECT_EQ(str(xDomNodeGetValue, b2), "u");
    EXPECT_TRUE(next(b2, "b").isNull());
    // A document has no sibling, so asking for the next node gives null instead of raising.
    EXPECT_TRUE(next(doc, nullptr).isNull());
    vm::Value& x = run(xDomNodeAttribute, &a);
    EXPECT_EQ(str(xDomNodeGetName, x), "x");
    EXPECT_EQ(str(xDomNodeGetValue, x), "1");
    // Attributes are a chain of their own: next from the last one gives null and does not run over
    // into the child elements.
    EXPECT_TRUE(next(x, nullptr).isNull());
    // The document has neither name nor value.
    EXPECT_EQ(str(xDomNodeGetName, doc), "");
    EXPECT_EQ(str(xDomNodeGetValue, doc), "");
}

TEST_F(XmlNatives, ParseErrorsNameTheOffsetWhereTheParserStopped) {
    std::string deep;
    // Three million bytes of open tags: a parser that recursed without a limit would risk running
    // out of stack here.
    for (int i = 0; i < 1000000; ++i) {
        deep += "<e>";
    }
    // Quoted values, comments, CDATA and processing instructions do not nest.
    const std::string level = "<e a='<x>'><!--<y>--><![CDATA[<z>]]><?p <w>?>";
    std::string atCap;
    for (uint32_t i = 0; i < XML_MAX_DEPTH; ++i) {
        atCap += level;
    }
    // The outer <a> takes the first level, so the last of the repeated levels is one too many, and
    // the offset is that of its '<'. One level is 45 bytes long; with a cap of 256 that gives 3 +
    // 255 * 45 = 11478.
    std::string overCap = "elements nested too deeply at position:" +
                          std::to_string(3 + (XML_MAX_DEPTH - 1) * level.size());
    for (uint32_t i = 0; i < XML_MAX_DEPTH; ++i) {
        atCap += "</e>";
    }
    // A DOCTYPE's internal subset does not nest; other declarations end at
    // their first '>', and the elements after them do.
    std::string subset = "<!DOCTYPE r [" + deep.substr(0, 3000) + "]><r/>";
    // The declaration takes 6 bytes, so its offset is 6 more than that of the bare chain: 768 + 6
    // = 774. Both literals come from 256 open tags of 3 bytes each and have to be changed along
    // with XML_MAX_DEPTH, whereas overCap follows the constant.
    std::string declaration = "<!X [>" + deep.substr(0, 3000);
    // An offset counts bytes from 0 and names the place of the fault. In "<a>x&#0;y</a>" the '&'
    // is byte 4, and so is the raw NUL in the row before, which needs its explicit length of 10 to
    // keep the bytes behind the NUL. A reference without digits, &#x;, counts as code 0. Comments
    // and CDATA do not decode references, so the same characters parse there.
    struct Case {
        std::string source;
        const char* raises;  // null: parses
    } const cases[] = {
        {subset, nullptr},
        {declaration, "elements nested too deeply at position:774"},
        {"<a>", "unexpected end of data at position:3"},
        {std::string("<a>x\0y</a>", 10), "NUL character in text at position:4"},
        // Character references to code 0 would put a NUL inside a value.
        {"<a>x&#0;y</a>", "NUL character in text at position:4"},
        {"<a><b k=\"&#x;\"/></a>", "NUL character in text at position:9"},
        {"<a><!--&#0;--><![CDATA[&#x0;]]></a>", nullptr},
        {deep, "elements nested too deeply at position:768"},
        {atCap, nullptr},
        {"<a>" + atCap + "</a>", overCap.c_str()},
    };
    for (const Case& c : cases) {
        // Shortened because the longest source has three million characters.
        SCOPED_TRACE(c.source.substr(0, 20));
        vm::Value& doc = parsed(c.source);
        if (c.raises == nullptr) {
            EXPECT_EQ(raised, "");
            EXPECT_NE(peerOf(&doc), nullptr);
        } else {
            EXPECT_EQ(raised.substr(0, sizeof ILLEGAL - 1), ILLEGAL);
            // Only the end of the message is compared, where the offset stands. The size test has
            // to come first: with a shorter text the subtraction would wrap and compare would
            // throw.
            EXPECT_TRUE(raised.size() >= std::strlen(c.raises) &&
                        raised.compare(raised.size() - std::strlen(c.raises), std::string::npos,
                                       c.raises) == 0)
                << raised;
            // A refused text must leave no half-built document on the instance.
            EXPECT_EQ(peerOf(&doc), nullptr);
        }
    }
    // Parsing goes on working after the refusals.
    vm::Value& doc = parsed("<ok/>");
    EXPECT_EQ(print(doc), "<ok/>");
}

// The text handed over has no NUL behind its bytes: the parser must read a
// copy of its own (ASan reports a read past the source otherwise).
TEST_F(XmlNatives, TextWithoutTerminatorIsCopiedAndLeftUnchanged) {
    const std::string source = "<a k=\"v\">x &amp; y</a>";
    // The block is exactly as long as the text, so even one byte read past it falls outside the
    // allocation.
    std::unique_ptr<char[]> exact(new char[source.size()]);
    std::memcpy(exact.get(), source.data(), source.size());
    vm::Value lent;
    lent.setStringLiteral(exact.get(), static_cast<uint32_t>(source.size()));
    vm::Value& self = cell(true);
    ASSERT_TRUE(newInstanceOf(ctx, XDomNodeClass, self));
    run(xDomNodeConstructText, &self, {&lent});
    ASSERT_EQ(raised, "");
    // Decoding &amp; in place would have changed these bytes; the parser may do that only in its
    // own copy.
    EXPECT_EQ(std::string(exact.get(), source.size()), source);
    EXPECT_EQ(str(xDomNodeGetValue, child(self, "a")), "x & y");
    // The value was decoded to a bare '&' and the printer has to escape it again.
    EXPECT_EQ(print(self), "<a k=\"v\">x &amp; y</a>");
}

TEST_F(XmlNatives, BuiltTreesPrintWithAttributesAndIndenting) {
    vm::Value& doc = empty();
    EXPECT_EQ(print(doc), "");
    // Indented printing ends with a newline of its own even without nodes, which explains the two
    // newlines at the end of the longer print below.
    EXPECT_EQ(print(doc, true), "\n");
    vm::Value& r = run(xDomNodeCreateNode, &doc, {text("r")});
    run(xDomNodePut, &r, {text("c"), text("x")});
    EXPECT_EQ(print(doc), "<r><c>x</c></r>");
    EXPECT_TRUE(flag(run(xDomNodePutAttribute, &r, {text("k"), text("v")})));
    // A document accepts an attribute and reports success, but the prints below show no trace of
    // it.
    EXPECT_TRUE(flag(run(xDomNodePutAttribute, &doc, {text("hidden"), text("1")})));
    run(xDomNodeCreateCommentNode, &r, {text(" note ")});
    run(xDomNodeCreatePINode, &doc, {text("pi")});
    EXPECT_EQ(print(doc), "<r k=\"v\"><c>x</c><!-- note --></r><?pi ?>");
    // An element that holds only text stays on one line; one with child nodes puts each on a line
    // of its own, a tab deeper.
    EXPECT_EQ(print(doc, true), "<r k=\"v\">\n\t<c>x</c>\n\t<!-- note -->\n</r>\n<?pi ?>\n\n");
    // Printing starts at the node given, so the processing instruction next to r is left out.
    EXPECT_EQ(print(r), "<r k=\"v\"><c>x</c><!-- note --></r>");
    vm::Value& k = run(xDomNodeAttribute, &r);
    EXPECT_EQ(str(xDomNodeGetName, k), "k");
    EXPECT_EQ(str(xDomNodeGetValue, k), "v");

    // Structural operations on an attribute give null or false.
    EXPECT_TRUE(child(k, nullptr).isNull());
    EXPECT_TRUE(run(xDomNodePut, &k, {text("n"), text("v")}).isNull());
    EXPECT_FALSE(flag(run(xDomNodePutAttribute, &k, {text("n"), text("v")})));
    EXPECT_TRUE(run(xDomNodeToString, &k, {text(nullptr)}).isNull());
    EXPECT_TRUE(run(xDomNodeAttribute, &k).isNull());
    // A node made on an attribute is linked nowhere.
    vm::Value& loose = run(xDomNodeCreateNode, &k, {text("loose")});
    EXPECT_EQ(print(loose), "<loose/>");
    EXPECT_TRUE(next(loose, nullptr).isNull());
    EXPECT_EQ(print(doc), "<r k=\"v\"><c>x</c><!-- note --></r><?pi ?>");
}

TEST_F(XmlNatives, RemoveNodeTakesOnlyDirectChildrenOfTheSameDocument) {
    vm::Value& doc = parsed("<a p='1' q='2'><b><c/></b><d/></a>");
    vm::Value& other = parsed("<a/>");
    vm::Value& a = child(doc, "a");
    vm::Value& b = child(a, "b");
    vm::Value& c = child(b, "c");
    // A node of another document raises, while a node of the same document that is not a direct
    // child only gives false: c is a grandchild and doc is the parent.
    run(xDomNodeRemoveNode, &a, {&child(other, "a")});
    EXPECT_EQ(raised, std::string(ILLEGAL) + "these nodes not in same document");
    EXPECT_FALSE(flag(run(xDomNodeRemoveNode, &a, {&c})));
    EXPECT_FALSE(flag(run(xDomNodeRemoveNode, &a, {&doc})));
    // Compares the whole print to show that none of the refused calls changed the tree.
    EXPECT_EQ(print(doc), "<a p=\"1\" q=\"2\"><b><c/></b><d/></a>");
    EXPECT_TRUE(flag(run(xDomNodeRemoveNode, &a, {&b})));
    // The first attribute is p; next walks on along the attributes to q, which the same removal
    // native accepts.
    vm::Value& q = next(run(xDomNodeAttribute, &a), "q");
    EXPECT_TRUE(flag(run(xDomNodeRemoveNode, &a, {&q})));
    EXPECT_EQ(print(doc), "<a p=\"1\"><d/></a>");
    // The removed nodes keep their memory and stay usable.
    EXPECT_EQ(print(b), "<b><c/></b>");
    EXPECT_EQ(str(xDomNodeGetValue, q), "2");
    // b had d as its next sibling before the removal, so null here shows that its link was cut as
    // well.
    EXPECT_TRUE(next(b, nullptr).isNull());
    EXPECT_TRUE(next(q, nullptr).isNull());
    // Once removed, b is no child of a any more, so a second removal gives false and does not
    // raise.
    EXPECT_FALSE(flag(run(xDomNodeRemoveNode, &a, {&b})));

    vm::Value none;
    run(xDomNodeRemoveNode, &a, {&none});
    EXPECT_EQ(raised, "/NullPointerException");
}

TEST_F(XmlNatives, NullArgumentsAndReceiversWithoutPeer) {
    vm::Value& doc = empty();
    vm::Value bare;  // an instance that was never constructed
    ASSERT_TRUE(newInstanceOf(ctx, XDomNodeClass, bare));
    // The rows on bare depend on their order in one respect: the failed constructor call must
    // leave it without a peer, or the rows after it would not raise /NullPointerException. The
    // arguments live in the fixture's cells and so outlast the table.
    struct Case {
        Native native;
        vm::Value* self;
        std::vector<vm::Value*> args;
        std::string raises;
    } const cases[] = {
        {xDomNodeCreateNode, &doc, {text(nullptr)}, std::string(ILLEGAL) + "name is null"},
        {xDomNodeCreatePINode, &doc, {text(nullptr)}, std::string(ILLEGAL) + "name is null"},
        {xDomNodeCreateCommentNode,
         &doc,
         {text(nullptr)},
         std::string(ILLEGAL) + "content is null"},
        {xDomNodePut, &doc, {text(nullptr), text("v")}, std::string(ILLEGAL) + "name is null"},
        {xDomNodePut, &doc, {text("n"), text(nullptr)}, std::string(ILLEGAL) + "value is null"},
        {xDomNodePutAttribute,
         &doc,
         {text("n"), text(nullptr)},
         std::string(ILLEGAL) + "value is null"},
        {xDomNodeConstructText, &bare, {text(nullptr)}, std::string(ILLEGAL) + "text is null"},
        // String checks come before the receiver's.
        {xDomNodeCreateNode, &bare, {text(nullptr)}, std::string(ILLEGAL) + "name is null"},
        {xDomNodeCreateNode, &bare, {text("n")}, "/NullPointerException"},
        {xDomNodeGetName, &bare, {}, "/NullPointerException"},
        {xDomNodeToString, &bare, {text(nullptr)}, "/NullPointerException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raises);
        run(c.native, c.self, c.args);
        EXPECT_EQ(raised, c.raises);
    }
    // bare is a local and not one of the fixture's cells, so TearDown will not finalise it.
    xDomNodeFinalize(ctx, &bare, nullptr, 0, nullptr);
    bare.clear();
}

TEST_F(XmlNatives, DerivedInstancesKeepTheDocumentAfterTheOwnerIsFinalised) {
    vm::Value& doc = parsed("<a><b>text</b></a>");
    vm::Value& b = child(child(doc, "a"), "b");
    xDomNodeFinalize(ctx, &doc, nullptr, 0, nullptr);
    // A second finalisation must do nothing, and TearDown adds a third. If one of them gave up
    // another hold on the document, b would be left with freed memory.
    xDomNodeFinalize(ctx, &doc, nullptr, 0, nullptr);
    EXPECT_EQ(peerOf(&doc), nullptr);
    run(xDomNodeGetName, &doc);
    EXPECT_EQ(raised, "/NullPointerException");
    EXPECT_EQ(str(xDomNodeGetValue, b), "text");
    // Editing has to work as well as reading: the new node is added to a document whose first
    // instance has already let go of it.
    run(xDomNodePut, &b, {text("more"), text("1")});
    EXPECT_EQ(print(b), "<b>text<more>1</more></b>");
}

TEST_F(XmlNatives, DeepBuiltChainIsRefusedByThePrinterOnly) {
    vm::Value& doc = empty();
    vm::Value* node = &doc;
    for (uint32_t i = 0; i < XML_MAX_DEPTH; ++i) {
        // Each new node becomes the parent of the next. The pointer stays good because result
        // cells do not move.
        node = &run(xDomNodeCreateNode, node, {text("n")});
    }
    std::string printed = print(doc);
    // Each level prints 7 characters, "<n>" and "</n>", except the innermost, which is "<n/>" and
    // 3 shorter. With 256 levels that makes 1789.
    EXPECT_EQ(printed.size(), XML_MAX_DEPTH * 7 - 3);
    // Building has no cap of its own, so this node, one level past it, is created without
    // complaint.
    run(xDomNodeCreateNode, node, {text("deeper")});
    EXPECT_EQ(print(doc), "<null>");
    EXPECT_EQ(raised, std::string(ILLEGAL) + "nodes nested too deeply to print");
    // Below the top the chain is shallow enough again.
    vm::Value& second = child(child(doc, "n"), "n");
    EXPECT_EQ(raised, "");
    EXPECT_NE(print(second), "<null>");
}

TEST_F(XmlNatives, LenientInputIsAccepted) {
    // The parser repairs or passes over what a strict one would refuse. An unknown entity stays as
    // plain text, so its '&' is escaped on printing. The XML declaration, the DOCTYPE and comments
    // in the source are dropped, unlike comments made by xDomNodeCreateCommentNode.
    struct Case {
        const char* source;
        const char* printed;
    } const cases[] = {
        {"<a><b></a></b>", "<a><b/></a>"},
        {"<a x=\"1\" x=\"2\"/>", "<a x=\"1\" x=\"2\"/>"},
        {"<a>&unknown;</a>", "<a>&amp;unknown;</a>"},
        {"<a/><b/>", "<a/><b/>"},
        {"", ""},
        {"<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x'>]><!--c--><a/>", "<a/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        vm::Value& doc = parsed(c.source);
        EXPECT_EQ(raised, "");
        EXPECT_EQ(print(doc), c.printed);
    }
}

// A generated corpus: each document parsed and printed on one line by the
// natives; ElementTree must read the same tree from the print as from the
// input, and xmllint must accept the print.
TEST_F(XmlNatives, PrintedCorpusAgreesWithElementTreeAndXmllint) {
    constexpr int COUNT = 60;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/tmv_xml_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string folder = dir;
    // The script is found relative to this source file, so the source tree must be present where
    // the test runs.
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../../support/xml_peer.py").string();
    std::string peer = "timeout 120 python3 '" + script + "' ";
    ASSERT_EQ(std::system((peer + "generate '" + folder + "' " + std::to_string(COUNT)).c_str()),
              0);
    for (int n = 0; n < COUNT; ++n) {
        // Binary mode on both sides, so that the bytes reach the parser and the script unchanged.
        std::ifstream in(folder + "/" + std::to_string(n) + ".in.xml", std::ios::binary);
        std::stringstream source;
        source << in.rdbuf();
        vm::Value& doc = parsed(source.str());
        ASSERT_EQ(raised, "") << n;
        std::ofstream out(folder + "/" + std::to_string(n) + ".out.xml", std::ios::binary);
        // The stream is closed at the end of each pass, so the files are complete before the
        // script compares them.
        out << print(doc);
    }
    FILE* pipe = popen((peer + "compare '" + folder + "' " + std::to_string(COUNT)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int lines = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        ++lines;
        // fgets keeps the newline, hence "ok\n"; any other line appears in the failure as the
        // script wrote it.
        EXPECT_STREQ(buffer, "ok\n");
    }
    EXPECT_EQ(pclose(pipe), 0);
    // Without this count a script that stopped early, with only good lines so far, would go
    // unnoticed.
    EXPECT_EQ(lines, COUNT);
    for (int n = 0; n < COUNT; ++n) {
        std::string file = folder + "/" + std::to_string(n) + ".out.xml";
        EXPECT_EQ(std::system(("timeout 60 xmllint --noout '" + file + "'").c_str()), 0) << n;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace classlibtest
