// Assignment policies, copies, moves and the two casts of Values.

#include <bit>
#include <functional>
#include <thread>
#include <vector>

#include "support/watchdog.h"
#include "unit/vm/vm_test_support.h"
#include "vm/stringbuffer.h"

namespace vmtest {
namespace {

using CellSetter = std::function<void(Value&)>;

// Fixture that adds one counted object to the machine from VmTest. The test itself keeps one
// reference to it from SetUp to TearDown, so a test that lets go of every cell should find the
// count back at 1. TearDown drops that reference before the base class tears down.
class AssignTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        object = newObject();
    }
    void TearDown() override {
        releaseRef(object);
        VmTest::TearDown();
    }

    // One of every kind of content, by name.
    struct Kind {
        const char* name;
        CellSetter set;
    };
    // Setters are used instead of ready cells so that each test can choose the flags of a cell
    // before it is filled. Two of them capture this and read ctx and object when they run, so the
    // list must not outlive the fixture. Null is the setter that does nothing, as a new Value is
    // already null.
    std::vector<Kind> kinds() {
        return {
            {"null", [](Value&) {}},
            {"byte", [](Value& v) { v.setByte(200); }},
            {"char", [](Value& v) { v.setChar(0xabcd); }},
            {"short", [](Value& v) { v.setShort(-2); }},
            {"int", [](Value& v) { v.setInt(300); }},
            {"long", [](Value& v) { v.setLong(4294967596LL); }},
            {"address", [](Value& v) { v.setAddress(reinterpret_cast<void*>(0x1234)); }},
            {"double", [](Value& v) { v.setDouble(300.7); }},
            {"bool", [](Value& v) { v.setBool(true); }},
            {"string", [this](Value& v) { v.setString(ctx, "buffered", 8); }},
            {"literal", [](Value& v) { v.setStringLiteral("literal", 7); }},
            {"marker", [](Value& v) { v.setTypeMarker(4); }},
            {"object", [this](Value& v) { v.setObject(object); }},
        };
    }

    // Count of live string buffers. Tests compare it before and after a step, so they see both a
    // leaked buffer and one copied where it should have been shared. Literals do not take part in
    // it.
    int64_t buffers() { return runtimeCounters().stringBufferCount.load(); }

    TestObject* object = nullptr;
};

// Plain assignment gives the destination the source's type and value whatever the
// destination held, releases the old content, and counts the new.
TEST_F(AssignTest, AssignTakesTheSourceAcrossAllTypePairs) {
    for (bool shared : {false, true}) {
        for (const Kind& d : kinds()) {
            for (const Kind& s : kinds()) {
                Value source, destination;
                source.setShared(shared);
                destination.setShared(shared);
                s.set(source);
                d.set(destination);
                // Both baselines are read after the two cells are filled, so they already include
                // what source and destination hold. With "string" on both sides there are two
                // separate buffers here, and the assignment must leave one.
                int64_t strings = buffers();
                int32_t refs = object->refCount();
                bool oldString = std::string_view(d.name) == "string";
                bool oldObject = std::string_view(d.name) == "object";
                // This local hides the fixture's newObject() helper for the rest of the loop body.
                // For object into object the expected change is +1 - 1 = 0, as both cells hold the
                // same object.
                bool newObject = std::string_view(s.name) == "object";

                destination.assign(source);
                std::string where = std::string(s.name) + " into " + d.name;
                // Only the bits that the mask gives for the source's type are compared, so what
                // lies above them in either payload does not matter here.
                uint64_t mask = payloadWidthMask(source.typeCode());
                EXPECT_EQ(destination.typeCode(), source.typeCode()) << where;
                EXPECT_EQ(destination.payload & mask, source.payload & mask) << where;
                // The flags can be compared whole only because both cells were given the same
                // shared flag above. With different settings the destination would keep its own.
                EXPECT_EQ(destination.flags(), source.flags()) << where;
                EXPECT_EQ(destination.length, source.length) << where;
                // The old buffer went; the new one is shared, not copied.
                EXPECT_EQ(buffers(), strings - (oldString ? 1 : 0)) << where;
                EXPECT_EQ(object->refCount(), refs + (newObject ? 1 : 0) - (oldObject ? 1 : 0))
                    << where;
                source.clear();
                destination.clear();
            }
        }
    }
}

// The conversion shared by typed assignment and the cast to a numeric class.
struct NumericCase {
    const char* name;
    CellSetter set;
    // Expected payloads as raw bits, cut to the width of the target and zero above it. Short -2 is
    // 0xfe as a byte, 0xfffffffe as an int and all ones but the lowest bit as a long.
    uint64_t toByte, toChar, toShort, toInt, toLong;
    double toDouble;
};

// The rows fix the rules of the conversion. Byte and char widen without sign, so byte 200 stays
// 200 as an int. Narrowing keeps the low bits: 300 is 256 + 44, so it becomes byte 44. Doubles
// lose their fraction towards zero before they are narrowed, so 300.7 goes through 300 to byte 44,
// and -1.5 goes through -1 to 0xff.
std::vector<NumericCase> numericCases() {
    return {
        {"byte 200", [](Value& v) { v.setByte(200); }, 200, 200, 200, 200, 200, 200.0},
        {"char 0xabcd", [](Value& v) { v.setChar(0xabcd); }, 0xcd, 0xabcd, 0xabcd, 43981, 43981,
         43981.0},
        {"short -2", [](Value& v) { v.setShort(-2); }, 0xfe, 0xfffe, 0xfffe, 0xfffffffe,
         ~uint64_t{1}, -2.0},
        {"int 300", [](Value& v) { v.setInt(300); }, 44, 300, 300, 300, 300, 300.0},
        {"long 2^32+300", [](Value& v) { v.setLong(4294967596LL); }, 44, 300, 300, 300,
         4294967596ULL, 4294967596.0},
        {"double 300.7", [](Value& v) { v.setDouble(300.7); }, 44, 300, 300, 300, 300, 300.7},
        {"double -1.5", [](Value& v) { v.setDouble(-1.5); }, 0xff, 0xffff, 0xffff, 0xffffffff,
         ~uint64_t{0}, -1.5},
        {"double 3.9", [](Value& v) { v.setDouble(3.9); }, 3, 3, 3, 3, 3, 3.9},
    };
}

struct NumericTarget {
    uint8_t typeCode;
    const char* name;
};
constexpr NumericTarget kNumericTargets[] = {{TYPE_BYTE, "byte"},   {TYPE_CHAR, "char"},
                                             {TYPE_SHORT, "short"}, {TYPE_INT, "int"},
                                             {TYPE_LONG, "long"},   {TYPE_DOUBLE, "double"}};

// Any target not listed counts as double, whose payload is the bit pattern of the number and not
// its integer value.
uint64_t expectedBits(const NumericCase& c, uint8_t target) {
    switch (target) {
        case TYPE_BYTE:
            return c.toByte;
        case TYPE_CHAR:
            return c.toChar;
        case TYPE_SHORT:
            return c.toShort;
        case TYPE_INT:
            return c.toInt;
        case TYPE_LONG:
            return c.toLong;
        default:
            return std::bit_cast<uint64_t>(c.toDouble);
    }
}

// Gives the cell its type with the value 1. No row of numericCases() expects 1 for any target, so
// an assignment that left the destination untouched would fail the payload check.
void setTyped(Value& cell, uint8_t typeCode) {
    switch (typeCode) {
        case TYPE_BYTE:
            cell.setByte(1);
            break;
        case TYPE_CHAR:
            cell.setChar(1);
            break;
        case TYPE_SHORT:
            cell.setShort(1);
            break;
        case TYPE_INT:
            cell.setInt(1);
            break;
        case TYPE_LONG:
            cell.setLong(1);
            break;
        default:
            cell.setDouble(1);
            break;
    }
}

TEST_F(AssignTest, AssignConvertedKeepsANumericDestinationsType) {
    for (const NumericCase& c : numericCases()) {
        for (const NumericTarget& t : kNumericTargets) {
            Value source, destination;
            c.set(source);
            setTyped(destination, t.typeCode);
            destination.assignConverted(source);
            EXPECT_EQ(destination.typeCode(), t.typeCode) << c.name << " into " << t.name;
            // Unlike the plain assignment test this compares the whole payload without a mask. Int
            // 300 into a byte cell must leave exactly 44, with no stale or sign-extended bits
            // above the low eight.
            EXPECT_EQ(destination.payload, expectedBits(c, t.typeCode))
                << c.name << " into " << t.name;
        }
    }
}

TEST_F(AssignTest, AssignConvertedOfOtherSources) {
    struct Case {
        const char* name;
        CellSetter destination;
        CellSetter source;
        // Type and payload expected in the destination afterwards. Numeric and bool destinations
        // keep their type and fall to zero when the source does not convert, while String and null
        // destinations take over the source's type.
        uint8_t typeCode;
        uint64_t payload;
    } cases[] = {
        {"String into int leaves 0", [](Value& v) { v.setInt(5); },
         [](Value& v) { v.setStringLiteral("7", 1); }, TYPE_INT, 0},
        {"int into bool leaves false", [](Value& v) { v.setBool(true); },
         [](Value& v) { v.setInt(1); }, TYPE_BOOL, 0},
        {"bool into bool", [](Value& v) { v.setBool(false); }, [](Value& v) { v.setBool(true); },
         TYPE_BOOL, 1},
        {"bool into int leaves 0", [](Value& v) { v.setInt(5); }, [](Value& v) { v.setBool(true); },
         TYPE_INT, 0},
        {"null into double leaves 0", [](Value& v) { v.setDouble(2.5); }, [](Value&) {},
         TYPE_DOUBLE, 0},
        {"int into marker leaves the marker", [](Value& v) { v.setTypeMarker(3); },
         [](Value& v) { v.setInt(1); }, TYPE_MARKER, 0},
        {"int into String makes an int", [](Value& v) { v.setStringLiteral("s", 1); },
         [](Value& v) { v.setInt(9); }, TYPE_INT, 9},
        {"int into null takes the int", [](Value&) {}, [](Value& v) { v.setInt(9); }, TYPE_INT, 9},
    };
    for (const Case& c : cases) {
        Value source, destination;
        c.destination(destination);
        c.source(source);
        destination.assignConverted(source);
        EXPECT_EQ(destination.typeCode(), c.typeCode) << c.name;
        EXPECT_EQ(destination.payload, c.payload) << c.name;
    }
    // A String into an object cell takes the String, releasing the object.
    Value holder, text;
    holder.setObject(object);
    text.setString(ctx, "abc", 3);
    // Read while holder still has its reference, so the drop by one is exactly the hold that the
    // overwrite gives up.
    int32_t refs = object->refCount();
    holder.assignConverted(text);
    EXPECT_EQ(holder.typeCode(), TYPE_STRING);
    EXPECT_EQ(object->refCount(), refs - 1);
    // One count is for text and one for holder: the String was shared between the two cells, not
    // copied.
    EXPECT_EQ(StringBuffer::countOf(text.textPayload()), 2);
    holder.clear();
    text.clear();
}

TEST_F(AssignTest, AddressFlagTravelsWithPlainAssignmentOnly) {
    Value source;
    source.setAddress(reinterpret_cast<void*>(0x4000));
    for (bool shared : {false, true}) {
        Value plain;
        plain.setShared(shared);
        plain.assign(source);
        EXPECT_EQ(plain.flags() & FLAG_ADDRESS, FLAG_ADDRESS);
        Value typed;
        typed.setShared(shared);
        // The destination must already be a number here. A null one would take the source as it
        // is, as the null row of the test above shows, and the conversion would not be reached.
        typed.setLong(1);
        typed.assignConverted(source);
        EXPECT_EQ(typed.typeCode(), TYPE_LONG);
        EXPECT_EQ(typed.payload, 0x4000u);
        EXPECT_EQ(typed.flags() & FLAG_ADDRESS, 0);
    }
}

// Each cell is the only one holding its content besides the fixture. An assignment that released
// the old content before counting the new would free the buffer at count zero and then go on using
// it. With the shared flag set, source and destination are also one and the same lock.
TEST_F(AssignTest, SelfAssignmentChangesNoCount) {
    for (bool shared : {false, true}) {
        Value text, held;
        text.setShared(shared);
        held.setShared(shared);
        text.setString(ctx, "self", 4);
        held.setObject(object);
        int32_t refs = object->refCount();
        text.assign(text);
        text.assignConverted(text);
        held.assign(held);
        held.assignConverted(held);
        // A move normally empties its source. Here the source is the destination, so the cell must
        // come out still holding the object.
        held.moveFrom(held);
        EXPECT_EQ(StringBuffer::countOf(text.textPayload()), 1);
        EXPECT_EQ(object->refCount(), refs);
        EXPECT_EQ(held.objectPayload(), object);
        text.clear();
        held.clear();
    }
}

TEST_F(AssignTest, FreshAndOwnedAssignmentsReleaseNothing) {
    TestObject* owner = newObject();
    Value source;
    source.setObject(object);
    Value fresh;
    fresh.setShared(true);
    // The destination must be empty for this call, because whatever it held would not be released.
    fresh.assignFresh(source);
    EXPECT_EQ(fresh.objectPayload(), object);
    EXPECT_EQ(fresh.flags(), FLAG_SHARED);
    // The three references are those of the fixture, source and fresh.
    EXPECT_EQ(object->refCount(), 3);

    Value pushed;
    pushed.assignWithOwner(owner, source);
    EXPECT_EQ(pushed.owner, owner);
    EXPECT_EQ(object->edgeCount(), 1) << "a cell with an owner counts an edge";
    EXPECT_EQ(owner->edgeMap.edgesTo(object), 1u);
    // The cell is cleared while owner is still alive, because its hold on the object is recorded
    // in the owner's edge map.
    pushed.clear();
    fresh.clear();
    source.clear();
    releaseRef(owner);
}

// copyFrom treats the two counted kinds differently. Text gets another count on its buffer, so the
// copy is cleared like any other cell. An object is copied as a bare pointer, and the caller must
// either count it or forget it.
TEST_F(AssignTest, CopyFromSharesTextAndLeavesObjectsUncounted) {
    Value source, copy;
    source.setString(ctx, "copied", 6);
    copy.setShared(true);
    copy.copyFrom(source);
    EXPECT_EQ(copy.textPayload(), source.textPayload());
    EXPECT_EQ(copy.flags(), FLAG_SHARED) << "the destination keeps its own shared flag";
    EXPECT_EQ(StringBuffer::countOf(source.textPayload()), 2);
    copy.clear();

    Value held;
    held.setObject(object);
    int32_t refs = object->refCount();
    Value raw;
    raw.copyFrom(held);
    EXPECT_EQ(raw.objectPayload(), object);
    EXPECT_EQ(object->refCount(), refs) << "the caller accounts for the copy";
    // The cell is reset and not cleared, because it never counted the object. A clear would give
    // back a reference that belongs to someone else.
    raw.resetKeepShared();
    held.clear();
    source.clear();
}

// A move passes the existing hold on instead of taking a new one and dropping the old, so the
// buffer's count stays at 1 throughout. The second half moves between cells with different owners,
// where the kind of hold has to change as well.
TEST_F(AssignTest, MoveHandsTheHoldOverAndEmptiesTheSource) {
    Value source, destination;
    source.setString(ctx, "moved", 5);
    const char* text = source.textPayload();
    destination.setInt(3);
    destination.moveFrom(source);
    EXPECT_TRUE(source.isNull());
    EXPECT_EQ(destination.textPayload(), text);
    EXPECT_EQ(StringBuffer::countOf(text), 1);

    // An object moved to a cell of another owner is counted for that owner.
    TestObject* owner = newObject();
    Value owned;
    owned.setObjectOwned(owner, object);
    // At this point the object is held by owned through an edge, which is counted apart from
    // refCount. Since destination has no owner, the move must turn that edge into a plain
    // reference: edges go from 1 to 0, and refCount goes up by one.
    int32_t refs = object->refCount();
    destination.moveFrom(owned);
    EXPECT_EQ(buffers(), startStrings) << "the moved String was released by the overwrite";
    EXPECT_EQ(object->edgeCount(), 0);
    EXPECT_EQ(object->refCount(), refs + 1);
    EXPECT_EQ(owner->edgeMap.map.count(), 0u);
    EXPECT_EQ(owned.owner, owner) << "a cell's owner never changes";
    destination.clear();
    releaseRef(owner);
}

// Two threads assign two shared cells into each other, and move them into each
// other, at the same time: neither may wait for the other for ever.
TEST_F(AssignTest, CrossAssignmentOfSharedCellsCannotDeadlock) {
    testsupport::Watchdog watchdog("the cross assignment of two shared cells");
    Value a, b;
    a.setShared(true);
    b.setShared(true);
    a.setString(ctx, "left", 4);
    b.setObject(object);
    constexpr int ROUNDS = 100000;
    // The two threads run this with the cells swapped, so one goes from b to a while the other
    // goes from a to b. If each locked its destination first and then waited for its source, both
    // could wait for ever.
    auto run = [](Value& into, Value& from) {
        for (int i = 0; i < ROUNDS; ++i) {
            into.assign(from);
            // Every seventh round, 14286 times per thread, adds a move and an assignment back. The
            // move empties its source and the assignment refills it from the destination, so a
            // single thread also takes the pair in both directions.
            if (i % 7 == 0) {
                into.moveFrom(from);
                from.assign(into);
            }
        }
    };
    std::thread t1(run, std::ref(a), std::ref(b));
    std::thread t2(run, std::ref(b), std::ref(a));
    t1.join();
    t2.join();
    a.clear();
    b.clear();
    // Which content ends up in the cells depends on how the threads interleave, so only the count
    // is checked. With both cells cleared, the fixture's reference must be the one left; a higher
    // or lower number means a hold was lost or released twice in a race.
    EXPECT_EQ(object->refCount(), 1);
}

// Adds the classes that serve as cast targets: one class for each of the type numbers 1 to 8, and
// the script classes base, derived (a subclass of base) and other (unrelated to both).
class CastTest : public AssignTest {
protected:
    void SetUp() override {
        AssignTest::SetUp();
        for (int i = 0; i < 8; ++i) {
            Class* cls = newClass();
            cls->setTypeNumber(i + 1);
            typeClasses[i].setObject(cls);
            // The cell has counted the class by now, so the creation reference can go and clearing
            // the cell in TearDown is enough to let the class go.
            releaseRef(cls);
        }
        base = newClass();
        derived = newClass();
        other = newClass();
        baseCell.setObject(base);
        // The superclass is given as the address of a cell, not as a class. That cell is a fixture
        // member, so its address holds for the whole test, and it must already contain base when
        // the subclass relation is used.
        derived->setSuperclassCell(&baseCell);
        ASSERT_TRUE(derived->newInstance(ctx, &derivedInstance));
        classCell(base);
    }
    // The cells let go first, then the references kept from newClass(), and the base fixture comes
    // last, so nothing made here is still held when the machine is torn down.
    void TearDown() override {
        for (Value& v : typeClasses) {
            v.clear();
        }
        derivedInstance.clear();
        target.clear();
        baseCell.clear();
        releaseRef(base);
        releaseRef(derived);
        releaseRef(other);
        AssignTest::TearDown();
    }

    // Type codes start at 1 and the array at 0. The code must lie in 1 to 8, as there is no range
    // check.
    Value& typeClass(uint8_t typeCode) { return typeClasses[typeCode - 1]; }
    void classCell(Class* cls) { target.setObject(cls); }

    Value typeClasses[8];
    Class* base = nullptr;
    Class* derived = nullptr;
    Class* other = nullptr;
    Value baseCell;
    Value derivedInstance;
    Value target;
};

TEST_F(CastTest, NumericSourcesConvertToNumericClasses) {
    for (const NumericCase& c : numericCases()) {
        for (const NumericTarget& t : kNumericTargets) {
            // The result starts out null, so the type it ends with can only come from the target
            // class. The expected bits are the same table that assignConverted is tested with,
            // which keeps the two conversions in step.
            Value source, result;
            c.set(source);
            source.castTo(ctx, &typeClass(t.typeCode), &result);
            EXPECT_EQ(result.typeCode(), t.typeCode) << c.name << " to " << t.name;
            EXPECT_EQ(result.payload, expectedBits(c, t.typeCode)) << c.name << " to " << t.name;
            EXPECT_EQ(pendingClass(), nullptr);
        }
    }
}

// Outcomes of the cast for every kind of source against every kind of target.
TEST_F(CastTest, CastOutcomesAcrossSourcesAndTargets) {
    // RAISES and UNCHANGED both leave the result cell as it was, and differ in whether a
    // ClassCastException is pending afterwards. SAME means that the source's type and payload
    // arrive as they are.
    enum Outcome { CONVERTED, SAME, NULLED, RAISES, UNCHANGED };
    TestObject* plain = newObject();
    FakeArray* array = makeRegistered<FakeArray>(&collector);
    FakeInstanceLink* link = makeRegistered<FakeInstanceLink>(&collector);
    Class* otherClass = other;
    struct Source {
        const char* name;
        CellSetter set;
        // Outcome against numeric classes, /bool, /String, and a script class.
        Outcome numeric, toBool, toString, toClass;
    } sources[] = {
        {"null", [](Value&) {}, NULLED, NULLED, NULLED, NULLED},
        {"int", [](Value& v) { v.setInt(3); }, CONVERTED, RAISES, RAISES, RAISES},
        {"double", [](Value& v) { v.setDouble(3.5); }, CONVERTED, RAISES, RAISES, RAISES},
        {"bool", [](Value& v) { v.setBool(true); }, RAISES, SAME, RAISES, RAISES},
        {"string", [this](Value& v) { v.setString(ctx, "s", 1); }, RAISES, RAISES, SAME, RAISES},
        {"marker", [](Value& v) { v.setTypeMarker(1); }, UNCHANGED, UNCHANGED, UNCHANGED,
         UNCHANGED},
        {"instance of a subclass", [this](Value& v) { v.assign(derivedInstance); }, UNCHANGED,
         UNCHANGED, UNCHANGED, SAME},
        {"instance of an unrelated class",
         [this, otherClass](Value& v) { otherClass->newInstance(ctx, &v); }, UNCHANGED, UNCHANGED,
         UNCHANGED, RAISES},
        {"loaded class", [this](Value& v) { v.setObject(derived); }, UNCHANGED, UNCHANGED,
         UNCHANGED, RAISES},
        {"plain object", [plain](Value& v) { v.setObject(plain); }, UNCHANGED, UNCHANGED, UNCHANGED,
         RAISES},
        {"array", [array](Value& v) { v.setObject(array); }, UNCHANGED, UNCHANGED, UNCHANGED,
         RAISES},
        {"inner-class link", [link](Value& v) { v.setObject(link); }, UNCHANGED, UNCHANGED,
         UNCHANGED, RAISES},
    };
    struct Target {
        const char* name;
        Value* cell;
        // Index into the four outcomes of a Source: 0 for numeric classes, 1 for bool, 2 for
        // String and 3 for a script class.
        int column;
        uint8_t typeCode;
    };
    Value scriptClass;
    // The script target is base. An instance of derived passes as one of its subclass instances,
    // but the class derived itself raises, since a loaded class is not an instance.
    scriptClass.setObject(base);
    std::vector<Target> targets;
    for (const NumericTarget& t : kNumericTargets) {
        targets.push_back({t.name, &typeClass(t.typeCode), 0, t.typeCode});
    }
    targets.push_back({"bool", &typeClass(TYPE_BOOL), 1, TYPE_BOOL});
    targets.push_back({"String", &typeClass(TYPE_STRING), 2, TYPE_STRING});
    // The type code is read for CONVERTED alone, and no source has that outcome in the script
    // class column, so TYPE_NULL is just a filler here.
    targets.push_back({"script class", &scriptClass, 3, TYPE_NULL});

    // Twelve sources, nine targets and both shared settings make 216 casts, each with new cells.
    for (const Source& s : sources) {
        for (const Target& t : targets) {
            for (bool shared : {false, true}) {
                Value source, result;
                source.setShared(shared);
                s.set(source);
                // A recognisable value put there beforehand, so that the outcomes which must not
                // write the result can be told from those that do.
                result.setLong(-99);
                source.castTo(ctx, t.cell, &result);
                const Outcome byColumn[] = {s.numeric, s.toBool, s.toString, s.toClass};
                Outcome outcome = byColumn[t.column];
                std::string where = std::string(s.name) + " to " + t.name;
                Class* raised = pendingClass();
                EXPECT_EQ(raised,
                          outcome == RAISES ? wellKnownClasses().classCastException : nullptr)
                    << where;
                switch (outcome) {
                    case NULLED:
                        EXPECT_TRUE(result.isNull()) << where;
                        break;
                    case SAME:
                        EXPECT_EQ(result.typeCode(), source.typeCode()) << where;
                        EXPECT_EQ(result.payload, source.payload) << where;
                        break;
                    case CONVERTED:
                        EXPECT_EQ(result.typeCode(), t.typeCode) << where;
                        break;
                    case RAISES:
                    case UNCHANGED:
                        EXPECT_EQ(result.typeCode(), TYPE_LONG) << where;
                        EXPECT_EQ(result.payload, static_cast<uint64_t>(-99)) << where;
                        break;
                }
                // A pending exception would otherwise still be there in the next round and be
                // taken for the outcome of that cast.
                clearPending();
                result.clear();
                source.clear();
            }
        }
    }
    scriptClass.clear();
    // The source setters captured these three as bare pointers, so the test's own references have
    // to last until the loops are done.
    releaseRef(plain);
    releaseRef(array);
    releaseRef(link);
}

TEST_F(CastTest, CastEdgeCases) {
    Value source, result;
    source.setDouble(-1.5);
    source.castTo(ctx, &typeClass(TYPE_INT), &result);
    EXPECT_EQ(result.typeCode(), TYPE_INT);
    // The payload holds the int as 0xffffffff with zeros above, so it is narrowed to 32 bits
    // before the comparison with -1.
    EXPECT_EQ(static_cast<int32_t>(result.payload), -1);

    source.setInt(300);
    source.castTo(ctx, &typeClass(TYPE_BYTE), &result);
    EXPECT_EQ(result.typeCode(), TYPE_BYTE);
    EXPECT_EQ(result.payload, 44u);

    // A cast in place reads its source before it writes the result.
    source.setChar(0xffff);
    // Source and result are the same cell here. Writing the new type before reading the char would
    // lose the value that is to be converted.
    source.castTo(ctx, &typeClass(TYPE_SHORT), &source);
    EXPECT_EQ(source.typeCode(), TYPE_SHORT);
    EXPECT_EQ(source.payload, 0xffffu);

    Value nothing;
    nothing.castTo(ctx, &typeClass(TYPE_INT), &result);
    EXPECT_TRUE(result.isNull());
}

// The cast to an array leaves the decision to the array, which here accepts one dimension and
// refuses zero. Null passes whatever the dimensions are, and an object that is no array raises.
TEST_F(CastTest, ArrayCastAsksTheHeldObject) {
    FakeArray* array = makeRegistered<FakeArray>(&collector);
    array->acceptedDimensions = 1;
    Value source, result;
    source.setObject(array);
    source.castToArray(ctx, &target, 1, &result);
    EXPECT_EQ(result.objectPayload(), array);
    EXPECT_EQ(pendingClass(), nullptr);

    // Replaces the array from the first cast with an int, so that a failed cast which still wrote
    // its result would be noticed.
    result.setInt(5);
    source.castToArray(ctx, &target, 0, &result);
    EXPECT_EQ(pendingClass(), wellKnownClasses().classCastException);
    EXPECT_EQ(result.typeCode(), TYPE_INT) << "a failed cast leaves the result";
    clearPending();

    derivedInstance.castToArray(ctx, &target, 0, &result);
    EXPECT_EQ(pendingClass(), wellKnownClasses().classCastException) << "not an array";
    clearPending();

    Value null;
    null.castToArray(ctx, &target, 0, &result);
    EXPECT_TRUE(result.isNull());
    EXPECT_EQ(pendingClass(), nullptr);
    // The last cast made result null, so source and the creation reference are the only holds the
    // test still has on the array.
    source.clear();
    releaseRef(array);
}

}  // namespace
}  // namespace vmtest
