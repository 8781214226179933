// Calls from native code into script methods on the real runtime.

#include <string>

#include "unit/runtime/harness.h"
#include "unit/runtime/programs.h"

namespace runtimetest {
namespace {

using NativeCallback = RuntimeHarness;

// The exit code is main's R0, so one lost register changes the sum of 57. The sum also needs R0 to
// be still 7 after noteStub, a void native called between the callback and the additions.
TEST_F(NativeCallback, ResultComesBackAndTheCallersRegistersStayAsTheyWere) {
    // The callback overwrites R0 to R4; the native sees its own registers back,
    // and the script's R1 to R4 still hold 11 to 14 after the native: 7 + 50.
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        assign r1, 11
        assign r2, 12
        assign r3, 13
        assign r4, 14
        push "seven"
        callMethod @cbStub, 1
        push r0
        callMethod @noteStub, 1
        add r0, r1
        add r0, r2
        add r0, r3
        add r0, r4
        returnFromMethod
.method seven
seven:  growFrame 1
        assign r1, 1
        assign r2, 2
        assign r3, 3
        assign r4, 4
        assign r0, 7
        returnFromMethod
)tasm") + NATIVE_STUBS,
        7 + 11 + 12 + 13 + 14);
    // The first two notes are made by callBack before it returns; the 7 is its result, noted by
    // the script afterwards.
    EXPECT_EQ(trace(), "cb=0;regs=same;7;");
}

// The handler calls back while its exception is still held, so the runtime has to set that
// exception aside for the callback and put it back for the later "push exception".
TEST_F(NativeCallback, CallbackInsideACatchHandlerSeesNoPendingExceptionAndTheCaughtOneReturns) {
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        addCatchClause class[10], @caught
        enterTry 0
        interrupt 1
        returnFromMethod
caught: push "peek"
        callMethod @cbStub, 1
        callMethod @stateStub, 0
        push exception
        callMethod @noteStub, 1
        assign r0, 3
        returnFromMethod
.method peek
peek:   growFrame 1
        callMethod @stateStub, 0
        returnFromMethod
)tasm") + NATIVE_STUBS,
        3);
    // The first note is made inside peek at depth 3: main, the callBack stub, peek. Back in the
    // handler the depth is 1 and the exception object is there again.
    EXPECT_EQ(trace(),
              "pending=none,flag=0,depth=3;cb=0;regs=same;pending=obj,flag=0,depth=1;"
              "/IllegalArgumentException|msg=Interrupt Exception:1|code=null;");
}

// The exception from the first call stays pending while the native goes on, and it reaches main's
// catch clause only after the native returns. Exit code 4 comes from that clause; 99 would mean it
// was lost.
TEST_F(NativeCallback, SecondCallAfterA161ReturnsAtOnceWithoutRunning) {
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        addCatchClause class[10], @caught
        enterTry 0
        push "thrower"
        callMethod @twiceStub, 1
        assign r0, 99
        returnFromMethod
caught: assign r0, 4
        returnFromMethod
.method thrower
thrower: growFrame 1
        push "ran"
        callMethod @noteStub, 1
        interrupt 5
        returnFromMethod
)tasm") + NATIVE_STUBS,
        4);
    // A single "ran" shows that the second call never entered the method, though it reports 161
    // like the first.
    EXPECT_EQ(trace(), "ran;first=161,second=161;");
}

// Each callback adds two calls, the native stub and the method, so inner runs at depth 1 + 2 + 2 =
// 5.
TEST_F(NativeCallback, NestedCallbacksUnwindInOrderAndRestoreTheDepth) {
    run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        push "outer"
        callMethod @cbStub, 1
        callMethod @stateStub, 0
        assign r0, 9
        returnFromMethod
.method outer
outer:  growFrame 1
        push "inner"
        callMethod @cbStub, 1
        returnFromMethod
.method inner
inner:  growFrame 1
        callMethod @stateStub, 0
        returnFromMethod
)tasm") + NATIVE_STUBS,
        9);
    // The inner callback ends first, so the first "cb=0;regs=same" is its note and the second is
    // the outer one's.
    EXPECT_EQ(trace(),
              "pending=none,flag=0,depth=5;cb=0;regs=same;cb=0;regs=same;"
              "pending=none,flag=0,depth=1;");
}

TEST_F(NativeCallback, CallbackIsRefusedWhenItWouldOpenCall100001) {
    // main is call 1 and recurse(n) adds n + 1 more; the native stub is one
    // further call, so its callback is call n + 4: allowed up to 100,000. The
    // callback itself calls nothing, since any call would be one too many.
    struct Case {
        // The n given to recurse: 99,996 + 4 is exactly 100,000 and runs, 99,997 + 4 is 100,001
        // and is refused.
        int depth;
        // main returns 1 after a normal return from recurse and 2 from its catch clause.
        int exitCode;
        const char* trace;
    } cases[] = {
        {99996, 1, "cb=0;regs=same;"},
        {99997, 2, "cb=161;/StackOverflowException|msg=null|code=null;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        // The natives append to the trace, so without this the second case would also hold the
        // first one's notes.
        std::remove((base_ + ".trace").c_str());
        run(std::string(R"tasm(
        callProgramEntry @main
        endOfCode
.code
main:   growFrame 1
        addCatchClause class[42], @caught
        enterTry 0
        push )tasm") +
                std::to_string(c.depth) + R"tasm(
        callMethod @recurse, 1
        assign r0, 1
        returnFromMethod
caught: push exception
        callMethod @noteStub, 1
        assign r0, 2
        returnFromMethod
recurse: growFrame 1
        compare local[0], 0
        jumpIfEqual @bottom
        sub local[0], 1
        push r0
        callMethod @recurse, 1
        returnFromMethod
bottom: push "leaf"
        callMethod @cbStub, 1
        returnFromMethod
.method leaf
leaf:   growFrame 1
        returnFromMethod
)tasm" + NATIVE_STUBS,
            c.exitCode);
        // The refused case has no "regs" note, as that is written only after a callback returns.
        // Its exception is noted in main, where the calls have unwound and there is room for
        // noteStub.
        EXPECT_EQ(trace(), c.trace);
    }
}

}  // namespace
}  // namespace runtimetest
