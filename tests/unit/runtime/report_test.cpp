// The unhandled-exception report, byte for byte, and its delivery to crash
// handlers, standard output and the message line.

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "unit/runtime/harness.h"
#include "unit/runtime/programs.h"

namespace runtimetest {
namespace {

// The folder of the report programs, their sources and expected outputs.
// A sibling of the tests' data folder (tests/data, given to the suites), or
// found from this file's own path when the suite runs on its own.
std::string reportDir() {
    const char* data = std::getenv("TMV_TEST_DATA");
    std::string dir = data != nullptr ? data : __FILE__;
    size_t cut = data != nullptr ? dir.find_last_of('/') : dir.rfind("/unit/");
    return (cut == std::string::npos ? std::string("tests") : dir.substr(0, cut)) +
           "/scripts/report";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return;
    }
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool isHex8(const std::string& text, size_t at) {
    if (at + 8 > text.size()) {
        return false;
    }
    for (size_t i = at; i < at + 8; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The report with the parts that change from run to run replaced: the thread
// id, the source folder and the absolute code addresses. Each address must be
// the code base plus the offset printed beside it, and the code base the same
// in every line.
std::string normalised(std::string text, const std::string& dir) {
    replaceAll(text, dir, "{DIR}");
    for (size_t at = text.find("Thread "); at != std::string::npos;
         at = text.find("Thread ", at + 1)) {
        size_t digits = at + 7;
        size_t end = text.find(" Exception", digits);
        if (end != std::string::npos && end > digits &&
            text.find_first_not_of("-0123456789", digits) == end) {
            text.replace(digits, end - digits, "{THREAD}");
        }
    }
    // "0x" A "-" O "[0x" A "-" O "]", eight hexadecimal digits each.
    std::set<uint32_t> bases;
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1)) {
        if (!isHex8(text, at + 2) || text.compare(at + 10, 1, "-") != 0 || !isHex8(text, at + 11) ||
            text.compare(at + 19, 3, "[0x") != 0 || !isHex8(text, at + 22) ||
            text.compare(at + 30, 1, "-") != 0 || !isHex8(text, at + 31) ||
            text.compare(at + 39, 1, "]") != 0) {
            continue;
        }
        std::string address = text.substr(at + 2, 8);
        std::string offset = text.substr(at + 11, 8);
        EXPECT_EQ(text.substr(at + 22, 8), address);
        EXPECT_EQ(text.substr(at + 31, 8), offset);
        bases.insert(static_cast<uint32_t>(std::stoul(address, nullptr, 16) -
                                           std::stoul(offset, nullptr, 16)));
        text.replace(at, 40, "0x{ADDR}-" + offset + "[0x{ADDR}-" + offset + "]");
    }
    EXPECT_LE(bases.size(), 1u) << "addresses from more than one code base";
    return text;
}

using UnhandledReport = RuntimeHarness;

TEST_F(UnhandledReport, MatchesTheExpectedTextByteForByte) {
    const char* names[] = {"start_of_file", "middle_of_file", "end_of_file", "unreadable_source",
                           "no_debug_information"};
    std::string dir = reportDir();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string program = readFile(dir + "/" + name + ".tasm");
        std::string expected = readFile(dir + "/" + name + ".expected");
        ASSERT_FALSE(program.empty());
        ASSERT_FALSE(expected.empty());
        replaceAll(program, "{DIR}", dir);
        run(program, 0);
        EXPECT_EQ(normalised(output(), dir), expected);
    }
}

// Crash handlers that write their names to standard output and note the text
// they got. The first may throw (an /IllegalArgumentException) instead, and
// main may hold a try block with a clause for that class around its own throw
// of a /NullPointerException.
std::string crashProgram(bool firstThrows, bool outerTry = false) {
    return std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        newObject @h1cell
        push r0
        callMethod @crashStub, 1
        newObject @h2cell
        push r0
        callMethod @crashStub, 1
        newObject @h2cell
        push r0
        callMethod @crashStub, 1
)tasm") + (outerTry ? "        addCatchClause class[28], @never\n        enterTry 0\n" : "") +
           R"tasm(
        newObject class[29]
        throwValue r0
        returnFromMethod
never:  assign r0, 99
        returnFromMethod
h1code: growFrame 1
        push "H1\n"
        callMethod @outStub, 1
)tasm" + (firstThrows ? "        interrupt 4\n" : "") +
           R"tasm(
        push local[0]
        callMethod @noteStub, 1
        returnFromMethod
h2code: growFrame 1
        push "H2\n"
        callMethod @outStub, 1
        push local[0]
        callMethod @noteStub, 1
        returnFromMethod
.constants
        classcell h1cell
        classcell h2cell
.end
.class H1 cell=@h1cell path="/H1"
        method onCrash "/void@/H1/onCrash(/String)" @h1code
.end
.class H2 cell=@h2cell path="/H2"
        method onCrash "/void@/H2/onCrash(/String)" @h2code
.end
)tasm" + NATIVE_STUBS;
}

// The report of crashProgram: a /NullPointerException in main, no line records.
const char CRASH_REPORT[] = "\nThread {THREAD} Exception:/NullPointerException \n0x{ADDR}-";

TEST_F(UnhandledReport, EveryCrashHandlerGetsTheReportBeforeStandardOutput) {
    run(crashProgram(false), 0);
    std::string out = output();
    ASSERT_EQ(out.substr(0, 9), "H1\nH2\nH2\n");
    std::string report = out.substr(9);
    EXPECT_EQ(normalised(report, "").substr(0, sizeof CRASH_REPORT - 1), CRASH_REPORT);
    EXPECT_NE(report.find("TIBO Will Exit, Caused by Unhandled Exception\n"), std::string::npos);
    // Registered once each (the second registration of an H2 is another object),
    // in registration order, each with the identical text.
    EXPECT_EQ(trace(), report + ";" + report + ";" + report + ";");
}

TEST_F(UnhandledReport, CrashHandlerThatThrowsEndsTheHandlersAndTheReportIsPrintedOnce) {
    // Neither the report again nor main's try block (same depth as the report,
    // its clause matching the handler's exception) takes the handler's throw: it
    // leaves the handler's call, and the process ends after the report, not from
    // inside it (where a second report would only repeat the first text).
    noteUnhandledExit = true;
    for (bool outerTry : {false, true}) {
        SCOPED_TRACE(outerTry);
        std::remove((base_ + ".trace").c_str());
        run(crashProgram(true, outerTry), 0);
        std::string out = output();
        ASSERT_EQ(out.substr(0, 3), "H1\n");
        std::string report = out.substr(3);
        EXPECT_EQ(normalised(report, "").substr(0, sizeof CRASH_REPORT - 1), CRASH_REPORT);
        EXPECT_EQ(report.find("Thread", 2), std::string::npos) << "the report came twice";
        EXPECT_EQ(trace(), "exit=after-report;");
    }
}

TEST_F(UnhandledReport, RegisteringTheSameHandlerTwiceIsRefused) {
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 2
        newObject @h1cell
        assign local[0], r0
        push local[0]
        callMethod @crashStub, 1
        push r0
        callMethod @noteStub, 1
        push local[0]
        callMethod @crashStub, 1
        push r0
        callMethod @noteStub, 1
        push null
        callMethod @crashStub, 1
        push r0
        callMethod @noteStub, 1
        assign r0, 1
        returnFromMethod
h1code: growFrame 1
        returnFromMethod
.constants
        classcell h1cell
.end
.class H1 cell=@h1cell path="/H1"
        method onCrash "/void@/H1/onCrash(/String)" @h1code
.end
)tasm") + NATIVE_STUBS,
        1);
    EXPECT_EQ(trace(), "true;false;false;");
}

}  // namespace
}  // namespace runtimetest
