// The XML natives: the input parsed into a /XDomNode (the native parses its own
// copy), every node and attribute walked with names and values read, the
// document printed, and the print parsed and printed again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "classlib/builtinclasses.h"
#include "classlib/pattern_support.h"
#include "classlib/xml.h"
#include "fuzz/fuzz_support.h"
#include "vm/value.h"

namespace classlib {
#define XML_NATIVE(name) void name(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
XML_NATIVE(xDomNodeConstructText)
XML_NATIVE(xDomNodeChild)
XML_NATIVE(xDomNodeNext)
XML_NATIVE(xDomNodeGetValue)
XML_NATIVE(xDomNodeGetName)
XML_NATIVE(xDomNodeAttribute)
XML_NATIVE(xDomNodeToString)
XML_NATIVE(xDomNodeFinalize)
#undef XML_NATIVE
}  // namespace classlib

namespace {

fuzz::ScriptMachine& script() {
    return fuzz::sharedMachine();
}

// A node instance the harness holds, finalised as the collector would.
struct Node {
    vm::Value cell;
    ~Node() {
        if (cell.typeCode() == vm::TYPE_OBJECT) {
            classlib::xDomNodeFinalize(script().context(), &cell, nullptr, 0, nullptr);
        }
        cell.clear();
    }
};

void readNameAndValue(vm::Value& node) {
    vm::Value text;
    script().call(classlib::xDomNodeGetName, &node, nullptr, 0, &text);
    text.clear();
    script().call(classlib::xDomNodeGetValue, &node, nullptr, 0, &text);
    text.clear();
}

// The next sibling (or attribute) of any name into out; false when there is none.
bool step(fuzz::Native native, vm::Value& from, Node& out) {
    vm::Value none;
    script().call(native, &from, &none, 1, &out.cell);
    return out.cell.typeCode() == vm::TYPE_OBJECT;
}

// Walks the chain that starts at first(from): each member is visited, then the
// next of any name follows it.
template <typename Visit>
void walkChain(fuzz::Native first, vm::Value& from, Visit visit) {
    auto at = std::make_unique<Node>();
    if (!step(first, from, *at)) {
        return;
    }
    for (;;) {
        visit(at->cell);
        auto next = std::make_unique<Node>();
        if (!step(classlib::xDomNodeNext, at->cell, *next)) {
            return;
        }
        at = std::move(next);
    }
}

// The parser refuses more than XML_MAX_DEPTH levels, so the walk is bounded.
void walk(vm::Value& node, uint32_t depth) {
    if (depth > classlib::XML_MAX_DEPTH + 2) {
        __builtin_trap();
    }
    readNameAndValue(node);
    walkChain(classlib::xDomNodeAttribute, node, readNameAndValue);
    walkChain(classlib::xDomNodeChild, node, [depth](vm::Value& child) { walk(child, depth + 1); });
}

// The document of the text into node; false when it was refused.
bool parse(std::string_view text, Node& node) {
    // The machine first: registration sets the class.
    vm::Context* ctx = script().context();
    if (!classlib::newInstanceOf(ctx, classlib::XDomNodeClass, node.cell)) {
        std::abort();
    }
    vm::Value source;
    script().setText(source, text);
    bool raised = script().call(classlib::xDomNodeConstructText, &node.cell, &source, 1, nullptr);
    source.clear();
    return !raised;
}

// The compact print; false when it was refused (too deep to print).
bool print(vm::Value& node, std::string& out) {
    vm::Value flag;
    flag.setBool(false);
    vm::Value text;
    bool raised = script().call(classlib::xDomNodeToString, &node, &flag, 1, &text);
    if (text.typeCode() == vm::TYPE_STRING) {
        out.assign(text.textPayload(), text.length);
    }
    text.clear();
    return !raised;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    {
        Node document;
        if (parse(input, document)) {
            walk(document.cell, 0);
            std::string first;
            if (print(document.cell, first)) {
                Node again;
                if (!parse(first, again)) {
                    std::fprintf(stderr, "fuzz xml: the print does not parse:\n%s\n",
                                 first.c_str());
                    std::abort();
                }
                walk(again.cell, 0);
                std::string second;
                if (!print(again.cell, second) || second != first) {
                    std::fprintf(stderr, "fuzz xml: the print changed:\n%s\n%s\n", first.c_str(),
                                 second.c_str());
                    std::abort();
                }
            }
        }
    }
    fuzz::checkNothingGrew("xml", &script().machine());
    return 0;
}
