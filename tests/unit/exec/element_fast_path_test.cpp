// The element read and store instructions (52 and 127) compared with what the
// same instruction does through Values (operands loaded, then
// getElementAtValue / setElementAtValue): every operand shape, element type and
// value type must give the same elements, the same R0 and the same exception.
// The in-place path serves only some shapes, so the tables mix shapes it takes
// with shapes it must leave to the Values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "data_test_support.h"
#include "exec/exceptions.h"
#include "exec/objectoperand.h"
#include "exec/operand.h"
#include "exec/operands.h"
#include "vm/array.h"
#include "vm/globals.h"

namespace {

using vm::Value;

uint64_t dbl(double d) {
    return std::bit_cast<uint64_t>(d);
}

// A long whose payload is an address (flag 0x40) in a cell; never an immediate.
constexpr uint8_t ADDRESS_LONG = uint8_t{vm::TYPE_LONG} | uint8_t{vm::FLAG_ADDRESS};

// One operand value: a TypeCode (or ADDRESS_LONG) and the payload bits.
struct Number {
    uint8_t type;
    uint64_t bits;
};

// Where an operand sits. SHARED is local slot n with the shared flag set.
enum Place { IMMEDIATE, LOCAL, REGISTER, SHARED };

// What a run left behind.
struct Outcome {
    int32_t code = 0;
    std::vector<uint64_t> elements;
    uint8_t r0Type = 0;
    uint64_t r0Payload = 0;
    uint32_t r0Length = 0;
    vm::Object* pendingClass = nullptr;
    std::string message;

    bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
    std::string text = "code " + std::to_string(o.code) + ", elements";
    for (uint64_t e : o.elements) {
        char part[24];
        std::snprintf(part, sizeof part, " %llx", static_cast<unsigned long long>(e));
        text += part;
    }
    char r0[64];
    std::snprintf(r0, sizeof r0, ", R0 type %#x payload %llx length %u", o.r0Type,
                  static_cast<unsigned long long>(o.r0Payload), o.r0Length);
    return text + r0 + ", raised " + (o.pendingClass != nullptr ? "yes" : "no") + " \"" +
           o.message + "\"";
}

// The array scenarios an instruction works on.
enum Target { ARRAY, NULL_CELL, NOT_AN_ARRAY };

class ElementFastPathTest : public datatest::DataTest {
protected:
    // The exception class gets its message member, so that texts can be compared.
    void SetUp() override {
        DataTest::SetUp();
        const char* names[] = {"message", "errcode"};
        ASSERT_TRUE(vm::wellKnownClasses().indexOutOfBoundsException->setFieldNames(names, 2));
    }

    static constexpr int64_t LENGTH = 3;
    // Slots and registers of the three operands.
    static constexpr int ARRAY_SLOT = 0, INDEX_SLOT = 1, VALUE_SLOT = 2;
    static constexpr int ARRAY_REGISTER = 1, INDEX_REGISTER = 2, VALUE_REGISTER = 3;
    // R0 before every run: a value no instruction here produces by accident.
    static constexpr int64_t R0_BEFORE = -77;

    // The operand text of a value placed in slot or register n.
    static std::string operandText(Place place, const Number& n, int slot, int reg) {
        switch (place) {
            case IMMEDIATE: {
                uint32_t kind = n.type == vm::TYPE_INT      ? exec::OPERAND_INT
                                : n.type == vm::TYPE_LONG   ? exec::OPERAND_LONG
                                : n.type == vm::TYPE_DOUBLE ? exec::OPERAND_DOUBLE
                                : n.type == vm::TYPE_BOOL   ? exec::OPERAND_BOOL
                                : n.type == vm::TYPE_BYTE   ? exec::OPERAND_BYTE
                                : n.type == vm::TYPE_CHAR   ? exec::OPERAND_CHAR
                                                            : exec::OPERAND_SHORT;
                return "raw[" + std::to_string(kind) + ", " + std::to_string(n.bits) + "]";
            }
            case REGISTER:
                return std::string("r").append(std::to_string(reg));
            default:
                return std::string("local[").append(std::to_string(slot)).append("]");
        }
    }

    // Writes the number into the cell with the setter of its type.
    void put(Value& cell, const Number& n) {
        switch (n.type) {
            case vm::TYPE_BYTE:
                cell.setByte(static_cast<uint8_t>(n.bits));
                break;
            case vm::TYPE_CHAR:
                cell.setChar(static_cast<uint16_t>(n.bits));
                break;
            case vm::TYPE_SHORT:
                cell.setShort(static_cast<int16_t>(n.bits));
                break;
            case vm::TYPE_INT:
                cell.setInt(static_cast<int32_t>(n.bits));
                break;
            case vm::TYPE_LONG:
                cell.setLong(static_cast<int64_t>(n.bits));
                break;
            case vm::TYPE_DOUBLE:
                cell.setDouble(std::bit_cast<double>(n.bits));
                break;
            case vm::TYPE_BOOL:
                cell.setBool(n.bits != 0);
                break;
            case vm::TYPE_STRING:
                ASSERT_TRUE(cell.setString(ctx, "text", 4));
                break;
            case ADDRESS_LONG:
                cell.setAddress(reinterpret_cast<const void*>(n.bits));
                break;
            default:
                cell.clear();
                break;
        }
    }

    // The cell a non-immediate operand sits in; the frame must be open.
    Value& cellFor(Place place, int slot, int reg) {
        if (place == REGISTER) {
            return r(reg);
        }
        Value& cell = *ctx->localsStack->localAt(static_cast<uint64_t>(slot));
        cell.setShared(place == SHARED);
        return cell;
    }

    // Links the instruction with its operands in place. For the store, value
    // is operand 2; a load passes none. Returns the array (null for the other
    // targets).
    vm::Array* setUp(const char* opcode, Target target, uint8_t elementType, Place arrayPlace,
                     Place indexPlace, const Number& index, const Number* value, Place valuePlace) {
        std::string text = std::string("        ") + opcode + " " +
                           operandText(arrayPlace, {}, ARRAY_SLOT, ARRAY_REGISTER) + ", " +
                           operandText(indexPlace, index, INDEX_SLOT, INDEX_REGISTER);
        if (value != nullptr) {
            text += ", " + operandText(valuePlace, *value, VALUE_SLOT, VALUE_REGISTER);
        }
        link(text + "\n        endOfCode\n");
        if (::testing::Test::HasFatalFailure()) {
            return nullptr;
        }
        for (int i = 1; i <= VALUE_REGISTER; ++i) {
            r(i).clear();
        }
        EXPECT_TRUE(ctx->localsStack->growFrame(3));
        Value& arrayCell = cellFor(arrayPlace, ARRAY_SLOT, ARRAY_REGISTER);
        vm::Array* array = nullptr;
        if (target == ARRAY) {
            array = machine.newArray();
            EXPECT_NE(array, nullptr);
            if (array == nullptr) {
                return nullptr;
            }
            EXPECT_TRUE(array->initWithCount(ctx, elementType, LENGTH));
            arrayCell.setObject(array);
            vm::releaseRef(array);
            fill(array);
            if (storageBytes(array) != 0) {
                std::memcpy(saved, array->dataPointer(), storageBytes(array));
            }
        } else if (target == NOT_AN_ARRAY) {
            vm::Class* cls = machine.newClassObject();
            EXPECT_NE(cls, nullptr);
            arrayCell.setObject(cls);
            vm::releaseRef(cls);
        }
        if (indexPlace != IMMEDIATE) {
            put(cellFor(indexPlace, INDEX_SLOT, INDEX_REGISTER), index);
        }
        if (value != nullptr && valuePlace != IMMEDIATE) {
            put(cellFor(valuePlace, VALUE_SLOT, VALUE_REGISTER), *value);
        }
        r(0).setLong(R0_BEFORE);
        return array;
    }

    static uint64_t storageBytes(vm::Array* array) {
        return static_cast<uint64_t>(LENGTH) *
               vm::elementSize(static_cast<uint8_t>(array->typeCode()));
    }
    // Primitive elements get a byte pattern; String elements stay null.
    void fill(vm::Array* array) {
        if (array->dataPointer() != nullptr && storageBytes(array) != 0) {
            std::memset(array->dataPointer(), 0xA5, storageBytes(array));
        }
    }
    void restore(vm::Array* array) {
        if (storageBytes(array) != 0) {
            std::memcpy(array->dataPointer(), saved, storageBytes(array));
            return;
        }
        Value null;
        for (int64_t i = 0; i < LENGTH; ++i) {
            array->setElement(ctx, i, null);
        }
    }

    std::string pendingMessage() {
        Value& pending = ctx->pendingException;
        if (pending.typeCode() != vm::TYPE_OBJECT) {
            return "";
        }
        Value* message = pending.fieldCell(0, 0);
        if (message == nullptr || message->typeCode() != vm::TYPE_STRING) {
            return "";
        }
        return std::string(message->textPayload(), message->length);
    }

    Outcome capture(int32_t code, vm::Array* array) {
        Outcome o;
        o.code = code;
        if (array != nullptr) {
            for (int64_t i = 0; i < LENGTH; ++i) {
                Value element;
                EXPECT_TRUE(array->getElement(ctx, i, element));
                o.elements.push_back(element.typeByte());
                o.elements.push_back(element.payload);
                element.clear();
            }
        }
        o.r0Type = r(0).typeByte();
        o.r0Payload = r(0).payload;
        o.r0Length = r(0).length;
        o.pendingClass = pendingClass();
        o.message = pendingMessage();
        return o;
    }

    // Runs the linked instruction, then puts array and R0 back as they were and
    // does the same work through Values; answers both outcomes.
    std::pair<Outcome, Outcome> runBoth(vm::Array* array, bool store) {
        Outcome run = capture(exec::interpret(ctx), array);
        clearPending();
        if (store && array != nullptr) {
            restore(array);
        }
        r(0).setLong(R0_BEFORE);
        ctx->pc = 0;
        ctx->pendingLength = 0;
        Value holder;
        if (vm::Array* target = exec::arrayOperand(ctx, 0, holder)) {
            Value index;
            exec::loadOperand(ctx, 1, index);
            if (store) {
                Value value;
                exec::loadOperand(ctx, 2, value);
                if (target->setElementAtValue(ctx, index, value)) {
                    r(0).assign(value);
                }
                value.clear();
            } else {
                target->getElementAtValue(ctx, index, r(0));
            }
            index.clear();
        }
        holder.clear();
        bool raised = ctx->pendingException.typeCode() != vm::TYPE_NULL;
        Outcome general = capture(raised ? 161 : 0, array);
        clearPending();
        r(0).clear();
        return {run, general};
    }

    void expectSame(const std::pair<Outcome, Outcome>& outcomes) {
        EXPECT_TRUE(outcomes.first == outcomes.second)
            << "instruction: " << describe(outcomes.first) << "\n"
            << "through Values: " << describe(outcomes.second);
    }

    uint8_t saved[64] = {};
};

constexpr uint8_t ELEMENT_TYPES[] = {vm::TYPE_BYTE, vm::TYPE_CHAR,  vm::TYPE_SHORT,
                                     vm::TYPE_INT,  vm::TYPE_LONG,  vm::TYPE_DOUBLE,
                                     vm::TYPE_BOOL, vm::TYPE_STRING};

// Every element type takes every value type as setElementAtValue converts it
// (doubles truncated through 32 bits for short and int and through 64 bits for
// the others, a bool element only from a bool, a String or null changing no
// primitive element), and R0 receives the value unconverted, from an
// immediate, a local, a register or a shared local.
TEST_F(ElementFastPathTest, StoreMatchesValuesForEveryElementAndValueType) {
    struct Case {
        Number value;
        bool immediateToo;
    } cases[] = {
        {{vm::TYPE_INT, 0xFFFFFFFFu}, true},
        {{vm::TYPE_INT, 70000}, true},
        {{vm::TYPE_LONG, (uint64_t{1} << 40) + 3}, true},
        {{vm::TYPE_LONG, static_cast<uint64_t>(-5)}, true},
        {{vm::TYPE_DOUBLE, dbl(-2.75)}, true},
        {{vm::TYPE_DOUBLE, dbl(300.5)}, true},
        {{vm::TYPE_DOUBLE, dbl(3e9)}, true},
        {{vm::TYPE_DOUBLE, dbl(-1e20)}, true},
        {{vm::TYPE_DOUBLE, dbl(std::nan(""))}, true},
        {{vm::TYPE_BOOL, 1}, true},
        {{vm::TYPE_BOOL, 0}, true},
        {{vm::TYPE_BYTE, 200}, true},
        {{vm::TYPE_CHAR, 0xFFFF}, true},
        {{vm::TYPE_SHORT, 0xFFFE}, true},
        {{ADDRESS_LONG, 0x123456}, false},
        {{vm::TYPE_STRING, 0}, false},
        {{vm::TYPE_NULL, 0}, false},
    };
    const Number one{vm::TYPE_INT, 1};
    for (uint8_t type : ELEMENT_TYPES) {
        for (const Case& c : cases) {
            for (Place place : {IMMEDIATE, LOCAL, REGISTER, SHARED}) {
                if (place == IMMEDIATE && !c.immediateToo) {
                    continue;
                }
                SCOPED_TRACE("element type " + std::to_string(type) + ", value type " +
                             std::to_string(c.value.type) + " bits " +
                             std::to_string(c.value.bits) + ", place " + std::to_string(place));
                vm::Array* array =
                    setUp("storeElement", ARRAY, type, LOCAL, LOCAL, one, &c.value, place);
                ASSERT_NE(array, nullptr);
                expectSame(runBoth(array, true));
            }
        }
    }
}

// The index and the array in every shape: immediates and cells of int and
// long (an int read zero-extended, so -1 is past the end; high bits of an int
// immediate ignored), index types that are read as raw payloads, positions at
// and past the end raising the same /IndexOutOfBoundsException, arrays in
// shared cells, String arrays, a null cell and an object that is not an array.
TEST_F(ElementFastPathTest, StoreAndLoadMatchValuesForEveryOperandShape) {
    struct Case {
        Target target;
        Place arrayPlace;
        Place indexPlace;
        Number index;
    } cases[] = {
        {ARRAY, LOCAL, IMMEDIATE, {vm::TYPE_INT, 2}},
        {ARRAY, REGISTER, IMMEDIATE, {vm::TYPE_LONG, 0}},
        {ARRAY, LOCAL, IMMEDIATE, {vm::TYPE_INT, 0x100000001ull}},
        {ARRAY, LOCAL, IMMEDIATE, {vm::TYPE_INT, 3}},
        {ARRAY, LOCAL, IMMEDIATE, {vm::TYPE_INT, 0xFFFFFFFFu}},
        {ARRAY, LOCAL, IMMEDIATE, {vm::TYPE_LONG, static_cast<uint64_t>(-1)}},
        {ARRAY, LOCAL, IMMEDIATE, {vm::TYPE_SHORT, 1}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_INT, 0}},
        {ARRAY, LOCAL, REGISTER, {vm::TYPE_LONG, 2}},
        {ARRAY, REGISTER, REGISTER, {vm::TYPE_INT, 0xFFFFFFFFu}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_LONG, uint64_t{1} << 32}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_LONG, static_cast<uint64_t>(INT64_MIN)}},
        {ARRAY, LOCAL, SHARED, {vm::TYPE_INT, 1}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_SHORT, 0xFFFF}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_BYTE, 2}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_DOUBLE, dbl(1.0)}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_BOOL, 1}},
        {ARRAY, LOCAL, LOCAL, {vm::TYPE_NULL, 0}},
        {ARRAY, LOCAL, LOCAL, {ADDRESS_LONG, 1}},
        {ARRAY, SHARED, IMMEDIATE, {vm::TYPE_INT, 1}},
        {ARRAY, SHARED, LOCAL, {vm::TYPE_INT, 5}},
        {NULL_CELL, LOCAL, IMMEDIATE, {vm::TYPE_INT, 1}},
        {NULL_CELL, REGISTER, LOCAL, {vm::TYPE_INT, 1}},
        {NOT_AN_ARRAY, LOCAL, IMMEDIATE, {vm::TYPE_INT, 1}},
    };
    const Number values[] = {{vm::TYPE_DOUBLE, dbl(-9.5)}, {vm::TYPE_INT, 41}};
    for (uint8_t type : ELEMENT_TYPES) {
        for (const Case& c : cases) {
            SCOPED_TRACE("element type " + std::to_string(type) + ", target " +
                         std::to_string(c.target) + " in place " + std::to_string(c.arrayPlace) +
                         ", index type " + std::to_string(c.index.type) + " bits " +
                         std::to_string(c.index.bits) + " in place " +
                         std::to_string(c.indexPlace));
            for (const Number& value : values) {
                vm::Array* array = setUp("storeElement", c.target, type, c.arrayPlace, c.indexPlace,
                                         c.index, &value, LOCAL);
                ASSERT_EQ(array == nullptr, c.target != ARRAY);
                expectSame(runBoth(array, true));
            }
            vm::Array* array = setUp("loadElement", c.target, type, c.arrayPlace, c.indexPlace,
                                     c.index, nullptr, LOCAL);
            ASSERT_EQ(array == nullptr, c.target != ARRAY);
            if (array != nullptr) {
                // Distinct elements, so that reading the wrong one shows.
                Value v;
                for (int64_t i = 0; i < LENGTH; ++i) {
                    v.setInt(static_cast<int32_t>(i * 7 + 1));
                    array->setElement(ctx, i, v);
                }
                v.clear();
            }
            expectSame(runBoth(array, false));
        }
    }
}

// The comparison above rests on the Values; these are the answers it must give.
TEST_F(ElementFastPathTest, StoreConvertsIntoTheElementAndGivesR0TheOperand) {
    struct Case {
        uint8_t element;
        Number value;
        uint64_t stored;  // element 1 afterwards, in its own width
    } cases[] = {
        {vm::TYPE_INT, {vm::TYPE_DOUBLE, dbl(-7.75)}, 0xFFFFFFF9u},
        {vm::TYPE_INT, {vm::TYPE_DOUBLE, dbl(3e9)}, 0x80000000u},
        {vm::TYPE_SHORT, {vm::TYPE_DOUBLE, dbl(3e9)}, 0},
        {vm::TYPE_BYTE, {vm::TYPE_DOUBLE, dbl(300.5)}, 0x2C},
        {vm::TYPE_CHAR, {vm::TYPE_DOUBLE, dbl(-1.0)}, 0xFFFF},
        {vm::TYPE_LONG, {vm::TYPE_INT, 0xFFFFFFFFu}, ~uint64_t{0}},
        {vm::TYPE_LONG, {vm::TYPE_CHAR, 0xFFFF}, 0xFFFF},
        {vm::TYPE_DOUBLE, {vm::TYPE_LONG, static_cast<uint64_t>(-5)}, dbl(-5.0)},
        {vm::TYPE_BOOL, {vm::TYPE_BOOL, 1}, 1},
        {vm::TYPE_BOOL, {vm::TYPE_INT, 1}, 0xA5},
        {vm::TYPE_BYTE, {vm::TYPE_BOOL, 1}, 1},
    };
    for (const Case& c : cases) {
        for (Place place : {IMMEDIATE, LOCAL}) {
            SCOPED_TRACE("element type " + std::to_string(c.element) + ", value type " +
                         std::to_string(c.value.type) + ", place " + std::to_string(place));
            vm::Array* array = setUp("storeElement", ARRAY, c.element, LOCAL, LOCAL,
                                     {vm::TYPE_INT, 1}, &c.value, place);
            ASSERT_NE(array, nullptr);
            EXPECT_EQ(exec::interpret(ctx), 0);
            uint64_t bits = 0;
            uint32_t size = vm::elementSize(c.element);
            auto* bytes = static_cast<uint8_t*>(array->dataPointer());
            std::memcpy(&bits, bytes + size, size);
            EXPECT_EQ(bits, c.stored);
            EXPECT_EQ(bytes[0], 0xA5);
            EXPECT_EQ(bytes[2 * size], 0xA5);
            EXPECT_EQ(r(0).typeCode(), c.value.type);
            EXPECT_EQ(r(0).payload, c.value.bits);
            r(0).clear();
        }
    }
}

TEST_F(ElementFastPathTest, PositionsOutsideRaiseWithTheRawPositionAndChangeNothing) {
    struct Case {
        const char* opcode;
        Number index;
        const char* position;
    } cases[] = {
        {"storeElement", {vm::TYPE_INT, 0xFFFFFFFFu}, "4294967295"},
        {"storeElement", {vm::TYPE_LONG, static_cast<uint64_t>(-1)}, "-1"},
        {"loadElement", {vm::TYPE_INT, 3}, "3"},
        {"loadElement", {vm::TYPE_LONG, static_cast<uint64_t>(INT64_MIN)}, "-9223372036854775808"},
    };
    const Number value{vm::TYPE_INT, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.opcode) + " at " + c.position);
        bool store = std::strcmp(c.opcode, "storeElement") == 0;
        vm::Array* array = setUp(c.opcode, ARRAY, vm::TYPE_INT, LOCAL, LOCAL, c.index,
                                 store ? &value : nullptr, LOCAL);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(exec::interpret(ctx), 161);
        EXPECT_EQ(pendingClass(), vm::wellKnownClasses().indexOutOfBoundsException);
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "object = 0x%08X , type = 4, length of array  = 3, access index = %s",
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(array)), c.position);
        EXPECT_EQ(pendingMessage(), expected);
        EXPECT_EQ(std::memcmp(array->dataPointer(), saved, storageBytes(array)), 0);
        EXPECT_EQ(static_cast<int64_t>(r(0).payload), R0_BEFORE);
        clearPending();
    }
}

// An array that only R0 holds is read before R0 is overwritten: the element
// arrives, and the array goes with R0's old content.
TEST_F(ElementFastPathTest, ArrayHeldOnlyByR0IsUsedBeforeR0IsOverwritten) {
    struct Case {
        const char* instruction;
        uint8_t r0Type;
        uint64_t r0Payload;
    } cases[] = {
        {"loadElement r0, 1", vm::TYPE_LONG, 0xA5A5A5A5A5A5A5A5ull},
        {"storeElement r0, 1, 5", vm::TYPE_INT, 5},
        {"storeElement r0, int[1], 2.5", vm::TYPE_DOUBLE, dbl(2.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        link(std::string("        ") + c.instruction + "\n        endOfCode\n");
        vm::Array* array = arrayInRegister(0, vm::TYPE_LONG, 2);
        ASSERT_NE(array, nullptr);
        std::memset(array->dataPointer(), 0xA5, 16);
        EXPECT_EQ(exec::interpret(ctx), 0);
        EXPECT_EQ(r(0).typeCode(), c.r0Type);
        EXPECT_EQ(r(0).payload, c.r0Payload);
        r(0).clear();
    }
}

}  // namespace
