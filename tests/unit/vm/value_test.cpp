// The Value cell: layout, setters, clearing, Strings, readers, raw access and the
// operations that reach the held object.

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "unit/vm/vm_test_support.h"
#include "vm/stringbuffer.h"
#include "vm/valuepool.h"

namespace vmtest {
namespace {

using CellSetter = std::function<void(Value&)>;

// The counters belong to the whole runtime and need not start at zero, so the tests compare them
// with a value read beforehand instead of with fixed numbers.
class ValueTest : public VmTest {
protected:
    int64_t buffers() { return runtimeCounters().stringBufferCount.load(); }
    int64_t bufferBytes() { return runtimeCounters().stringBufferBytes.load(); }
};

TEST_F(ValueTest, AllZeroBytesAreAnUnlockedNullCell) {
    // The buffer is used as a cell without running a constructor, so it must have the alignment of
    // Value. This pins down that zero-filled memory can serve as a cell right away.
    alignas(Value) unsigned char bytes[sizeof(Value)];
    std::memset(bytes, 0, sizeof bytes);
    Value* cell = reinterpret_cast<Value*>(bytes);
    EXPECT_TRUE(cell->isNull());
    EXPECT_EQ(cell->flags(), 0);
    EXPECT_EQ(cell->owner, nullptr);
    cell->setShared(true);
    cell->lockWrite();
    // A writer shows as -1 in the holder count. The lock must be given back before the clear
    // below, which takes the write lock itself on a shared cell.
    EXPECT_EQ(cell->lock.holders(), -1);
    cell->unlockWrite();
    cell->setInt(7);
    int32_t v = 0;
    EXPECT_TRUE(cell->getInt(v));
    EXPECT_EQ(v, 7);
    cell->clear();
}

TEST_F(ValueTest, SettersClearTheWholePayloadAndTheAddressFlag) {
    // The payload column holds all 64 expected bits. Narrow types are zero-extended, whatever
    // their sign: short -2 is stored as 0xfffe and int -1 as 0xffffffff, with the upper bits zero.
    struct Case {
        const char* name;
        CellSetter set;
        uint8_t typeCode;
        uint64_t payload;
    } cases[] = {
        {"byte", [](Value& v) { v.setByte(0x12); }, TYPE_BYTE, 0x12},
        {"char", [](Value& v) { v.setChar(0xbeef); }, TYPE_CHAR, 0xbeef},
        {"short", [](Value& v) { v.setShort(-2); }, TYPE_SHORT, 0xfffe},
        {"int", [](Value& v) { v.setInt(-1); }, TYPE_INT, 0xffffffffu},
        {"long", [](Value& v) { v.setLong(-3); }, TYPE_LONG, ~uint64_t{2}},
        {"double", [](Value& v) { v.setDouble(1.5); }, TYPE_DOUBLE, std::bit_cast<uint64_t>(1.5)},
        {"bool", [](Value& v) { v.setBool(true); }, TYPE_BOOL, 1},
        {"marker", [](Value& v) { v.setTypeMarker(-1); }, TYPE_MARKER, 0xffffffffu},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            Value cell;
            cell.setShared(shared);
            // An address of all one bits fills the payload and sets the address flag, so a setter
            // that wrote only its own width would leave ones behind and fail the comparison.
            cell.setAddress(reinterpret_cast<void*>(~uintptr_t{0}));
            EXPECT_EQ(cell.flags() & FLAG_ADDRESS, FLAG_ADDRESS);
            c.set(cell);
            EXPECT_EQ(cell.typeCode(), c.typeCode) << c.name;
            EXPECT_EQ(cell.payload, c.payload) << c.name;
            EXPECT_EQ(cell.flags(), shared ? FLAG_SHARED : 0) << c.name;
            cell.clear();
        }
    }
}

TEST_F(ValueTest, ClearOfEachTypeCode) {
    TestObject* object = newObject();
    struct Case {
        const char* name;
        CellSetter set;
        bool payloadKept;  // unshared primitives keep their payload bits
    } cases[] = {
        {"null", [](Value&) {}, true},
        {"byte", [](Value& v) { v.setByte(9); }, true},
        {"char", [](Value& v) { v.setChar(9); }, true},
        {"short", [](Value& v) { v.setShort(9); }, true},
        {"int", [](Value& v) { v.setInt(9); }, true},
        {"long", [](Value& v) { v.setLong(9); }, true},
        {"address", [](Value& v) { v.setAddress(&v); }, true},
        {"double", [](Value& v) { v.setDouble(9.5); }, true},
        {"bool", [](Value& v) { v.setBool(true); }, true},
        {"string", [this](Value& v) { v.setString(ctx, "text", 4); }, false},
        {"literal", [](Value& v) { v.setStringLiteral("lit", 3); }, false},
        {"marker", [](Value& v) { v.setTypeMarker(4); }, false},
        {"object", [object](Value& v) { v.setObject(object); }, false},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            Value cell;
            cell.setShared(shared);
            c.set(cell);
            // Payload and counts are read after the setter ran, so they include this cell's own
            // hold. The clear must then lower the matching count by exactly one.
            uint64_t before = cell.payload;
            int64_t strings = buffers();
            int32_t refs = object->refCount();
            cell.clear();
            EXPECT_EQ(cell.typeCode(), TYPE_NULL) << c.name;
            // Only the shared flag outlives a clear. The foreign-text flag of the literal and the
            // flag of the address case must both be gone.
            EXPECT_EQ(cell.flags(), shared ? FLAG_SHARED : 0) << c.name << " shared " << shared;
            if (c.payloadKept) {
                EXPECT_EQ(cell.payload, before) << c.name;
            } else {
                EXPECT_EQ(cell.payload, 0u) << c.name;
            }
            // The row is recognised by its name, so renaming it in the table would silently switch
            // off this check. The same goes for the object row below.
            if (std::strcmp(c.name, "string") == 0) {
                EXPECT_EQ(buffers(), strings - 1);
            }
            if (std::strcmp(c.name, "object") == 0) {
                EXPECT_EQ(object->refCount(), refs - 1);
            }
        }
    }
    releaseRef(object);
}

// A shared int cell is cleared under its write lock: the clear waits for a reader.
TEST_F(ValueTest, ClearOfSharedPrimitiveWaitsForItsReaders) {
    Value cell;
    cell.setShared(true);
    cell.setInt(5);
    // Taken before the clearing thread exists, so that thread is bound to find a reader in place.
    cell.lockRead();
    std::atomic<bool> done{false};
    std::thread clearer([&] {
        cell.clear();
        done = true;
    });
    // The pause gives the other thread time to reach the lock. On a slow machine it may not get
    // that far, but then the check below still passes, so timing alone cannot make this test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // Must come before the join: the clearer cannot finish while the read lock is held, and the
    // test would hang.
    cell.unlockRead();
    clearer.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(cell.isNull());
}

TEST_F(ValueTest, EmptyStringIsTheStaticTextAndAllocatesNothing) {
    int64_t before = buffers();
    Value cell;
    // Length 0 decides, not the pointer: the cell takes the shared static text and marks it as
    // foreign, so no buffer is counted here and none has to be released by the clear.
    EXPECT_TRUE(cell.setString(ctx, "ignored", 0));
    EXPECT_EQ(cell.typeCode(), TYPE_STRING);
    EXPECT_EQ(cell.flags(), FLAG_FOREIGN_TEXT);
    EXPECT_EQ(cell.length, 0u);
    EXPECT_EQ(cell.textPayload(), StringBuffer::emptyText());
    EXPECT_EQ(buffers(), before);
    cell.setStringLiteral("", 0);
    EXPECT_EQ(cell.textPayload(), StringBuffer::emptyText());
    cell.clear();
}

TEST_F(ValueTest, StringBuffersAreSharedAndFreedByTheirLastCell) {
    int64_t count = buffers();
    int64_t bytes = bufferBytes();
    Value a, b;
    ASSERT_TRUE(a.setString(ctx, "hello", 5));
    EXPECT_EQ(buffers(), count + 1);
    // Five characters raise the byte counter by 22, as each buffer is charged for more than its
    // text. The same amount must come off again when the last cell lets go.
    EXPECT_EQ(bufferBytes(), bytes + 5 + 17);
    EXPECT_STREQ(a.textPayload(), "hello");
    EXPECT_EQ(a.length, 5u);
    EXPECT_EQ(a.flags(), 0);

    b.assign(a);
    EXPECT_EQ(b.textPayload(), a.textPayload()) << "assignment shares the buffer";
    EXPECT_EQ(StringBuffer::countOf(a.textPayload()), 2);

    // Overwriting a cell gives up its hold just as clearing does: the count falls from 2 to 1 and
    // the buffer lives on for b.
    a.setInt(1);
    EXPECT_EQ(StringBuffer::countOf(b.textPayload()), 1);
    EXPECT_EQ(buffers(), count + 1);
    b.clear();
    EXPECT_EQ(buffers(), count);
    EXPECT_EQ(bufferBytes(), bytes);

    b.setStringLiteral("literal", 7);
    b.setInt(2) /* overwriting foreign text releases nothing */;
    EXPECT_EQ(buffers(), count);
}

TEST_F(ValueTest, QoStringIsCopiedIntoABuffer) {
    qostl::qoString text;
    ASSERT_TRUE(text.initFromCString("abc"));
    Value cell;
    ASSERT_TRUE(cell.setQoString(ctx, text));
    // The source is destroyed before the cell is read, so the text can only be right if the cell
    // has its own copy.
    text.destroy();
    EXPECT_STREQ(cell.textPayload(), "abc");
    EXPECT_EQ(cell.length, 3u);
    cell.clear();
}

TEST_F(ValueTest, StringTooLongForItsBufferRaisesOutOfMemory) {
    Value cell;
    ASSERT_TRUE(cell.setString(ctx, "old", 3));
    int64_t before = buffers();
    // Only one byte backs the claimed length of 2^32, so setString has to refuse the length before
    // it reads any text.
    static const char bytes[1] = {'x'};
    EXPECT_FALSE(cell.setString(ctx, bytes, uint64_t{1} << 32));
    EXPECT_TRUE(cell.isNull());
    EXPECT_EQ(buffers(), before - 1) << "the old String was released";
    // Comparing object pointers shows that the exception raised is the one made in advance, not
    // merely another of the same class.
    EXPECT_EQ(ctx->pendingException.objectPayload(),
              preallocatedExceptions().outOfMemory.objectPayload());
    clearPending();
}

// Every reader against every kind of source: what it writes, and what it leaves.
TEST_F(ValueTest, ReadersConvertAsTheirTableSays) {
    // One column per reader. Integer sources are cut to the low bits of the target and then read
    // with its signedness: char 0xabcd gives byte 0xcd and short 43981 - 65536 = -21555, and long
    // 2^32+258 gives int 258 and byte 2.
    struct Expect {
        uint8_t b;
        uint8_t tc;  // toChar, as an unsigned byte
        uint16_t c;
        int16_t s;
        int32_t i;
        int64_t l;
        uint64_t ul;
        double d;
    };
    const double nan = std::nan("");
    // Doubles are truncated toward zero first, and the width used shows below the 32-bit range.
    // For -2^31-1 the 64-bit result ends in 0x7fffffff, so getByte gives 255 and getChar 65535,
    // while toChar and getShort give 0, the low bits of INT32_MIN. A value that does not fit, or
    // NaN, gives the minimum of the width used. The unsigned reader goes further: it returns
    // 2^63+2048 exactly, but 2^63 for 1e20.
    struct Case {
        const char* name;
        CellSetter set;
        bool numeric;
        Expect e;
    } cases[] = {
        {"byte 200",
         [](Value& v) { v.setByte(200); },
         true,
         {200, 200, 200, 200, 200, 200, 200, 200.0}},
        {"char 0xabcd",
         [](Value& v) { v.setChar(0xabcd); },
         true,
         {0xcd, 0xcd, 0xabcd, -21555, 43981, 43981, 43981, 43981.0}},
        {"short -2",
         [](Value& v) { v.setShort(-2); },
         true,
         {254, 254, 65534, -2, -2, -2, ~uint64_t{1}, -2.0}},
        {"int -300",
         [](Value& v) { v.setInt(-300); },
         true,
         {0xd4, 0xd4, 0xfed4, -300, -300, -300, uint64_t(-300), -300.0}},
        {"long 2^32+258",
         [](Value& v) { v.setLong(4294967554LL); },
         true,
         {2, 2, 258, 258, 258, 4294967554LL, 4294967554ULL, 4294967554.0}},
        {"bool true", [](Value& v) { v.setBool(true); }, true, {1, 1, 1, 1, 1, 1, 1, 1.0}},
        {"double 300.7",
         [](Value& v) { v.setDouble(300.7); },
         true,
         {44, 44, 300, 300, 300, 300, 300, 300.7}},
        {"double -1.5",
         [](Value& v) { v.setDouble(-1.5); },
         true,
         {255, 255, 65535, -1, -1, -1, ~uint64_t{0}, -1.5}},
        // Below the 32-bit range: the 64-bit and 32-bit truncations differ.
        {"double -2^31-1",
         [](Value& v) { v.setDouble(-2147483649.0); },
         true,
         {255, 0, 65535, 0, INT32_MIN, -2147483649LL, uint64_t(-2147483649LL), -2147483649.0}},
        {"double 1e20",
         [](Value& v) { v.setDouble(1e20); },
         true,
         {0, 0, 0, 0, INT32_MIN, INT64_MIN, uint64_t{1} << 63, 1e20}},
        {"double 2^63+2048",
         [](Value& v) { v.setDouble(9223372036854777856.0); },
         true,
         {0, 0, 0, 0, INT32_MIN, INT64_MIN, (uint64_t{1} << 63) + 2048, 9223372036854777856.0}},
        {"double NaN",
         [nan](Value& v) { v.setDouble(nan); },
         true,
         {0, 0, 0, 0, INT32_MIN, INT64_MIN, uint64_t{1} << 63, nan}},
        {"null", [](Value&) {}, false, {}},
        {"string", [this](Value& v) { v.setString(ctx, "12", 2); }, false, {}},
        {"marker", [](Value& v) { v.setTypeMarker(4); }, false, {}},
        {"object", [this](Value& v) { v.setObject(wellKnownClasses().string); }, false, {}},
    };
    for (const Case& c : cases) {
        Value cell;
        cell.setShared(true);
        c.set(cell);
        // Every output starts at 7, a value that none of the numeric rows expects, so an output
        // that a reader failed to write is noticed, as is one written for a source without a
        // number.
        uint8_t b = 7;
        char tc = 7;
        uint16_t ch = 7;
        int16_t s = 7;
        int32_t i = 7;
        int64_t l = 7;
        uint64_t ul = 7;
        double d = 7;
        EXPECT_EQ(cell.getByte(b), c.numeric) << c.name;
        EXPECT_EQ(cell.toChar(tc), c.numeric) << c.name;
        EXPECT_EQ(cell.getChar(ch), c.numeric) << c.name;
        EXPECT_EQ(cell.getShort(s), c.numeric) << c.name;
        EXPECT_EQ(cell.getInt(i), c.numeric) << c.name;
        EXPECT_EQ(cell.getLong(l), c.numeric) << c.name;
        EXPECT_EQ(cell.getUnsignedLong(ul), c.numeric) << c.name;
        EXPECT_EQ(cell.getDouble(d), c.numeric) << c.name;
        // For null, String, marker and object cells the readers must return false and leave the 7
        // in place. The String "12" is among them: its text is not parsed.
        Expect e = c.numeric ? c.e : Expect{7, 7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(b, e.b) << c.name;
        EXPECT_EQ(static_cast<uint8_t>(tc), e.tc) << c.name;
        EXPECT_EQ(ch, e.c) << c.name;
        EXPECT_EQ(s, e.s) << c.name;
        EXPECT_EQ(i, e.i) << c.name;
        EXPECT_EQ(l, e.l) << c.name;
        EXPECT_EQ(ul, e.ul) << c.name;
        // NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(e.d)) {
            EXPECT_TRUE(std::isnan(d)) << c.name;
        } else {
            EXPECT_EQ(d, e.d) << c.name;
        }
        bool flag = false;
        // Stricter than the numeric readers: an int or double is refused, although getInt accepts
        // a bool.
        EXPECT_EQ(cell.getBool(flag), std::strcmp(c.name, "bool true") == 0) << c.name;
        EXPECT_EQ(flag, std::strcmp(c.name, "bool true") == 0) << "getBool writes only for bools";
        cell.clear();
    }
}

// The type code plays no part in the result. Short -2 is stored as 0xfffe, and bit 31 of that word
// is clear, so it reads as 65534. The long 0x1ffffffff loses its upper word, and the remaining
// 0xffffffff reads as -1.
TEST_F(ValueTest, RawIntIsTheLowWordSignExtended) {
    struct Case {
        CellSetter set;
        int64_t expected;
    } cases[] = {
        {[](Value& v) { v.setInt(-1); }, -1},
        {[](Value& v) { v.setByte(200); }, 200},
        {[](Value& v) { v.setShort(-2); }, 0xfffe},
        {[](Value& v) { v.setLong(0x1ffffffffLL); }, -1},
    };
    for (const Case& c : cases) {
        Value cell;
        c.set(cell);
        EXPECT_EQ(cell.rawInt(), c.expected);
    }
}

TEST_F(ValueTest, DataPointerPrefersAddressThenTextThenObjectData) {
    FakeArray* array = makeRegistered<FakeArray>(&collector);
    TestObject* plain = newObject();
    int target = 0;
    Value cell;

    cell.setAddress(&target);
    EXPECT_EQ(cell.flags(), FLAG_ADDRESS);
    EXPECT_EQ(cell.dataPointer(), &target);
    cell.setInt(3);
    EXPECT_EQ(cell.flags(), 0) << "a later write drops the address flag";
    // For a plain number the data is the payload inside the cell, so the pointer is good only as
    // long as the cell itself stays where it is.
    EXPECT_EQ(cell.dataPointer(), &cell.payload);

    cell.setStringLiteral("abc", 3);
    EXPECT_EQ(cell.dataPointer(), cell.textPayload());
    EXPECT_EQ(cell.asPointer(), cell.textPayload());

    cell.setObject(array);
    EXPECT_EQ(cell.dataPointer(), array->storage);
    cell.setObject(plain);
    // An object that is not an array has no data to point at, and asPointer answers null for it as
    // well.
    EXPECT_EQ(cell.dataPointer(), nullptr);
    EXPECT_EQ(cell.asPointer(), nullptr);
    cell.clear();
    releaseRef(array);
    releaseRef(plain);
}

TEST_F(ValueTest, SetObjectCountsByOwnerAndNullReleases) {
    TestObject* owner = newObject();
    TestObject* object = newObject();
    Value direct;
    direct.setObject(object);
    // One reference from the creation plus one from the cell, which has no owner and so counts
    // directly.
    EXPECT_EQ(object->refCount(), 2);
    direct.setObject(nullptr);
    EXPECT_TRUE(direct.isNull());
    EXPECT_EQ(object->refCount(), 1);

    Value owned;
    // With an owner the hold is recorded as an edge from owner to object, in the object's edge
    // count and in the owner's map, instead of as a direct reference.
    owned.setObjectOwned(owner, object);
    EXPECT_EQ(owned.owner, owner);
    EXPECT_EQ(object->edgeCount(), 1);
    EXPECT_EQ(owner->edgeMap.edgesTo(object), 1u);
    owned.setObjectOwned(owner, nullptr);
    EXPECT_TRUE(owned.isNull());
    EXPECT_EQ(object->edgeCount(), 0);

    Value constructed;
    // Unlike the cells above, this one gets its owner and object in one call while still fresh,
    // and an ordinary clear takes the edge away again.
    constructed.constructObject(owner, object);
    EXPECT_EQ(object->edgeCount(), 1);
    constructed.clear();
    EXPECT_EQ(object->edgeCount(), 0);
    releaseRef(object);
    releaseRef(owner);
}

TEST_F(ValueTest, FlagsAndShapeOperations) {
    Value cell;
    // The first argument names the bits to set and the second the bits to clear. Setting 1, 2 and
    // 4 and then clearing 1 and 4 leaves 2, the shared flag.
    cell.setFlags(1 | 2 | 4, 0);
    EXPECT_EQ(cell.flags(), FLAG_FOREIGN_TEXT | FLAG_SHARED | FLAG_ADDRESS);
    EXPECT_TRUE(cell.isNull()) << "isNull ignores the flags";
    cell.setFlags(0, 1 | 4);
    EXPECT_EQ(cell.flags(), FLAG_SHARED);
    cell.setInt(4);
    cell.resetKeepShared();
    // The type byte holds type code and flags together, so equality with the bare shared flag also
    // proves that the type went back to null.
    EXPECT_EQ(cell.typeByte(), FLAG_SHARED);
    EXPECT_EQ(cell.payload, 0u);
    cell.setShared(false);
    EXPECT_EQ(cell.typeByte(), 0);
}

// Answers with a made-up address that encodes its arguments, so the test can tell that the call
// arrived here with the right ones: level 0 and index 3 give 0x1003. The pointer is only compared
// and must not be dereferenced.
class FakeStringClass : public Class {
public:
    void* methodCell(int32_t level, int64_t index) override {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + level * 16 + index));
    }
};

TEST_F(ValueTest, MethodCellOfAStringCellComesFromTheStringClass) {
    Class* saved = wellKnownClasses().string;
    FakeStringClass* stringClass = makeRegistered<FakeStringClass>(&collector);
    wellKnownClasses().string = stringClass;
    Value cell;
    cell.setStringLiteral("s", 1);
    EXPECT_EQ(cell.methodCell(0, 3), reinterpret_cast<void*>(0x1003));
    cell.setInt(1);
    EXPECT_EQ(cell.methodCell(0, 3), nullptr);
    // The well-known class is global state, so the old one has to be back before the fake is
    // released, or later users would find a dangling pointer. The checks above are EXPECTs, which
    // do not return early, so this line is reached even when they fail.
    wellKnownClasses().string = saved;
    releaseRef(stringClass);
}

TEST_F(ValueTest, OperationsOnCellsWithoutObjectAnswerNothing) {
    Value cell;
    cell.setInt(3);
    Value result;
    // 42 is a marker value: an operation that finds no object must leave the result cell alone
    // instead of nulling it.
    result.setInt(42);
    EXPECT_EQ(cell.fieldCell(0, 0), nullptr);
    EXPECT_EQ(cell.secondFieldCell(0, 0), nullptr);
    EXPECT_EQ(cell.capturedCell(0, 0), nullptr);
    EXPECT_FALSE(cell.isClassObject());
    cell.setField(0, 0, &result);
    cell.thisAtLevel(ctx, 0, &result);
    EXPECT_EQ(pendingClass(), wellKnownClasses().nullPointerException);
    int32_t v = 0;
    EXPECT_TRUE(result.getInt(v));
    EXPECT_EQ(v, 42) << "the result is left unchanged";
    clearPending();

    EXPECT_FALSE(cell.isArrayInstance(ctx, &result, 0));
    Value null;
    // A null cell passes the array test while the int cell above fails it, so a true answer does
    // not mean that there is an array to use.
    EXPECT_TRUE(null.isArrayInstance(ctx, &result, 0));

    Class* cls = newClass();
    cell.setObject(cls);
    EXPECT_TRUE(cell.isClassObject());
    cell.clear();
    releaseRef(cls);
}

TEST_F(ValueTest, ValuePoolHandsOutNullCells) {
    ValuePool pool{};
    ASSERT_TRUE(pool.create());
    Value* cell = pool.take();
    ASSERT_NE(cell, nullptr);
    EXPECT_TRUE(cell->isNull());
    EXPECT_EQ(pool.blockCount(), 1u);
    cell->setString(ctx, "pooled", 6);
    // Cleared by the test before it goes back to the pool, so that the String's buffer is let go
    // while the cell is still in the test's hands.
    cell->clear();
    pool.release(cell);
    EXPECT_EQ(pool.blockCount(), 0u);
    pool.destroy();
    // After destroy the pool answers null instead of creating new blocks.
    EXPECT_EQ(pool.take(), nullptr);
}

TEST_F(ValueTest, CellArraysKeepTheirCountInFront) {
    Value* cells = allocateValueArray(4);
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(valueArrayCount(cells), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(cells[i].isNull());
        cells[i].setInt(i);
    }
    // The array holds 0, 1, 2, 3. Erasing two cells from index 1 removes 1 and 2 and moves 3 down
    // to index 1.
    eraseValues(cells, 4, 1, 2);
    EXPECT_EQ(cells[1].payload, 3u);
    // The count lies in front of the first cell, so the array has to go back through its own
    // function, which needs no length.
    freeValueArray(cells);

    qostl::qoVector<Value> vector;
    for (int i = 0; i < 5; ++i) {
        Value v;
        v.setInt(i);
        vector.pushBack(v);
    }
    EXPECT_EQ(vector.at(4)->payload, 4u);
    // Start and count again: one element goes from the front, and 1 moves to index 0.
    vector.eraseRange(0, 1);
    EXPECT_EQ(vector.at(0)->payload, 1u);
    vector.destroy();
}

}  // namespace
}  // namespace vmtest
