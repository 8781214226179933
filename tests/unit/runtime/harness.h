#pragma once
// Whole programs run by the real runtime with the real services installed, plus
// natives of class number 900 (no built-in class uses it) that scripts call to
// call back into scripts, raise, register crash handlers and record what they
// see. Each run happens in a child process (a death test), since an unhandled
// exception ends the process: the child sends standard output to a file, the
// natives append their notes to a trace file as they go, and the parent reads
// both afterwards.
//
// The natives, by ordinal (instance group, stubs `native[900, 14, n]`):
//   0 callBack(name, args...)  runs the method whose debug name is name with the
//                              other arguments and this; notes "cb=R" (R the
//                              result code) and, after a return, whether R0 to
//                              R4 came back unchanged; the result is the
//                              method's.
//   1 raise()                  raises /IllegalArgumentException "from native",
//                              then notes "native-went-on"
//   2 state()                  notes "pending=obj|none,flag=F,depth=D"
//   3 registerCrash(handler)   addCrashHandler; the result is the bool
//   4 callTwice(name)          two calls of the method; notes "first=R,second=R"
//   5 raiseWithCode()          throwIllegalArgumentWithCode("coded", 5)
//   6 note(value)              notes the value: a String's text, an int, long or
//                              bool, "null", or an object's class path with its
//                              message and errcode members
//   7 raiseKind(k)             raises with raiser k (see harness.cpp)
//   8 toStdout(value)          writes the String to standard output directly

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace runtimetest {

constexpr uint32_t TEST_CLASS = 900;

class RuntimeHarness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the program in a child process that must end with the exit code;
    // afterwards output() and trace() hold what it wrote.
    void run(const std::string& program, int exitCode);

    std::string output() const;
    std::string trace() const;

    std::string dir_;
    std::string base_;
};

// When set before run, the child notes at its unhandled-exception exit whether
// the report was still being delivered ("exit=in-report") or had ended
// ("exit=after-report").
extern bool noteUnhandledExit;

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace runtimetest
