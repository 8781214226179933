// Exceptions that travel through natives and nested runs, and the raisers'
// exceptions as scripts see them.

#include <string>

#include "unit/runtime/harness.h"
#include "unit/runtime/programs.h"

namespace runtimetest {
namespace {

using ExceptionFlow = RuntimeHarness;

// The native finds the method by the name "thrower" and runs it as a nested call. The throw ends
// only that nested run, with outcome 161, and the exception goes on to main's try once the native
// has returned. Had the stub returned normally, the next line would have ended the program with 99
// instead of 5.
TEST_F(ExceptionFlow, CallbackThrowReachesTheCallerOfTheNativeThroughTheRethrowStub) {
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        addCatchClause class[10], @caught
        enterTry 0
        push "thrower"
        callMethod @cbStub, 1
        assign r0, 99
        returnFromMethod
caught: push exception
        callMethod @noteStub, 1
        assign r0, 5
        returnFromMethod
.method thrower
thrower: growFrame 1
        newObject class[29]
        throwValue r0
        returnFromMethod
)tasm") + NATIVE_STUBS,
        5);
    // No "regs=" note follows cb=161, because the native compares registers only after a call that
    // returned.
    EXPECT_EQ(trace(), "cb=161;/NullPointerException|msg=null|code=null;");
}

TEST_F(ExceptionFlow, OuterTryTakesADeeperExceptionOnlyAfterEveryNestedRunReturned161) {
    // main -> native -> first -> native -> second, which throws: each native
    // call notes 161 on the way out, innermost first, before main's handler runs.
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        addCatchClause class[28], @caught
        enterTry 0
        push "first"
        callMethod @cbStub, 1
        assign r0, 99
        returnFromMethod
caught: push "handler"
        callMethod @noteStub, 1
        callMethod @stateStub, 0
        assign r0, 6
        returnFromMethod
.method first
first:  growFrame 1
        push "second"
        callMethod @cbStub, 1
        push "first-went-on"
        callMethod @noteStub, 1
        returnFromMethod
.method second
second: growFrame 1
        interrupt 2
        returnFromMethod
)tasm") + NATIVE_STUBS,
        6);
    // "first-went-on" is missing because first is abandoned as soon as its own native call comes
    // back with the exception. In the handler the exception object is still there, while the
    // pending flag is already cleared and the nesting depth is back to the 1 of main's own run.
    EXPECT_EQ(trace(), "cb=161;cb=161;handler;pending=obj,flag=0,depth=1;");
}

TEST_F(ExceptionFlow, NativeThatRaisesRunsToItsEndBeforeTheHandler) {
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        addCatchClause class[10], @caught
        enterTry 0
        callMethod @raiseStub, 0
        assign r0, 99
        returnFromMethod
caught: push exception
        callMethod @noteStub, 1
        assign r0, 7
        returnFromMethod
)tasm") + NATIVE_STUBS,
        7);
    // The order of the two notes is the point: a raiser returns to its C++ caller like any
    // function, and the handler starts only when the native is done.
    EXPECT_EQ(trace(), "native-went-on;/IllegalArgumentException|msg=from native|code=null;");
}

// Runs all ten raisers in one program, with kind as the argument that picks the raiser. No array
// is passed, so kinds 5 and 6 describe a null one, hence the zeros for object, type and length.
TEST_F(ExceptionFlow, RaisersBuildTheirExceptionsWithTheirTexts) {
    struct Case {
        int kind;
        const char* note;
    } cases[] = {
        {0, "/NullPointerException|msg=null|code=null"},
        {1, "/ClassCastException|msg=null|code=null"},
        {2, "/InvalidIteratorException|msg=null|code=null"},
        {3, "/IllegalArgumentException|msg=plain text|code=null"},
        {4, "/IllegalArgumentException|msg=counted|code=null"},
        {5,
         "/IndexOutOfBoundsException|msg=object = 0x00000000 , type = 0, length of array  = 0, "
         "access index = 7|code=null"},
        {6,
         "/IndexOutOfBoundsException|msg=object = 0x00000000 , type = 0, length of array  = 0, "
         "access index = -2, request len = 9|code=null"},
        {7, "/DivByZeroException|msg=null|code=null"},
        {8, "/OutOfMemoryException|msg=null|code=null"},
        {9, "/StackOverflowException|msg=null|code=null"},
    };
    std::string program = R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
)tasm";
    std::string expected;
    int n = 0;
    for (const Case& c : cases) {
        std::string label = "caught" + std::to_string(n++);
        // Each case becomes a block with its own label, such as caught3 for the fourth. After the
        // note its handler falls through into the next case's addCatchClause, so the blocks run in
        // sequence and the trace keeps their order. A raiser that raises nothing ends the program
        // with 99.
        program += "        addCatchClause class[10], @" + label + "\n        enterTry 0\n" +
                   "        push " + std::to_string(c.kind) +
                   "\n        callMethod @kindStub, 1\n" +
                   "        assign r0, 99\n        returnFromMethod\n" + label +
                   ": push exception\n        callMethod @noteStub, 1\n";
        expected += std::string(c.note) + ";";
    }
    program += "        assign r0, 3\n        returnFromMethod\n";
    run(program + NATIVE_STUBS, 3);
    EXPECT_EQ(trace(), expected);
}

// Kinds 7 and 8 are the preallocated ones and kind 0 is built anew. The first exception of each
// pair stays in a local while the second is raised, so the new object of kind 0 cannot reuse the
// address of the old one and look identical.
TEST_F(ExceptionFlow, PreallocatedExceptionsAreTheSameObjectEachTime) {
    // Exit 1 when both raises of each preallocated exception hand the handler the
    // identical object, and two raises of a new exception do not.
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 4
        addCatchClause class[10], @a
        enterTry 0
        push 7
        callMethod @kindStub, 1
a:      assign local[0], exception
        addCatchClause class[10], @b
        enterTry 0
        push 7
        callMethod @kindStub, 1
b:      compare local[0], exception
        jumpIfNotEqual @wrong
        addCatchClause class[10], @c
        enterTry 0
        push 8
        callMethod @kindStub, 1
c:      assign local[1], exception
        addCatchClause class[10], @d
        enterTry 0
        push 8
        callMethod @kindStub, 1
d:      compare local[1], exception
        jumpIfNotEqual @wrong
        addCatchClause class[10], @e
        enterTry 0
        push 0
        callMethod @kindStub, 1
e:      assign local[2], exception
        addCatchClause class[10], @f
        enterTry 0
        push 0
        callMethod @kindStub, 1
f:      compare local[2], exception
        jumpIfEqual @wrong
        assign r0, 1
        returnFromMethod
wrong:  assign r0, 2
        returnFromMethod
)tasm") + NATIVE_STUBS,
        1);
}

TEST_F(ExceptionFlow, ErrorCodeOfACodedIllegalArgumentReadsBackAsLong) {
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        addCatchClause class[28], @caught
        enterTry 0
        callMethod @codeStub, 0
        assign r0, 99
        returnFromMethod
caught: enterObject exception
        callMethod @errcodeStub, 0
        leaveObject
        push r0
        callMethod @noteStub, 1
        push exception
        callMethod @noteStub, 1
        assign r0, 8
        returnFromMethod
)tasm") + NATIVE_STUBS,
        8);
    // The native passes a plain 5, and the L shows that the script gets it as a long, both from
    // the accessor and from the exception's field.
    EXPECT_EQ(trace(), "5L;/IllegalArgumentException|msg=coded|code=5L;");
}

}  // namespace
}  // namespace runtimetest
