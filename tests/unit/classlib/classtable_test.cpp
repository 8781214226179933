/*
 * Checks the class, native and constant tables and the registration order against expected data
 * written out by hand in this file. CLASS_CASES is shared by two tests: one compares each class
 * with its row, the other adds up its native counts. The other tests carry their own smaller
 * tables. Rows are reached by class through nativesOf and constantsOf, by key through
 * findNativeByKey, and by walking whole tables, so a row has to agree with itself whichever way it
 * is found. No test writes shared state, so they can run in any order.
 */
#include "classlib/classtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#if __has_include(<pcre.h>)
#include <pcre.h>
// Set only when the compiler finds the PCRE header. The comparison of /Pattern's constants with
// the library is compiled under this macro; without the header that one test drops out and the
// rest still build and run.
#define TMV_HAVE_PCRE_HEADER 1
#endif

namespace classlib {
namespace {

// Gives the instance variable names in table order, separated by commas, so one string comparison
// checks names, order and count together. A class without members gives "", which is what
// CLASS_CASES holds for it.
std::string joinMembers(const ClassRow& row) {
    std::string text;
    // The comma goes in front of each name but the first, recognised by the text still being
    // empty: "message" then "errcode" becomes "message,errcode" with nothing to trim at the end.
    for (const MemberRow& member : membersOf(row)) {
        if (!text.empty()) {
            text += ",";
        }
        text += member.name;
    }
    return text;
}

// The class table as the language defines it, typed from its definition: number,
// path, simple name, built-in number, parent, instance and group natives, finaliser
// ordinal (-1: none), instance variables and the number of statics.
struct ClassCase {
    // The numbers run from 1 to 64 with 23 left out, which makes 63 rows. Lookups go by this
    // number and not by the position of the row, since from 24 on the two no longer keep step.
    uint32_t number;
    const char* path;
    const char* simpleName;
    // A numbering separate from the class number: /bool is class 1 but built-in 7, and /String is
    // class 9 but built-in 8. Rows that have no built-in number hold 0.
    uint32_t builtin;
    // Either 10, for the subclasses of /Exception, or 0. No class is numbered 0, so 0 can stand
    // for having no parent.
    uint32_t parent;
    // Counts constructors and the finaliser as well as ordinary methods. An exception subclass has
    // 6: the four it repeats from /Exception and two constructors of its own.
    uint32_t instances;
    uint32_t groups;
    // Signed so that -1 can mean none. Where a class has a finaliser, it is the last instance
    // ordinal: /Map has 13 instance natives and its finaliser is 12. Adding an instance native to
    // such a class therefore means looking at both columns.
    int32_t finalizer;
    // Compared letter by letter with the result of joinMembers, so spelling and order count.
    // "ownner" has to be written here just as the table writes it.
    const char* members;
    // The values behind these counts are listed in EveryConstantHasItsNameTypeAndValue. A new
    // static needs a change in both places.
    uint32_t statics;
} const CLASS_CASES[] = {
    {1, "/bool", "bool", 7, 0, 0, 0, -1, "", 0},
    {2, "/byte", "byte", 1, 0, 0, 0, -1, "", 0},
    {3, "/char", "char", 2, 0, 0, 0, -1, "", 0},
    {4, "/short", "short", 3, 0, 0, 0, -1, "", 0},
    {5, "/int", "int", 4, 0, 0, 0, -1, "", 0},
    {6, "/long", "long", 5, 0, 0, 0, -1, "", 0},
    {7, "/double", "double", 6, 0, 0, 0, -1, "", 0},
    {8, "/Object", "Object", 0, 0, 0, 0, -1, "", 0},
    {9, "/String", "String", 8, 0, 72, 4, -1, "", 1},
    {10, "/Exception", "Exception", 0, 0, 4, 0, -1, "message,errcode", 0},
    {11, "/_system_", "_system_", 0, 0, 0, 43, -1, "", 32},
    {12, "/Thread", "Thread", 0, 0, 5, 2, -1, "id", 0},
    {13, "/Vector", "Vector", 0, 0, 10, 0, 9, "object", 0},
    {14, "/List", "List", 0, 0, 10, 0, 9, "object", 0},
    {15, "/List/Iterator", "Iterator", 0, 0, 6, 0, 5, "ownner,object", 0},
    {16, "/Map", "Map", 0, 0, 13, 0, 12, "object", 0},
    {17, "/Map/Iterator", "Iterator", 0, 0, 7, 0, 6, "ownner,object", 0},
    {18, "/Pattern", "Pattern", 0, 0, 4, 3, 3, "object", 40},
    {19, "/Pattern/Result", "Result", 0, 0, 6, 0, 5, "object", 0},
    {20, "/HttpRequest", "HttpRequest", 0, 0, 18, 3, 17, "object", 6},
    {21, "/AsyncInput", "AsyncInput", 0, 0, 5, 0, -1, "", 0},
    {22, "/Unsi", "Unsi", 0, 0, 12, 0, 11, "object", 0},
    {24, "/DivByZeroException", "DivByZeroException", 0, 10, 6, 0, -1, "message,errcode", 0},
    {25, "/IndexOutOfBoundsException", "IndexOutOfBoundsException", 0, 10, 6, 0, -1,
     "message,errcode", 0},
    {26, "/ArrayStoreException", "ArrayStoreException", 0, 10, 6, 0, -1, "message,errcode", 0},
    {27, "/ClassCastException", "ClassCastException", 0, 10, 6, 0, -1, "message,errcode", 0},
    {28, "/IllegalArgumentException", "IllegalArgumentException", 0, 10, 6, 0, -1,
     "message,errcode", 0},
    {29, "/NullPointerException", "NullPointerException", 0, 10, 6, 0, -1, "message,errcode", 0},
    {30, "/OutOfMemoryException", "OutOfMemoryException", 0, 10, 6, 0, -1, "message,errcode", 0},
    {31, "/InvalidIteratorException", "InvalidIteratorException", 0, 10, 6, 0, -1,
     "message,errcode", 0},
    {32, "/Math", "Math", 0, 0, 0, 35, -1, "", 2},
    {33, "/Stream", "Stream", 0, 0, 7, 0, -1, "", 3},
    {34, "/Base64", "Base64", 0, 0, 0, 3, -1, "", 0},
    {35, "/JsonObject", "JsonObject", 0, 0, 30, 0, 29, "object", 0},
    {36, "/JsonArray", "JsonArray", 0, 0, 31, 0, 30, "object", 0},
    {37, "/Timer", "Timer", 0, 0, 5, 0, 4, "object", 0},
    {38, "/TimerTask", "TimerTask", 0, 0, 1, 0, -1, "", 0},
    {39, "/StreamSocket", "StreamSocket", 0, 0, 26, 0, 25, "object", 0},
    {40, "/DgramSocket", "DgramSocket", 0, 0, 19, 0, 18, "object", 0},
    {41, "/InetAddress", "InetAddress", 0, 0, 6, 1, 5, "object", 0},
    {42, "/StackOverflowException", "StackOverflowException", 0, 10, 6, 0, -1, "message,errcode",
     0},
    {43, "/Process", "Process", 0, 0, 11, 1, 10, "object", 0},
    {44, "/JsonNode", "JsonNode", 0, 0, 6, 0, -1, "object", 0},
    {45, "/XRegular", "XRegular", 0, 0, 0, 1, -1, "", 0},
    {46, "/XRegular/Result", "Result", 0, 0, 12, 0, 11, "object", 0},
    {47, "/Crypto", "Crypto", 0, 0, 0, 23, -1, "", 5},
    {48, "/ZipArchive", "ZipArchive", 0, 0, 12, 0, 11, "object", 0},
    {49, "/ZipFile", "ZipFile", 0, 0, 6, 0, 5, "object", 0},
    {50, "/ZipEntry", "ZipEntry", 0, 0, 8, 0, 7, "object", 0},
    {51, "/RemoteCallPipe", "RemoteCallPipe", 0, 0, 9, 0, 8, "object", 0},
    {52, "/AsyncOutput", "AsyncOutput", 0, 0, 6, 0, -1, "", 0},
    {53, "/NativeAsyncOutput", "NativeAsyncOutput", 0, 0, 7, 0, 6, "object", 0},
    {54, "/NativeAsyncInput", "NativeAsyncInput", 0, 0, 6, 0, 5, "object", 0},
    {55, "/IRCPEventHandler", "IRCPEventHandler", 0, 0, 4, 0, -1, "", 0},
    {56, "/XDomNode", "XDomNode", 0, 0, 15, 0, 14, "object", 0},
    {57, "/ICrashHandler", "ICrashHandler", 0, 0, 1, 0, -1, "", 0},
    {58, "/Library", "Library", 0, 0, 0, 2, -1, "", 0},
    {59, "/Lock", "Lock", 0, 0, 3, 0, -1, "", 0},
    {60, "/RWLock", "RWLock", 0, 0, 6, 0, -1, "", 0},
    {61, "/ReentrantLock", "ReentrantLock", 0, 0, 5, 0, 4, "object", 0},
    {62, "/UnreentrantLock", "UnreentrantLock", 0, 0, 5, 0, 4, "object", 0},
    {63, "/ReadWriteLock", "ReadWriteLock", 0, 0, 8, 0, 7, "object", 0},
    {64, "/ISystemSignalHandler", "ISystemSignalHandler", 0, 0, 1, 0, -1, "", 0},
};

// Compares the number of classes first, then looks each one up by number. The equal sizes catch a
// class added to the table without a row here, which the loop alone would not notice.
TEST(ClassTable, EveryClassHasItsNumberPathNativesAndMembers) {
    ASSERT_EQ(builtinClasses().size(), std::size(CLASS_CASES));
    for (const ClassCase& c : CLASS_CASES) {
        SCOPED_TRACE(c.path);
        const ClassRow* row = findBuiltinClass(c.number);
        // ASSERT and not EXPECT, because the lines below dereference the row. A failure ends the
        // whole test, so the classes after this one are not checked in that run.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->number, c.number);
        EXPECT_STREQ(row->path, c.path);
        EXPECT_STREQ(row->simpleName, c.simpleName);
        EXPECT_EQ(row->builtinNumber, c.builtin);
        EXPECT_EQ(row->parentNumber, c.parent);
        EXPECT_EQ(row->instanceCount, c.instances);
        EXPECT_EQ(row->groupCount, c.groups);
        EXPECT_EQ(row->finalizerOrdinal, c.finalizer);
        EXPECT_EQ(joinMembers(*row), c.members);
        EXPECT_EQ(row->constantCount, c.statics);

        // The counts are those of the class's own rows, each ordinal given once.
        std::set<std::pair<bool, uint32_t>> ordinals;
        // Together the checks in this loop and the count after it show that the ordinals of each
        // marker run from 0 without a gap. /Pattern, with 4 instance and 3 group natives, must
        // give exactly the instance ordinals 0 to 3 and the group ordinals 0 to 2.
        for (const NativeRow& native : nativesOf(*row)) {
            EXPECT_EQ(native.classNumber, c.number);
            // The marker is part of the pair because instance and group ordinals both start at 0.
            // Instance 0 and group 0 may stand side by side, but insert reports false when the
            // same marker and ordinal come twice.
            EXPECT_TRUE(ordinals.insert({native.group, native.ordinal}).second);
            EXPECT_LT(native.ordinal, native.group ? c.groups : c.instances);
            // Holds in both directions: the finaliser must carry the flag and no other native may.
            // With a finaliser of -1 no ordinal can match, so every native of that class must be
            // unflagged. The group test comes first because a group native can have the same
            // ordinal as the finaliser.
            EXPECT_EQ(native.finalizer, !native.group && int32_t(native.ordinal) == c.finalizer);
        }
        // The ordinals are distinct and below their limits, so reaching the full total leaves no
        // room for a gap in either marker.
        EXPECT_EQ(ordinals.size(), c.instances + c.groups);
    }
}

TEST(ClassTable, UnassignedNumbersHaveNoClass) {
    // 0 is the value that means "no class" in the parent column and in the service steps of
    // registration, 23 is the gap in the numbering, 65 is just past the last class, and 1000 is
    // far outside.
    for (uint32_t number : {0u, 23u, 65u, 1000u}) {
        EXPECT_EQ(findBuiltinClass(number), nullptr) << number;
    }
}

TEST(ClassTable, OnlyTheExceptionSubclassesHaveAParent) {
    const std::set<uint32_t> subclasses = {24, 25, 26, 27, 28, 29, 30, 31, 42};
    for (const ClassRow& row : builtinClasses()) {
        // The set decides both ways: a listed class must name 10 as its parent, and each other
        // class, /Exception itself included, must name 0.
        EXPECT_EQ(row.parentNumber, subclasses.count(row.number) ? 10u : 0u) << row.path;
    }
}

TEST(ClassTable, InstallersAndSpecialRows) {
    // A sample of classes, not the whole table. It covers ordinary classes and the two special
    // ones: 51 with its leading stubs and 56 with its flag.
    struct Case {
        uint32_t number;
        const char* installer;
        // Entries that come before the class's own natives in its table. They move tableIndex but
        // not the ordinals, as RemoteCallPipeNativesFollowTheClientStubs shows.
        uint32_t leadingStubs;
        uint32_t flags;
    } cases[] = {
        {1, "noInstaller", 0, 0},
        {8, "noInstaller", 0, 0},
        {9, "registerStringClass", 0, 0},
        {10, "registerExceptionClass", 0, 0},
        {11, "registerSystemClass", 0, 0},
        {15, "registerListIteratorClass", 0, 0},
        {31, "registerExceptionClass", 0, 0},
        {42, "registerExceptionClass", 0, 0},
        {51, "registerRemoteCallPipeClass", 256, 0},
        {55, "registerIRCPEventHandlerClass", 0, 0},
        {56, "registerXDomNodeClass", 0, CLASS_SETS_XDOMNODE_GLOBAL},
        {57, "registerHandlerInterfaceClass", 0, 0},
        {64, "registerHandlerInterfaceClass", 0, 0},
    };
    for (const Case& c : cases) {
        const ClassRow* row = findBuiltinClass(c.number);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->installer, c.installer) << c.number;
        EXPECT_EQ(row->leadingStubs, c.leadingStubs) << c.number;
        EXPECT_EQ(row->flags, c.flags) << c.number;
    }
    // The sums extend the sample to every class. Class 51 already accounts for all 256 stubs, so
    // the others must have none, and a single flagged class has to be 56.
    uint32_t stubs = 0, flagged = 0;
    for (const ClassRow& row : builtinClasses()) {
        stubs += row.leadingStubs;
        // The comparison adds 1 or 0, so this counts classes with a flag and does not add up the
        // flag values.
        flagged += row.flags != 0;
    }
    EXPECT_EQ(stubs, 256u);
    EXPECT_EQ(flagged, 1u);
}

// Keys that image stubs carry, with the signature each one names.
TEST(NativeTable, KnownKeysFindTheirNatives) {
    // The first two keys are written as plain numbers so that the layout is checked without help
    // from nativeKey. In 0x002000170000001C, 0x0020 is class 32, 0x0017 is 23, the group marker,
    // and 0x1C is ordinal 28. That is the same native as nativeKey(32, true, 28) further down. In
    // the second key 0x0038 is class 56 and 0x000E is 14, the instance marker.
    struct Case {
        uint64_t key;
        const char* name;
        const char* function;  // null: not checked
    } cases[] = {
        {0x002000170000001CULL, "/double@/Math/random#C()", nullptr},
        {0x0038000E00000000ULL, "/XDomNode/XDomNode()", nullptr},
        {nativeKey(9, false, 71), "/char@/String/charAt(/int)", nullptr},
        {nativeKey(9, true, 3), "/String@/String/fill(/char,/int)", nullptr},
        {nativeKey(9, false, 0), "/String/String(/byte[])", nullptr},
        {nativeKey(9, true, 0), "/String@/String/format(/String,/*[])", nullptr},
        {nativeKey(10, false, 0), "/Exception@/Exception/Exception()", nullptr},
        {nativeKey(10, false, 1), "/Exception@/Exception/Exception(/String)", nullptr},
        {nativeKey(10, false, 2), "/String@/Exception/getMessage#C()", nullptr},
        {nativeKey(10, false, 3), "/long@/Exception/getErrorCode#C()", nullptr},
        {nativeKey(11, true, 0), "/long@/_system_/currentTimeMillis#C()", nullptr},
        {nativeKey(11, true, 42),
         "/bool@/_system_/registrySystemSignalHandler#C(/int,/ISystemSignalHandler,/bool)",
         nullptr},
        {nativeKey(12, false, 0), "/void@/Thread/run()", "emptyNative"},
        {nativeKey(12, true, 0), "/void@/Thread/sleep#C(/long)", nullptr},
        {nativeKey(12, true, 1), "/long@/Thread/getId#C()", nullptr},
        {nativeKey(18, true, 2), "/bool@/Pattern/test(/String,/String,/int,/bool)", nullptr},
        {nativeKey(20, true, 0), "/bool@/HttpRequest/post(/String,/int,/bool)", nullptr},
        {nativeKey(20, true, 1), "/bool@/HttpRequest/setProxy(/String,/int,/int,/String,/String)",
         nullptr},
        {nativeKey(20, true, 2), "/bool@/HttpRequest/removeField(/String)", nullptr},
        {nativeKey(20, false, 12), "/int@/HttpRequest/getResponseCode()", nullptr},
        {nativeKey(20, false, 17), "/void@/HttpRequest/finalize()", nullptr},
        {nativeKey(32, true, 28), "/double@/Math/random#C()", nullptr},
        {nativeKey(32, true, 34), "/double@/Math/sqrt#C(/double)", nullptr},
        {nativeKey(41, true, 0), "/InetAddress[]@/InetAddress/getHostInetAddress(/String)",
         nullptr},
        {nativeKey(41, false, 5), "/void@/InetAddress/finalize()", nullptr},
        {nativeKey(43, true, 0), "/long@/Process/getId#C()", nullptr},
        {nativeKey(43, false, 10), "/void@/Process/finalize()", nullptr},
        {nativeKey(47, true, 22), "/void@/Crypto/RSAClose#C(/long)", nullptr},
        {nativeKey(48, false, 11), "/void@/ZipArchive/finalize()", nullptr},
        {nativeKey(51, false, 0), "/RemoteCallPipe/RemoteCallPipe", nullptr},
        {nativeKey(54, false, 2),
         "/bool@/NativeAsyncInput/dataArrives(/AsyncOutput,/long,/byte[],/int,/int)",
         "nativeAsyncInputDataArrives"},
        {nativeKey(56, false, 14), "/void@/XDomNode/finalize()", nullptr},
        {nativeKey(57, false, 0), "/void@/ICrashHandler/onCrash(/String)", "emptyNative"},
        {nativeKey(64, false, 0), "/int@/ISystemSignalHandler/onSignal(/int)", "emptyNative"},
    };
    for (const Case& c : cases) {
        const NativeRow* row = findNativeByKey(c.key);
        // Stops before the row is dereferenced. The key is printed in hexadecimal because its
        // class, marker and ordinal can then be read straight from the digits.
        ASSERT_NE(row, nullptr) << std::hex << c.key;
        EXPECT_STREQ(row->name, c.name) << std::hex << c.key;
        // The function is compared only where the case names one; a null means that only the
        // signature matters.
        if (c.function) {
            EXPECT_STREQ(row->function, c.function) << c.name;
        }
    }
}

TEST(NativeTable, KeysOutsideTheTablesAreAbsent) {
    // Most keys lie one past the last ordinal of a class, such as 4 for /Exception, whose natives
    // are 0 to 3. Others use a marker the class has no natives for, such as a group native of
    // /Vector, or a class that is unassigned (23) or has no natives (1). Ordinal 9 of class 51 is
    // absent too: its 256 stubs do not extend the range of keys.
    const uint64_t absent[] = {
        nativeKey(10, false, 4), nativeKey(24, false, 6), nativeKey(48, false, 12),
        nativeKey(13, true, 0),  nativeKey(32, false, 0), nativeKey(32, true, 35),
        nativeKey(23, false, 0), nativeKey(1, false, 0),  nativeKey(51, false, 9),
        nativeKey(57, false, 1), nativeKey(64, true, 0),  nativeKey(9, true, 4),
        nativeKey(11, true, 43), nativeKey(12, false, 5),
    };
    for (uint64_t key : absent) {
        EXPECT_EQ(findNativeByKey(key), nullptr) << std::hex << key;
    }
}

// Takes each key apart and compares the pieces with the row's own fields: class number from bit 48
// up, marker in bits 32 to 47, ordinal in the low 32 bits.
TEST(NativeTable, KeysAreUniqueAndFollowTheirFields) {
    std::set<uint64_t> keys;
    for (const NativeRow& row : allNatives()) {
        // Shared functions do not break this. The class number is part of the key, so a native
        // that /Exception and its subclasses have in common still has a separate key for each
        // class.
        EXPECT_TRUE(keys.insert(row.key).second) << row.name;
        EXPECT_EQ(row.key >> 48, row.classNumber) << row.name;
        // Masking leaves the 16 marker bits, which must be 23 for a group native and 14 for an
        // instance native.
        EXPECT_EQ((row.key >> 32) & 0xFFFF, row.group ? 23u : 14u) << row.name;
        EXPECT_EQ(row.key & 0xFFFFFFFF, row.ordinal) << row.name;
    }
    uint32_t total = 0;
    for (const ClassCase& c : CLASS_CASES) {
        // A native repeated in several classes counts once for each class, because each class has
        // its own row for it.
        total += c.instances + c.groups;
    }
    EXPECT_EQ(allNatives().size(), total);
}

// Each exception subclass starts with /Exception's four natives and their
// signatures, then its own two constructors; the one with a message is
// /Exception's, the one without a function of its own.
TEST(NativeTable, ExceptionSubclassesShareTheExceptionNatives) {
    const ClassRow* base = findBuiltinClass(10);
    ASSERT_NE(base, nullptr);
    // Natives are addressed by position from here on. That works because the exception classes
    // have no group natives to interleave, and the key checks below confirm positions 4 and 5.
    auto baseNatives = nativesOf(*base);
    ASSERT_EQ(baseNatives.size(), 4u);
    for (uint32_t number : {24u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 42u}) {
        const ClassRow* row = findBuiltinClass(number);
        ASSERT_NE(row, nullptr);
        SCOPED_TRACE(row->path);
        auto natives = nativesOf(*row);
        // Has to hold before the fixed indexes up to 5 are used.
        ASSERT_EQ(natives.size(), 6u);
        for (size_t i = 0; i < 4; ++i) {
            // The names are copied too, not only the functions: a subclass's first four signatures
            // still say /Exception and not its own path.
            EXPECT_STREQ(natives[i].name, baseNatives[i].name);
            EXPECT_STREQ(natives[i].function, baseNatives[i].function);
        }
        std::string simple = row->simpleName;
        // The result type stays /Exception although the path is the subclass's. For class 24 the
        // name is "/Exception@/DivByZeroException/DivByZeroException()".
        EXPECT_EQ(natives[4].name, "/Exception@/" + simple + "/" + simple + "()");
        EXPECT_EQ(natives[5].name, "/Exception@/" + simple + "/" + simple + "(/String)");
        EXPECT_EQ(natives[4].key, nativeKey(number, false, 4));
        EXPECT_EQ(natives[5].key, nativeKey(number, false, 5));
        // The constructor with a message is the function behind ordinal 1 of /Exception, so that
        // function serves both ordinal 1 and ordinal 5 of each subclass.
        EXPECT_STREQ(natives[5].function, baseNatives[1].function);
        EXPECT_STRNE(natives[4].function, baseNatives[0].function);
        // Class 24 serves as the reference, so this shows that all nine subclasses use one and the
        // same function for the constructor without arguments.
        EXPECT_STREQ(natives[4].function, findNativeByKey(nativeKey(24, false, 4))->function);
    }
}

// Tells the two numberings apart. The ordinal, which goes into the key, starts at 0, while the
// table index starts after the 256 leading stubs: the finaliser has ordinal 8 and table index 264.
TEST(NativeTable, RemoteCallPipeNativesFollowTheClientStubs) {
    const ClassRow* row = findBuiltinClass(51);
    ASSERT_NE(row, nullptr);
    auto natives = nativesOf(*row);
    ASSERT_EQ(natives.size(), 9u);
    for (uint32_t i = 0; i < natives.size(); ++i) {
        EXPECT_EQ(natives[i].ordinal, i);
        EXPECT_EQ(natives[i].tableIndex, 256 + i);
    }
    // Everywhere else a native's index in its table is its ordinal.
    const NativeRow* post = findNativeByKey(nativeKey(20, true, 0));
    // The index is not the position in the array either. The array of /HttpRequest holds post at
    // position 2 and getResponseCode at 15, but their table indexes are 0 and 12.
    const NativeRow* code = findNativeByKey(nativeKey(20, false, 12));
    ASSERT_TRUE(post && code);
    EXPECT_EQ(post->tableIndex, 0u);
    EXPECT_EQ(code->tableIndex, 12u);
}

// The order of the array may interleave the two markers; the ordinals count each
// marker apart. /HttpRequest's array lists its stubs in image order, where
// getResponseCode is the sixteenth entry but instance ordinal 12.
TEST(NativeTable, HttpRequestArrayInterleavesGroupNatives) {
    const ClassRow* row = findBuiltinClass(20);
    ASSERT_NE(row, nullptr);
    auto natives = nativesOf(*row);
    // 18 instance natives and 3 group natives share the one array.
    ASSERT_EQ(natives.size(), 21u);
    EXPECT_STREQ(natives[15].name, "/int@/HttpRequest/getResponseCode()");
    EXPECT_EQ(natives[15].ordinal, 12u);
    // All three positions lie before 15, which is why getResponseCode has instance ordinal 15 - 3
    // = 12. Moving a group native across it in the array would change that ordinal and with it the
    // key.
    const size_t groupPositions[] = {2, 3, 8};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(natives[groupPositions[i]].group);
        EXPECT_EQ(natives[groupPositions[i]].ordinal, i);
    }
}

// A native's name is its class's: the signature after the result type begins
// with the class path, and a finaliser is the class's finalize method.
TEST(NativeTable, NamesBelongToTheirClass) {
    for (const ClassRow& cls : builtinClasses()) {
        for (const NativeRow& row : nativesOf(cls)) {
            std::string name = row.name;
            // Some constructors have no result type, as in "/String/String(/byte[])". Then there
            // is no '@' and the name is used whole.
            size_t at = name.find('@');
            // A result type holds no '(' so an '@' before the first '(' ends it.
            if (at != std::string::npos && at < name.find('(')) {
                name = name.substr(at + 1);
            }
            std::string owner = cls.path;
            // The first four natives of an exception subclass keep the signatures of /Exception,
            // so they are measured against that path. Ordinals 4 and 5 must carry the subclass's
            // own path.
            if (cls.parentNumber == 10 && row.ordinal < 4) {
                owner = "/Exception";
            }
            // rfind with position 0 can match only at the very start, so this is a starts-with
            // test. The added slash keeps /Timer from accepting a name that belongs to /TimerTask.
            EXPECT_EQ(name.rfind(owner + "/", 0), 0u) << row.name;
            // What is left after the path and its slash: "/int@/HttpRequest/getResponseCode()"
            // loses its result type above and becomes "getResponseCode()" here.
            std::string method = name.substr(owner.size() + 1);
            if (row.finalizer) {
                EXPECT_EQ(method.rfind("finalize", 0), 0u) << row.name;
            }
        }
    }
}

// The natives that are one function under several keys; every other function
// serves one key.
TEST(NativeTable, SharedFunctionsAreExactlyTheListedOnes) {
    using Slot = std::tuple<uint32_t, bool, uint32_t>;
    // Each inner set is one function, with all the class, marker and ordinal slots that use it.
    // Order inside a set does not matter, but each set must be complete. A further exception
    // subclass would add slots to the last five sets, two of them to the first of those. Ordinals
    // may differ within a set: the finalisers of /JsonObject and /JsonArray are 29 and 30 but
    // share a function.
    const std::vector<std::set<Slot>> shared = {
        {{9, false, 14},
         {9, false, 15},
         {9, false, 16},
         {9, false, 17},
         {9, false, 18},
         {9, false, 19},
         {9, false, 20},
         {9, false, 21}},
        {{39, false, 2}, {39, false, 3}, {39, false, 4}},
        {{47, true, 4}, {47, true, 9}},
        {{13, false, 0}, {14, false, 0}},
        {{35, false, 0}, {36, false, 0}},
        {{35, false, 1}, {36, false, 1}},
        {{35, false, 2}, {36, false, 2}},
        {{35, false, 3}, {36, false, 3}},
        {{35, false, 5}, {36, false, 5}},
        {{35, false, 28}, {36, false, 28}},
        {{35, false, 29}, {36, false, 30}},
        {{46, false, 11}, {41, false, 5}},
        {{53, false, 6}, {54, false, 5}},
        // /Exception's constructor with a message, accessors, and the second
        // no-argument constructor of the subclasses.
        {{10, false, 1},
         {24, false, 1},
         {24, false, 5},
         {25, false, 1},
         {25, false, 5},
         {26, false, 1},
         {26, false, 5},
         {27, false, 1},
         {27, false, 5},
         {28, false, 1},
         {28, false, 5},
         {29, false, 1},
         {29, false, 5},
         {30, false, 1},
         {30, false, 5},
         {31, false, 1},
         {31, false, 5},
         {42, false, 1},
         {42, false, 5}},
        {{10, false, 0},
         {24, false, 0},
         {25, false, 0},
         {26, false, 0},
         {27, false, 0},
         {28, false, 0},
         {29, false, 0},
         {30, false, 0},
         {31, false, 0},
         {42, false, 0}},
        {{10, false, 2},
         {24, false, 2},
         {25, false, 2},
         {26, false, 2},
         {27, false, 2},
         {28, false, 2},
         {29, false, 2},
         {30, false, 2},
         {31, false, 2},
         {42, false, 2}},
        {{10, false, 3},
         {24, false, 3},
         {25, false, 3},
         {26, false, 3},
         {27, false, 3},
         {28, false, 3},
         {29, false, 3},
         {30, false, 3},
         {31, false, 3},
         {42, false, 3}},
        {{24, false, 4},
         {25, false, 4},
         {26, false, 4},
         {27, false, 4},
         {28, false, 4},
         {29, false, 4},
         {30, false, 4},
         {31, false, 4},
         {42, false, 4}},
    };
    // Grouped by the text of the function name, so two rows count as one function when their names
    // are equal.
    std::map<std::string, std::set<Slot>> byFunction;
    for (const NativeRow& row : allNatives()) {
        std::string function = row.function;
        // These two names stand for many unrelated slots and would turn up as two extra groups.
        // InterfaceMethodsUseEmptyNative pins down where each of them may appear.
        if (function != "emptyNative" && function != "nullNative") {
            byFunction[function].insert({row.classNumber, row.group, row.ordinal});
        }
    }
    std::vector<std::set<Slot>> found;
    for (const auto& [function, slots] : byFunction) {
        // A function with a single slot is the normal case and is left out; only shared ones are
        // compared with the list.
        if (slots.size() > 1) {
            found.push_back(slots);
        }
    }
    // Equal counts, with each of the distinct listed sets present among the found ones, mean that
    // both collections are the same. A newly shared function breaks the count, and an extra slot
    // in a known one breaks the search below.
    EXPECT_EQ(found.size(), shared.size());
    for (const std::set<Slot>& group : shared) {
        EXPECT_NE(std::find(found.begin(), found.end(), group), found.end())
            << "a listed group is not one function, starting at class "
            << std::get<0>(*group.begin());
    }
}

// The methods that scripts implement are emptyNative: the interfaces and
// /Thread's run. /JsonNode's six entries have no function.
TEST(NativeTable, InterfaceMethodsUseEmptyNative) {
    const std::set<uint32_t> interfaces = {21, 33, 38, 52, 55, 57, 59, 60, 64};
    for (const NativeRow& row : allNatives()) {
        // For /Thread only instance ordinal 0 qualifies. Its group ordinal 0 is sleep, which has a
        // real function, so the marker has to be tested as well.
        bool empty = interfaces.count(row.classNumber) ||
                     (row.classNumber == 12 && !row.group && row.ordinal == 0);
        // Comparing two truth values checks both directions: the listed methods must be
        // emptyNative, and no other native may be. The next check does the same for nullNative and
        // class 44.
        EXPECT_EQ(std::string(row.function) == "emptyNative", empty) << row.name;
        EXPECT_EQ(std::string(row.function) == "nullNative", row.classNumber == 44) << row.name;
    }
}

// Every static with the value stored at registration, typed from the constants
// tables. Doubles are compared by their bits.
TEST(ConstantTable, EveryConstantHasItsNameTypeAndValue) {
    // One row for each static, so several names may share a value: UTF8, UTF16 and UTF32 are all
    // 0x800. The type decides which field of the constant row is compared.
    struct Case {
        uint32_t number;
        const char* name;
        ConstantType type;
        int64_t value;  // the bits of a double
    } cases[] = {
        {9, "SLASH_CHAR", ConstantType::CHAR, 92},
        {11, "LOG_LEV_EMERG", ConstantType::INT, 0},
        {11, "LOG_LEV_ALERT", ConstantType::INT, 1},
        {11, "LOG_LEV_CRIT", ConstantType::INT, 2},
        {11, "LOG_LEV_ERR", ConstantType::INT, 3},
        {11, "LOG_LEV_WARNING", ConstantType::INT, 4},
        {11, "LOG_LEV_NOTICE", ConstantType::INT, 5},
        {11, "LOG_LEV_INFO", ConstantType::INT, 6},
        {11, "LOG_LEV_DEBUG", ConstantType::INT, 7},
        {11, "PLATFORM_UNKNOW", ConstantType::INT, -1},
        {11, "PLATFORM_WINDOWS", ConstantType::INT, 0},
        {11, "PLATFORM_LINUX", ConstantType::INT, 1},
        {11, "PLATFORM_MACOSX", ConstantType::INT, 2},
        {11, "PLATFORM_IOS", ConstantType::INT, 3},
        {11, "PLATFORM_IOS_SIMULATOR", ConstantType::INT, 4},
        {11, "PLATFORM_UNIX", ConstantType::INT, 5},
        {11, "PLATFORM_POSIX", ConstantType::INT, 6},
        {11, "ARCH_UNKNOW", ConstantType::INT, -1},
        {11, "ARCH_X86", ConstantType::INT, 1},
        {11, "ARCH_X64", ConstantType::INT, 2},
        {11, "ARCH_ARM", ConstantType::INT, 3},
        {11, "ARCH_ARM64", ConstantType::INT, 4},
        {11, "ARCH_MIPS", ConstantType::INT, 5},
        {11, "ARCH_MIPS64", ConstantType::INT, 6},
        {11, "SIGINT", ConstantType::INT, 1},
        {11, "SIGTSTP", ConstantType::INT, 2},
        {11, "SIGCONT", ConstantType::INT, 3},
        {11, "SIGTERM", ConstantType::INT, 4},
        {11, "SIGPWR", ConstantType::INT, 5},
        {11, "SIGNAL_UNINTERESTED", ConstantType::INT, 0},
        {11, "SIGNAL_SPREAD", ConstantType::INT, 0},
        {11, "SIGNAL_ABORT", ConstantType::INT, 1},
        {11, "SIGNAL_DISCARD", ConstantType::INT, 2},
        {18, "CASELESS", ConstantType::INT, 0x1},
        {18, "MULTILINE", ConstantType::INT, 0x2},
        {18, "DOTALL", ConstantType::INT, 0x4},
        {18, "EXTENDED", ConstantType::INT, 0x8},
        {18, "ANCHORED", ConstantType::INT, 0x10},
        {18, "DOLLAR_ENDONLY", ConstantType::INT, 0x20},
        {18, "EXTRA", ConstantType::INT, 0x40},
        {18, "NOTBOL", ConstantType::INT, 0x80},
        {18, "NOTEOL", ConstantType::INT, 0x100},
        {18, "UNGREEDY", ConstantType::INT, 0x200},
        {18, "NOTEMPTY", ConstantType::INT, 0x400},
        {18, "UTF8", ConstantType::INT, 0x800},
        {18, "UTF16", ConstantType::INT, 0x800},
        {18, "UTF32", ConstantType::INT, 0x800},
        {18, "NO_AUTO_CAPTURE", ConstantType::INT, 0x1000},
        {18, "NO_UTF8_CHECK", ConstantType::INT, 0x2000},
        {18, "NO_UTF16_CHECK", ConstantType::INT, 0x2000},
        {18, "NO_UTF32_CHECK", ConstantType::INT, 0x2000},
        {18, "AUTO_CALLOUT", ConstantType::INT, 0x4000},
        {18, "PARTIAL_SOFT", ConstantType::INT, 0x8000},
        {18, "PARTIAL", ConstantType::INT, 0x8000},
        {18, "NEVER_UTF", ConstantType::INT, 0x10000},
        {18, "DFA_SHORTEST", ConstantType::INT, 0x10000},
        {18, "NO_AUTO_POSSESS", ConstantType::INT, 0x20000},
        {18, "DFA_RESTART", ConstantType::INT, 0x20000},
        {18, "FIRSTLINE", ConstantType::INT, 0x40000},
        {18, "DUPNAMES", ConstantType::INT, 0x80000},
        {18, "NEWLINE_CR", ConstantType::INT, 0x100000},
        {18, "NEWLINE_LF", ConstantType::INT, 0x200000},
        {18, "NEWLINE_CRLF", ConstantType::INT, 0x300000},
        {18, "NEWLINE_ANY", ConstantType::INT, 0x400000},
        {18, "NEWLINE_ANYCRLF", ConstantType::INT, 0x500000},
        {18, "BSR_ANYCRLF", ConstantType::INT, 0x800000},
        {18, "BSR_UNICODE", ConstantType::INT, 0x1000000},
        {18, "JAVASCRIPT_COMPAT", ConstantType::INT, 0x2000000},
        {18, "NO_START_OPTIMIZE", ConstantType::INT, 0x4000000},
        {18, "NO_START_OPTIMISE", ConstantType::INT, 0x4000000},
        {18, "PARTIAL_HARD", ConstantType::INT, 0x8000000},
        {18, "NOTEMPTY_ATSTART", ConstantType::INT, 0x10000000},
        {18, "UCP", ConstantType::INT, 0x20000000},
        {20, "PROXY_HTTP", ConstantType::INT, 0},
        {20, "PROXY_HTTP_10", ConstantType::INT, 1},
        {20, "PROXY_SOCKS4", ConstantType::INT, 4},
        {20, "PROXY_SOCKS5", ConstantType::INT, 5},
        {20, "PROXY_SOCKS4A", ConstantType::INT, 6},
        {20, "PROXY_HTTP_SOCKS5_HOSTNAME", ConstantType::INT, 7},
        {32, "E", ConstantType::DOUBLE, 0x4005BF0A8B145769},
        {32, "PI", ConstantType::DOUBLE, 0x400921FB54442D18},
        {33, "SeekBegin", ConstantType::INT, 0},
        {33, "SeekCurrent", ConstantType::INT, 1},
        {33, "SeekEnd", ConstantType::INT, 2},
        {47, "NoPadding", ConstantType::INT, 0},
        {47, "PKCS1Padding", ConstantType::INT, 1},
        {47, "PKCS5Padding", ConstantType::INT, 2},
        {47, "SSLV23Padding", ConstantType::INT, 3},
        {47, "ZerosPadding", ConstantType::INT, 4},
    };
    // The cases of a class are in static-index order.
    std::map<uint32_t, uint32_t> nextIndex;
    // Counts the cases handled, to be compared at the end with the number of constants the classes
    // declare.
    size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClassRow* cls = findBuiltinClass(c.number);
        ASSERT_NE(cls, nullptr);
        // A class not seen before starts at 0, and each case takes the next index. The 32 cases of
        // class 11 therefore check indexes 0 to 31, and a case inserted out of order makes the
        // ones after it fail.
        uint32_t index = nextIndex[c.number]++;
        auto constants = constantsOf(*cls);
        // Guards the index: a class with fewer constants than cases stops here and is not read
        // past its end.
        ASSERT_LT(index, constants.size());
        const ConstantRow& row = constants[index];
        EXPECT_STREQ(row.name, c.name);
        EXPECT_EQ(row.type, c.type);
        if (c.type == ConstantType::DOUBLE) {
            int64_t bits;
            // Copying the bytes gives the exact bit pattern without a numeric conversion, so a
            // constant that is off in its last digit fails.
            memcpy(&bits, &row.doubleValue, sizeof bits);
            EXPECT_EQ(bits, c.value);
        } else {
            // INT and CHAR constants both keep their value in intValue; SLASH_CHAR is compared as
            // 92.
            EXPECT_EQ(row.intValue, c.value);
        }
        ++total;
    }
    size_t declared = 0;
    for (const ClassRow& cls : builtinClasses()) {
        declared += constantsOf(cls).size();
        // After the loop nextIndex holds the number of cases for each class. A class without cases
        // gets a fresh 0 here and so must have no constants, which catches a static added to the
        // table but not to this list.
        EXPECT_EQ(constantsOf(cls).size(), nextIndex[cls.number]) << cls.path;
    }
    EXPECT_EQ(declared, total);
}

#ifdef TMV_HAVE_PCRE_HEADER
// /Pattern's statics are the option bits of the installed regular-expression
// library under the same names.
TEST(ConstantTable, PatternOptionsMatchTheLibrary) {
    // The macro builds each entry from one word: CASELESS becomes {"CASELESS", PCRE_CASELESS}, so
    // name and value cannot drift apart. The header has to define all of these names, otherwise
    // the file does not compile.
    const std::map<std::string, int64_t> library = {
#define PCRE_OPTION(name) {#name, PCRE_##name}
        PCRE_OPTION(CASELESS),
        PCRE_OPTION(MULTILINE),
        PCRE_OPTION(DOTALL),
        PCRE_OPTION(EXTENDED),
        PCRE_OPTION(ANCHORED),
        PCRE_OPTION(DOLLAR_ENDONLY),
        PCRE_OPTION(EXTRA),
        PCRE_OPTION(NOTBOL),
        PCRE_OPTION(NOTEOL),
        PCRE_OPTION(UNGREEDY),
        PCRE_OPTION(NOTEMPTY),
        PCRE_OPTION(UTF8),
        PCRE_OPTION(UTF16),
        PCRE_OPTION(UTF32),
        PCRE_OPTION(NO_AUTO_CAPTURE),
        PCRE_OPTION(NO_UTF8_CHECK),
        PCRE_OPTION(NO_UTF16_CHECK),
        PCRE_OPTION(NO_UTF32_CHECK),
        PCRE_OPTION(AUTO_CALLOUT),
        PCRE_OPTION(PARTIAL_SOFT),
        PCRE_OPTION(PARTIAL),
        PCRE_OPTION(NEVER_UTF),
        PCRE_OPTION(DFA_SHORTEST),
        PCRE_OPTION(NO_AUTO_POSSESS),
        PCRE_OPTION(DFA_RESTART),
        PCRE_OPTION(FIRSTLINE),
        PCRE_OPTION(DUPNAMES),
        PCRE_OPTION(NEWLINE_CR),
        PCRE_OPTION(NEWLINE_LF),
        PCRE_OPTION(NEWLINE_CRLF),
        PCRE_OPTION(NEWLINE_ANY),
        PCRE_OPTION(NEWLINE_ANYCRLF),
        PCRE_OPTION(BSR_ANYCRLF),
        PCRE_OPTION(BSR_UNICODE),
        PCRE_OPTION(JAVASCRIPT_COMPAT),
        PCRE_OPTION(NO_START_OPTIMIZE),
        PCRE_OPTION(NO_START_OPTIMISE),
        PCRE_OPTION(PARTIAL_HARD),
        PCRE_OPTION(NOTEMPTY_ATSTART),
        PCRE_OPTION(UCP),
#undef PCRE_OPTION
    };
    const ClassRow* pattern = findBuiltinClass(18);
    ASSERT_NE(pattern, nullptr);
    // The loop below only goes from the class to the library. Equal sizes are needed to notice an
    // option listed here that the class lacks.
    ASSERT_EQ(constantsOf(*pattern).size(), library.size());
    for (const ConstantRow& row : constantsOf(*pattern)) {
        auto it = library.find(row.name);
        // Stops before the iterator is dereferenced when a name is not in the map.
        ASSERT_NE(it, library.end()) << row.name;
        EXPECT_EQ(row.intValue, it->second) << row.name;
    }
}
#endif

// Builds the full expected sequence and compares it step by step. It has 69 steps: 63 classes,
// each registered once, and 6 services.
TEST(Registration, ClassesAndServicesRunInTheirOrder) {
    struct Case {
        RegistrationPhase phase;
        // 0 marks a step that runs a service and registers no class.
        uint32_t classNumber;
        // Null for a step that registers a class. Exactly one of the two fields is in use in each
        // step.
        const char* service;
    };
    std::vector<Case> expected = {
        {RegistrationPhase::PRELUDE, 0, "reservePipeNumberZero"},
        {RegistrationPhase::PRELUDE, 0, "createEnvValuePool"},
        {RegistrationPhase::PRELUDE, 0, "ensureGlobalPool"},
    };
    // The order is not numeric: 9 and 12 come before 8, 10 and 11. /Exception (10) comes ahead of
    // all the subclasses that name it as parent.
    for (uint32_t n : {1, 2, 3, 4, 5, 6, 7, 9, 12, 8, 10, 11, 24, 25, 26, 27, 28, 29, 30, 31, 42}) {
        expected.push_back({RegistrationPhase::CORE, n, nullptr});
    }
    // Appends to the list above through the reference, so the order of these calls and of the
    // push_back lines between them is itself the expected order.
    auto library = [&](std::initializer_list<uint32_t> numbers) {
        for (uint32_t n : numbers) {
            expected.push_back({RegistrationPhase::LIBRARY, n, nullptr});
        }
    };
    // /InetAddress (41) and /Unsi (22) come ahead of 20 and 21, so sorting these numbers would
    // change what is tested.
    library({13, 14, 15, 16, 17, 18, 19, 41, 22, 20, 21, 32, 33, 34});
    expected.push_back({RegistrationPhase::LIBRARY, 0, "jsonInitHooks"});
    // /JsonNode (44) comes before /JsonObject and /JsonArray although its number is higher, and
    // all three follow the jsonInitHooks step.
    library({44, 35, 36});
    expected.push_back({RegistrationPhase::LIBRARY, 0, "startTimerService"});
    library({37, 38, 39, 40, 43, 45, 46, 47, 48, 49, 50, 52, 54, 53, 55});
    expected.push_back({RegistrationPhase::LIBRARY, 0, "fillRcpStubTable"});
    // Class 51, the one with the 256 leading stubs, comes directly after the fillRcpStubTable
    // step.
    library({51, 56, 57, 64, 58, 59, 60, 61, 62, 63});

    auto steps = registrationOrder();
    // Must hold before the loop, which uses one index for both sequences.
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].phase, expected[i].phase);
        EXPECT_EQ(steps[i].classNumber, expected[i].classNumber);
        // A service step must name the right service. A class step must have none, so a class
        // number combined with a service fails as well.
        if (expected[i].service) {
            ASSERT_NE(steps[i].service, nullptr);
            EXPECT_STREQ(steps[i].service, expected[i].service);
        } else {
            EXPECT_EQ(steps[i].service, nullptr);
        }
    }
}

}  // namespace
}  // namespace classlib
