/*
 * Turns the operands of the current instruction into Values, cell pointers or plain integers, and
 * stores results back through them. The entry points read an operand's kind and 64-bit value and
 * choose by kind: immediates are decoded from the value's bits, while cell kinds go to small
 * helpers that return null for a cell that does not exist. A missing cell then reads as 0 or
 * leaves the target untouched, and a store to it is dropped. The typed loads decode immediates
 * themselves and send other kinds through a temporary Value and its typed getter. String constants
 * that are not text share one cached array per image record, filled under a single spin lock.
 */
#include "exec/operands.h"

#include <cstring>

#include "exec/exceptions.h"
#include "exec/image_format.h"
#include "exec/interpreter.h"
#include "foundation/locks.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/convert.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

// Guards the first fill of a string constant's array cache.
qostl::qoSpinLock stringCacheLock;

// The slot number is the low 32 bits of the value. Numbers from 0x80000000 up, negative as an int,
// are refused along with those past the frame, and a Context without a locals stack has no slots.
vm::Value* localSlot(vm::Context* ctx, uint64_t value) {
    vm::Closesure* stack = ctx->localsStack;
    uint32_t index = static_cast<uint32_t>(value);
    if (stack == nullptr || static_cast<int32_t>(index) < 0 || index >= stack->frameSize()) {
        return nullptr;
    }
    return stack->localAt(index);
}

// The range check keeps a bad register number from indexing past the Context's array; it gives
// null instead.
vm::Value* registerCell(vm::Context* ctx, uint64_t value) {
    uint32_t number = static_cast<uint32_t>(value);
    return number < vm::Context::REGISTERS ? &ctx->registers[number] : nullptr;
}

// The table is global to the runtime, not part of a Context. Only the low 32 bits count, so
// 0x100000002 names cell 2.
vm::Value* classTableCell(uint64_t value) {
    qostl::qoVector<vm::Value>& table = vm::runtimeGlobals().classTable;
    uint32_t number = static_cast<uint32_t>(value);
    return number < table.size ? table.at(number) : nullptr;
}

// A Value lying in the program image itself, at a signed distance from the instruction's end. The
// const is cast away because storeOperand and assignToOperand write these cells too.
vm::Value* imageCell(vm::Context* ctx, uint64_t value) {
    return reinterpret_cast<vm::Value*>(
        const_cast<uint8_t*>(codeAddressAfter(ctx, static_cast<int64_t>(value))));
}

// The object `this` holds; raises /NullPointerException when it holds none.
vm::Object* thisObject(vm::Context* ctx) {
    if (ctx->thisValue.typeCode() != vm::TYPE_OBJECT) {
        throwNullPointer(ctx);
        return nullptr;
    }
    return ctx->thisValue.objectPayload();
}

// thisObject serves only as the check that raises; the lookup itself goes through thisValue. The
// value 0x0000000100000002 asks for index 2 at level 1, one enclosing instance out.
vm::Value* memberCell(vm::Context* ctx, uint64_t value) {
    if (thisObject(ctx) == nullptr) {
        return nullptr;
    }
    return ctx->thisValue.fieldCell(operandLevel(value), operandIndex(value));
}

vm::Value* capturedCell(vm::Context* ctx, uint64_t value) {
    if (thisObject(ctx) == nullptr) {
        return nullptr;
    }
    return ctx->thisValue.capturedCell(operandLevel(value), operandIndex(value));
}

// The cell of a cell kind, for the raw integer reads; null for other kinds.
vm::Value* rawCell(vm::Context* ctx, uint8_t kind, uint64_t value) {
    // Class cells are left out on purpose of this switch's result: anyOperandAddress adds them,
    // while the integer reads get null for them and so yield 0.
    switch (kind) {
        case OPERAND_LOCAL:
            return localSlot(ctx, value);
        case OPERAND_CAPTURED:
            return capturedCell(ctx, value);
        case OPERAND_MEMBER:
            return memberCell(ctx, value);
        case OPERAND_DISPLACEMENT:
            return imageCell(ctx, value);
        case OPERAND_REGISTER:
            return registerCell(ctx, value);
        default:
            return nullptr;
    }
}

// The cell's type is not consulted: the caller gets the payload bits as they stand, with no
// conversion.
uint64_t readPayloadRaw(vm::Value* cell) {
    return cell == nullptr ? 0 : cell->payload;
}

// The copy reinterprets the bits without converting them; reading through a cast pointer would
// break the aliasing rules.
double bitsToDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

// Immediates are set on out and return at once; cell kinds only pick a source, which the single
// assign at the end copies. A missing cell leaves source null and out unchanged, so callers should
// pass an out whose old content is acceptable.
void loadAnyOperand(vm::Context* ctx, uint32_t i, vm::Value& out) {
    uint8_t kind = operandKind(ctx, i);
    uint64_t value = operandValueRaw(ctx, i);
    vm::Value* source = nullptr;
    switch (kind) {
        case OPERAND_INT:
            // The high half is dropped before the sign is applied: 0x00000000FFFFFFFF loads as -1.
            out.setInt(static_cast<int32_t>(static_cast<uint32_t>(value)));
            return;
        case OPERAND_LONG:
            out.setLong(static_cast<int64_t>(value));
            return;
        case OPERAND_DOUBLE:
            out.setDouble(bitsToDouble(value));
            return;
        case OPERAND_BOOL:
            out.setBool(value != 0);
            return;
        case OPERAND_BYTE:
            out.setByte(static_cast<uint8_t>(value));
            return;
        case OPERAND_CHAR:
            out.setChar(static_cast<uint16_t>(value));
            return;
        case OPERAND_SHORT:
            out.setShort(static_cast<int16_t>(value));
            return;
        case OPERAND_TYPE_MARKER:
            out.setTypeMarker(static_cast<int32_t>(static_cast<uint32_t>(value)));
            return;
        case OPERAND_LOCAL:
            source = localSlot(ctx, value);
            break;
        case OPERAND_CAPTURED:
            source = capturedCell(ctx, value);
            break;
        case OPERAND_MEMBER:
            source = memberCell(ctx, value);
            break;
        case OPERAND_DISPLACEMENT:
            source = imageCell(ctx, value);
            break;
        case OPERAND_EXCEPTION:
            source = &ctx->pendingException;
            break;
        case OPERAND_REGISTER:
            source = registerCell(ctx, value);
            break;
        case OPERAND_CLASS:
            source = classTableCell(value);
            break;
        case OPERAND_THIS_AT_LEVEL:
            // Level 0 is the current this and takes the common assign. For outer levels
            // thisAtLevel is handed out directly, so source stays null and the assign below is
            // skipped.
            if (value == 0) {
                source = &ctx->thisValue;
            } else {
                ctx->thisValue.thisAtLevel(ctx, static_cast<int32_t>(value), &out);
            }
            break;
        case OPERAND_STRING:
            loadStringConstant(ctx, static_cast<int64_t>(value), out);
            return;
        // OPERAND_NULL and kinds that cannot be loaded as a value end here, leaving out as it was.
        default:
            return;
    }
    if (source != nullptr) {
        out.assign(*source);
    }
}

// The target is always operand 0. Locals and image cells are stored with assignConverted, apart
// from the integer shortcut for locals; the remaining kinds go through storeOperand, which does
// not call it.
void assignToOperand(vm::Context* ctx, vm::Value& value) {
    switch (operandKind(ctx, 0)) {
        case OPERAND_LOCAL:
            if (vm::Value* cell = localOrRegisterCell(ctx, 0)) {
                // The shortcut is tried first and reports whether it did the store; false means
                // the general assignment still has to run.
                if (!storeIntegerIntoLocal(*cell, value.typeByte(), value.payload)) {
                    cell->assignConverted(value);
                }
            }
            break;
        case OPERAND_DISPLACEMENT:
            if (vm::Value* cell = operandAddress(ctx, 0)) {
                cell->assignConverted(value);
            }
            break;
        case OPERAND_CAPTURED:
        case OPERAND_MEMBER:
        case OPERAND_EXCEPTION:
        case OPERAND_REGISTER:
            storeOperand(ctx, 0, value);
            break;
        default:
            break;
    }
}

// Captured variables and members are written through setters on the object or thisValue, so those
// cases return early; the others resolve a cell for the shared assign. When this holds no object,
// thisObject raises and the store is dropped.
void storeOperand(vm::Context* ctx, uint32_t i, vm::Value& value) {
    uint8_t kind = operandKind(ctx, i);
    uint64_t operand = operandValueRaw(ctx, i);
    vm::Value* cell = nullptr;
    switch (kind) {
        case OPERAND_LOCAL:
            cell = localSlot(ctx, operand);
            break;
        case OPERAND_DISPLACEMENT:
            cell = imageCell(ctx, operand);
            break;
        case OPERAND_EXCEPTION:
            cell = &ctx->pendingException;
            break;
        case OPERAND_REGISTER:
            cell = registerCell(ctx, operand);
            break;
        case OPERAND_CAPTURED:
            if (vm::Object* object = thisObject(ctx)) {
                object->setCaptured(operandLevel(operand), operandIndex(operand), &value);
            }
            return;
        case OPERAND_MEMBER:
            if (thisObject(ctx) != nullptr) {
                ctx->thisValue.setField(operandLevel(operand), operandIndex(operand), &value);
            }
            return;
        // Immediates and other kinds with no place to write to are ignored without raising.
        default:
            return;
    }
    if (cell != nullptr) {
        cell->assign(value);
    }
}

// Covers the raw cells plus the class table. The pending exception has no address here, although
// loadAnyOperand and storeOperand both accept it.
vm::Value* anyOperandAddress(vm::Context* ctx, uint32_t i) {
    uint8_t kind = operandKind(ctx, i);
    uint64_t value = operandValueRaw(ctx, i);
    if (kind == OPERAND_CLASS) {
        return classTableCell(value);
    }
    return rawCell(ctx, kind, value);
}

int32_t readOperandInt(vm::Context* ctx, uint32_t i) {
    uint8_t kind = operandKind(ctx, i);
    uint64_t value = operandValueRaw(ctx, i);
    switch (kind) {
        case OPERAND_INT:
        case OPERAND_LONG:
            return static_cast<int32_t>(static_cast<uint32_t>(value));
        case OPERAND_DOUBLE:
            return vm::truncateToInt32(bitsToDouble(value));
        case OPERAND_BYTE:
            // Bytes are unsigned and shorts signed: 0xFF as a byte reads 255, while 0xFFFF as a
            // short reads -1.
            return static_cast<int32_t>(value & 0xFF);
        case OPERAND_CHAR:
            return static_cast<int32_t>(value & 0xFFFF);
        case OPERAND_SHORT:
            return static_cast<int16_t>(static_cast<uint16_t>(value));
        default:
            // Kinds that name no raw cell, such as a string or a class, read as 0; for a cell the
            // low 32 bits of the payload are the result.
            return static_cast<int32_t>(
                static_cast<uint32_t>(readPayloadRaw(rawCell(ctx, kind, value))));
    }
}

int64_t readOperandLong(vm::Context* ctx, uint32_t i) {
    uint8_t kind = operandKind(ctx, i);
    uint64_t value = operandValueRaw(ctx, i);
    switch (kind) {
        case OPERAND_INT:
            // Narrowing to a signed int first makes the widening extend the sign: 0xFFFFFFFF gives
            // -1, not 4294967295.
            return static_cast<int32_t>(static_cast<uint32_t>(value));
        case OPERAND_LONG:
            return static_cast<int64_t>(value);
        case OPERAND_DOUBLE:
            return vm::truncateToInt64(bitsToDouble(value));
        case OPERAND_BYTE:
            return static_cast<int64_t>(value & 0xFF);
        case OPERAND_CHAR:
            return static_cast<int64_t>(value & 0xFFFF);
        case OPERAND_SHORT:
            return static_cast<int16_t>(static_cast<uint16_t>(value));
        default:
            // Unlike readOperandInt, this keeps all 64 payload bits.
            return static_cast<int64_t>(readPayloadRaw(rawCell(ctx, kind, value)));
    }
}

// Both target kinds come out as a distance from the instruction's end, so the caller treats them
// alike. 0 also stands for no target: an unknown kind or a method entry that was not found.
int64_t callTargetDisplacement(vm::Context* ctx, uint32_t i) {
    uint8_t kind = operandKind(ctx, i);
    uint64_t value = operandValueRaw(ctx, i);
    if (kind == OPERAND_DISPLACEMENT) {
        return static_cast<int64_t>(value);
    }
    if (kind == OPERAND_METHOD) {
        void* target = ctx->thisValue.methodCell(operandLevel(value), operandIndex(value));
        if (target == nullptr) {
            return 0;
        }
        // A method entry is an absolute address, so the instruction's end is subtracted. With the
        // end at 0x1000 and the target at 0x0F00, the unsigned difference wraps and the cast turns
        // it into -0x100.
        return static_cast<int64_t>(reinterpret_cast<uintptr_t>(target) -
                                    reinterpret_cast<uintptr_t>(codeAddressAfter(ctx, 0)));
    }
    return 0;
}

// Returns false only when no array could be made, in which case out is untouched.
bool loadStringConstant(vm::Context* ctx, int64_t displacement, vm::Value& out) {
    uint8_t* record = const_cast<uint8_t*>(codeAddressAfter(ctx, displacement));
    uint64_t length;
    // Copied bytewise because the record need not be aligned for a 64-bit read.
    std::memcpy(&length, record + STRING_RECORD_LENGTH, sizeof length);
    uint8_t* bytes = record + STRING_RECORD_BYTES;
    // Text takes neither the lock nor the cache; its length is cut to 32 bits.
    if (record[STRING_RECORD_MODE] == STRING_MODE_TEXT) {
        out.setStringLiteral(reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(length));
        return true;
    }
    vm::Array* array = nullptr;
    {
        // The lock spans the check, the creation and the cache write, so two threads loading the
        // same constant cannot each build an array.
        qostl::qoSpinHold hold(stringCacheLock);
        std::memcpy(&array, record + STRING_RECORD_CACHE, sizeof array);
        if (array == nullptr) {
            vm::VirtualMachine* machine = ctx->machine;
            array = machine == nullptr ? nullptr : machine->newArray();
            if (array == nullptr) {
                // The cache field is still null here, so a later load tries again; leaving the
                // scope releases the lock.
                return false;
            }
            // The array works on the record's own bytes. Since each load of this record yields the
            // same array, a change to its elements shows in all of them.
            array->attachForeignStorage(vm::TYPE_BYTE, bytes, static_cast<int64_t>(length));
            // The roots keep the array to the end of the run; the creation
            // reference goes once the root holds its own.
            machine->addRoot(array);
            vm::releaseRef(array);
            // Cached only once the array is filled in and rooted, so a pointer found in the record
            // refers to a finished array that stays alive.
            std::memcpy(record + STRING_RECORD_CACHE, &array, sizeof array);
        }
    }
    out.setObject(array);
    return true;
}

namespace {

// What the typed loads share: the immediates decoded inline, bool and type
// marker kept, every other kind loaded and read through the typed reader.
struct TypedLoad {
    uint8_t kind;
    uint64_t value;
    // True for whatever classify does not count as an immediate, which includes strings, classes
    // and OPERAND_NULL, not just real cells.
    bool cellKind;
};

TypedLoad classify(vm::Context* ctx, uint32_t i) {
    uint8_t kind = operandKind(ctx, i);
    // Relies on the immediates being numbered 0 to 6 without a gap; an immediate kind numbered
    // higher must be named here, as the type marker is.
    bool immediate = kind <= OPERAND_SHORT || kind == OPERAND_TYPE_MARKER;
    return TypedLoad{kind, operandValueRaw(ctx, i), !immediate};
}

// The getter's success flag is ignored: result starts at zero and stays so if the getter stores
// nothing. The temporary is cleared after the read to release what it loaded.
template <typename T, typename Reader>
T readThroughTemporary(vm::Context* ctx, uint32_t i, Reader reader) {
    vm::Value temporary;
    loadOperand(ctx, i, temporary);
    T result{};
    (temporary.*reader)(result);
    temporary.clear();
    return result;
}

// The immediate as a 64-bit integer by its own kind (kind 2 truncated).
int64_t immediateAsLong(const TypedLoad& load) {
    // Each kind is widened by its own signedness: byte 0xFF gives 255, short 0xFFFF gives -1. The
    // default returns the value whole, which suits a long; bool and type markers are handled by
    // the callers beforehand.
    switch (load.kind) {
        case OPERAND_INT:
            return static_cast<int32_t>(static_cast<uint32_t>(load.value));
        case OPERAND_DOUBLE:
            return vm::truncateToInt64(bitsToDouble(load.value));
        case OPERAND_BYTE:
            return static_cast<int64_t>(load.value & 0xFF);
        case OPERAND_CHAR:
            return static_cast<int64_t>(load.value & 0xFFFF);
        case OPERAND_SHORT:
            return static_cast<int16_t>(static_cast<uint16_t>(load.value));
        default:
            return static_cast<int64_t>(load.value);
    }
}

}  // namespace

void loadOperandAsDouble(vm::Context* ctx, uint32_t i, vm::Value& out) {
    TypedLoad load = classify(ctx, i);
    if (load.cellKind) {
        out.setDouble(readThroughTemporary<double>(ctx, i, &vm::Value::getDouble));
    } else if (load.kind == OPERAND_BOOL) {
        out.setBool(load.value != 0);
    } else if (load.kind == OPERAND_TYPE_MARKER) {
        out.setTypeMarker(static_cast<int32_t>(static_cast<uint32_t>(load.value)));
    } else if (load.kind == OPERAND_DOUBLE) {
        // A double must not take the integer path below, which would cut 2.5 to 2.
        out.setDouble(bitsToDouble(load.value));
    } else {
        // A long beyond 53 significant bits is rounded to the nearest representable double.
        out.setDouble(static_cast<double>(immediateAsLong(load)));
    }
}

void loadOperandAsInt(vm::Context* ctx, uint32_t i, vm::Value& out) {
    TypedLoad load = classify(ctx, i);
    if (load.cellKind) {
        out.setInt(readThroughTemporary<int32_t>(ctx, i, &vm::Value::getInt));
    } else if (load.kind == OPERAND_BOOL) {
        // Only the low 32 bits decide, so 0x100000000 is false here but true in loadOperandAsLong.
        out.setBool(static_cast<uint32_t>(load.value) != 0);
    } else if (load.kind == OPERAND_TYPE_MARKER) {
        out.setTypeMarker(static_cast<int32_t>(static_cast<uint32_t>(load.value)));
    } else if (load.kind == OPERAND_DOUBLE) {
        // Truncated straight to 32 bits, so an out-of-range double follows truncateToInt32 rather
        // than keeping the low half of a 64-bit result.
        out.setInt(vm::truncateToInt32(bitsToDouble(load.value)));
    } else {
        // A long keeps its low 32 bits: 0x100000005 becomes 5.
        out.setInt(static_cast<int32_t>(static_cast<uint32_t>(immediateAsLong(load))));
    }
}

void loadOperandAsLong(vm::Context* ctx, uint32_t i, vm::Value& out) {
    TypedLoad load = classify(ctx, i);
    if (load.cellKind) {
        out.setLong(readThroughTemporary<int64_t>(ctx, i, &vm::Value::getLong));
    } else if (load.kind == OPERAND_BOOL) {
        out.setBool(load.value != 0);
    } else if (load.kind == OPERAND_TYPE_MARKER) {
        out.setTypeMarker(static_cast<int32_t>(static_cast<uint32_t>(load.value)));
    } else {
        // Doubles need no branch of their own, since immediateAsLong already truncates them to 64
        // bits.
        out.setLong(immediateAsLong(load));
    }
}

void loadOperandAsChar(vm::Context* ctx, uint32_t i, vm::Value& out) {
    TypedLoad load = classify(ctx, i);
    if (load.cellKind) {
        out.setChar(readThroughTemporary<uint16_t>(ctx, i, &vm::Value::getChar));
    } else if (load.kind == OPERAND_BOOL) {
        out.setBool((load.value & 0xFFFF) != 0);
    } else if (load.kind == OPERAND_TYPE_MARKER) {
        out.setTypeMarker(static_cast<int32_t>(load.value & 0xFFFF));
    } else {
        // Any number is cut to its low 16 bits, unsigned: int -1 becomes 65535, and double 65537.9
        // becomes 65537 and then 1.
        out.setChar(static_cast<uint16_t>(immediateAsLong(load)));
    }
}

void loadOperandAsShort(vm::Context* ctx, uint32_t i, vm::Value& out) {
    TypedLoad load = classify(ctx, i);
    if (load.cellKind) {
        out.setShort(readThroughTemporary<int16_t>(ctx, i, &vm::Value::getShort));
    } else if (load.kind == OPERAND_BOOL) {
        out.setBool((load.value & 0xFFFF) != 0);
    } else if (load.kind == OPERAND_TYPE_MARKER) {
        // The marker is sign-extended from 16 bits, so 0xFFFF gives -1, where loadOperandAsChar
        // gives 65535.
        out.setTypeMarker(static_cast<int16_t>(static_cast<uint16_t>(load.value)));
    } else if (load.kind == OPERAND_DOUBLE) {
        // Goes through 32 bits and then keeps the low 16: 40000.0 becomes -25536.
        out.setShort(static_cast<int16_t>(vm::truncateToInt32(bitsToDouble(load.value))));
    } else {
        out.setShort(static_cast<int16_t>(static_cast<uint16_t>(immediateAsLong(load))));
    }
}

void loadOperandAsByte(vm::Context* ctx, uint32_t i, vm::Value& out) {
    TypedLoad load = classify(ctx, i);
    if (load.cellKind) {
        out.setByte(readThroughTemporary<uint8_t>(ctx, i, &vm::Value::getByte));
    } else if (load.kind == OPERAND_BOOL) {
        out.setBool((load.value & 0xFF) != 0);
    } else if (load.kind == OPERAND_TYPE_MARKER) {
        out.setTypeMarker(static_cast<int32_t>(load.value & 0xFF));
    } else {
        // Keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
        out.setByte(static_cast<uint8_t>(immediateAsLong(load)));
    }
}

void loadOperandAddress(vm::Context* ctx, uint32_t i, vm::Value& out) {
    vm::Value* cell = operandAddress(ctx, i);
    // A missing cell and a cell holding null raise alike. The test precedes any write, so a failed
    // load leaves out unchanged.
    if (cell == nullptr || cell->isNull()) {
        throwNullPointer(ctx);
        return;
    }
    out.setAddress(cell->dataPointer());
}

}  // namespace exec
