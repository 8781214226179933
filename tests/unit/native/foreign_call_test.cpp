// Whole foreign calls: images whose start-up library is the test library
// libtmvforeign.so, run through the interpreter with the bridge installed. The
// programs run one nesting depth inside an empty try block, so an exception
// leaves the run with 161 and stays pending for the test to read.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec/interpreter.h"
#include "exec/report.h"
#include "native/plugins.h"
#include "tests/unit/exec/loader_test_support.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/nativesymbols.h"
#include "vm/tryframe.h"
#include "vm/valuepool.h"

#ifndef TMV_TEST_PLUGIN_DIR
#error "the test plug-ins' directory is given by the build"
#endif

namespace {

// The path has no .so ending. The stack trace test expects the library to be named in exactly this
// form.
const std::string LIBRARY = std::string(TMV_TEST_PLUGIN_DIR) + "/libtmvforeign";

// Gives each test a Context on a machine with the native libraries installed, the exception
// classes a failing call needs, and a run method for assembled programs. Registers and the pending
// exception survive from one run to the next within a test, so tests can preset registers and read
// them afterwards.
class ForeignCallTest : public loadertest::LoaderTest {
protected:
    void SetUp() override {
        LoaderTest::SetUp();
        native::installNativeLibraries(machine);
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        vm::WellKnownClasses& wk = vm::wellKnownClasses();
        // A raised exception needs a class to make its object from, and the tests read its message
        // from there, so stand-alone classes are put into the global table.
        wk.illegalArgumentException = exceptionClass();
        wk.stackOverflowException = exceptionClass();
        ASSERT_TRUE(vm::runtimeGlobals().valuePool.create());
        outerTry = vm::TryFrame::create();
        ASSERT_NE(outerTry, nullptr);
        // The try block stands at depth 0 and run executes at depth 1, so the block encloses the
        // program from outside.
        outerTry->depth = 0;
        ctx->currentTryFrame = outerTry;
    }
    // The try frame is detached before it is destroyed, so the Context never points at a dead one.
    // Values that may refer to objects of the test's classes are cleared before the Context and
    // the classes are released.
    void TearDown() override {
        ctx->currentTryFrame = nullptr;
        vm::TryFrame::destroy(outerTry);
        ctx->exceptionPending = 0;
        ctx->pendingException.clear();
        for (vm::Value& r : ctx->registers) {
            r.clear();
        }
        vm::releaseRef(ctx);
        // classes holds one reference for each create call in exceptionClass, and this gives them
        // back.
        for (vm::Class* cls : classes) {
            vm::releaseRef(cls);
        }
        // The table is global and would otherwise keep pointers to the released classes into the
        // next test.
        vm::wellKnownClasses() = vm::WellKnownClasses{};
        LoaderTest::TearDown();
    }

    vm::Class* exceptionClass() {
        // The order counts: message is field 0, where pendingMessage looks for it.
        static const char* const NAMES[] = {"message", "errcode"};
        vm::Class* cls = vm::Class::create(&machine.collector());
        EXPECT_TRUE(cls->setFieldNames(NAMES, 2));
        classes.push_back(cls);
        return cls;
    }

    // Loads the code with the functions declared by the library block and runs
    // it from its first instruction in a frame of its own, one depth inside the
    // empty try block; the run's result.
    int32_t run(const std::string& code, const std::string& functions,
                const char* mode = "startup") {
        // The library block follows the code. The mode decides whether the functions are bound at
        // start-up, and with "lazy" they are still unbound when the program runs.
        std::string text = code + "        endOfCode\n.library lib \"" + LIBRARY + "\" " + mode +
                           "\n" + functions + ".end\n";
        if (!load(assemble(text))) {
            ADD_FAILURE() << errorText();
            // -100 differs from the results the tests expect, 0 for a normal end and 161 for an
            // exception, so a failed load cannot pass for either.
            return -100;
        }
        // Each run loads a new image, so the code address and length are set again and pc goes
        // back to the first instruction. The call stack and pending exception are left alone,
        // which is why a test that fills or raises them has to clear them before running again.
        ctx->setCode(module.codeBase(), static_cast<int32_t>(module.codeLength()));
        ctx->pc = 0;
        ctx->pendingLength = 0;
        ctx->nestingDepth = 1;
        if (!ctx->pushCallFrame(0)) {
            ADD_FAILURE() << "no frame";
            return -100;
        }
        int32_t result = exec::interpret(ctx);
        // The frame is popped on an exception as well as on a normal end, which keeps the locals
        // stack level across several runs in one test.
        ctx->localsStack->popFrame();
        ctx->nestingDepth = 0;
        return result;
    }

    vm::Value& r(int i) { return ctx->registers[i]; }
    // These are the raw bits whatever the type, so tests that care about the type check typeCode
    // as well.
    int64_t payload(int i) { return static_cast<int64_t>(ctx->registers[i].payload); }
    std::string text(int i) {
        vm::Value& v = ctx->registers[i];
        // A value of another type gives an empty text. The String's own length is used, so no
        // terminator is needed.
        return v.typeCode() == vm::TYPE_STRING ? std::string(v.textPayload(), v.length) : "";
    }
    // The message of the pending exception.
    std::string pendingMessage() {
        vm::Value& pending = ctx->pendingException;
        if (pending.typeCode() != vm::TYPE_OBJECT) {
            return "(nothing pending)";
        }
        // The three outcomes differ: no object pending gives a fixed phrase, an object without a
        // String message gives an empty text, and otherwise the message itself is returned.
        vm::Value* message = pending.fieldCell(0, 0);
        return message != nullptr && message->typeCode() == vm::TYPE_STRING
                   ? std::string(message->textPayload(), message->length)
                   : "";
    }

    vm::Context* ctx = nullptr;
    vm::TryFrame* outerTry = nullptr;
    std::vector<vm::Class*> classes;
};

TEST_F(ForeignCallTest, ResultCodesSetR0) {
    // Narrow results take the low bytes of the returned word without sign extension in the
    // payload: from 0x0123456789AB8CF1 a byte keeps 0xF1, a short 0x8CF1 and an int 0x89AB8CF1.
    // The codes that expect TYPE_INT and 99 are those that leave R0 untouched.
    struct Case {
        uint8_t returnCode;
        int which;  // 0: 0x0123456789AB8CF1, 1: 0x100
        uint8_t type;
        uint64_t payload;
    } cases[] = {
        {0, 0, vm::TYPE_INT, 99},
        {1, 0, vm::TYPE_BYTE, 0xF1},
        {2, 0, vm::TYPE_CHAR, 0x8CF1},
        {3, 0, vm::TYPE_SHORT, 0x8CF1},
        {4, 0, vm::TYPE_INT, 0x89AB8CF1},
        {5, 0, vm::TYPE_LONG, 0x0123456789AB8CF1},
        {7, 0, vm::TYPE_BOOL, 1},
        // A bool is the low byte only.
        {7, 1, vm::TYPE_BOOL, 0},
        {9, 0, vm::TYPE_INT, 99},
        {11, 0, vm::TYPE_LONG, 0x0123456789AB8CF1},
        {12, 0, vm::TYPE_INT, 99},
        {13, 0, vm::TYPE_INT, 99},
        {200, 0, vm::TYPE_INT, 99},
    };
    for (const Case& c : cases) {
        // R0 is preset in each round, because a code that stores nothing would otherwise show the
        // result of the round before.
        r(0).setInt(99);
        ASSERT_EQ(
            run("        push long[" + std::to_string(c.which) +
                    "]\n        callMethod @tmvfPattern, 1\n",
                "        function tmvfPattern ret=" + std::to_string(c.returnCode) + " params=8\n"),
            0);
        EXPECT_EQ(r(0).typeCode(), c.type) << "code " << int(c.returnCode);
        EXPECT_EQ(r(0).payload, c.payload) << "code " << int(c.returnCode);
    }
    // The payload 0x8CF1 is 36081 unsigned, and read as a short it is 36081 - 65536 = -29455. The
    // sign therefore comes from the getter and not from the stored bits.
    int16_t asShort = 0;
    r(0).setShort(static_cast<int16_t>(0x8CF1));
    ASSERT_TRUE(r(0).getShort(asShort));
    EXPECT_EQ(asShort, -29455);

    ASSERT_EQ(run("        callMethod @tmvfPi, 0\n", "        function tmvfPi ret=6\n"), 0);
    ASSERT_EQ(r(0).typeCode(), vm::TYPE_DOUBLE);
    double d = 0;
    ASSERT_TRUE(r(0).getDouble(d));
    EXPECT_EQ(d, 3.25);
}

TEST_F(ForeignCallTest, TextResultIsCopiedAndNullClearsR0) {
    // The first result is moved to R1 before the second call, which returns a null text and clears
    // R0.
    ASSERT_EQ(run(R"(
        push long[1]
        callMethod @tmvfText, 1
        assign r1, r0
        push long[0]
        callMethod @tmvfText, 1
    )",
                  "        function tmvfText ret=8 params=8\n"),
              0);
    EXPECT_TRUE(r(0).isNull());
    EXPECT_EQ(text(1), "abc");
    ASSERT_EQ(r(1).length, 3u);
    // Without the foreign flag the String does not rely on the library's memory, which the library
    // may reuse after the call.
    EXPECT_EQ(r(1).flags() & vm::FLAG_FOREIGN_TEXT, 0) << "the String owns its copy";
}

TEST_F(ForeignCallTest, PooledValueResultMovesIntoR0AndGoesBackToThePool) {
    vm::ValuePool& pool = vm::runtimeGlobals().valuePool;
    // The block count is the measure of ownership here: it rises by one with take and must be back
    // at this value after the call has moved the text out and returned the cell.
    uint64_t before = pool.blockCount();
    vm::Value* cell = pool.take();
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(cell->setString(ctx, "pooled", 6));
    ASSERT_EQ(pool.blockCount(), before + 1);
    // The cell's address travels as a plain long, and parameter code 14 hands it on as a pointer.
    r(1).setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(cell)));
    // The library keeps the cell, hands it back once, then has none.
    ASSERT_EQ(run(R"(
        push r1
        callMethod @tmvfHoldValue, 1
        callMethod @tmvfTakeValue, 0
        assign r2, r0
        callMethod @tmvfTakeValue, 0
    )",
                  "        function tmvfHoldValue ret=0 params=14\n"
                  "        function tmvfTakeValue ret=10\n"),
              0);
    EXPECT_EQ(text(2), "pooled");
    // The second take finds nothing held, and a null pointer under result code 10 must clear R0
    // and not leave the first text there.
    EXPECT_TRUE(r(0).isNull());
    EXPECT_EQ(pool.blockCount(), before);
}

TEST_F(ForeignCallTest, ArgumentCodesReachTheFunction) {
    // The functions are declared with ret=5, so each result arrives as a long whatever the
    // argument was. In the last case the 2.5 under code 6 gives no word, and 3004 shows that 3 and
    // 4 arrived side by side.
    struct Case {
        const char* name;
        std::string code;
        std::string function;
        int64_t result;
    } cases[] = {
        {"int", "push -5\n callMethod @tmvfEcho, 1\n", "function tmvfEcho ret=5 params=4\n", -5},
        {"long", "push long[0x123456789]\n callMethod @tmvfEcho, 1\n",
         "function tmvfEcho ret=5 params=8\n", 0x123456789},
        {"pointer", "push long[0x7fff0000]\n callMethod @tmvfEcho, 1\n",
         "function tmvfEcho ret=5 params=14\n", 0x7fff0000},
        {"string", "push \"hello\"\n callMethod @tmvfTextLength, 1\n",
         "function tmvfTextLength ret=5 params=12\n", 5},
        {"null string", "push null\n callMethod @tmvfTextLength, 1\n",
         "function tmvfTextLength ret=5 params=12\n", -1},
        {"any value", "push 7\n callMethod @tmvfCellTypeAndPayload, 1\n",
         "function tmvfCellTypeAndPayload ret=5 params=13\n", 4000007},
        {"object pointer to a string", "push \"xyz\"\n callMethod @tmvfFirstByte, 1\n",
         "function tmvfFirstByte ret=5 params=15\n", 'x'},
        {"skipped positions", "push long[3]\n push 2.5\n push long[4]\n callMethod @tmvfPair, 3\n",
         "function tmvfPair ret=5 params=8,6,8\n", 3004},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run("        " + c.code, "        " + c.function), 0) << c.name;
        EXPECT_EQ(r(0).typeCode(), vm::TYPE_LONG) << c.name;
        EXPECT_EQ(payload(0), c.result) << c.name;
    }
}

TEST_F(ForeignCallTest, ObjectPointerToAnIntVariableIsWrittenBack) {
    // pushAddress passes a reference to the variable and not a copy of its 5, so the function's
    // write of 42 lands in local[0] and is still there after the call.
    ASSERT_EQ(run(R"(
        growFrame 1
        assign local[0], 5
        pushAddress local[0]
        push 42
        callMethod @tmvfStoreInt, 2
        assign r0, local[0]
    )",
                  "        function tmvfStoreInt ret=0 params=15,4\n"),
              0);
    EXPECT_EQ(r(0).typeCode(), vm::TYPE_INT);
    EXPECT_EQ(payload(0), 42);
}

TEST_F(ForeignCallTest, DoublesTravelAsDoublesOnBothResultPaths) {
    // Five integers and then a double.
    ASSERT_EQ(run(R"(
        push long[1]
        push long[2]
        push long[3]
        push long[4]
        push long[5]
        push 0.25
        callMethod @tmvfSixthIsDouble, 6
    )",
                  "        function tmvfSixthIsDouble ret=6 params=8,8,8,8,8,9\n"),
              0);
    double d = 0;
    ASSERT_TRUE(r(0).getDouble(d));
    // 1 + 2 + 3 + 4 + 5 + 0.25.
    EXPECT_EQ(d, 15.25);

    // Twelve arguments, integers and doubles alternating, on the integer and the
    // double result path.
    std::string pushes;
    double expected = 0;
    // Even positions push the long i + 1 and odd ones the double i + 0.5, each weighted with i +
    // 1. The integers add up to 286 and the doubles to 343, so both functions must return 629.
    for (int i = 0; i < 12; ++i) {
        if (i % 2 == 0) {
            pushes += "        push long[" + std::to_string(i + 1) + "]\n";
            expected += (i + 1) * (i + 1);
        } else {
            pushes += "        push " + std::to_string(i) + ".5\n";
            expected += (i + 1) * (i + 0.5);
        }
    }
    const std::string params = " params=8,9,8,9,8,9,8,9,8,9,8,9\n";
    // Both calls are made in one run from the same pushes, and R1 keeps the integer result while
    // the second call overwrites R0.
    ASSERT_EQ(run(pushes + "        callMethod @tmvfTwelveInt, 12\n        assign r1, r0\n" +
                      pushes + "        callMethod @tmvfTwelveDouble, 12\n",
                  "        function tmvfTwelveInt ret=5" + params +
                      "        function tmvfTwelveDouble ret=6" + params),
              0);
    // The cast loses nothing: the doubles stand at odd positions, where the weight is even and
    // cancels the half.
    EXPECT_EQ(payload(1), static_cast<int64_t>(expected));
    ASSERT_TRUE(r(0).getDouble(d));
    EXPECT_EQ(d, expected);
}

// Calls the counted function of the declaration; R1 gets its result and R0 the
// number of calls the library saw.
std::string countedProgram(const std::string& pushes, const std::string& symbol, int argc) {
    // R2 holds the library's count from before the call, so R0 - R2 is the number of calls made by
    // this program alone, whatever earlier runs added.
    return "        callMethod @tmvfCalls, 0\n        assign r2, r0\n" + pushes +
           "        callMethod @" + symbol + ", " + std::to_string(argc) +
           "\n        assign r1, r0\n        callMethod @tmvfCalls, 0\n";
}

TEST_F(ForeignCallTest, RefusedCallsCallNothingAndYieldZero) {
    std::string thirtyOne;
    std::string thirtyTwo;
    int64_t weighted = 0;
    for (int i = 0; i < 32; ++i) {
        (i < 31 ? thirtyOne : thirtyTwo) += "        push long[" + std::to_string(i + 1) + "]\n";
        if (i < 31) {
            weighted += (i + 1) * (i + 1);
        }
    }
    // Until here thirtyTwo holds only the last push, since the loop sends the first 31 to the
    // other string.
    thirtyTwo = thirtyOne + thirtyTwo;
    std::string codes31 = "8";
    for (int i = 1; i < 31; ++i) {
        codes31 += ",8";
    }
    // result is what R1 must hold. A refused call still stores a long 0 there, so R0 - R2 is what
    // shows that nothing ran. The 31 words give the sum of the squares from 1 to 31, which is
    // 10416.
    struct Case {
        const char* name;
        std::string pushes;
        std::string declaration;
        int argc;
        bool called;
        int64_t result;
    } cases[] = {
        {"31 words", thirtyOne, "tmvfThirtyOne ret=5 params=" + codes31, 31, true, weighted},
        {"32 words", thirtyTwo, "tmvfThirtyOne ret=5 params=" + codes31 + ",8", 32, false, 0},
        {"convention 1", "        push long[5]\n", "tmvfCounted ret=5 params=8 conv=1", 1, true, 6},
        {"convention 3", "        push long[5]\n", "tmvfCounted ret=5 params=8 conv=3", 1, true, 6},
        {"convention 7", "        push long[5]\n", "tmvfCounted ret=5 params=8 conv=7", 1, false,
         0},
        {"convention 7 with a double", "        push long[5]\n        push 2.0\n",
         "tmvfCountedWithDouble ret=5 params=8,9 conv=7", 2, true, 7},
    };
    for (const Case& c : cases) {
        // The symbol is the declaration's text up to the first space, so the program calls exactly
        // the function that is declared.
        std::string symbol = c.declaration.substr(0, c.declaration.find(' '));
        ASSERT_EQ(run(countedProgram(c.pushes, symbol, c.argc),
                      "        function tmvfCalls ret=5\n        function " + c.declaration + "\n"),
                  0)
            << c.name;
        EXPECT_EQ(payload(0) - payload(2), c.called ? 1 : 0) << c.name;
        EXPECT_EQ(r(1).typeCode(), vm::TYPE_LONG) << c.name;
        EXPECT_EQ(payload(1), c.result) << c.name;
    }
}

TEST_F(ForeignCallTest, ValuesBeyondTheRecordsCodesPassNothing) {
    // The next record declares 45 long parameters; reading its bytes as codes
    // for positions past this record would give more words than a call takes.
    std::string pushes;
    // The program pushes 141 values for a record that has a code for only one of them.
    for (int i = 0; i < 141; ++i) {
        pushes += "        push long[5]\n";
    }
    std::string longs = "8";
    for (int i = 1; i < 45; ++i) {
        longs += ",8";
    }
    ASSERT_EQ(run(pushes + "        callMethod @tmvfCounted, 141\n",
                  "        function tmvfCounted ret=5 params=8\n"
                  "        function tmvfEcho ret=5 params=" +
                      longs + "\n"),
              0);
    // One word arrives and 5 becomes 6. With the neighbour's 45 codes taken as well there would be
    // more than 31 words, and the refused call would give 0.
    EXPECT_EQ(payload(0), 6);
}

TEST_F(ForeignCallTest, UnboundFunctionRaisesUnableToLocateMethod) {
    // A lazy library is not bound at start-up.
    r(0).setInt(99);
    EXPECT_EQ(run("        push long[1]\n        callMethod @tmvfCounted, 1\n",
                  "        function tmvfCounted ret=5 params=8\n", "lazy"),
              161);
    EXPECT_EQ(pendingMessage(), "Unable to locate method");
    EXPECT_EQ(r(0).typeCode(), vm::TYPE_INT) << "R0 is left as it was";
    EXPECT_EQ(payload(0), 99);
    EXPECT_EQ(ctx->stackSize(), 0u) << "the call's frame is popped";
}

TEST_F(ForeignCallTest, FullCallStackRaisesWithoutCallingOrPopping) {
    ASSERT_EQ(run("        callMethod @tmvfCalls, 0\n", "        function tmvfCalls ret=5\n"), 0);
    // The library's count is read first, because no program can read it while the call stack is
    // full.
    int64_t before = payload(0);
    // The call into the record takes the last position.
    for (uint64_t i = 0; i + 1 < vm::Context::MAX_CALL_DEPTH; ++i) {
        // The loop stops one short of the limit, which leaves a single free position. Each filler
        // equals its own index, so the check below can tell whether an entry was popped or
        // overwritten.
        ASSERT_NE(ctx->callStack.pushBack(i), 0u);
    }
    EXPECT_EQ(run("        push long[1]\n        callMethod @tmvfCounted, 1\n",
                  "        function tmvfCounted ret=5 params=8\n"),
              161);
    EXPECT_EQ(ctx->pendingException.typeCode(), vm::TYPE_OBJECT);
    // Only the call into the record was added; nothing below it was popped.
    EXPECT_EQ(ctx->callStack.size, vm::Context::MAX_CALL_DEPTH);
    // The last filler sits at MAX_CALL_DEPTH - 2 and must still hold that number; the position
    // above it belongs to the refused call.
    EXPECT_EQ(*ctx->callStack.at(vm::Context::MAX_CALL_DEPTH - 2), vm::Context::MAX_CALL_DEPTH - 2);
    // The fillers and the exception are removed by hand, since run resets neither and the next
    // program needs room on the call stack.
    ctx->callStack.clear(false);
    ctx->exceptionPending = 0;
    ctx->pendingException.clear();
    ASSERT_EQ(run("        callMethod @tmvfCalls, 0\n", "        function tmvfCalls ret=5\n"), 0);
    // Reading the count does not change it, so an equal number means tmvfCounted did not run in
    // between.
    EXPECT_EQ(payload(0), before) << "the function was not called";
}

// What the test library's callback saw while the foreign call ran.
struct TraceProbe {
    vm::Context* ctx = nullptr;
    uint64_t pc = 0;
    uint64_t top = 0;
    std::string symbol;
    std::string report;
};

// Runs as a callback inside the foreign call, with the probe passed through the library as an
// untyped pointer. It copies the Context's state at that moment, because pc and the top of the
// call stack have moved on by the time run returns.
void takeTrace(void* argument) {
    auto* probe = static_cast<TraceProbe*>(argument);
    vm::Context* ctx = probe->ctx;
    probe->pc = ctx->pc;
    probe->top = ctx->callStack.size == 0 ? 0 : *ctx->callStack.at(ctx->callStack.size - 1);
    vm::NativeSymbol found{};
    // While a foreign function runs, pc is looked up as an address in the machine's table of
    // native symbols. symbol stays empty when nothing is found, which fails the test's comparison.
    if (ctx->machine->nativeSymbols().find(reinterpret_cast<const void*>(probe->pc), &found)) {
        probe->symbol = std::string(found.symbol, found.symbolLength) + "@" +
                        std::string(found.library, found.libraryLength);
    }
    qostl::qoString text;
    text.initEmpty();
    if (exec::buildUnhandledReport(ctx, text) && text.data != nullptr) {
        // The report is copied into the probe before destroy releases the text, so the test can
        // read it after the run.
        probe->report.assign(text.data, text.length);
    }
    text.destroy();
}

TEST_F(ForeignCallTest, StackTraceDuringTheCallNamesTheFunctionAndItsLibrary) {
    // The report is built for the Context's pending exception; none is raised.
    ASSERT_TRUE(
        vm::wellKnownClasses().illegalArgumentException->newInstance(ctx, &ctx->pendingException));
    TraceProbe probe;
    probe.ctx = ctx;
    // Both addresses are stored as longs and pushed from registers, because the assembled text
    // cannot name them. Code 14 passes them on as pointers.
    r(1).setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&takeTrace)));
    r(2).setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&probe)));
    ASSERT_EQ(run(R"(
        push r1
        push r2
        callMethod @tmvfCallBack, 2
        assign r3, r0
    )",
                  "        function tmvfCallBack ret=5 params=14,14\n"),
              0);
    // The call's own result still arrives after the callback has looked at the Context, so taking
    // a trace does not disturb the call.
    EXPECT_EQ(payload(3), 7);
    const std::string name = "tmvfCallBack@" + LIBRARY;
    EXPECT_EQ(probe.symbol, name) << "pc names the running function";
    EXPECT_EQ(probe.top, probe.pc) << "the call stack's top names it too";
    // The foreign function must be the innermost frame, number 0. The match ends at 0x because the
    // address after it changes from run to run.
    EXPECT_NE(probe.report.find("\tframe #0 : " + name + " 0x"), std::string::npos) << probe.report;
    // Afterwards the run went on past the call, with nothing left on the stack.
    EXPECT_EQ(ctx->callStack.size, 0u);
}

}  // namespace
