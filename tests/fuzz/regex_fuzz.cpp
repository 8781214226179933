// The /Pattern natives: a pattern and a subject split from the input (two
// option bytes, the pattern up to the first NUL, the subject after it) are
// compiled and searched under the natives' match limits, and every match and
// group of the result is read; then the one-shot test on the same pair.

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "classlib/pattern_support.h"
#include "fuzz/fuzz_support.h"
#include "vm/value.h"

namespace classlib {
#define PATTERN_NATIVE(name) void name(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
PATTERN_NATIVE(patternConstructOptions)
PATTERN_NATIVE(patternMatch)
PATTERN_NATIVE(patternFinalize)
PATTERN_NATIVE(patternTest)
PATTERN_NATIVE(patternResultGet)
PATTERN_NATIVE(patternResultStart)
PATTERN_NATIVE(patternResultEnd)
PATTERN_NATIVE(patternResultLength)
PATTERN_NATIVE(patternResultErrorCode)
PATTERN_NATIVE(patternResultFinalize)
#undef PATTERN_NATIVE
}  // namespace classlib

namespace {

fuzz::ScriptMachine& script() {
    return fuzz::sharedMachine();
}

// An instance the harness holds, run through its finaliser at the end.
struct Held {
    fuzz::Native finalizer;
    vm::Value cell;
    explicit Held(fuzz::Native f) : finalizer(f) {}
    ~Held() {
        if (cell.typeCode() == vm::TYPE_OBJECT) {
            finalizer(script().context(), &cell, nullptr, 0, nullptr);
        }
        cell.clear();
    }
};

// The options a byte selects, one bit each.
int optionsOf(uint8_t bits, const int* table) {
    int options = 0;
    for (int i = 0; i < 8; ++i) {
        if ((bits & (1u << i)) != 0) {
            options |= table[i];
        }
    }
    return options;
}
const int COMPILE_OPTIONS[8] = {PCRE_CASELESS, PCRE_MULTILINE, PCRE_DOTALL,   PCRE_EXTENDED,
                                PCRE_UTF8,     PCRE_UNGREEDY,  PCRE_ANCHORED, PCRE_NO_UTF8_CHECK};
const int MATCH_OPTIONS[8] = {
    PCRE_NOTBOL,  PCRE_NOTEOL,           PCRE_NOTEMPTY,          PCRE_ANCHORED,
    PCRE_PARTIAL, PCRE_NOTEMPTY_ATSTART, PCRE_NO_START_OPTIMIZE, PCRE_NO_UTF8_CHECK};

int32_t intResult(fuzz::Native native, vm::Value& self) {
    vm::Value result;
    script().call(native, &self, nullptr, 0, &result);
    int32_t value = -1;
    result.getInt(value);
    result.clear();
    return value;
}

// Reads start, end and length of the result; they raise "out of bound" when
// there is no match, which is dropped.
void readSpan(vm::Value& result) {
    intResult(classlib::patternResultStart, result);
    intResult(classlib::patternResultEnd, result);
    intResult(classlib::patternResultLength, result);
    intResult(classlib::patternResultErrorCode, result);
}

// Result i of a search or a match, into out.
void resultAt(vm::Value& from, int32_t i, Held& out) {
    vm::Value index;
    index.setInt(i);
    script().call(classlib::patternResultGet, &from, &index, 1, &out.cell);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t nul = rest.find('\0');
    std::string_view pattern = rest.substr(0, nul);
    std::string_view subject =
        nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    {
        vm::Value patternText;
        vm::Value subjectText;
        vm::Value compileOptions;
        vm::Value matchOptions;
        script().setText(patternText, pattern);
        script().setText(subjectText, subject);
        compileOptions.setInt(optionsOf(data[0], COMPILE_OPTIONS));
        matchOptions.setInt(optionsOf(data[1], MATCH_OPTIONS));
        {
            Held compiled(classlib::patternFinalize);
            if (!classlib::newInstanceByPath(script().context(), "/Pattern", compiled.cell)) {
                __builtin_trap();
            }
            vm::Value args[2];
            args[0].assign(patternText);
            args[1].assign(compileOptions);
            script().call(classlib::patternConstructOptions, &compiled.cell, args, 2, nullptr);
            args[0].assign(subjectText);
            args[1].assign(matchOptions);
            Held search(classlib::patternResultFinalize);
            script().call(classlib::patternMatch, &compiled.cell, args, 2, &search.cell);
            args[0].clear();
            args[1].clear();
            if (search.cell.typeCode() == vm::TYPE_OBJECT) {
                int32_t matches = intResult(classlib::patternResultLength, search.cell);
                intResult(classlib::patternResultErrorCode, search.cell);
                // One past the end as well: it must raise, not read.
                for (int32_t i = -1; i <= matches && i < 64; ++i) {
                    Held match(classlib::patternResultFinalize);
                    resultAt(search.cell, i, match);
                    if (match.cell.typeCode() != vm::TYPE_OBJECT) {
                        continue;
                    }
                    readSpan(match.cell);
                    int32_t groups = intResult(classlib::patternResultLength, match.cell);
                    for (int32_t g = -1; g <= groups && g < 64; ++g) {
                        Held group(classlib::patternResultFinalize);
                        resultAt(match.cell, g, group);
                        if (group.cell.typeCode() == vm::TYPE_OBJECT) {
                            readSpan(group.cell);
                        }
                    }
                }
            }
        }
        vm::Value args[4];
        args[0].assign(subjectText);
        args[1].assign(patternText);
        args[2].assign(matchOptions);
        args[3].setBool((data[0] & 1) != 0);
        vm::Value found;
        script().call(classlib::patternTest, nullptr, args, 4, &found);
        for (vm::Value& arg : args) {
            arg.clear();
        }
        patternText.clear();
        subjectText.clear();
    }
    fuzz::checkNothingGrew("regex", &script().machine());
    return 0;
}
