// The JSON parser and both printers: the input is parsed, printed compact and
// formatted, and each print is parsed and printed again. The compact and the
// formatted print read back as the same tree, printed alike. A print read back
// and printed again gives the same tree, numbers within a relative 1e-12: the
// parser accumulates digits in a double, so a long integer may move by a few
// units in its last place at every round.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classlib/json.h"
#include "fuzz/fuzz_support.h"

namespace {

// Every node and text the harness holds goes through these.
struct Tree {
    classlib::JsonItem* node;
    explicit Tree(classlib::JsonItem* n) : node(n) {}
    ~Tree() {
        if (node != nullptr) {
            classlib::jsonRelease(node);
        }
    }
};
struct Text {
    char* text;
    explicit Text(char* t) : text(t) {}
    ~Text() { classlib::jsonFree(text); }
};

[[noreturn]] void differ(const char* what, const char* a, const char* b) {
    std::fprintf(stderr, "fuzz json: %s\n  first:  %s\n  second: %s\n", what, a, b);
    std::abort();
}

// Parses a text the printer wrote; it must parse.
classlib::JsonItem* reparse(const char* text) {
    size_t where = 0;
    classlib::JsonItem* node = classlib::jsonParse(text, std::strlen(text), &where);
    if (node == nullptr) {
        std::fprintf(stderr, "fuzz json: a printed text does not parse at %zu:\n%s\n", where, text);
        std::abort();
    }
    return node;
}

bool closeEnough(double a, double b) {
    if (a == b) {
        return true;
    }
    double scale = std::fmax(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= scale * 1e-12;
}

bool sameText(const char* a, const char* b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || std::strcmp(a, b) == 0);
}

// Whether the trees have the same shape, names, strings and (nearly) numbers.
bool sameTree(const classlib::JsonItem* a, const classlib::JsonItem* b) {
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (a->type != b->type || !sameText(a->name, b->name)) {
            return false;
        }
        if (a->type == classlib::JSON_NUMBER && !closeEnough(a->valuedouble, b->valuedouble)) {
            return false;
        }
        if (a->type == classlib::JSON_STRING && !sameText(a->valuestring, b->valuestring)) {
            return false;
        }
        if (!sameTree(a->child, b->child)) {
            return false;
        }
    }
    return a == nullptr && b == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::startMemory();
    {
        size_t where = 0;
        Tree first(classlib::jsonParse(reinterpret_cast<const char*>(data), size, &where));
        if (first.node == nullptr) {
            if (where != classlib::JSON_NO_POSITION && where > size) {
                __builtin_trap();
            }
        } else {
            classlib::JsonStatus status = classlib::JsonStatus::OK;
            Text compact(classlib::jsonPrintUnformatted(first.node, &status));
            Text formatted(classlib::jsonPrint(first.node, &status));
            if (compact.text != nullptr && formatted.text != nullptr) {
                Tree second(reparse(compact.text));
                Tree fromFormatted(reparse(formatted.text));
                Text secondCompact(classlib::jsonPrintUnformatted(second.node));
                Text secondFormatted(classlib::jsonPrint(fromFormatted.node));
                Text otherCompact(classlib::jsonPrintUnformatted(fromFormatted.node));
                if (secondCompact.text == nullptr || secondFormatted.text == nullptr ||
                    otherCompact.text == nullptr) {
                    std::abort();
                }
                if (std::strcmp(secondCompact.text, otherCompact.text) != 0) {
                    differ("the compact and the formatted print read back differently",
                           secondCompact.text, otherCompact.text);
                }
                Tree third(reparse(secondCompact.text));
                Tree fourth(reparse(secondFormatted.text));
                if (!sameTree(second.node, third.node) || !sameTree(second.node, fourth.node)) {
                    Text thirdCompact(classlib::jsonPrintUnformatted(third.node));
                    differ("a print read back as another tree", secondCompact.text,
                           thirdCompact.text == nullptr ? "(none)" : thirdCompact.text);
                }
            } else if (status != classlib::JsonStatus::TOO_DEEP) {
                std::fputs("fuzz json: a parsed tree could not be printed\n", stderr);
                std::abort();
            }
        }
    }
    fuzz::checkNothingGrew("json");
    return 0;
}
