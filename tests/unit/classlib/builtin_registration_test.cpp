/*
 * Registers the built-in classes on a fresh machine for each test and compares the resulting
 * process-wide state with literal tables: class table, native registry, method tables, members and
 * statics. A native is reached by two routes, the key that the registry maps to a function and the
 * entry in its class's method table that calls it, and much of the checking is that both routes
 * end at the same function. The fixture takes a pool baseline before registration, and its
 * teardown demands that the pools, the class table and the registry are given back, so one test
 * cannot colour the next. The progress tests at the end need no machine for their counts, which
 * they take from the native tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/builtinclasses.h"
#include "classlib/classtable.h"
#include "classlib/registration.h"
#include "exec/methodtable.h"
#include "exec/nativeregistry.h"
#include "foundation/objectpool.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/membertable.h"
#include "vm/pools.h"
#include "vm/virtualmachine.h"

namespace {

using classlib::nativeKey;

// A pool that does not exist yet counts as 0 blocks, so a baseline taken before the first member
// table is made still compares with the count after teardown.
uint64_t memberPoolBlocks() {
    qostl::ObjectPool* pool = qostl::GlobalBlockPool.pool;
    return pool == nullptr ? 0 : pool->blockCount();
}

// A null cell or one of another type gives a marker text instead of a crash, so the comparison in
// the calling test fails and prints the marker. The text is built from pointer and length and does
// not rely on a terminator.
std::string textOf(const vm::Value* cell) {
    if (cell == nullptr || cell->typeCode() != vm::TYPE_STRING) {
        return "<not a String>";
    }
    return std::string(cell->textPayload(), cell->length);
}

// Asks for the node and not for the function, so it tells whether the key itself is present. The
// registry's search takes a signed key, hence the cast; the bits stay the same.
bool registryHolds(uint64_t key) {
    return vm::runtimeGlobals().nativeRegistry.findNode(static_cast<int64_t>(key)) != nullptr;
}

// A machine with the built-in classes registered; torn down after each test, when
// every pool must be back to no block in use.
class BuiltinRegistration : public testing::Test {
protected:
    // The resolver is installed before the classes are registered, and the member-pool baseline is
    // read before the context and the classes exist, so whatever registration allocates counts as
    // growth that teardown must undo. A failed ASSERT leaves at once, with ctx possibly still
    // null.
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        machine.setNativeResolver(exec::findNative);
        memberBlocksBefore = memberPoolBlocks();
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(classlib::registerBuiltinClasses(&machine, ctx));
    }

    // GoogleTest runs this even when SetUp failed, hence the test for a null ctx. The context's
    // reference goes first, then the machine's roots, then the machine; the pool counts mean
    // something only after all three. A test that creates instances has to clear its cells before
    // it returns, or their blocks are still counted here.
    void TearDown() override {
        if (ctx != nullptr) {
            vm::releaseRef(ctx);
        }
        machine.releaseRoots();
        machine.teardown();
        for (uint32_t kind = 0; kind < vm::POOL_KIND_COUNT; ++kind) {
            EXPECT_EQ(machine.poolSlot(static_cast<vm::PoolKind>(kind)).blockCount(), 0u)
                << "pool " << kind;
        }
        EXPECT_EQ(memberPoolBlocks(), memberBlocksBefore) << "member tables";
        EXPECT_EQ(vm::runtimeGlobals().classTable.size, 0u);
        // The registry belongs to the process and not to the machine, so it is emptied by hand.
        // Otherwise the keys one test adds for class 800 would upset the test that compares the
        // registry's size with the number of bound natives.
        exec::clearNativeRegistry();
        vm::runtimeGlobals().valuePool.destroy();
    }

    // Class numbers are direct indices into the class table. A number past its end or a cell
    // without an object, such as number 23, gives null, so callers assert on the result before
    // using it. The pointer is borrowed: no reference is taken for the caller.
    static vm::Class* classAt(uint64_t number) {
        auto& table = vm::runtimeGlobals().classTable;
        if (number >= table.size || table.at(number)->typeCode() != vm::TYPE_OBJECT) {
            return nullptr;
        }
        return static_cast<vm::Class*>(table.at(number)->objectPayload());
    }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
    // Blocks in the member-table pool before registration. The pool is reached through a global
    // and may already hold blocks, so teardown compares with this number and not with 0.
    uint64_t memberBlocksBefore = 0;
};

// The keys the language definition gives as examples, with the method-table index
// each native takes. Those whose functions exist now are registered; the others
// leave their key free for their class family and their entry unbound.
TEST_F(BuiltinRegistration, ExampleKeysSitAtTheirSlots) {
    // The two literal keys show the layout: 0x002000170000001C has class 0x20 = 32 in its top 16
    // bits, 0x17 = 23 in the next 16 and ordinal 0x1C = 28 in the low half. tableIndex equals the
    // ordinal except for class 51, whose table has 256 entries in front: ordinal 8 sits at 264.
    struct Case {
        uint64_t key;
        const char* signature;
        uint32_t tableIndex;
        bool boundHere;
    } const cases[] = {
        {0x002000170000001C, "/double@/Math/random#C()", 28, true},
        {0x0038000E00000000, "/XDomNode/XDomNode()", 0, true},
        {nativeKey(56, false, 14), "/void@/XDomNode/finalize()", 14, true},
        {nativeKey(9, false, 71), "/char@/String/charAt(/int)", 71, true},
        {nativeKey(9, true, 3), "/String@/String/fill(/char,/int)", 3, true},
        {nativeKey(20, true, 2), "/bool@/HttpRequest/removeField(/String)", 2, true},
        {nativeKey(20, false, 12), "/int@/HttpRequest/getResponseCode()", 12, true},
        {nativeKey(41, true, 0), "/InetAddress[]@/InetAddress/getHostInetAddress(/String)", 0,
         true},
        {nativeKey(12, true, 0), "/void@/Thread/sleep#C(/long)", 0, true},
        {nativeKey(51, false, 0), "/RemoteCallPipe/RemoteCallPipe", 256, true},
        {nativeKey(51, false, 8), "/RemoteCallPipe/finalize", 264, true},
        {nativeKey(12, false, 0), "/void@/Thread/run()", 0, true},
        {nativeKey(10, false, 0), "/Exception@/Exception/Exception()", 0, true},
        {nativeKey(10, false, 1), "/Exception@/Exception/Exception(/String)", 1, true},
        {nativeKey(10, false, 2), "/String@/Exception/getMessage#C()", 2, true},
        {nativeKey(10, false, 3), "/long@/Exception/getErrorCode#C()", 3, true},
        {nativeKey(24, false, 4), "/Exception@/DivByZeroException/DivByZeroException()", 4, true},
        {nativeKey(24, false, 5), "/Exception@/DivByZeroException/DivByZeroException(/String)", 5,
         true},
        {nativeKey(42, false, 4), "/Exception@/StackOverflowException/StackOverflowException()", 4,
         true},
        {nativeKey(57, false, 0), "/void@/ICrashHandler/onCrash(/String)", 0, true},
        {nativeKey(64, false, 0), "/int@/ISystemSignalHandler/onSignal(/int)", 0, true},
        {nativeKey(44, false, 5), "/String@/JsonNode/getName()", 5, true},
        {nativeKey(58, true, 0), "/void@/Library/loadLibrary(/String)", 0, true},
        {nativeKey(58, true, 1), "/void@/Library/freeLibrary()", 1, true},
        {nativeKey(11, true, 30), "/long@/_system_/createPipe#C(/String,/bool)", 30, true},
        {nativeKey(11, true, 34), "/long@/_system_/writePipe#C(/long,/byte[],/long,/long)", 34,
         true},
        {nativeKey(43, false, 0), "/Process/Process(/String)", 0, true},
        {nativeKey(43, false, 10), "/void@/Process/finalize()", 10, true},
        {nativeKey(43, true, 0), "/long@/Process/getId#C()", 0, true},
        {nativeKey(47, true, 9), "/void@/Crypto/SHA1Close#C(/long)", 9, true},
        {nativeKey(48, false, 11), "/void@/ZipArchive/finalize()", 11, true},
        {nativeKey(50, false, 6), "/String@/ZipEntry/getName()", 6, true},
        {nativeKey(22, false, 11), "/void@/Unsi/finalize()", 11, true},
        {nativeKey(53, false, 0),
         "/bool@/NativeAsyncOutput/dataDeparture(/AsyncInput,/long,/long,/byte[],/int,/int)", 0,
         true},
        {nativeKey(54, false, 5), "/void@/NativeAsyncInput/finalize()", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        const classlib::NativeRow* row = classlib::findNativeByKey(c.key);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, c.signature);
        vm::Class* cls = classAt(c.key >> 48);
        ASSERT_NE(cls, nullptr);
        // The middle 16 bits of the key choose the table: 23 stands for a group native, found in
        // table B, and anything else for an instance native in table A. In 0x0038000E00000000 the
        // field is 0x0E = 14, so that constructor is looked up in table A of class 56.
        bool group = ((c.key >> 32) & 0xffff) == 23;
        exec::MethodTable* table = group ? cls->methodTableB() : cls->methodTableA();
        ASSERT_NE(table, nullptr);
        auto* entry = static_cast<const uint8_t*>(table->entry(c.tableIndex));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(registryHolds(c.key), c.boundHere);
        // Ties the two routes together: the function that the table entry calls must be the one
        // the registry returns for the key.
        EXPECT_EQ(exec::boundStubFunction(entry), exec::findNative(c.key));
        if (!c.boundHere) {
            EXPECT_TRUE(exec::isUnboundStub(entry));
        }
    }
}

// Method table A of /RemoteCallPipe begins with the 256 client stubs, each a
// function of its own, and none of them takes a registry key.
TEST_F(BuiltinRegistration, RemoteCallPipeStubsLeadItsTable) {
    vm::Class* cls = classAt(51);
    ASSERT_NE(cls, nullptr);
    exec::MethodTable* table = cls->methodTableA();
    ASSERT_NE(table, nullptr);
    std::vector<vm::NativeFunction> stubs;
    for (uint32_t i = 0; i < 256; ++i) {
        auto* entry = static_cast<const uint8_t*>(table->entry(i));
        ASSERT_NE(entry, nullptr) << i;
        vm::NativeFunction function = exec::boundStubFunction(entry);
        ASSERT_NE(function, nullptr) << i;
        // Each function is compared with those collected before it, so by the end of the loop all
        // 256 are known to differ from one another.
        EXPECT_EQ(std::count(stubs.begin(), stubs.end(), function), 0) << i;
        stubs.push_back(function);
    }
    // The nine keyed instance natives follow the stubs, ordinal 0 at entry 256 and ordinal 8 at
    // entry 264. None of them may reuse a stub's function.
    for (uint32_t ordinal = 0; ordinal < 9; ++ordinal) {
        auto* entry = static_cast<const uint8_t*>(table->entry(256 + ordinal));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(exec::boundStubFunction(entry), exec::findNative(nativeKey(51, false, ordinal)));
        EXPECT_EQ(std::count(stubs.begin(), stubs.end(), exec::boundStubFunction(entry)), 0);
    }
    // Ordinal 9 is the first one past the keyed natives. A stub registered by mistake under the
    // ordinals that follow would show up here.
    EXPECT_FALSE(registryHolds(nativeKey(51, false, 9)));
}

TEST_F(BuiltinRegistration, KeysPastEachTableAreNotRegistered) {
    // Apart from class 23, which does not exist, each key is the first ordinal after its table's
    // last: class 10 has instance ordinals 0 to 3, so 4 is tried, and class 12 has group ordinals
    // 0 and 1, so 2 is tried. A count that is one too large would register one of them.
    const uint64_t absent[] = {nativeKey(10, false, 4),  nativeKey(24, false, 6),
                               nativeKey(57, false, 1),  nativeKey(64, false, 1),
                               nativeKey(48, false, 12), nativeKey(23, false, 0),
                               nativeKey(12, true, 2)};
    for (uint64_t key : absent) {
        EXPECT_FALSE(registryHolds(key)) << std::hex << key;
    }
}

// Only its address matters: the test below looks for it in the registry and does not call it.
void laterFamilyNative(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}

// A class family built later registers its whole table and gets the keys left
// free for it, while the keys registered here keep their functions.
TEST_F(BuiltinRegistration, LaterFamilyTakesTheFreeKeysOnly) {
    // Class 800 has no built-in natives, so every key of its table is free.
    std::vector<exec::NativeEntry> later(23, exec::NativeEntry(&laterFamilyNative, true, false));
    // The entries are marked as group natives, so they are found again under group keys. Ordinal
    // 22 is the last of the 23, which shows that the whole table went in.
    ASSERT_EQ(exec::registerNatives(800, later.data(), 23), 23);
    EXPECT_EQ(exec::findNative(nativeKey(800, true, 22)), &laterFamilyNative);

    // The function is remembered before the second registration, so the test can tell whether the
    // existing key was kept or overwritten.
    vm::NativeFunction first = exec::findNative(nativeKey(10, false, 0));
    std::vector<exec::NativeEntry> exception(4,
                                             exec::NativeEntry(&laterFamilyNative, false, false));
    // The result is 4 although the key of ordinal 0 was already taken, so it must not be read as
    // the number of keys newly added.
    ASSERT_EQ(exec::registerNatives(10, exception.data(), 4), 4);
    EXPECT_EQ(exec::findNative(nativeKey(10, false, 0)), first);
    // Without this the comparison above could pass for the wrong reason, namely if the key had
    // held the later function from the start.
    EXPECT_NE(first, &laterFamilyNative);
}

// The exception subclasses share /Exception's functions for ordinals 0 to 3 and
// for the constructor with a message, but their no-argument constructor is a
// function of its own.
TEST_F(BuiltinRegistration, ExceptionConstructorsShareAndSplitFunctions) {
    // The numbers are not one run: 24 to 31 lie together, and 42, /StackOverflowException, stands
    // apart. Other tests here use the same set.
    const uint32_t subclasses[] = {24, 25, 26, 27, 28, 29, 30, 31, 42};
    for (uint32_t number : subclasses) {
        SCOPED_TRACE(number);
        for (uint32_t ordinal = 0; ordinal < 4; ++ordinal) {
            EXPECT_EQ(exec::findNative(nativeKey(number, false, ordinal)),
                      exec::findNative(nativeKey(10, false, ordinal)));
        }
        // Ordinals 4 and 5 are a subclass's own two constructors. The one with a message, 5, is
        // the same function as ordinal 1 of /Exception. The one without, 4, has to differ from
        // ordinal 0, because it stores the path of its own class as the message, as the next test
        // shows for class 28.
        EXPECT_EQ(exec::findNative(nativeKey(number, false, 5)),
                  exec::findNative(nativeKey(10, false, 1)));
        vm::NativeFunction own = exec::findNative(nativeKey(number, false, 4));
        EXPECT_NE(own, nullptr);
        EXPECT_NE(own, exec::findNative(nativeKey(10, false, 0)));
    }
    EXPECT_EQ(exec::findNative(nativeKey(12, false, 0)), exec::findNative(nativeKey(57, false, 0)))
        << "one emptyNative";
}

// Calls the natives directly with a receiver, an argument array, its count and a result cell, the
// way a stub's function is called. The members are addressed by position: 0 is message and 1 is
// errcode, the order in which the class lists them.
TEST_F(BuiltinRegistration, ExceptionNativesFillAndReadTheirMembers) {
    vm::Class* cls = vm::wellKnownClasses().illegalArgumentException;
    ASSERT_NE(cls, nullptr);
    vm::Value self;
    ASSERT_TRUE(cls->newInstance(ctx, &self));

    vm::Value result;
    exec::findNative(nativeKey(28, false, 4))(ctx, &self, nullptr, 0, &result);
    EXPECT_EQ(result.objectPayload(), self.objectPayload()) << "R0 := this";
    EXPECT_EQ(textOf(self.fieldCell(0, 0)), "/IllegalArgumentException");

    vm::Value argument;
    ASSERT_TRUE(argument.setString(ctx, "bad input", 9));
    vm::Value again;
    // Runs on the same object as the first constructor, so the message read afterwards also proves
    // that the earlier text was replaced.
    exec::findNative(nativeKey(28, false, 5))(ctx, &self, &argument, 1, &again);
    EXPECT_EQ(again.objectPayload(), self.objectPayload());
    vm::Value message;
    // The getter is taken from class 10 but applied to an instance of class 28. That works because
    // the subclass has the same members at the same positions.
    exec::findNative(nativeKey(10, false, 2))(ctx, &self, nullptr, 0, &message);
    EXPECT_EQ(textOf(&message), "bad input");

    vm::Value code;
    // No constructor is asked for an error code here, so the member is written directly. A
    // negative value also shows that the sign survives the way through the member and the getter.
    code.setLong(-7);
    self.setField(0, 1, &code);
    vm::Value errorCode;
    exec::findNative(nativeKey(10, false, 3))(ctx, &self, nullptr, 0, &errorCode);
    int64_t read = 0;
    EXPECT_TRUE(errorCode.getLong(read));
    EXPECT_EQ(read, -7);

    // Each cell that may refer to an object or a text is emptied while the machine still lives.
    // The instance is shared by self, result and again, so its references end only when all three
    // are cleared.
    vm::Value* cells[] = {&errorCode, &message, &again, &argument, &result, &self};
    for (vm::Value* cell : cells) {
        cell->clear();
    }
}

// Every class as the language defines it: instance natives (behind the leading
// entries of method table A), group natives, the finaliser's instance ordinal
// (-1: none), the instance variables and the number of statics.
TEST_F(BuiltinRegistration, EveryClassHasItsTablesAndMembers) {
    // instances leaves out the 256 client stubs of class 51, and members is a comma-separated list
    // in slot order, so a swapped pair of members fails as well as a missing one. The finaliser's
    // ordinal is relative to the instance natives and not to the start of the table.
    struct Case {
        uint32_t number;
        uint32_t instances;
        uint32_t groups;
        int32_t finaliser;
        const char* members;
        uint32_t statics;
    } const cases[] = {
        {1, 0, 0, -1, "", 0},
        {2, 0, 0, -1, "", 0},
        {3, 0, 0, -1, "", 0},
        {4, 0, 0, -1, "", 0},
        {5, 0, 0, -1, "", 0},
        {6, 0, 0, -1, "", 0},
        {7, 0, 0, -1, "", 0},
        {8, 0, 0, -1, "", 0},
        {9, 72, 4, -1, "", 1},
        {10, 4, 0, -1, "message,errcode", 0},
        {11, 0, 43, -1, "", 32},
        {12, 5, 2, -1, "id", 0},
        {13, 10, 0, 9, "object", 0},
        {14, 10, 0, 9, "object", 0},
        {15, 6, 0, 5, "ownner,object", 0},
        {16, 13, 0, 12, "object", 0},
        {17, 7, 0, 6, "ownner,object", 0},
        {18, 4, 3, 3, "object", 40},
        {19, 6, 0, 5, "object", 0},
        {20, 18, 3, 17, "object", 6},
        {21, 5, 0, -1, "", 0},
        {22, 12, 0, 11, "object", 0},
        {24, 6, 0, -1, "message,errcode", 0},
        {25, 6, 0, -1, "message,errcode", 0},
        {26, 6, 0, -1, "message,errcode", 0},
        {27, 6, 0, -1, "message,errcode", 0},
        {28, 6, 0, -1, "message,errcode", 0},
        {29, 6, 0, -1, "message,errcode", 0},
        {30, 6, 0, -1, "message,errcode", 0},
        {31, 6, 0, -1, "message,errcode", 0},
        {32, 0, 35, -1, "", 2},
        {33, 7, 0, -1, "", 3},
        {34, 0, 3, -1, "", 0},
        {35, 30, 0, 29, "object", 0},
        {36, 31, 0, 30, "object", 0},
        {37, 5, 0, 4, "object", 0},
        {38, 1, 0, -1, "", 0},
        {39, 26, 0, 25, "object", 0},
        {40, 19, 0, 18, "object", 0},
        {41, 6, 1, 5, "object", 0},
        {42, 6, 0, -1, "message,errcode", 0},
        {43, 11, 1, 10, "object", 0},
        {44, 6, 0, -1, "object", 0},
        {45, 0, 1, -1, "", 0},
        {46, 12, 0, 11, "object", 0},
        {47, 0, 23, -1, "", 5},
        {48, 12, 0, 11, "object", 0},
        {49, 6, 0, 5, "object", 0},
        {50, 8, 0, 7, "object", 0},
        {51, 9, 0, 8, "object", 0},
        {52, 6, 0, -1, "", 0},
        {53, 7, 0, 6, "object", 0},
        {54, 6, 0, 5, "object", 0},
        {55, 4, 0, -1, "", 0},
        {56, 15, 0, 14, "object", 0},
        {57, 1, 0, -1, "", 0},
        {58, 0, 2, -1, "", 0},
        {59, 3, 0, -1, "", 0},
        {60, 6, 0, -1, "", 0},
        {61, 5, 0, 4, "object", 0},
        {62, 5, 0, 4, "object", 0},
        {63, 8, 0, 7, "object", 0},
        {64, 1, 0, -1, "", 0},
    };
    // The numbers run from 1 to 64 without 23, which makes 63 classes. The check keeps a row from
    // being dropped unnoticed.
    ASSERT_EQ(std::size(cases), 63u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        vm::Class* cls = classAt(c.number);
        ASSERT_NE(cls, nullptr);
        uint32_t stubs = c.number == 51 ? 256 : 0;
        // A class without natives of a kind may have no table at all, so a missing table counts as
        // size 0. For class 51 the expected size of table A is 256 + 9 = 265.
        auto sizeOf = [](exec::MethodTable* table) { return table == nullptr ? 0 : table->size(); };
        EXPECT_EQ(sizeOf(cls->methodTableA()), stubs + c.instances);
        EXPECT_EQ(sizeOf(cls->methodTableB()), c.groups);

        std::string members;
        vm::MemberTable* fields = cls->fieldTable();
        for (uint64_t i = 0; fields != nullptr && i < fields->size(); ++i) {
            if (i != 0) {
                members.push_back(',');
            }
            members.append(fields->nameAt(i)->text);
        }
        EXPECT_EQ(members, c.members);
        vm::MemberTable* statics = cls->staticTable();
        EXPECT_EQ(statics == nullptr ? 0 : statics->size(), c.statics);

        // The finaliser is the entry at its ordinal once its function exists.
        const uint8_t* expected = nullptr;
        // The expected code stays null for a class without a finaliser and also for one whose
        // entry is still unbound. Otherwise it is the table entry itself, compared by address: for
        // class 51 that is entry 256 + 8 = 264.
        if (c.finaliser >= 0) {
            auto* entry =
                static_cast<const uint8_t*>(cls->methodTableA()->entry(stubs + c.finaliser));
            if (!exec::isUnboundStub(entry)) {
                expected = entry;
            }
        }
        EXPECT_EQ(cls->finaliserCode(), expected);
    }
}

// Every native's entry calls what the registry holds under its key, and the key is
// registered exactly when the native's function exists.
TEST_F(BuiltinRegistration, EveryEntryAgreesWithTheRegistry) {
    // Counts the keys found through the tables. The final comparison with the registry's size
    // works in the other direction: a key that belongs to no row of the tables would make the
    // registry larger than this count.
    uint64_t registered = 0;
    for (const classlib::ClassRow& row : classlib::builtinClasses()) {
        vm::Class* cls = classAt(row.number);
        ASSERT_NE(cls, nullptr);
        for (const classlib::NativeRow& native : classlib::nativesOf(row)) {
            SCOPED_TRACE(native.name);
            exec::MethodTable* table = native.group ? cls->methodTableB() : cls->methodTableA();
            auto* entry = static_cast<const uint8_t*>(table->entry(native.tableIndex));
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(exec::boundStubFunction(entry), exec::findNative(native.key));
            EXPECT_EQ(registryHolds(native.key), classlib::isNativeBound(native));
            registered += registryHolds(native.key) ? 1 : 0;
        }
    }
    EXPECT_EQ(exec::nativeRegistrySize(), registered);
}

TEST_F(BuiltinRegistration, ClassesHaveTheirNamesNumbersAndOrder) {
    // The machine lists classes in the order they were registered, which is not the order of their
    // numbers: 9 and 12 come before 8, and 41 follows 19. The list has no hole for number 23,
    // whereas the class table does.
    const uint32_t order[] = {1,  2,  3,  4,  5,  6,  7,  9,  12, 8,  10, 11, 24, 25, 26, 27,
                              28, 29, 30, 31, 42, 13, 14, 15, 16, 17, 18, 19, 41, 22, 20, 21,
                              32, 33, 34, 44, 35, 36, 37, 38, 39, 40, 43, 45, 46, 47, 48, 49,
                              50, 52, 54, 53, 55, 51, 56, 57, 64, 58, 59, 60, 61, 62, 63};
    ASSERT_EQ(machine.classList().size(), std::size(order));
    for (uint64_t i = 0; i < std::size(order); ++i) {
        EXPECT_EQ(machine.classList().at(i), classAt(order[i])) << "position " << i;
    }
    EXPECT_EQ(classAt(23), nullptr);
    EXPECT_EQ(classAt(0), nullptr);

    // builtin is the type number, a numbering separate from the class number: /bool is class 1 but
    // type 7, and /byte is class 2 but type 1. 0 marks a class that is no built-in type, which
    // includes /Object.
    struct Case {
        uint32_t number;
        const char* path;
        const char* simpleName;
        int32_t builtin;
    } const cases[] = {
        {1, "/bool", "bool", 7},
        {2, "/byte", "byte", 1},
        {3, "/char", "char", 2},
        {4, "/short", "short", 3},
        {5, "/int", "int", 4},
        {6, "/long", "long", 5},
        {7, "/double", "double", 6},
        {9, "/String", "String", 8},
        {8, "/Object", "Object", 0},
        {15, "/List/Iterator", "Iterator", 0},
        {17, "/Map/Iterator", "Iterator", 0},
        {19, "/Pattern/Result", "Result", 0},
        {46, "/XRegular/Result", "Result", 0},
        {11, "/_system_", "_system_", 0},
        {64, "/ISystemSignalHandler", "ISystemSignalHandler", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        vm::Class* cls = classAt(c.number);
        ASSERT_NE(cls, nullptr);
        EXPECT_STREQ(cls->nameRecord(), c.path);
        EXPECT_EQ(std::string(cls->name()->data, cls->name()->length), c.simpleName);
        EXPECT_EQ(cls->typeNumber(), c.builtin);
        // The lookup goes by full path, as simple names are not unique: classes 15 and 17 are both
        // called Iterator, and 19 and 46 are both called Result.
        EXPECT_EQ(machine.findClassByName(c.path, std::strlen(c.path)), cls);
        if (c.builtin != 0) {
            // The machine keeps a cell per built-in type, indexed by type number, and it must
            // refer to the same class object as the class table does. Type 0 is skipped because it
            // names no type.
            vm::Value* cell = machine.builtinClassCell(static_cast<uint8_t>(c.builtin));
            ASSERT_NE(cell, nullptr);
            EXPECT_EQ(cell->objectPayload(), cls);
        }
    }
    EXPECT_EQ(classlib::XDomNodeClass, classAt(56));
}

TEST_F(BuiltinRegistration, WellKnownClassesAreFilled) {
    const vm::WellKnownClasses& known = vm::wellKnownClasses();
    struct Case {
        vm::Class* slot;
        uint32_t number;
    } const cases[] = {
        {known.object, 8},
        {known.string, 9},
        {known.exception, 10},
        {known.divByZeroException, 24},
        {known.indexOutOfBoundsException, 25},
        {known.arrayStoreException, 26},
        {known.classCastException, 27},
        {known.illegalArgumentException, 28},
        {known.nullPointerException, 29},
        {known.outOfMemoryException, 30},
        {known.invalidIteratorException, 31},
        {known.stackOverflowException, 42},
    };
    for (const Case& c : cases) {
        // Checked apart from the comparison below, since classAt gives null for a missing class
        // and two nulls would compare equal.
        EXPECT_NE(c.slot, nullptr) << c.number;
        EXPECT_EQ(c.slot, classAt(c.number)) << c.number;
    }
}

// Only the nine exception subclasses get a parent link, to the ClassTable entry
// of /Exception.
TEST_F(BuiltinRegistration, ExceptionSubclassesLinkToException) {
    // The parent link is a pointer to the table's cell and not to the class, so the cell's address
    // is what gets compared.
    vm::Value* exceptionCell = vm::runtimeGlobals().classTable.at(10);
    vm::Class* exception = classAt(10);
    for (const classlib::ClassRow& row : classlib::builtinClasses()) {
        SCOPED_TRACE(row.path);
        vm::Class* cls = classAt(row.number);
        ASSERT_NE(cls, nullptr);
        bool subclass = (row.number >= 24 && row.number <= 31) || row.number == 42;
        EXPECT_EQ(cls->superclassCellOf(), subclass ? exceptionCell : nullptr);
        // For /Exception itself the expected answer is false: isAssignableTo looks for a parent
        // and does not count the class as its own. isInstanceOf, used below on an object, does
        // accept the object's own class.
        EXPECT_EQ(cls->isAssignableTo(exception), subclass);
    }

    vm::Value instance;
    ASSERT_TRUE(classAt(29)->newInstance(ctx, &instance));
    // An instance is handled through the same C++ type as a class, so the cast is valid for the
    // object that newInstance made.
    auto* made = static_cast<vm::Class*>(instance.objectPayload());
    EXPECT_TRUE(made->isInstanceOf(exception));
    EXPECT_TRUE(made->isInstanceOf(classAt(29)));
    EXPECT_FALSE(made->isInstanceOf(classAt(28)));
    instance.clear();
}

// The statics hold the values of the constants tables with their types; the
// values themselves are checked against the language definition with the tables.
TEST_F(BuiltinRegistration, StaticsHoldTheConstantValues) {
    uint32_t checked = 0;
    for (const classlib::ClassRow& row : classlib::builtinClasses()) {
        vm::Class* cls = classAt(row.number);
        // Restarts for each class: a constant's position among the rows of its class is the index
        // of its static cell and of its name in the static table.
        int64_t index = 0;
        for (const classlib::ConstantRow& constant : classlib::constantsOf(row)) {
            SCOPED_TRACE(constant.name);
            vm::Value* cell = cls->staticCell(0, index);
            ASSERT_NE(cell, nullptr);
            EXPECT_STREQ(cls->staticTable()->nameAt(static_cast<uint64_t>(index))->text,
                         constant.name);
            switch (constant.type) {
                case classlib::ConstantType::INT:
                    EXPECT_EQ(cell->typeCode(), vm::TYPE_INT);
                    EXPECT_EQ(cell->rawInt(), constant.intValue);
                    break;
                case classlib::ConstantType::CHAR:
                    EXPECT_EQ(cell->typeCode(), vm::TYPE_CHAR);
                    EXPECT_EQ(static_cast<int64_t>(cell->payload), constant.intValue);
                    break;
                case classlib::ConstantType::DOUBLE:
                    EXPECT_EQ(cell->typeCode(), vm::TYPE_DOUBLE);
                    // Compares the bits and not the numbers, so a double that is off by a rounding
                    // step fails.
                    EXPECT_EQ(cell->payload, std::bit_cast<uint64_t>(constant.doubleValue));
                    break;
            }
            ++index;
            ++checked;
        }
    }
    // The terms are the statics of classes 9, 11, 18, 20, 32, 33 and 47, in another order, 89 in
    // all. A loop that found no constants would otherwise pass without having checked anything.
    EXPECT_EQ(checked, 1u + 32 + 40 + 6 + 2 + 3 + 5);

    // The loop above takes its expected values from the constants tables; these are written out
    // here, so a wrong or shifted table is noticed too. Several sit at the ends, such as 0 and 39
    // of the 40 statics of class 18. Payloads are compared raw: an int fills only the low 32 bits,
    // so -1 reads 0xFFFFFFFF and is not extended to 64 bits.
    struct Spot {
        uint32_t number;
        int64_t index;
        uint8_t type;
        uint64_t payload;
    } const spots[] = {
        {9, 0, vm::TYPE_CHAR, 92},
        {32, 0, vm::TYPE_DOUBLE, 0x4005BF0A8B145769},
        {32, 1, vm::TYPE_DOUBLE, 0x400921FB54442D18},
        {11, 8, vm::TYPE_INT, 0xFFFFFFFF},
        {11, 28, vm::TYPE_INT, 0},
        {11, 29, vm::TYPE_INT, 0},
        {18, 0, vm::TYPE_INT, 0x1},
        {18, 39, vm::TYPE_INT, 0x20000000},
        {20, 5, vm::TYPE_INT, 7},
        {47, 4, vm::TYPE_INT, 4},
    };
    for (const Spot& s : spots) {
        vm::Value* cell = classAt(s.number)->staticCell(0, s.index);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->typeCode(), s.type) << s.number << "/" << s.index;
        EXPECT_EQ(cell->payload, s.payload) << s.number << "/" << s.index;
    }
}

// The progress of the class library: for each class, how many of its natives are
// bound. It prints the listing and checks that the tables hold every native of
// the language (603).
TEST(ClassLibraryProgress, ListsBoundNativesPerClass) {
    uint32_t bound = 0;
    uint32_t total = 0;
    std::printf("%-4s %-28s %9s\n", "No.", "class", "bound");
    for (const classlib::ClassRow& row : classlib::builtinClasses()) {
        uint32_t n = classlib::boundNativeCount(row);
        std::printf("%-4u %-28s %4u/%-4u\n", static_cast<unsigned>(row.number), row.path, n,
                    row.nativeCount);
        EXPECT_LE(n, row.nativeCount);
        bound += n;
        total += row.nativeCount;
    }
    std::printf("natives bound: %u of %u\n", bound, total);
    // The total agrees with the table of EveryClassHasItsTablesAndMembers: its instance column
    // adds up to 482 and its group column to 121, together 603. The 256 client stubs of class 51
    // are not natives in this sense and are left out.
    EXPECT_EQ(total, 603u);
    // Makes the listing a strict check: a single native without a function fails the test, and the
    // printed line of its class shows where the gap is.
    EXPECT_EQ(bound, total);
}

// /Crypto and the three zip classes have every native bound; the two digest
// closes are one function.
TEST(ClassLibraryProgress, CryptoAndZipAreWhole) {
    // Repeats for a few classes what the grand total already implies, but a failure here names the
    // class by its path.
    for (const classlib::ClassRow& row : classlib::builtinClasses()) {
        if (row.number >= 47 && row.number <= 50) {
            EXPECT_EQ(classlib::boundNativeCount(row), row.nativeCount) << row.path;
        }
    }
    EXPECT_EQ(exec::findNative(nativeKey(47, true, 4)), exec::findNative(nativeKey(47, true, 9)));
}

// /_system_ (its pipe natives the last to come) and /Process have every native bound.
TEST(ClassLibraryProgress, SystemAndProcessAreWhole) {
    // The numbers are matched against the rows and not used as indices, so the test does not
    // depend on the order of the rows.
    for (uint32_t number : {11u, 43u}) {
        for (const classlib::ClassRow& row : classlib::builtinClasses()) {
            if (row.number == number) {
                EXPECT_EQ(classlib::boundNativeCount(row), row.nativeCount) << row.path;
            }
        }
    }
}

// /Unsi and the two native endpoint classes have every native bound; the two
// finalisers of the endpoint classes are one function.
TEST(ClassLibraryProgress, UnsiAndNativeEndpointsAreWhole) {
    for (const classlib::ClassRow& row : classlib::builtinClasses()) {
        if (row.number == 22 || row.number == 53 || row.number == 54) {
            EXPECT_EQ(classlib::boundNativeCount(row), row.nativeCount) << row.path;
        }
    }
    // The ordinals differ, 6 and 5, because the two classes have 7 and 6 instance natives and the
    // finaliser is the last of each.
    EXPECT_EQ(exec::findNative(nativeKey(53, false, 6)), exec::findNative(nativeKey(54, false, 5)));
}

}  // namespace
