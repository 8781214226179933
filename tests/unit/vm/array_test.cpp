// Arrays: every element type, storage and its byte counter, bounds, element
// operations, copies, multi-dimensional arrays and their type descriptors, and
// element stores from several threads at once.

#include "vm/array.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "unit/vm/machine_test_support.h"
#include "vm/memorybound.h"
#include "vm/stringbuffer.h"

namespace machinetest {
namespace {

// Puts a class for each primitive type and for String into the runtime's class table and takes
// them out again afterwards. The table is shared runtime state, so setup and teardown must mirror
// each other or later tests would see leftover entries.
class ArrayTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The classes that stand for the primitive types and String, at class
        // numbers equal to their TypeCodes.
        qostl::qoVector<Value>& table = runtimeGlobals().classTable;
        // The old size is kept because the table may be grown to 16 entries below, and TearDown
        // shrinks it back to this.
        tableSize = table.size;
        if (table.size < 16) {
            ASSERT_TRUE(table.resize(16));
        }
        for (uint8_t t = TYPE_BYTE; t <= TYPE_STRING; ++t) {
            // String already has a well-known class, so that one is reused; the primitive types
            // get fresh ones.
            Class* cls = t == TYPE_STRING ? wellKnownClasses().string : newClass();
            cls->setTypeNumber(t);
            table.at(t)->setObject(cls);
            machine.setTypeClass(t, t);
            typeClasses[t] = cls;
        }
        // An ordinary class, used as the element class of object arrays. The cell beside it is
        // passed to calls that take a class as a Value.
        leaf = newClass();
        leafCell.setObject(leaf);
    }

    void TearDown() override {
        // The cells drop their references before the base fixture tears the machine down.
        leafCell.clear();
        qostl::qoVector<Value>& table = runtimeGlobals().classTable;
        for (uint8_t t = TYPE_BYTE; t <= TYPE_STRING; ++t) {
            table.at(t)->clear();
        }
        table.resize(tableSize);
        MachineTest::TearDown();
    }

    // The caller owns the returned array and gives it back with releaseRef. EXPECT is used because
    // ASSERT can't return from a function that has a result.
    Array* make(uint8_t typeCode, int64_t n) {
        Array* array = machine.newArray();
        EXPECT_TRUE(array->initWithCount(ctx, typeCode, n));
        return array;
    }

    // Pushes a copy of the cell on the operand stack.
    void push(Value& cell) { ASSERT_TRUE(ctx->pushLocal(cell)); }
    void pushInt(int32_t v) {
        Value cell;
        cell.setInt(v);
        push(cell);
    }
    // A marker cell tells the stack initialisers the element type. It lies above the class cell
    // and below the counts.
    void pushMarker(int32_t typeCode) {
        Value cell;
        cell.setTypeMarker(typeCode);
        push(cell);
    }
    void pushClass(Class* cls) {
        Value cell;
        cell.setObject(cls);
        push(cell);
        // The stack now has its own copy, so the local cell's reference is given back by hand. The
        // int and marker cells hold no reference and need no such step.
        cell.clear();
    }

    uint64_t tableSize = 0;
    Class* typeClasses[TYPE_STRING + 1] = {};
    Class* leaf = nullptr;
    Value leafCell;
};

// Narrow types keep the low bits: 300 becomes 300 - 256 = 44 as a byte, 65601 becomes 65601 -
// 65536 = 65 as a char, and 2^33 + 5 becomes 5 as an int. A short of -2 is read back as 0xfffe,
// without sign bits above its 16, while a long keeps the full sign extension. A double converts
// the value rather than copying bits.
TEST_F(ArrayTest, ElementsOfEveryTypeTakeTheSourceConvertedToTheirType) {
    struct Case {
        uint8_t type;
        int64_t source;  // stored from an int cell (or a long/double where noted)
        uint8_t sourceType;
        uint64_t expectedPayload;
    } cases[] = {
        {TYPE_BYTE, 300, TYPE_INT, 44},
        {TYPE_CHAR, 65601, TYPE_INT, 65},
        {TYPE_SHORT, -2, TYPE_INT, 0xfffe},
        {TYPE_INT, (int64_t{1} << 33) + 5, TYPE_LONG, 5},
        {TYPE_LONG, -3, TYPE_INT, static_cast<uint64_t>(int64_t{-3})},
        {TYPE_DOUBLE, 7, TYPE_INT, std::bit_cast<uint64_t>(7.0)},
        {TYPE_BOOL, 1, TYPE_BOOL, 1},
    };
    for (const Case& c : cases) {
        Array* array = make(c.type, 3);
        EXPECT_EQ(array->typeCode(), c.type);
        EXPECT_EQ(array->elementClass(), typeClasses[c.type]);
        Value source;
        if (c.sourceType == TYPE_LONG) {
            source.setLong(c.source);
        } else if (c.sourceType == TYPE_BOOL) {
            source.setBool(c.source != 0);
        } else {
            source.setInt(static_cast<int32_t>(c.source));
        }
        // The store goes to the last of three elements, so that element 0 can show below that new
        // storage starts at zero and wasn't touched.
        ASSERT_TRUE(array->setElement(ctx, 2, source));
        Value result;
        ASSERT_TRUE(array->getElement(ctx, 2, result));
        EXPECT_EQ(result.typeCode(), c.type);
        EXPECT_EQ(result.payload, c.expectedPayload) << int(c.type);
        ASSERT_TRUE(array->getElement(ctx, 0, result));
        EXPECT_EQ(result.payload, 0u) << "new elements are zero";
        releaseRef(array);
    }
}

// A store of the wrong kind still returns true. What differs is the effect: an int element keeps
// its old value, while a String element is a full cell and takes on the type of whatever is
// stored.
TEST_F(ArrayTest, StoresOutsideTheElementTypeFollowTheReaders) {
    Array* ints = make(TYPE_INT, 1);
    Value text;
    text.setString(ctx, "abc", 3);
    Value number;
    number.setInt(9);
    // Storing 9 first makes the ignored String store visible; a fresh element would read 0 either
    // way.
    ASSERT_TRUE(ints->setElement(ctx, 0, number));
    ASSERT_TRUE(ints->setElement(ctx, 0, text));
    Value result;
    ints->getElement(ctx, 0, result);
    EXPECT_EQ(result.payload, 9u) << "a String is not read as an int";

    Array* strings = make(TYPE_STRING, 1);
    ASSERT_TRUE(strings->setElement(ctx, 0, text));
    ASSERT_TRUE(strings->setElement(ctx, 0, number));
    strings->getElement(ctx, 0, result);
    EXPECT_EQ(result.typeCode(), TYPE_INT) << "a String element takes any value";
    EXPECT_EQ(result.payload, 9u);
    text.clear();
    result.clear();
    releaseRef(ints);
    releaseRef(strings);
}

// The expected byte counts include one element more than the length: int[3] is 4 * (3 + 1) = 16,
// byte[0] is 1 and six shorts are 2 * 7 = 14. String elements take 32 bytes each, so three give 32
// * 4 = 128 and two give 96. Foreign storage counts as 0, as does a String array made from raw
// bytes, which stays empty.
TEST_F(ArrayTest, StorageBytesAreCountedAndGivenBackAlike) {
    std::atomic<int64_t>& counter = runtimeCounters().arrayStorageBytes;
    // These two blocks come from qoAlloc and are handed to their arrays, so the test doesn't free
    // them. The foreign block lies on the test's own stack, and the array must not free it.
    auto* adopted = static_cast<uint8_t*>(qostl::qoAlloc(12));
    auto* attached = static_cast<int32_t*>(qostl::qoAlloc(16));
    int64_t foreign[4] = {1, 2, 3, 4};
    ArrayText texts[2] = {{"x", 1}, {"yz", 2}};
    // Seven bytes hold one whole int; the three left over are dropped, which gives length 1 and 4
    // * 2 = 8 counted bytes.
    const char bytes[7] = {1, 0, 0, 0, 5, 6, 7};
    struct Case {
        const char* name;
        std::function<void(Array*)> fill;
        int64_t counted;
        int64_t length;
    } cases[] = {
        {"int[3]", [&](Array* a) { a->initWithCount(ctx, TYPE_INT, 3); }, 16, 3},
        {"String[3]", [&](Array* a) { a->initWithCount(ctx, TYPE_STRING, 3); }, 128, 3},
        {"byte[0]", [&](Array* a) { a->initWithCount(ctx, TYPE_BYTE, 0); }, 1, 0},
        {"bytes as int", [&](Array* a) { a->initFromBytes(ctx, TYPE_INT, bytes, 7); }, 8, 1},
        {"adopted short", [&](Array* a) { a->adoptBuffer(ctx, TYPE_SHORT, adopted, 12); }, 14, 6},
        {"attached int", [&](Array* a) { a->attachStorage(TYPE_INT, attached, 3); }, 16, 3},
        {"foreign long", [&](Array* a) { a->attachForeignStorage(TYPE_LONG, foreign, 4); }, 0, 4},
        {"strings", [&](Array* a) { a->initStrings(ctx, texts, 2); }, 96, 2},
        {"String from bytes", [&](Array* a) { a->initFromBytes(ctx, TYPE_STRING, bytes, 7); }, 0,
         0},
    };
    for (const Case& c : cases) {
        // Other arrays may already be counted, so each case compares differences rather than
        // absolute values.
        int64_t before = counter.load();
        Array* array = machine.newArray();
        c.fill(array);
        EXPECT_EQ(array->countedBytes(), c.counted) << c.name;
        EXPECT_EQ(counter.load() - before, c.counted) << c.name;
        EXPECT_EQ(array->length(), c.length) << c.name;
        releaseRef(array);
        EXPECT_EQ(counter.load(), before) << c.name << ": lowered by what was raised";
    }
    EXPECT_EQ(foreign[3], 4) << "foreign storage is left alone";

    Array* strings = make(TYPE_STRING, 3);
    // Three String elements occupy four cells, which is the extra element seen in the byte counts
    // above.
    EXPECT_EQ(valueArrayCount(static_cast<Value*>(strings->dataPointer())), 4u);
    // Field 0 of an array presents its length as a long cell. There is no field 1, so asking for
    // it gives null.
    Value* lengthCell = strings->fieldCell(0, 0);
    ASSERT_NE(lengthCell, nullptr);
    EXPECT_EQ(lengthCell->typeCode(), TYPE_LONG);
    EXPECT_EQ(lengthCell->payload, 3u);
    EXPECT_EQ(strings->fieldCell(0, 1), nullptr);
    releaseRef(strings);
}

// The positions cover both ends of a three-element array and the extreme 64-bit values, where
// careless arithmetic on the position could wrap back into range.
TEST_F(ArrayTest, PositionsOutsideTheArrayRaiseIndexOutOfBounds) {
    Array* array = make(TYPE_INT, 3);
    Value result;
    result.setInt(77);
    struct Case {
        int64_t position;
        bool inside;
    } cases[] = {{-1, false}, {0, true},          {2, true},
                 {3, false},  {INT64_MAX, false}, {INT64_MIN, false}};
    for (const Case& c : cases) {
        // An exception left pending by the previous case would otherwise be read as the result of
        // this one.
        clearPending();
        EXPECT_EQ(array->getElement(ctx, c.position, result), c.inside) << c.position;
        EXPECT_EQ(pendingClass(),
                  c.inside ? nullptr : wellKnownClasses().indexOutOfBoundsException);
        // The store must agree with the read about what is inside. It reuses result, which holds
        // 77 or the element just read.
        EXPECT_EQ(array->setElement(ctx, c.position, result), c.inside);
    }
    // An int index cell is read as its raw payload: -1 is 4294967295.
    Value index;
    index.setInt(-1);
    clearPending();
    EXPECT_FALSE(array->getElementAtValue(ctx, index, result));
    EXPECT_EQ(pendingClass(), wellKnownClasses().indexOutOfBoundsException);
    // A long index cell with the value 2 reaches the last element.
    index.setLong(2);
    EXPECT_TRUE(array->getElementAtValue(ctx, index, result));

    // A request length of -1 leaves that part out of the message, while the 5 passed further down
    // adds "request len = 5". The object's address is printed as its low 32 bits, hence the cast
    // in the expected text.
    qostl::qoString text = exec::indexOutOfBoundsMessage(array, 4294967295LL, -1);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "object = 0x%08X , type = 4, length of array  = 3, access index = 4294967295",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(array)));
    EXPECT_STREQ(text.data, expected);
    // The string owns its buffer, so it is destroyed before the variable is reused.
    text.destroy();
    text = exec::indexOutOfBoundsMessage(array, 1, 5);
    EXPECT_NE(std::strstr(text.data, "access index = 1, request len = 5"), nullptr);
    text.destroy();
    clearPending();
    releaseRef(array);
}

// Results wrap at the element's width: byte 250 + 10 gives 260 - 256 = 4. Right shifts copy the
// sign for short and int (0xfffe becomes 0xffff) but fill with zero for byte (0x80 becomes 0x40).
// Shift counts wrap at the operand width, so an int shifted by 33 moves by 1 and a long shifted by
// 65 also by 1. The smallest int or long divided by -1 gives itself with remainder 0, a case that
// plain C++ division leaves undefined.
TEST_F(ArrayTest, ElementOperationsCombineAtTheElementsWidth) {
    // DIV_ZERO expects the preallocated exception to be pending. REFUSED expects the operation to
    // return false with nothing pending, as for a bool element or a bool operand. In both cases
    // the element must keep its old bits.
    enum Raise { NONE, DIV_ZERO, REFUSED };
    struct Case {
        uint8_t type;
        uint64_t element;  // the element's bits before
        ElementOp op;
        uint8_t operandType;
        uint64_t operand;  // the operand's payload (or the shift count)
        // For increment and decrement this picks the result: 1 gives the new value (5 becomes 6
        // and 6 is returned), 0 gives the old one (char 0 becomes 65535 and 0 is returned). The
        // other operations pass 0 and return the new value.
        int32_t form;
        uint64_t after;   // the element's bits after
        uint64_t result;  // the result cell's payload
        Raise raise;
    } cases[] = {
        {TYPE_INT, 7, ElementOp::ADD, TYPE_INT, 5, 0, 12, 12, NONE},
        {TYPE_BYTE, 250, ElementOp::ADD, TYPE_INT, 10, 0, 4, 4, NONE},
        {TYPE_CHAR, 65535, ElementOp::ADD, TYPE_INT, 1, 0, 0, 0, NONE},
        {TYPE_SHORT, 0xfffe, ElementOp::SHR, TYPE_NULL, 1, 0, 0xffff, 0xffff, NONE},
        {TYPE_BYTE, 0x80, ElementOp::SHR, TYPE_NULL, 1, 0, 0x40, 0x40, NONE},
        {TYPE_INT, 4, ElementOp::SHR, TYPE_NULL, 33, 0, 2, 2, NONE},
        {TYPE_INT, 0x80000000u, ElementOp::SHR, TYPE_NULL, 31, 0, 0xffffffffu, 0xffffffffu, NONE},
        {TYPE_LONG, 1, ElementOp::SHL, TYPE_NULL, 65, 0, 2, 2, NONE},
        {TYPE_INT, 1, ElementOp::SHL, TYPE_NULL, 31, 0, 0x80000000u, 0x80000000u, NONE},
        {TYPE_INT, 0x80000000u, ElementOp::DIV, TYPE_INT, 0xffffffffu, 0, 0x80000000u, 0x80000000u,
         NONE},
        {TYPE_LONG, 0x8000000000000000u, ElementOp::DIV, TYPE_INT, 0xffffffffu, 0,
         0x8000000000000000u, 0x8000000000000000u, NONE},
        {TYPE_SHORT, 0x8000, ElementOp::DIV, TYPE_INT, 0xffffffffu, 0, 0x8000, 0x8000, NONE},
        {TYPE_INT, 0x80000000u, ElementOp::REM, TYPE_LONG, ~uint64_t{0}, 0, 0, 0, NONE},
        {TYPE_LONG, 0x8000000000000000u, ElementOp::REM, TYPE_LONG, ~uint64_t{0}, 0, 0, 0, NONE},
        {TYPE_INT, static_cast<uint32_t>(-7), ElementOp::REM, TYPE_INT, 2, 0, 0xffffffffu,
         0xffffffffu, NONE},
        {TYPE_INT, 7, ElementOp::DIV, TYPE_INT, 0, 0, 7, 0, DIV_ZERO},
        {TYPE_INT, 7, ElementOp::REM, TYPE_LONG, 0, 0, 7, 0, DIV_ZERO},
        {TYPE_DOUBLE, std::bit_cast<uint64_t>(1.5), ElementOp::DIV, TYPE_DOUBLE, 0, 0,
         std::bit_cast<uint64_t>(1.5), 0, DIV_ZERO},
        {TYPE_INT, 7, ElementOp::DIV, TYPE_DOUBLE, std::bit_cast<uint64_t>(2.0), 0, 3, 3, NONE},
        {TYPE_DOUBLE, std::bit_cast<uint64_t>(1.5), ElementOp::MUL, TYPE_INT, 2, 0,
         std::bit_cast<uint64_t>(3.0), std::bit_cast<uint64_t>(3.0), NONE},
        {TYPE_INT, 6, ElementOp::XOR, TYPE_INT, 3, 0, 5, 5, NONE},
        {TYPE_INT, 6, ElementOp::AND, TYPE_INT, 3, 0, 2, 2, NONE},
        {TYPE_INT, 6, ElementOp::OR, TYPE_INT, 3, 0, 7, 7, NONE},
        {TYPE_CHAR, 0, ElementOp::DECREMENT, TYPE_NULL, 0, 0, 65535, 0, NONE},
        {TYPE_INT, 5, ElementOp::INCREMENT, TYPE_NULL, 0, 1, 6, 6, NONE},
        {TYPE_DOUBLE, std::bit_cast<uint64_t>(2.5), ElementOp::INCREMENT, TYPE_NULL, 0, 1,
         std::bit_cast<uint64_t>(2.5), 0, REFUSED},
        {TYPE_BOOL, 1, ElementOp::ADD, TYPE_INT, 1, 0, 1, 0, REFUSED},
        {TYPE_INT, 7, ElementOp::ADD, TYPE_BOOL, 1, 0, 7, 0, REFUSED},
    };
    for (const Case& c : cases) {
        Array* array = make(c.type, 2);
        // Writing the bits straight into storage sets up the exact starting pattern without the
        // conversions that setElement does.
        std::memcpy(array->dataPointer(), &c.element, elementSize(c.type));
        Value operand;
        // Payload and type are set separately, so a case can pair raw bits with a chosen type. The
        // shift cases use a null operand, and their count arrives through the separate int
        // argument.
        operand.payload = c.operand;
        operand.storeTypeByte(c.operandType);
        Value result;
        clearPending();
        bool done = array->elementOperation(ctx, 0, c.op, &operand, static_cast<int32_t>(c.operand),
                                            c.form, result);
        const char* what = "case";
        EXPECT_EQ(done, c.raise == NONE) << what << " type " << int(c.type) << " op " << int(c.op);
        // The variable starts at zero because a narrow element fills just its low bytes, and the
        // rest must compare as zero.
        uint64_t after = 0;
        std::memcpy(&after, array->dataPointer(), elementSize(c.type));
        EXPECT_EQ(after, c.after) << "type " << int(c.type) << " op " << int(c.op);
        // The result cell is checked only after success; a refused operation promises nothing
        // about it.
        if (c.raise == NONE) {
            EXPECT_EQ(result.typeCode(), c.type);
            EXPECT_EQ(result.payload, c.result) << "type " << int(c.type) << " op " << int(c.op);
        }
        Object* divByZero = preallocatedExceptions().divByZero.objectPayload();
        EXPECT_EQ(pendingObject(), c.raise == DIV_ZERO ? divByZero : nullptr);
        releaseRef(array);
    }
    Array* array = make(TYPE_INT, 2);
    Value result;
    clearPending();
    // Index 2 is one past the end of a two-element array, so the increment must raise the same
    // bounds exception as a plain read.
    EXPECT_FALSE(array->elementIncrement(ctx, 2, 1, result));
    EXPECT_EQ(pendingClass(), wellKnownClasses().indexOutOfBoundsException);
    clearPending();
    releaseRef(array);
}

// The array the method is called on is the destination, and the arguments after the source array
// are source start, destination start and count. When the ranges overlap, the copy must act as if
// the source had been read in full first.
TEST_F(ArrayTest, CopiesWithinOneArrayOverlapCorrectly) {
    Array* ints = make(TYPE_INT, 3);
    // The 12 bytes are three 4-byte ints.
    auto set = [&](std::vector<int32_t> v) { std::memcpy(ints->dataPointer(), v.data(), 12); };
    auto get = [&]() {
        std::vector<int32_t> v(3);
        std::memcpy(v.data(), ints->dataPointer(), 12);
        return v;
    };
    set({1, 2, 3});
    // Elements 0 and 1 move to 1 and 2. Copying forward one by one would read the element just
    // overwritten and give 1, 1, 1 instead of 1, 1, 2.
    ASSERT_TRUE(ints->arrayCopy(ctx, ints, 0, 1, 2));
    EXPECT_EQ(get(), (std::vector<int32_t>{1, 1, 2}));
    set({1, 2, 3});
    ASSERT_TRUE(ints->arrayCopy(ctx, ints, 1, 0, 2));
    EXPECT_EQ(get(), (std::vector<int32_t>{2, 3, 3}));

    Array* strings = make(TYPE_STRING, 4);
    const char* words[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
        Value w;
        w.setString(ctx, words[i], 1);
        strings->setElement(ctx, i, w);
        w.clear();
    }
    // String elements are cells with references, so they can't be checked through raw bytes.
    // Moving a, b, c up by one from front to back would spread the first letter and give "aaaa".
    ASSERT_TRUE(strings->arrayCopy(ctx, strings, 0, 1, 3));
    std::string seen;
    for (int i = 0; i < 4; ++i) {
        Value r;
        strings->getElement(ctx, i, r);
        seen += r.textPayload();
        r.clear();
    }
    EXPECT_EQ(seen, "aabc") << "copied from the last element back";
    releaseRef(ints);
    releaseRef(strings);
}

// Two kinds of failure are kept apart: elements that don't fit raise the preallocated store
// exception, compared by identity, while bad ranges raise an exception of the bounds class.
TEST_F(ArrayTest, CopyRefusesMismatchedTypesAndRangesOutsideEitherArray) {
    Array* ints = make(TYPE_INT, 3);
    Array* longs = make(TYPE_LONG, 3);
    Object* arrayStore = preallocatedExceptions().arrayStore.objectPayload();
    clearPending();
    EXPECT_FALSE(ints->arrayCopy(ctx, longs, 0, 0, 1));
    EXPECT_EQ(pendingObject(), arrayStore) << "the preallocated /ArrayStoreException";

    struct Case {
        // Here p is the source start, q the destination start, and both refer to the same
        // three-element array. A count of 0 or less is accepted if the starts fit, but start 5
        // with count -1 is refused, since 5 - 1 = 4 still lies beyond length 3. Start 1 with count
        // INT64_MAX checks that the sum of the two doesn't wrap to a negative number and pass.
        int64_t p, q, count;
        bool ok;
    } cases[] = {
        {0, 0, 3, true},          {0, 0, 0, true},          {1, 1, -5, true},
        {0, 1, 3, false},         {1, 0, 3, false},         {-1, 0, 1, false},
        {0, -1, 1, false},        {1, 0, INT64_MAX, false}, {INT64_MAX, 0, 1, false},
        {0, INT64_MAX, 1, false}, {0, 0, INT64_MIN, true},  {5, 0, -1, false},
    };
    for (const Case& c : cases) {
        clearPending();
        EXPECT_EQ(ints->arrayCopy(ctx, ints, c.p, c.q, c.count), c.ok)
            << c.p << " " << c.q << " " << c.count;
        EXPECT_EQ(pendingClass(), c.ok ? nullptr : wellKnownClasses().indexOutOfBoundsException);
    }

    // Object arrays: an /Object element class takes any class; other classes
    // must match or be assignable.
    Class* other = newClass();
    Value otherCell;
    otherCell.setObject(other);
    Value objectCell;
    objectCell.setObject(wellKnownClasses().object);
    // Makes a two-element object array whose element class comes from the given cell. The caller
    // releases it.
    auto objects = [&](Value& classCell) {
        Array* a = machine.newArray();
        EXPECT_TRUE(a->initZeroed(ctx, TYPE_OBJECT, 2, &classCell));
        return a;
    };
    Array* ofLeaf = objects(leafCell);
    Array* ofOther = objects(otherCell);
    Array* ofObject = objects(objectCell);
    clearPending();
    EXPECT_TRUE(ofObject->arrayCopy(ctx, ofLeaf, 0, 0, 2));
    EXPECT_TRUE(ofLeaf->arrayCopy(ctx, ofLeaf, 0, 1, 1));
    // The two classes are unrelated, so neither a match nor an assignment rule applies, even
    // though the elements are still empty.
    EXPECT_FALSE(ofLeaf->arrayCopy(ctx, ofOther, 0, 0, 1));
    EXPECT_EQ(pendingObject(), arrayStore);
    clearPending();
    EXPECT_FALSE(ofObject->arrayCopy(ctx, ints, 0, 0, 1)) << "primitive elements are no cells";
    clearPending();
    otherCell.clear();
    objectCell.clear();
    for (Array* a : {ints, longs, ofLeaf, ofOther, ofObject}) {
        releaseRef(a);
    }
}

TEST_F(ArrayTest, MultiDimensionalArraysCarryTheirTypeDescriptors) {
    // The stack order is class cell, type marker, then the counts with the outermost first, so
    // this asks for two rows of three.
    pushClass(leaf);
    pushMarker(TYPE_OBJECT);
    pushInt(2);
    pushInt(3);
    Array* grid = machine.newArray();
    ASSERT_TRUE(grid->initFromStackDims(ctx));
    EXPECT_EQ(ctx->stackSize(), 0u) << "counts, marker and class cell popped";
    EXPECT_EQ(grid->typeCode(), TYPE_OBJECT);
    EXPECT_EQ(grid->length(), 2);
    // A class keeps the descriptors of its array types as attachments, numbered by dimension. The
    // grid's elements are one-dimensional arrays of leaf, so its element class is attachment 1,
    // and that descriptor's own element class is leaf.
    Object* descriptor = leaf->getAttachment(1);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(grid->elementClass(), descriptor);
    EXPECT_EQ(static_cast<Array*>(descriptor)->elementClass(), leaf);
    // The last argument is the number of array levels below the tested array's elements: 1 for the
    // grid, whose elements are arrays, and 0 for a row, whose elements are leaf objects.
    EXPECT_TRUE(grid->isInstanceOfArray(ctx, &leafCell, 1));
    EXPECT_FALSE(grid->isInstanceOfArray(ctx, &leafCell, 0));
    Value row;
    ASSERT_TRUE(grid->getElement(ctx, 1, row));
    // The row cell holds the reference to inner, so inner may be used only until the cell is
    // cleared.
    auto* inner = static_cast<Array*>(row.objectPayload());
    EXPECT_EQ(inner->length(), 3);
    EXPECT_EQ(inner->elementClass(), leaf);
    EXPECT_TRUE(inner->isInstanceOfArray(ctx, &leafCell, 0));
    row.clear();

    // A second grid of the same type shares the descriptor.
    pushClass(leaf);
    pushMarker(TYPE_OBJECT);
    pushInt(1);
    pushInt(1);
    Array* again = machine.newArray();
    ASSERT_TRUE(again->initFromStackDims(ctx));
    // The second grid has other counts but the same element class and dimension. It must reuse the
    // first grid's descriptor and add no second attachment slot.
    EXPECT_EQ(again->elementClass(), descriptor);
    EXPECT_EQ(leaf->attachmentSlots(), 1u);
    releaseRef(grid);
    releaseRef(again);
}

TEST_F(ArrayTest, ArraysFromTheOperandStack) {
    // byte[320]: the /byte class cell, a marker for byte, the count.
    pushClass(typeClasses[TYPE_BYTE]);
    pushMarker(TYPE_BYTE);
    pushInt(320);
    Array* bytes = machine.newArray();
    ASSERT_TRUE(bytes->initFromStackDims(ctx));
    EXPECT_EQ(ctx->stackSize(), 0u);
    EXPECT_EQ(bytes->length(), 320);
    EXPECT_EQ(bytes->typeCode(), TYPE_BYTE);
    // ASSERT stops at the first wrong byte instead of reporting up to 320 failures.
    for (int i = 0; i < 320; ++i) {
        ASSERT_EQ(static_cast<uint8_t*>(bytes->dataPointer())[i], 0);
    }
    releaseRef(bytes);

    // An initialiser: three values, the class cell, the marker, the count; the
    // instruction's first operand is the count as well.
    for (int v : {7, 8, 9}) {
        pushInt(v);
    }
    pushClass(typeClasses[TYPE_INT]);
    pushMarker(TYPE_INT);
    pushInt(3);
    // The first operand starts at byte 8 of the instruction, and its low byte holds the count 3.
    uint8_t instruction[16] = {17, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    ctx->setCode(instruction, sizeof instruction);
    // With a code base set, pc is an offset from it, so 0 points at the instruction above.
    ctx->pc = 0;
    Array* ints = machine.newArray();
    // The values fill the array in the order they were pushed, so 7 ends up in element 0 and 9 in
    // element 2.
    ASSERT_TRUE(ints->initFromStackElements(ctx));
    EXPECT_EQ(ctx->stackSize(), 0u);
    int32_t seen[3];
    std::memcpy(seen, ints->dataPointer(), sizeof seen);
    EXPECT_EQ(seen[0], 7);
    EXPECT_EQ(seen[2], 9);
    // The instruction is a local array, so the context must not go on pointing at it after the
    // test.
    ctx->setCode(nullptr, 0);
    releaseRef(ints);

    // A thread attached from native code runs with no code base and pc holding
    // the instruction's absolute address: the count is read there too.
    for (int v : {4, 5}) {
        pushInt(v);
    }
    pushClass(typeClasses[TYPE_INT]);
    pushMarker(TYPE_INT);
    pushInt(2);
    // The count in the instruction has to match the two values pushed this time.
    instruction[8] = 2;
    ctx->pc = reinterpret_cast<uintptr_t>(instruction);
    Array* attached = machine.newArray();
    ASSERT_TRUE(attached->initFromStackElements(ctx));
    EXPECT_EQ(ctx->stackSize(), 0u);
    ASSERT_EQ(attached->length(), 2);
    std::memcpy(seen, attached->dataPointer(), 2 * sizeof seen[0]);
    EXPECT_EQ(seen[0], 4);
    EXPECT_EQ(seen[1], 5);
    ctx->pc = 0;
    releaseRef(attached);

    // A negative count raises /OutOfMemoryException; an empty stack is refused.
    pushClass(leaf);
    pushMarker(TYPE_OBJECT);
    pushInt(-1);
    Array* negative = machine.newArray();
    clearPending();
    EXPECT_FALSE(negative->initFromStackDims(ctx));
    EXPECT_EQ(pendingObject(), preallocatedExceptions().outOfMemory.objectPayload());
    // A failed call leaves its class cell, marker and count on the stack, so the test pops all
    // three before the next part, which needs an empty stack.
    ctx->localsStack->popSlots(3);
    releaseRef(negative);

    Array* none = machine.newArray();
    clearPending();
    EXPECT_FALSE(none->initFromStackDims(ctx));
    EXPECT_EQ(pendingClass(), wellKnownClasses().illegalArgumentException);
    clearPending();
    releaseRef(none);
}

// Arrays that no machine could hold raise /OutOfMemoryException before the first
// level is made: nothing is allocated (no collection step comes due, the storage
// counter stays), and the stack keeps its cells. "Small" machines are taken to
// have 64 MiB.
TEST_F(ArrayTest, ArraysBeyondTheMachinesMemoryRaiseBeforeAnythingIsMade) {
    // The first case needs 20 * 2^20 ints of 4 bytes, or 80 MiB, against a bound of 64 MiB. In the
    // second, each row takes about 16 KiB, but 4096 rows reach 64 MiB in elements alone and go
    // over with the rest. Seventy counts of 2 multiply to 2^70, which no 64-bit total can hold. An
    // outer count of 0 makes the huge inner counts irrelevant, because no inner array is ever
    // built.
    struct Case {
        const char* name;
        std::vector<int32_t> dims;  // outermost first
        bool smallMachine;
        bool made;
    } cases[] = {
        {"one level beyond", {20 << 20}, true, false},
        {"each level fits, the whole does not", {4096, 4096}, true, false},
        {"product of the counts past 64 bits", std::vector<int32_t>(70, 2), false, false},
        {"fits", {64, 64}, true, true},
        {"an empty outer level holds nothing more", {0, INT32_MAX, INT32_MAX}, false, true},
    };
    for (const Case& c : cases) {
        setMachineMemoryBoundForTest(c.smallMachine ? uint64_t{64} << 20 : 0);
        pushClass(typeClasses[TYPE_INT]);
        pushMarker(TYPE_INT);
        for (int32_t n : c.dims) {
            pushInt(n);
        }
        // Both readings are taken before the call so that a refusal can be shown to have allocated
        // nothing.
        uint64_t steps = machine.collector().stepCount();
        int64_t stored = runtimeCounters().arrayStorageBytes.load();
        Array* array = machine.newArray();
        clearPending();
        EXPECT_EQ(array->initFromStackDims(ctx), c.made) << c.name;
        // The bound is global, so it is put back right after the call, before the checks and the
        // next case.
        setMachineMemoryBoundForTest(0);
        if (c.made) {
            EXPECT_EQ(pendingObject(), nullptr) << c.name;
            EXPECT_EQ(array->length(), c.dims[0]) << c.name;
        } else {
            EXPECT_EQ(pendingObject(), preallocatedExceptions().outOfMemory.objectPayload())
                << c.name;
            EXPECT_EQ(machine.collector().stepCount(), steps) << c.name << ": arrays were made";
            EXPECT_EQ(runtimeCounters().arrayStorageBytes.load(), stored) << c.name;
            // The two extra cells are the class and the marker beneath the counts.
            EXPECT_EQ(ctx->stackSize(), c.dims.size() + 2) << c.name;
            // The cells left by the refused call must go, or the next case would start on a stack
            // that isn't empty.
            ctx->localsStack->popSlots(ctx->stackSize());
        }
        clearPending();
        releaseRef(array);
    }
}

// Eight threads ask for the descriptors of the same 40 classes at once. For each class and
// dimension one descriptor must win and stay attached, and duplicates made by slower threads must
// be released.
TEST_F(ArrayTest, RacingThreadsShareOneDescriptorPerClassAndDimension) {
    constexpr int THREADS = 8;
    constexpr int CLASSES = 40;
    std::vector<Value> cells(CLASSES);
    std::vector<Class*> targets;
    for (int i = 0; i < CLASSES; ++i) {
        targets.push_back(newClass());
        cells[i].setObject(targets.back());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread needs a context of its own on the machine, which the scope provides
            // while the thread runs.
            exec::ThreadAttachScope scope(&machine);
            for (int i = 0; i < CLASSES; ++i) {
                // Each thread starts one class further on, so the threads overlap on the same
                // classes without all moving in step.
                int k = (i + t) % CLASSES;
                // Starting at dimension 3 makes the call build the lower dimensions itself, since
                // each descriptor has the next lower one as its element class. The later requests
                // for 2 and 1 then meet descriptors that may already exist.
                for (int32_t d = 3; d >= 1; --d) {
                    EXPECT_NE(arrayTypeDescriptor(scope.context(), &cells[k], d), nullptr);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < CLASSES; ++i) {
        Object* d3 = targets[i]->getAttachment(3);
        Object* d2 = targets[i]->getAttachment(2);
        Object* d1 = targets[i]->getAttachment(1);
        ASSERT_TRUE(d1 && d2 && d3);
        // The chain must run from dimension 3 through 2 and 1 to the class itself. A thread that
        // linked to a losing duplicate would break it here.
        EXPECT_EQ(static_cast<Array*>(d3)->elementClass(), d2);
        EXPECT_EQ(static_cast<Array*>(d2)->elementClass(), d1);
        EXPECT_EQ(static_cast<Array*>(d1)->elementClass(), targets[i]);
    }
    // Three descriptors for each of 40 classes leave exactly 120 more blocks than at the start.
    EXPECT_EQ(machine.poolSlot(POOL_ARRAY).blockCount(), startBlocks[POOL_ARRAY] + 3u * CLASSES)
        << "every descriptor that lost its race was released";
    for (Value& cell : cells) {
        cell.clear();
    }
}

TEST_F(ArrayTest, DescriptorIsMadeOutsideTheAttachmentLock) {
    // Making the descriptor is the allocation that starts a step, whose
    // finaliser tests an array type of the same class: it takes the class's
    // attachment lock, which must not be held.
    // The Array pool stops one block short of a multiple of 160, then garbage
    // makes generation 0 due.
    Array* probe = make(TYPE_OBJECT, 0);
    std::vector<Array*> filler;
    // Stopping at one below a multiple of 160 makes the descriptor the very block that reaches the
    // multiple.
    while ((machine.poolSlot(POOL_ARRAY).blockCount() + 1) % 160 != 0) {
        filler.push_back(machine.newArray());
    }
    std::vector<TinyNode*> garbage;
    while (machine.collector().generationCount(0) <= 330) {
        garbage.push_back(newTinyQuietly());
        // Linking a node to itself forms a cycle, so it survives the release of the test's own
        // reference below and remains as garbage for the collector.
        garbage.back()->setNext(garbage.back());
    }
    // This node is also a self-cycle, but it still has its finaliser to run, so collecting it
    // calls the hook in the middle of the descriptor's allocation.
    TestNode* f = newNode();
    f->storeState(STATE_FINALIZER_DUE);
    f->link.setObject(f);
    bool tested = false;
    f->hook = [&](Context* c) {
        probe->isInstanceOfArray(c, &leafCell, 1);
        tested = true;
    };
    releaseRef(f);
    for (TinyNode* node : garbage) {
        releaseRef(node);
    }
    uint64_t steps = machine.collector().stepCount();
    ASSERT_NE(arrayTypeDescriptor(ctx, &leafCell, 1), nullptr);
    // Exactly one step shows that the allocation inside this call started the collection, not some
    // earlier one.
    EXPECT_EQ(machine.collector().stepCount(), steps + 1);
    // Without this flag the test could pass although the finaliser never ran and the lock was
    // never asked for.
    EXPECT_TRUE(tested);
    for (Array* a : filler) {
        releaseRef(a);
    }
    releaseRef(probe);
}

// Threads overwrite the same elements while others read and copy them. Counting freed nodes shows
// that each replaced reference is dropped exactly once: a missed release leaves the count too low,
// a double one makes it too high.
TEST_F(ArrayTest, ConcurrentStoresIntoOneElementReleaseTheOldContentOnce) {
    constexpr int THREADS = 8;
    constexpr int STORES = 4000;
    Array* strings = make(TYPE_STRING, 2);
    Array* objects = make(TYPE_OBJECT, 2);
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            exec::ThreadAttachScope scope(&machine);
            Context* c = scope.context();
            std::string text = "thread text " + std::to_string(t);
            for (int i = 0; i < STORES; ++i) {
                Value v;
                v.setString(c, text.data(), text.size());
                strings->setElement(c, 0, v);
                v.clear();
                Value read;
                strings->getElement(c, 0, read);
                // This thread has already stored into element 0, so the read must find a complete
                // String from some thread, though not necessarily its own.
                EXPECT_EQ(read.typeCode(), TYPE_STRING);
                // The common prefix "thread text " is 12 characters long; the number after it
                // differs by thread and isn't compared.
                EXPECT_EQ(std::strncmp(read.textPayload(), "thread text ", 12), 0);
                read.clear();
                // One round in four also makes a node, so 8 threads with 4000 rounds make 8 * 1000
                // = 8000 nodes.
                if (i % 4 == 0) {
                    TestNode* node = machine.newPooled<TestNode>(POOL_CLASS);
                    made.fetch_add(1);
                    Value cell;
                    cell.setObject(node);
                    // The cell has taken its own reference, so the creator's is dropped here. Once
                    // the cell is cleared as well, the array's elements keep the node alive.
                    releaseRef(node);
                    objects->setElement(c, 0, cell);
                    objects->setElement(c, 1, cell);
                    cell.clear();
                    // Copying element 0 over element 1 races with the stores of other threads into
                    // both, so the copy has to take and drop references correctly too.
                    objects->arrayCopy(c, objects, 0, 1, 1);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // At the end the two elements hold either two different nodes or the same one twice, so
    // between one and two of the nodes made are still alive.
    EXPECT_GE(frees(), made.load() - 2) << "each replaced object released once";
    EXPECT_LE(frees(), made.load() - 1) << "and none the array still holds";
    releaseRef(strings);
    releaseRef(objects);
    // Releasing the array frees what its elements still held, which brings the count to the full
    // number made.
    EXPECT_EQ(frees(), made.load());
}

}  // namespace
}  // namespace machinetest
