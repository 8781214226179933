// Calls, frames, this, the registers and the object-creation instructions, run
// on a linked image. Raises are observed through a try block of an outer
// nesting depth (the code runs as a callback of a native whose caller has a try
// block), so every raise leaves the run with 161 and stays pending.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "exec/interpreter.h"
#include "linked_program_test.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/instance.h"
#include "vm/pools.h"
#include "vm/tryframe.h"

namespace {

// Test names show a case's instruction text on one line.
std::string oneLine(const char* text) {
    std::string line;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            // The separator ends in a space, so the check below also drops the indentation of the
            // next instruction: "push null\n push 3" becomes "push null; push 3".
            line += "; ";
        } else if (*p != ' ' || (!line.empty() && line.back() != ' ')) {
            line += *p;
        }
    }
    return line;
}

class CallsTest : public programtest::LinkedProgramTest {
protected:
    // Runs the next n instructions one by one.
    void step(int n) {
        for (int i = 0; i < n; ++i) {
            // The handler is looked up anew for the word the Context has now reached. Anything but
            // RUN_CONTINUE fails here, so n must stop short of a raise or the end of the code.
            ASSERT_EQ(exec::opcodeHandler(exec::currentOpcodeWord(ctx))(ctx), exec::RUN_CONTINUE);
        }
    }
};

// Shared tail of the test programs. It goes after the test's own endOfCode, because its last
// section is code: without that end, execution would run on into init. WithInit and Plain have the
// same field and differ in the initialiser; Outer's nested class is what inner[0, 0] reads.
const char* const CLASSES = R"tasm(
.constants
        classcell withInitCell
        classcell plainCell
        classcell outerCell
        classcell innerCell
.end
.class WithInit cell=@withInitCell path="/t/WithInit" init=@init
        field value
.end
.class Plain cell=@plainCell path="/t/Plain"
        field value
.end
.class Outer cell=@outerCell path="/t/Outer"
        inner nested "/t/Outer/Inner" @innerCell
.end
.class Inner cell=@innerCell path="/t/Outer/Inner"
.end
.code
; The initialiser records its this in R2 and sets the member.
init:   loadThis
        assign r2, r0
        assign member[0, 0], 5
        endInitializer
)tasm";

struct InitialiserCase {
    const char* cell;
    const char* path;
    bool runsInitialiser;
};
void PrintTo(const InitialiserCase& c, std::ostream* os) {
    *os << oneLine(c.cell);
}

class InitialiserTest : public CallsTest, public ::testing::WithParamInterface<InitialiserCase> {};

// The string entered first is a this that cannot be mistaken for the new object. If the
// initialiser's this were not put back, the final loadThis would leave an object in R0 instead of
// a string.
TEST_P(InitialiserTest, RunsOnTheNewObjectAndLeavesItInR0) {
    const InitialiserCase& c = GetParam();
    ASSERT_EQ(run(std::string(R"(
        enterObject "outer this"
        newObject )") +
                  c.cell + R"(
        assign r1, r0
        loadThis
        endOfCode
)" + CLASSES),
              0);
    // The object is looked for in R1, since loadThis has overwritten R0 after the copy.
    ASSERT_EQ(classOf(r(1)), classAt(c.path));
    auto* made = static_cast<vm::Class*>(r(1).objectPayload());
    EXPECT_EQ(r(0).typeCode(), vm::TYPE_STRING) << "the old this is back";
    EXPECT_EQ(ctx->thisStack.size, 1u);
    EXPECT_EQ(ctx->callStack.size, 0u);
    EXPECT_EQ(ctx->localsStack->savedBases().size, 1u) << "the initialiser's frame is gone";
    if (c.runsInitialiser) {
        EXPECT_EQ(r(2).payload, r(1).payload) << "this inside the initialiser";
        // Init copies its this to R2 and stores 5 in the field, so the two checks show which
        // object it ran on and that its store arrived there.
        EXPECT_EQ(made->fieldCell(0, 0)->payload, 5u);
    } else {
        EXPECT_TRUE(r(2).isNull()) << "no code ran";
        EXPECT_TRUE(made->fieldCell(0, 0)->isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, InitialiserTest,
                         ::testing::Values(InitialiserCase{"@withInitCell", "/t/WithInit", true},
                                           InitialiserCase{"@plainCell", "/t/Plain", false}));

struct OperandCase {
    const char* operand;
    // The class the object is made from; null when the operand names none.
    const char* path;
};
void PrintTo(const OperandCase& c, std::ostream* os) {
    *os << oneLine(c.operand);
}

class NewObjectOperandTest : public CallsTest, public ::testing::WithParamInterface<OperandCase> {};

TEST_P(NewObjectOperandTest, TakesTheClassFromTheCellOrRaises) {
    const OperandCase& c = GetParam();
    addBuiltinClass(60, 0, "/t/Sixty");
    // The program prepares the operands of the table first: a class cell in local[0] and R3, an
    // int in local[1] and a finished object in R4. R0 is cleared last, so a null found there after
    // a raise means that newObject stored nothing.
    int32_t result = run(std::string(R"(
        growFrame 2
        assign local[0], @plainCell
        assign local[1], 9
        assign r3, @plainCell
        newObject @plainCell
        assign r4, r0
        assign r0, null
        newObject )") + c.operand +
                         R"(
        endOfCode
)" + CLASSES);
    if (c.path != nullptr) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(classOf(r(0)), classAt(c.path));
        // Two nulls would also compare equal above, so this rules out that neither class was
        // found.
        EXPECT_NE(classOf(r(0)), nullptr);
    } else {
        EXPECT_EQ(result, 161);
        EXPECT_EQ(pendingClass(), vm::wellKnownClasses().nullPointerException);
        EXPECT_TRUE(r(0).isNull());
    }
}

// The refused operands raise the same exception whether they are null, a number or an object.
// Nothing has been entered, so this is null; local[1] and 5 are ints where a class is needed.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NewObjectOperandTest,
    ::testing::Values(OperandCase{"@plainCell", "/t/Plain"}, OperandCase{"local[0]", "/t/Plain"},
                      OperandCase{"r3", "/t/Plain"}, OperandCase{"class[60]", "/t/Sixty"},
                      OperandCase{"null", nullptr}, OperandCase{"local[1]", nullptr},
                      OperandCase{"this", nullptr}, OperandCase{"5", nullptr},
                      // An instance makes no object of its own.
                      OperandCase{"r4", nullptr}));

TEST_F(CallsTest, NewObjectOfTheStringClassGivesTheEmptyString) {
    // Slot 61 becomes the well-known string class, for which newObject answers with a string value
    // of length 0 instead of an object.
    vm::wellKnownClasses().string = addBuiltinClass(61, 0, "/t/Text");
    EXPECT_EQ(run("        newObject class[61]\n        endOfCode\n"), 0);
    EXPECT_EQ(r(0).typeCode(), vm::TYPE_STRING);
    EXPECT_EQ(r(0).length, 0u);
    EXPECT_EQ(ctx->callStack.size, 0u);
}

// An operand reached through a null this raises once: a second raise after the
// catch handler was entered would find no try block of its own left.
class RaiseOnceTest : public CallsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RaiseOnceTest, NullThisOperandRaisesOneExceptionThatTheTryBlockTakes) {
    // The raise uses the well-known null pointer class, while the catch clause names class[29].
    // Pointing both at one class is what lets the clause match.
    vm::wellKnownClasses().nullPointerException = addBuiltinClass(29, 0, "/t/Null");
    EXPECT_EQ(run(std::string(R"(
        addCatchClause class[29], @caught
        enterTry 0
        )") + GetParam() +
                  R"(
        assign r1, 1
        endOfCode
caught: assign r1, 2
        endOfCode
)" + CLASSES),
              0);
    EXPECT_EQ(r(1).payload, 2u);
    EXPECT_EQ(ctx->currentTryFrame->depth, 0) << "only the outer try block is left";
}

INSTANTIATE_TEST_SUITE_P(Operands, RaiseOnceTest,
                         ::testing::Values("enterObject thisat[1]", "newObject member[0, 0]",
                                           "newObject captured[0, 1]", "newObject inner[0, 0]"));

TEST_F(CallsTest, InnerClassCellMakesAnObjectBoundToItsEnclosingInstance) {
    // inner[0, 0] is found through this, so the outer object must be entered while newObject runs.
    // The inner object stays in R0 across leaveObject, after which this is null again.
    ASSERT_EQ(run(std::string(R"(
        newObject @outerCell
        assign r1, r0
        enterObject r1
        newObject inner[0, 0]
        leaveObject
        endOfCode
)") + CLASSES),
              0);
    ASSERT_EQ(r(0).typeCode(), vm::TYPE_OBJECT);
    auto* made = static_cast<vm::Class*>(r(0).objectPayload());
    ASSERT_EQ(made->parentLink()->kind(), vm::KIND_INSTANCE);
    auto* link = static_cast<vm::Instance*>(made->parentLink());
    EXPECT_EQ(link->nested(), classAt("/t/Outer/Inner"));
    EXPECT_TRUE(made->isInstanceOf(classAt("/t/Outer/Inner")));
    EXPECT_TRUE(ctx->thisValue.isNull());
}

TEST_F(CallsTest, RecursionOpens100000CallsAndTheNextRaisesStackOverflow) {
    r(1).setInt(0);
    // The recursion has no exit, so returnFromMethod is not reached. The first call comes from the
    // main code and the rest from rec, which adds 1 to R1 on entry; the call that finds the stack
    // full raises without entering rec again.
    EXPECT_EQ(run(R"(
        callMethod @rec, 0
        endOfCode
rec:    growFrame 1
        addAssign r1, 1
        callMethod @rec, 0
        returnFromMethod
)"),
              161);
    EXPECT_EQ(r(1).payload, vm::Context::MAX_CALL_DEPTH) << "methods entered";
    // The exception is not taken within this run, so the open calls are not unwound and the stack
    // is still full.
    EXPECT_EQ(ctx->callStack.size, vm::Context::MAX_CALL_DEPTH);
    EXPECT_EQ(pendingClass(), vm::wellKnownClasses().stackOverflowException);
}

TEST_F(CallsTest, ClosureFrameTakesTheArgumentsAndItsReturnRestoresTheStack) {
    link(std::string(R"(
        newObject @plainCell
        enterObject r0
        push 11
        push "twelve"
        callMethod @closure, 2
        endOfCode
closure: openClosureFrame 5
        bindClosure
        returnFromClosure
)") + CLASSES);
    vm::Closesure* old = ctx->localsStack;
    step(5);
    // The newest base belongs to the call just made by the fifth step. One less is the depth the
    // old stack must have once the closure frame is open, and again after the return.
    uint64_t callerBases = old->savedBases().size - 1;
    ASSERT_EQ(old->frameSize(), 2u) << "the call's frame holds the two arguments";

    // openClosureFrame 5 moves the frame to a Closesure of its own: cells 0 and 1 take 11 and
    // "twelve", cells 2 to 4 become null. The old stack gives up the call's frame with its
    // arguments and waits in savedLocalsStacks.
    step(1);
    vm::Closesure* closure = ctx->localsStack;
    ASSERT_NE(closure, old);
    ASSERT_EQ(closure->frameSize(), 5u);
    EXPECT_EQ(closure->localAt(0)->payload, 11u);
    EXPECT_EQ(closure->localAt(1)->typeCode(), vm::TYPE_STRING);
    for (uint64_t i = 2; i < 5; ++i) {
        EXPECT_TRUE(closure->localAt(i)->isNull()) << i;
    }
    EXPECT_EQ(old->savedBases().size, callerBases) << "the old stack is one frame shorter";
    EXPECT_EQ(old->size(), 0u);
    ASSERT_EQ(ctx->savedLocalsStacks.size, 1u);
    EXPECT_EQ(*ctx->savedLocalsStacks.at(0), old);

    step(1);
    auto* object = static_cast<vm::Class*>(ctx->thisValue.objectPayload());
    EXPECT_EQ(object->capturedVariables(), closure);

    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(ctx->localsStack, old);
    EXPECT_EQ(ctx->savedLocalsStacks.size, 0u);
    EXPECT_EQ(ctx->callStack.size, 0u);
    EXPECT_EQ(old->savedBases().size, callerBases);
    // The closure's stack is no longer current, but the object it was bound to still reaches it,
    // so the argument 11 can be read.
    EXPECT_EQ(object->capturedCell(0, 0)->payload, 11u) << "the bound frame outlives the call";
}

TEST_F(CallsTest, ClosureReturnWithoutAClosureFrameDropsTheFrameAsAPlainReturn) {
    // The method opens no closure frame, so there is no saved stack to go back to, and
    // returnFromClosure must close the ordinary frame. If that frame stayed, local[0] would read
    // as the argument 9 in the caller.
    EXPECT_EQ(run(R"(
        growFrame 1
        assign local[0], 4
        push 9
        callMethod @plain, 1
        assign r1, local[0]
        endOfCode
plain:  growFrame 3
        returnFromClosure
)"),
              0);
    EXPECT_EQ(r(1).payload, 4u) << "the caller's own local";
    EXPECT_EQ(ctx->stackSize(), 1u);
    EXPECT_EQ(ctx->localsStack->savedBases().size, 1u);
}

TEST_F(CallsTest, RegistersComeBackExactlyAfterSaveAndRestore) {
    // The five registers are all overwritten between save and restore, so one that
    // restoreRegisters skipped would show. Their starting values are set below, after linking.
    link(R"(
        saveRegisters
        assign r0, 1
        assign r1, null
        assign r2, 2
        assign r3, 3
        assign r4, "other"
        restoreRegisters
        endOfCode
.constants
        classcell plainCell
.end
.class Plain cell=@plainCell path="/t/Plain"
.end
)");
    vm::Value text;
    ASSERT_TRUE(text.setString(ctx, "kept", 4));
    vm::Value object;
    ASSERT_TRUE(classAt("/t/Plain")->newInstance(ctx, &object));
    r(0).setLong(-5);
    r(1).assign(text);
    r(2).setDouble(2.5);
    r(3).assign(object);
    r(4).setAddress(&text);
    // Raw type bytes and payloads are noted before the run, so a string or object must come back
    // as the same buffer or object, not as an equal copy.
    uint8_t types[5];
    uint64_t payloads[5];
    for (int i = 0; i < 5; ++i) {
        types[i] = r(i).typeByte();
        payloads[i] = r(i).payload;
    }
    EXPECT_EQ(exec::interpret(ctx), 0);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r(i).typeByte(), types[i]);
        EXPECT_EQ(r(i).payload, payloads[i]);
        EXPECT_EQ(r(i).owner, ctx);
    }
    EXPECT_EQ(r(1).length, 4u);
    EXPECT_EQ(ctx->registerSaveStack->size(), 0u);
    text.clear();
    object.clear();
}

TEST_F(CallsTest, CallThroughARegisterLandsOnItsAddressFromAnyCaller) {
    // The two calls stand at different offsets, but R1 holds an absolute address, so both land on
    // target and R2 counts two arrivals.
    link(R"(
        callMethod r1, 0
        growFrame 0
        callMethod r1, 0
        endOfCode
target: addAssign r2, 1
        returnFromMethod
)");
    // The target follows the calls (28 + 16 + 28 bytes) and the end (4).
    r(1).setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(image + 176 + 76)));
    r(2).setInt(0);
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(2).payload, 2u);
    EXPECT_EQ(ctx->callStack.size, 0u);
}

// One call instruction and its expected outcome. The exception is a member pointer: parameters are
// built before the tests run, and the class itself is read from wellKnownClasses() when it is
// compared.
struct TargetCase {
    const char* call;
    // Whether this is the instance (the method table has one entry) or null.
    bool onInstance;
    // The exception the refused call raises; null for a call that is made.
    vm::Class* vm::WellKnownClasses::*raises;
};
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.call << (c.onInstance ? " on an instance" : " on null");
}

class CallTargetTest : public CallsTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(CallTargetTest, CallWithoutATargetRaisesAndOpensNothing) {
    const TargetCase& c = GetParam();
    // R1 holds an int and R2 null, neither of which is an address to call. The box with its method
    // table waits in local[0]. Only the method writes R3, so R3 shows whether it ran.
    std::string program = R"tasm(
        growFrame 1
        newObject @boxCell
        assign local[0], r0
        assign r1, 5
        assign r2, null
)tasm";
    program += c.onInstance ? "        enterObject local[0]\n" : "";
    program += "        push 4\n        " + std::string(c.call) + "\n";
    program += R"tasm(
        assign r0, 1
        endOfCode
method: growFrame 1
        assign r3, 2
        returnFromMethod
.constants
        classcell boxCell
.end
.class Box cell=@boxCell path="/t/Box"
        method only "/int@/t/Box/only()" @method
.end
)tasm";
    int32_t result = run(program);
    if (c.raises == nullptr) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(r(3).payload, 2u) << "the method ran";
        EXPECT_EQ(r(0).payload, 1u) << "and returned to its caller";
        EXPECT_EQ(ctx->stackSize(), 1u);
        return;
    }
    EXPECT_EQ(result, 161);
    EXPECT_TRUE(r(3).isNull()) << "no code ran as the method";
    EXPECT_EQ(pendingClass(), vm::wellKnownClasses().*c.raises);
    // The target is settled before anything is opened, so a refused call leaves no call record.
    // The stack keeps the local from growFrame 1 and the pushed 4, hence the 2 below.
    EXPECT_EQ(ctx->callStack.size, 0u);
    EXPECT_EQ(ctx->localsStack->savedBases().size, 1u) << "no frame was opened";
    EXPECT_EQ(ctx->stackSize(), 2u) << "the argument is still the caller's";
}

// Box has one method, so index 1 lies outside its table and raises an illegal argument exception,
// while a null this raises a null pointer exception. The int 5 in R1 is refused like a null,
// although a long holding an address is taken as a target.
INSTANTIATE_TEST_SUITE_P(
    Operands, CallTargetTest,
    ::testing::Values(
        TargetCase{"callMethod method[0, 0], 1", true, nullptr},
        TargetCase{"callMethod method[0, 1], 1", true,
                   &vm::WellKnownClasses::illegalArgumentException},
        TargetCase{"callMethod method[0, 0], 1", false,
                   &vm::WellKnownClasses::nullPointerException},
        TargetCase{"callMethod r1, 1", true, &vm::WellKnownClasses::nullPointerException},
        TargetCase{"callMethod r2, 1", true, &vm::WellKnownClasses::nullPointerException}));

TEST_F(CallsTest, MethodCalledWithMoreArgumentsThanItsFrameKeepsThem) {
    // growFrame 1 asks for fewer cells than the three arguments already there and must not cut
    // them off. The first push is local[0] and the last is local[2], so R1 reads 3.
    EXPECT_EQ(run(R"(
        push 1
        push 2
        push 3
        callMethod @two, 3
        endOfCode
two:    growFrame 1
        assign r1, local[2]
        assign r2, local[0]
        returnFromMethod
)"),
              0);
    EXPECT_EQ(r(1).payload, 3u);
    EXPECT_EQ(r(2).payload, 1u);
    EXPECT_EQ(ctx->stackSize(), 0u) << "the return drops every argument";
}

struct EnterCase {
    const char* operand;
    uint8_t type;
    bool raises;
};
void PrintTo(const EnterCase& c, std::ostream* os) {
    *os << oneLine(c.operand);
}

class EnterObjectTest : public CallsTest, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(EnterObjectTest, MakesTheValueThisAndLeaveRestoresIt) {
    const EnterCase& c = GetParam();
    link(std::string(R"(
        newObject @plainCell
        assign r1, r0
        enterObject "first"
        enterObject )") +
         c.operand + R"(
        loadThis
        leaveObject
        endOfCode
.constants
        classcell plainCell
.end
.class Plain cell=@plainCell path="/t/Plain"
.end
)");
    // After three steps "first" is this, and the enterObject under test comes next.
    step(3);
    int32_t result = exec::interpret(ctx);
    if (c.raises) {
        EXPECT_EQ(result, 161);
        EXPECT_EQ(pendingClass(), vm::wellKnownClasses().nullPointerException);
        // The one entry is the this that "first" replaced; a refused enterObject must not add
        // another.
        EXPECT_EQ(ctx->thisStack.size, 1u) << "nothing else changed";
        EXPECT_EQ(ctx->thisValue.typeCode(), vm::TYPE_STRING);
        return;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r(0).typeCode(), c.type) << "this inside";
    if (c.type == vm::TYPE_STRING) {
        EXPECT_EQ(std::string(r(0).textPayload(), r(0).length), "abc");
    }
    if (c.type == vm::TYPE_OBJECT) {
        EXPECT_EQ(r(0).payload, r(1).payload);
    }
    EXPECT_EQ(ctx->thisStack.size, 1u);
    ASSERT_EQ(ctx->thisValue.typeCode(), vm::TYPE_STRING);
    EXPECT_EQ(std::string(ctx->thisValue.textPayload(), 5), "first");
}

INSTANTIATE_TEST_SUITE_P(Operands, EnterObjectTest,
                         ::testing::Values(EnterCase{"\"abc\"", vm::TYPE_STRING, false},
                                           EnterCase{"r1", vm::TYPE_OBJECT, false},
                                           EnterCase{"7", vm::TYPE_INT, false},
                                           EnterCase{"null", vm::TYPE_NULL, true},
                                           EnterCase{"r2", vm::TYPE_NULL, true}));

TEST_F(CallsTest, SaveThisPushesACountedCopyAndLeavingTakesItBack) {
    link(R"(
        newObject @plainCell
        enterObject r0
        assign r0, null
        saveThis
        leaveObject
        leaveObject
        endOfCode
.constants
        classcell plainCell
.end
.class Plain cell=@plainCell path="/t/Plain"
.end
)");
    // Older garbage is cleared first. Otherwise the later collection could lower the count for
    // other reasons and hide an object that was left behind.
    machine.collectGarbage();
    uint64_t classObjects = machine.poolSlot(vm::POOL_CLASS).blockCount();
    step(3);
    vm::Object* object = ctx->thisValue.objectPayload();
    step(1);
    ASSERT_EQ(ctx->thisStack.size, 2u);
    // Entry 0 is the null this put aside by enterObject, so the copy made by saveThis is entry 1.
    EXPECT_EQ(ctx->thisStack.at(1)->payload, reinterpret_cast<uintptr_t>(object));
    EXPECT_EQ(ctx->thisValue.objectPayload(), object) << "this unchanged";
    // The first leaveObject takes back the copy, so this is still the object; the second, in the
    // run below, takes back the null. A count dropped twice would free the object too early, and
    // one not dropped would keep it past the collection.
    step(1);
    EXPECT_EQ(ctx->thisValue.objectPayload(), object);
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_TRUE(ctx->thisValue.isNull());
    machine.collectGarbage();
    EXPECT_EQ(machine.poolSlot(vm::POOL_CLASS).blockCount(), classObjects)
        << "no count went astray: the object is gone once nothing holds it";
}

struct ArrayCase {
    const char* code;
    uint8_t type;
    std::vector<int64_t> elements;
};
void PrintTo(const ArrayCase& c, std::ostream* os) {
    *os << oneLine(c.code);
}

class NewArrayTest : public CallsTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(NewArrayTest, FillsR0AndPopsItsOperands) {
    const ArrayCase& c = GetParam();
    ASSERT_EQ(run(std::string("        ") + c.code + "\n        endOfCode\n"), 0);
    ASSERT_EQ(r(0).typeCode(), vm::TYPE_OBJECT);
    auto* array = static_cast<vm::Array*>(r(0).objectPayload());
    ASSERT_TRUE(array->isArray());
    EXPECT_EQ(array->typeCode(), c.type);
    ASSERT_EQ(array->length(), static_cast<int64_t>(c.elements.size()));
    for (size_t i = 0; i < c.elements.size(); ++i) {
        vm::Value element;
        ASSERT_TRUE(array->getElement(ctx, static_cast<int64_t>(i), element));
        int64_t value = 0;
        ASSERT_TRUE(element.getLong(value));
        EXPECT_EQ(value, c.elements[i]) << i;
    }
    EXPECT_EQ(ctx->stackSize(), 0u) << "the operands are popped";
    EXPECT_EQ(array->refCount(), 0) << "R0's edge is the only hold";
}

// Elements keep the order of their pushes. The constant form builds elements from bytes, low byte
// first: ff ff gives the short -1 and 02 00 gives 2. Three bytes do not fill one 4-byte int, so
// that array is empty.
INSTANTIATE_TEST_SUITE_P(
    Instructions, NewArrayTest,
    ::testing::Values(
        ArrayCase{"push null\n push type[4]\n push 3\n newArrayFromDims", vm::TYPE_INT, {0, 0, 0}},
        ArrayCase{"push 10\n push 20\n push 30\n push null\n push type[4]\n push 3\n"
                  " newArrayFromElements 3",
                  vm::TYPE_INT,
                  {10, 20, 30}},
        ArrayCase{"newArrayFromConstant 1, 3, \"abc\"", vm::TYPE_BYTE, {97, 98, 99}},
        ArrayCase{"newArrayFromConstant 3, 4, x\"ff ff 02 00\"", vm::TYPE_SHORT, {-1, 2}},
        ArrayCase{"newArrayFromConstant 4, 3, \"abc\"", vm::TYPE_INT, {}},
        // A count past the constant's bytes takes only its bytes.
        ArrayCase{"newArrayFromConstant 1, 99, \"abc\"", vm::TYPE_BYTE, {97, 98, 99}}));

struct FailedArrayCase {
    const char* code;
    // A length stored into the "huge" constant's record after linking, so large
    // that no block can hold it; 0 leaves the record alone.
    uint64_t constantLength;
};
void PrintTo(const FailedArrayCase& c, std::ostream* os) {
    *os << oneLine(c.code);
}

class FailedArrayTest : public CallsTest, public ::testing::WithParamInterface<FailedArrayCase> {};

TEST_P(FailedArrayTest, IsFreedAndRaisesOutOfMemory) {
    const FailedArrayCase& c = GetParam();
    link(std::string("        ") + c.code + "\n        endOfCode\n");
    if (c.constantLength != 0) {
        // The oversized length is patched into the linked image. The search finds the constant's
        // text, and its 64-bit length lies in the 8 bytes before it.
        std::string bytes(reinterpret_cast<const char*>(image), module.size);
        size_t at = bytes.find("huge");
        ASSERT_NE(at, std::string::npos);
        std::memcpy(image + at - 8, &c.constantLength, sizeof c.constantLength);
    }
    machine.collectGarbage();
    uint64_t arrays = machine.poolSlot(vm::POOL_ARRAY).blockCount();
    r(0).setInt(4);
    EXPECT_EQ(exec::interpret(ctx), 161);
    // Comparing payloads demands the very exception object made in advance; with memory short, a
    // new one might not be obtainable.
    EXPECT_EQ(ctx->pendingException.payload, vm::preallocatedExceptions().outOfMemory.payload);
    EXPECT_EQ(r(0).payload, 4u) << "R0 untouched";
    machine.collectGarbage();
    EXPECT_EQ(machine.poolSlot(vm::POOL_ARRAY).blockCount(), arrays);
}

// The first two ask for a length of -1. In the third the constant claims 2^62 bytes, so limiting
// the count to the constant's length does not make the array fit.
INSTANTIATE_TEST_SUITE_P(
    Instructions, FailedArrayTest,
    ::testing::Values(FailedArrayCase{"push null\n push type[4]\n push -1\n newArrayFromDims", 0},
                      FailedArrayCase{"push 1\n push null\n push type[4]\n push -1\n"
                                      " newArrayFromElements 1",
                                      0},
                      FailedArrayCase{"newArrayFromConstant 1, -1, \"huge\"", uint64_t{1} << 62}));

}  // namespace
