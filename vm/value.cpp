/*
 * Implements the cell's writes, typed reads and access to the held object, plus helpers for runs
 * of cells. A write opens a CellWrite, moves the old content into its record with detachContent,
 * then stores the new payload and type byte; the record is released once the lock is gone. Reads
 * take a CellRead and convert the payload by TypeCode. The shared flag must survive each step of a
 * write, because unlocking tests it again.
 */
#include "vm/value.h"

#include <new>

#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/convert.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/stringbuffer.h"

namespace vm {

void ValueReleaseRecord::release() {
    uint8_t code = typeCode;
    // Cleared before anything is released, so a second call on this record finds nothing to do.
    typeCode = TYPE_NULL;
    if (code == TYPE_STRING) {
        StringBuffer::release(reinterpret_cast<const char*>(payload));
    } else if (code == TYPE_OBJECT && payload != 0) {
        Object* object = reinterpret_cast<Object*>(payload);
        // The count goes back the way it was taken: as an edge when the cell had an owner, as a
        // direct reference otherwise.
        if (owner != nullptr) {
            removeEdge(object, owner);
        } else {
            releaseRef(object);
        }
    }
}

// Copies source into local and takes a count of its own under the read lock, so the content
// outlives a later write to source. The old content of local is overwritten without release, so it
// must hold no count.
void readCounted(Value& source, Value& local) {
    CellRead read(source);
    uint8_t t = source.typeByte();
    local.payload = source.payload;
    local.length = source.length;
    local.owner = nullptr;
    // The local cell needs no locking, so the shared flag goes while the others stay: 0x38, a
    // shared foreign String, becomes 0x18.
    local.storeTypeByte(t & static_cast<uint8_t>(~FLAG_SHARED));
    uint8_t code = t & TYPE_MASK;
    if (code == TYPE_STRING && (t & FLAG_FOREIGN_TEXT) == 0) {
        StringBuffer::addRef(source.textPayload());
    } else if (code == TYPE_OBJECT && source.payload != 0) {
        addRef(source.objectPayload());
    }
}

// The shared flag goes too and no count is given back, so the cell must not hold one that is still
// needed.
void Value::reset() {
    payload = 0;
    storeTypeByte(0);
    length = 0;
    owner = nullptr;
}

void Value::constructObject(gcObject* newOwner, Object* object) {
    lock.clear();
    reset();
    // Stored before counting, since the owner decides between an edge and a direct reference.
    owner = newOwner;
    if (object != nullptr) {
        payload = reinterpret_cast<uint64_t>(object);
        storeTypeByte(TYPE_OBJECT);
        countHeldObject(*this, object);
    }
}

void Value::setFlags(uint8_t set, uint8_t clear) {
    uint8_t t = typeByte();
    // A bit in both arguments ends cleared, and the TypeCode stays. Type byte 0x28 with set 1 and
    // clear 2 gives (2 | 1) & ~2 = 1, so 0x18.
    uint8_t nibble = static_cast<uint8_t>(((t >> 4) | (set & 7)) & ~(clear & 7) & 7);
    storeTypeByte(static_cast<uint8_t>((t & TYPE_MASK) | (nibble << 4)));
}

// Must not run between a lock and its unlock: both test this flag, so a change in between would
// leave the lock held or give back one never taken.
void Value::setShared(bool shared) {
    uint8_t t = typeByte();
    storeTypeByte(shared ? (t | FLAG_SHARED) : (t & static_cast<uint8_t>(~FLAG_SHARED)));
}

void Value::resetKeepShared() {
    payload = 0;
    length = 0;
    storeTypeByte(typeByte() & FLAG_SHARED);
}

void Value::setObjectNoRef(Object* object) {
    payload = reinterpret_cast<uint64_t>(object);
    storeTypeByte(static_cast<uint8_t>((typeByte() & FLAG_SHARED) | TYPE_OBJECT));
}

// Afterwards both cells describe the same single count, so only one of them may release it. The
// lock words start at zero because a lock held on the source is not held on the copy.
void Value::copyBits(const Value& other) {
    lock.clear();
    payload = other.payload;
    storeTypeByte(other.typeByte());
    length = other.length;
    owner = other.owner;
}

// Moves the cell's count into the record without changing it. Foreign text, type markers and
// primitives carry no count and leave the record as it was. The cell's owner stays in place for
// the next object stored.
void Value::detachContent(ValueReleaseRecord& record) {
    uint8_t t = typeByte();
    uint8_t code = t & TYPE_MASK;
    if (code == TYPE_OBJECT) {
        record = {payload, owner, TYPE_OBJECT};
    } else if (code == TYPE_STRING && (t & FLAG_FOREIGN_TEXT) == 0) {
        record = {payload, nullptr, TYPE_STRING};
    }
    length = 0;
    payload = 0;
    // Only the shared flag remains, so that the unlock still matches the lock: 0x2A becomes 0x20.
    storeTypeByte(t & FLAG_SHARED);
}

void Value::detachContentKeepType(ValueReleaseRecord& record) {
    uint8_t t = typeByte();
    uint8_t code = t & TYPE_MASK;
    if (code == TYPE_OBJECT || code == TYPE_STRING) {
        detachContent(record);
        return;
    }
    payload = 0;
    // The address flag is dropped along with the value: a shared address, 0x65, becomes a shared
    // long 0, 0x25.
    storeTypeByte(static_cast<uint8_t>((t & FLAG_SHARED) | code));
}

// The slow path of storePrimitiveQuick, for cells that are shared or hold a String, type marker or
// object.
void Value::storePrimitive(uint8_t typeCode, uint64_t bits) {
    CellWrite write(*this);
    detachContent(write.record);
    payload = bits;
    storeTypeByte(static_cast<uint8_t>((typeByte() & FLAG_SHARED) | typeCode));
}

void Value::setAddress(const void* address) {
    CellWrite write(*this);
    detachContent(write.record);
    payload = reinterpret_cast<uint64_t>(address);
    storeTypeByte(static_cast<uint8_t>((typeByte() & FLAG_SHARED) | TYPE_LONG | FLAG_ADDRESS));
}

void Value::setObject(Object* object) {
    CellWrite write(*this);
    detachContent(write.record);
    if (object != nullptr) {
        payload = reinterpret_cast<uint64_t>(object);
        storeTypeByte(static_cast<uint8_t>((typeByte() & FLAG_SHARED) | TYPE_OBJECT));
        // The new count is taken before the record gives back the old one, so storing the object
        // already held cannot destroy it in between.
        countHeldObject(*this, object);
    }
}

void Value::setObjectOwned(gcObject* newOwner, Object* object) {
    CellWrite write(*this);
    // The old object was counted under the old owner, which the record keeps.
    detachContent(write.record);
    // Set even when no object follows, and before the new object is counted under it.
    owner = newOwner;
    if (object != nullptr) {
        payload = reinterpret_cast<uint64_t>(object);
        storeTypeByte(static_cast<uint8_t>((typeByte() & FLAG_SHARED) | TYPE_OBJECT));
        countHeldObject(*this, object);
    }
}

bool Value::setString(Context* ctx, const char* bytes, uint64_t count) {
    if (bytes == nullptr) {
        count = 0;
    }
    bool stored = true;
    {
        CellWrite write(*this);
        detachContent(write.record);
        uint8_t shared = typeByte() & FLAG_SHARED;
        if (count == 0) {
            payload = reinterpret_cast<uint64_t>(StringBuffer::emptyText());
            storeTypeByte(static_cast<uint8_t>(shared | TYPE_STRING | FLAG_FOREIGN_TEXT));
        } else if (char* text = StringBuffer::create(count); text != nullptr) {
            // The old buffer is still held by the record, so bytes may point into this cell's own
            // previous text.
            std::memcpy(text, bytes, count);
            text[count] = 0;
            payload = reinterpret_cast<uint64_t>(text);
            // The cast loses nothing, since create refuses lengths above MAX_LENGTH, which is
            // below 2^32.
            length = static_cast<uint32_t>(count);
            storeTypeByte(static_cast<uint8_t>(shared | TYPE_STRING));
        } else {
            // The detach has already left the cell null, with its shared flag kept.
            stored = false;
        }
    }
    // Raised after unlocking: the raise writes the Context's pending exception,
    // which may release an object.
    if (!stored) {
        exec::throwOutOfMemory(ctx);
    }
    return stored;
}

bool Value::setQoString(Context* ctx, const qostl::qoString& text) {
    return setString(ctx, text.data, text.data == nullptr ? 0 : text.length);
}

// Stores the pointer itself, so the text must outlive this cell and each copy that carries the
// foreign-text flag, such as one made by readCounted.
void Value::setStringLiteral(const char* text, uint32_t count) {
    CellWrite write(*this);
    detachContent(write.record);
    if (text == nullptr || count == 0) {
        text = StringBuffer::emptyText();
        count = 0;
    }
    payload = reinterpret_cast<uint64_t>(text);
    length = count;
    storeTypeByte(
        static_cast<uint8_t>((typeByte() & FLAG_SHARED) | TYPE_STRING | FLAG_FOREIGN_TEXT));
}

void Value::clear() {
    uint8_t t = typeByte();
    if ((t & FLAG_SHARED) == 0) {
        // Relies on the order of the TypeCodes: null and the primitives are 0 to 7, below
        // TYPE_STRING.
        if ((t & TYPE_MASK) < TYPE_STRING) {
            // Nothing to release: only the TypeCode goes, the payload bits stay.
            storeTypeByte(0);
            return;
        }
        ValueReleaseRecord record;
        detachContent(record);
        record.release();
        return;
    }
    CellWrite write(*this);
    // Read again, since another thread may have changed the content before the lock was obtained.
    t = typeByte();
    if ((t & TYPE_MASK) < TYPE_STRING) {
        storeTypeByte(FLAG_SHARED);
    } else {
        detachContent(write.record);
    }
}

// Readers. Each writes only for the TypeCodes it converts.

bool Value::getByte(uint8_t& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    // The numbers and bool are the adjacent codes 1 to 7, so this range test, repeated in the
    // readers below, rejects null, Strings, type markers and objects.
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    out = static_cast<uint8_t>(convertNumeric(TYPE_BYTE, code, payload));
    return true;
}

bool Value::toChar(char& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    int64_t v = code == TYPE_DOUBLE ? truncateToInt32(std::bit_cast<double>(payload))
                                    : widenInteger(code, payload);
    // Keeps the low 8 bits: an int 321 (0x141) gives 0x41, the character A.
    out = static_cast<char>(static_cast<uint8_t>(v));
    return true;
}

bool Value::getChar(uint16_t& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    out = static_cast<uint16_t>(convertNumeric(TYPE_CHAR, code, payload));
    return true;
}

bool Value::getShort(int16_t& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    // Passing through the unsigned type of the same width keeps the bit pattern, so 0xffff reads
    // as -1.
    out = static_cast<int16_t>(static_cast<uint16_t>(convertNumeric(TYPE_SHORT, code, payload)));
    return true;
}

bool Value::getInt(int32_t& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    out = static_cast<int32_t>(static_cast<uint32_t>(convertNumeric(TYPE_INT, code, payload)));
    return true;
}

bool Value::getLong(int64_t& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    out = static_cast<int64_t>(convertNumeric(TYPE_LONG, code, payload));
    return true;
}

bool Value::getUnsignedLong(uint64_t& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    // Doubles have their own conversion because values from 2^63 up do not fit a signed long.
    // Integers keep their bits, so a long -1 reads as 2^64 - 1.
    out = code == TYPE_DOUBLE ? truncateToUint64(std::bit_cast<double>(payload))
                              : static_cast<uint64_t>(widenInteger(code, payload));
    return true;
}

bool Value::getDouble(double& out) {
    CellRead read(*this);
    uint8_t code = typeCode();
    if (code < TYPE_BYTE || code > TYPE_BOOL) {
        return false;
    }
    out = std::bit_cast<double>(convertNumeric(TYPE_DOUBLE, code, payload));
    return true;
}

bool Value::getBool(bool& out) {
    CellRead read(*this);
    if (typeCode() != TYPE_BOOL) {
        return false;
    }
    out = (payload & 0xff) != 0;
    return true;
}

void* Value::dataPointer() {
    CellRead read(*this);
    uint8_t t = typeByte();
    // Tested before the TypeCode, because an address is stored as a long and would otherwise yield
    // the location of the payload.
    if ((t & FLAG_ADDRESS) != 0) {
        return reinterpret_cast<void*>(payload);
    }
    switch (t & TYPE_MASK) {
        case TYPE_STRING:
            return reinterpret_cast<void*>(payload);
        case TYPE_OBJECT:
            return payload == 0 ? nullptr : objectPayload()->dataPointer();
        default:
            // Points into the cell itself, so it is good only while the cell stays in place, and
            // the read lock is already gone when the caller uses it.
            return &payload;
    }
}

void* Value::asPointer() {
    CellRead read(*this);
    if (typeCode() == TYPE_OBJECT) {
        return payload == 0 ? nullptr : objectPayload()->pointerPayload();
    }
    // The payload itself serves as the address: a long 0x1000 gives 0x1000 here, whereas
    // dataPointer gives the payload's location unless the address flag is set.
    return reinterpret_cast<void*>(payload);
}

// Reaching the held object. Look-ups run under the read lock; operations that
// may release objects or run script code hold the object by a reference instead,
// so that no cell lock is held while they run.

void Value::bindClosure(Closesure* closure) {
    HeldObject held(*this);
    if (held.get() != nullptr) {
        held.get()->bindClosure(closure);
    }
}

bool Value::isClassObject() {
    CellRead read(*this);
    Object* object = heldObject(*this);
    return object != nullptr && object->isLoadedClass();
}

void* Value::methodCell(int32_t level, int64_t index) {
    CellRead read(*this);
    uint8_t code = typeCode();
    // A String has no object to ask, so its methods come from the well-known String class, or null
    // while that is not set.
    if (code == TYPE_STRING) {
        Class* stringClass = wellKnownClasses().string;
        return stringClass == nullptr ? nullptr : stringClass->methodCell(level, index);
    }
    Object* object = heldObject(*this);
    return object == nullptr ? nullptr : object->methodCell(level, index);
}

void Value::setField(int32_t level, int64_t index, Value* value) {
    HeldObject held(*this);
    if (held.get() != nullptr) {
        held.get()->setField(level, index, value);
    }
}

Value* Value::secondFieldCell(int32_t level, int64_t index) {
    CellRead read(*this);
    Object* object = heldObject(*this);
    return object == nullptr ? nullptr : object->secondFieldCell(level, index);
}

// The lock ends on return and no reference is taken, so the caller must keep the object alive
// while using the cell.
Value* Value::fieldCell(int32_t level, int64_t index) {
    CellRead read(*this);
    Object* object = heldObject(*this);
    return object == nullptr ? nullptr : object->fieldCell(level, index);
}

Value* Value::capturedCell(int32_t level, int64_t index) {
    CellRead read(*this);
    Object* object = heldObject(*this);
    return object == nullptr ? nullptr : object->capturedCell(level, index);
}

void Value::thisAtLevel(Context* ctx, int32_t level, Value* result) {
    HeldObject held(*this);
    if (held.get() == nullptr) {
        // Nothing is written to result on this path.
        exec::throwNullPointer(ctx);
        return;
    }
    held.get()->thisAtLevel(ctx, level, result);
}

bool Value::isArrayInstance(Context* ctx, Value* classCell, int32_t dimensions) {
    uint8_t code = typeCode();
    if (code == TYPE_NULL) {
        return true;
    }
    Object* object = heldObject(*this);
    return object != nullptr && object->isInstanceOfArray(ctx, classCell, dimensions);
}

// Value sequences.

void destroyValues(Value* cells, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        cells[i].~Value();
    }
}

// Must run upwards, because the ranges may overlap: moving cells 2 and 3 to 1 and 2 reads cell 2
// before cell 3 overwrites it. The counts move with the bits, as the destructor releases nothing.
void moveValuesDown(Value* target, Value* source, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        target[i].copyBits(source[i]);
        source[i].~Value();
    }
}

// Needs position + n <= size, or the unsigned count of cells to move wraps. With size 5, position
// 1 and n 2, cells 3 and 4 move to 1 and 2. The erased cells must be cleared beforehand, and the
// caller lowers its own size.
void eraseValues(Value* cells, uint64_t size, uint64_t position, uint64_t n) {
    destroyValues(cells + position, n);
    moveValuesDown(cells + position, cells + position + n, size - position - n);
}

Value* allocateValueArray(uint64_t count) {
    // Keeps the byte count from overflowing: 2^40 cells of 32 bytes are 2^45 bytes.
    if (count > (uint64_t{1} << 40)) {
        return nullptr;
    }
    // Three cells take 8 + 96 = 104 bytes. A count of 0 still allocates the prefix, so that result
    // must be freed too.
    auto* block = static_cast<uint64_t*>(qostl::qoAlloc(8 + count * sizeof(Value)));
    if (block == nullptr) {
        return nullptr;
    }
    *block = count;
    auto* cells = reinterpret_cast<Value*>(block + 1);
    for (uint64_t i = 0; i < count; ++i) {
        ::new (static_cast<void*>(cells + i)) Value();
    }
    return cells;
}

// Reads the 8 bytes before the first cell, so it accepts only a non-null pointer from
// allocateValueArray.
uint64_t valueArrayCount(const Value* cells) {
    return *(reinterpret_cast<const uint64_t*>(cells) - 1);
}

void freeValueArray(Value* cells) {
    if (cells == nullptr) {
        return;
    }
    // The test sees i before the decrement, so the body runs from count - 1 down to 0, and not at
    // all for an empty array. Cells that hold counts must be cleared first.
    for (uint64_t i = valueArrayCount(cells); i-- > 0;) {
        cells[i].~Value();
    }
    qostl::qoFree(reinterpret_cast<uint64_t*>(cells) - 1);
}

}  // namespace vm
