#pragma once
// A Value is one 32-byte cell; program images hold these cells and write them in
// place, so all-zero bytes are a valid null cell: unlocked, no flags, no owner.
//   +0  i32 lock count    +4  u16 guard          (ValueReadLock)
//   +8  u64 payload       +16 u8  type: TypeCode (low nibble) and flags (high nibble)
//   +20 u32 String length +24 owner (gcObject whose edges count the held object)
//
// The payload holds numbers in its low bytes with the rest cleared (byte, char,
// short, int zero-extended from their width), a double's bits, a String's text
// address, a type marker's number or an object's address. An object in a cell
// with an owner is counted as one edge owner -> object, without an owner as one
// direct reference. A String without the foreign-text flag points into a
// StringBuffer and holds one count of it; the empty String is always the static
// empty text with the foreign-text flag.
//
// Only cells with the shared flag lock; the others belong to one thread at a time
// and cost nothing extra. Every write detaches the old content into a release
// record under the write lock and releases it after unlocking, so no object is
// destroyed while a cell lock is held. The destructor releases nothing: holders
// clear a cell before its storage goes away. Cells are not copied by C++
// assignment: the assignment policies, copyFrom, moveFrom and copyBits say what
// happens to the counts.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/qovector.h"
#include "vm/valuelock.h"

namespace qostl {
struct qoString;
}

namespace vm {

class gcObject;
class Object;
class Context;
class Closesure;

enum TypeCode : uint8_t {
    TYPE_NULL = 0,
    TYPE_BYTE = 1,
    TYPE_CHAR = 2,
    TYPE_SHORT = 3,
    TYPE_INT = 4,
    TYPE_LONG = 5,
    TYPE_DOUBLE = 6,
    TYPE_BOOL = 7,
    TYPE_STRING = 8,
    TYPE_MARKER = 9,
    TYPE_OBJECT = 10,
};

enum ValueFlag : uint8_t {
    // The String's text is not a StringBuffer of this cell and carries no count.
    FLAG_FOREIGN_TEXT = 0x10,
    // The cell can be reached by several threads and locks on every access.
    FLAG_SHARED = 0x20,
    // The long payload is a memory address taken from another cell.
    FLAG_ADDRESS = 0x40,
};

constexpr uint8_t TYPE_MASK = 0x0f;

// What a write took out of a cell, released after the cell is unlocked:
// a StringBuffer (TYPE_STRING) or an object (TYPE_OBJECT), nothing otherwise.
struct ValueReleaseRecord {
    uint64_t payload = 0;
    gcObject* owner = nullptr;
    uint8_t typeCode = TYPE_NULL;

    void release();
};

// The policies of assignValue: what happens to the destination's old content
// before the source is stored.
enum class AssignPolicy : uint8_t {
    DETACH,             // old content released, destination takes the source's type
    DETACH_KEEP_TYPE,   // old content released, a primitive destination keeps its type
    RESET_KEEP_SHARED,  // destination treated as empty, nothing released
    NONE,               // destination keeps type and content
};

struct Value {
    ValueReadLock lock;
    uint64_t payload;
    uint8_t type;
    uint8_t reserved[3];
    uint32_t length;
    gcObject* owner;

    // Construction and shape (no lock).
    constexpr Value()
        : lock{0, 0, 0}, payload(0), type(0), reserved{0, 0, 0}, length(0), owner(nullptr) {}
    ~Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    // Payload, type byte, length and owner to 0; the lock words stay.
    void reset();
    // Constructs the cell owned by owner; with an object, holds and counts it.
    void constructObject(gcObject* newOwner, Object* object);
    void setOwner(gcObject* newOwner) { owner = newOwner; }
    // Flag nibble := (flags | set) & ~clear, with 1 for 0x10, 2 for 0x20, 4 for 0x40.
    void setFlags(uint8_t set, uint8_t clear);
    void setShared(bool shared);
    // Payload and length 0, TypeCode and flags cleared except the shared flag;
    // nothing is released (for cells whose content was moved away).
    void resetKeepShared();
    // TypeCode object with no lock and no count: a borrowed temporary whose holder
    // keeps the object alive and never clears the cell.
    void setObjectNoRef(Object* object);
    // Payload, type byte, length and owner copied, lock words 0, no count.
    void copyBits(const Value& other);

    uint8_t typeByte() const {
        return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(type)).load(std::memory_order_relaxed);
    }
    uint8_t typeCode() const { return typeByte() & TYPE_MASK; }
    uint8_t flags() const { return typeByte() & 0xf0; }
    bool isShared() const { return (typeByte() & FLAG_SHARED) != 0; }
    bool isNull() const { return typeCode() == TYPE_NULL; }
    // Raw views of the payload; no lock, no type test.
    Object* objectPayload() const { return reinterpret_cast<Object*>(payload); }
    const char* textPayload() const { return reinterpret_cast<const char*>(payload); }

    // Locks; each does nothing when the cell is not shared.
    void lockRead() {
        if (isShared()) {
            lock.lockShared();
        }
    }
    void unlockRead() {
        if (isShared()) {
            lock.unlockShared();
        }
    }
    void lockWrite() {
        if (isShared()) {
            lock.lockExclusive();
        }
    }
    void unlockWrite() {
        if (isShared()) {
            lock.unlockExclusive();
        }
    }

    // Writes: each follows the write rule and returns after the release.
    void setByte(uint8_t v) { storePrimitiveQuick(TYPE_BYTE, v); }
    void setChar(uint16_t v) { storePrimitiveQuick(TYPE_CHAR, v); }
    void setShort(int16_t v) { storePrimitiveQuick(TYPE_SHORT, static_cast<uint16_t>(v)); }
    void setInt(int32_t v) { storePrimitiveQuick(TYPE_INT, static_cast<uint32_t>(v)); }
    void setLong(int64_t v) { storePrimitiveQuick(TYPE_LONG, static_cast<uint64_t>(v)); }
    void setDouble(double v) { storePrimitiveQuick(TYPE_DOUBLE, std::bit_cast<uint64_t>(v)); }
    void setBool(bool v) { storePrimitiveQuick(TYPE_BOOL, v ? 1 : 0); }
    void setTypeMarker(int32_t v) { storePrimitiveQuick(TYPE_MARKER, static_cast<uint32_t>(v)); }
    // A long that is a memory address (flag 0x40).
    void setAddress(const void* address);
    // With an object: TypeCode object, counted; with none the cell ends null.
    void setObject(Object* object);
    void setObjectOwned(gcObject* newOwner, Object* object);
    // Copies the bytes into a new StringBuffer; length 0 stores the static empty
    // text. False after an allocation failure, which raises /OutOfMemoryException
    // on the Context and leaves the cell null.
    bool setString(Context* ctx, const char* bytes, uint64_t count);
    bool setQoString(Context* ctx, const qostl::qoString& text);
    // Text the cell does not own (literals of the image, lent text).
    void setStringLiteral(const char* text, uint32_t count);
    // Strings, type markers and objects are detached and released; a primitive
    // only loses its TypeCode (its payload bits stay). The address flag is
    // cleared, the shared flag stays; a shared cell is cleared under its lock.
    void clear();

    // Reads, under the read lock. Each writes its output only for the types it
    // converts and answers whether it wrote.
    bool getByte(uint8_t& out);
    bool toChar(char& out);
    bool getChar(uint16_t& out);
    bool getShort(int16_t& out);
    bool getInt(int32_t& out);
    bool getLong(int64_t& out);
    bool getUnsignedLong(uint64_t& out);
    bool getDouble(double& out);
    bool getBool(bool& out);

    // Raw access for the foreign-call bridge.
    int64_t rawInt() const { return static_cast<int32_t>(static_cast<uint32_t>(payload)); }
    void* dataPointer();
    void* asPointer();

    // Reaching the held object; a cell that holds none answers null or does nothing.
    void bindClosure(Closesure* closure);
    bool isClassObject();
    void* methodCell(int32_t level, int64_t index);
    void setField(int32_t level, int64_t index, Value* value);
    Value* secondFieldCell(int32_t level, int64_t index);
    Value* fieldCell(int32_t level, int64_t index);
    Value* capturedCell(int32_t level, int64_t index);
    // Raises /NullPointerException when the cell holds no object.
    void thisAtLevel(Context* ctx, int32_t level, Value* result);
    // A null cell answers true, other non-objects false.
    bool isArrayInstance(Context* ctx, Value* classCell, int32_t dimensions);

    // Assignment (vm/assign.cpp). The destination is this cell.
    // Takes the source's type and value.
    void assign(Value& source);
    // Keeps a primitive destination's type and converts the source into it.
    void assignConverted(Value& source);
    // For a destination whose content is not initialised or was moved away.
    void assignFresh(Value& source);
    // Sets the owner, then stores the source without touching the old content;
    // only for null destinations.
    void assignWithOwner(gcObject* newOwner, Value& source);
    // Copies a whole cell under the source's read lock; the destination is not
    // locked and an object gets no count (the caller accounts for it).
    void copyFrom(Value& source);
    // Moves the source's content here; the source ends null.
    void moveFrom(Value& source);
    // The interpreter's cast to the type of a class (a null casts to anything).
    void castTo(Context* ctx, Value* classCell, Value* result);
    // The cast to an array type of dimensions + 1 dimensions.
    void castToArray(Context* ctx, Value* classCell, int32_t dimensions, Value* result);

    // The write-rule steps of the policies, run under the write lock.
    void detachContent(ValueReleaseRecord& record);
    void detachContentKeepType(ValueReleaseRecord& record);

    // Attachments of the held object (vm/attachments.cpp). Each raises
    // /NullPointerException on a cell that holds no object.
    Object* attachment(Context* ctx, int64_t n);
    void setAttachment(Context* ctx, int64_t n, Object* object);
    void lockAttachments(Context* ctx);
    void unlockAttachments(Context* ctx);

    // Operators (vm/operators.cpp), called on the left cell. Each computes from
    // its operands and then writes the result Value with the typed setter of the
    // outcome's type, after every operand lock is released; an operand type
    // outside an operator's domain writes nothing. Integers wrap; the most
    // negative number divided by -1 is that number again, with remainder 0.
    // An integer zero divisor raises /DivByZeroException on the Context and
    // writes nothing; a double 0.0 divisor gives the IEEE result.
    //
    // Plain forms: the left cell is only read. +, -, *, / give an int (both
    // byte to int), a long (either long) or a double (either double); % and the
    // bitwise operators give a long; shifts give an int (byte to int, count
    // modulo 32) or a long (count modulo 64).
    void add(Value& right, Value& result);
    void sub(Value& right, Value& result);
    void mul(Value& right, Value& result);
    void div(Context* ctx, Value& right, Value& result);
    void rem(Context* ctx, int64_t divisor, Value& result);
    void shl(int32_t count, Value& result);
    void shr(int32_t count, Value& result);
    void bitAnd(int64_t operand, Value& result);
    void bitOr(int64_t operand, Value& result);
    void bitXor(int64_t operand, Value& result);
    // Compound forms: one read-modify-write of the left cell under its write
    // lock. The new value keeps the left's type and overwrites only the low
    // bytes of its width (type byte, length and owner untouched); the result
    // receives it with the left's type.
    void addAssign(Value& right, Value& result);
    void subAssign(Value& right, Value& result);
    void mulAssign(Value& right, Value& result);
    void divAssign(Context* ctx, Value& right, Value& result);
    void remAssign(Context* ctx, int64_t divisor, Value& result);
    void shlAssign(int32_t count, Value& result);
    void shrAssign(int32_t count, Value& result);
    void bitAndAssign(int64_t operand, Value& result);
    void bitOrAssign(int64_t operand, Value& result);
    void bitXorAssign(int64_t operand, Value& result);
    // Increments of a byte to long cell in its own width; the result receives
    // the new value (pre forms) or the value before the change (post forms).
    // When the result is the cell itself, it ends holding what the result got.
    void preIncrement(Value& result);
    void preDecrement(Value& result);
    void postIncrement(Value& result);
    void postDecrement(Value& result);

    // Internal: type byte store that readers of the shared flag may race with.
    void storeTypeByte(uint8_t t) {
        std::atomic_ref<uint8_t>(type).store(t, std::memory_order_relaxed);
    }

private:
    // An unshared cell without a String, object or type marker has nothing to
    // release or lock: the write is three stores.
    void storePrimitiveQuick(uint8_t typeCode, uint64_t bits) {
        uint8_t t = typeByte();
        if ((t & FLAG_SHARED) == 0 && (t & TYPE_MASK) < TYPE_STRING) {
            length = 0;
            payload = bits;
            storeTypeByte(typeCode);
            return;
        }
        storePrimitive(typeCode, bits);
    }
    void storePrimitive(uint8_t typeCode, uint64_t bits);
};

static_assert(sizeof(Value) == 32);
static_assert(offsetof(Value, lock) == 0);
static_assert(offsetof(Value, payload) == 8);
static_assert(offsetof(Value, type) == 16);
static_assert(offsetof(Value, reserved) == 17);
static_assert(offsetof(Value, length) == 20);
static_assert(offsetof(Value, owner) == 24);

// The core assignment routine; true in every outcome.
bool assignValue(Value& destination, Value& source, AssignPolicy policy);

// The bits of a payload of each TypeCode that carry its value.
constexpr uint64_t payloadWidthMask(uint8_t typeCode) {
    switch (typeCode) {
        case TYPE_BYTE:
            return 0xff;
        case TYPE_CHAR:
        case TYPE_SHORT:
            return 0xffff;
        case TYPE_INT:
            return 0xffffffffu;
        default:
            return ~uint64_t{0};
    }
}

// The plain path of Value::assign: two unshared cells, neither holding a String
// or an object, so nothing is counted, locked or released.
inline void Value::assign(Value& source) {
    if (this == &source) {
        return;
    }
    uint8_t dt = typeByte();
    uint8_t st = source.typeByte();
    uint8_t dc = dt & TYPE_MASK;
    uint8_t sc = st & TYPE_MASK;
    if (((dt | st) & FLAG_SHARED) == 0 && dc != TYPE_STRING && dc != TYPE_OBJECT &&
        sc != TYPE_STRING && sc != TYPE_OBJECT) {
        payload = source.payload & payloadWidthMask(sc);
        length = 0;
        storeTypeByte(static_cast<uint8_t>(sc | (sc == TYPE_LONG ? (st & FLAG_ADDRESS) : 0)));
        return;
    }
    assignValue(*this, source, AssignPolicy::DETACH);
}

// Value sequences: the element steps that containers of cells use.
// Runs the destructor of n cells (which releases nothing).
void destroyValues(Value* cells, uint64_t n);
// Moves n cells to a lower address by copyBits and destroys the sources.
void moveValuesDown(Value* target, Value* source, uint64_t n);
// Destroys n of the size cells at the position and closes the gap.
void eraseValues(Value* cells, uint64_t size, uint64_t position, uint64_t n);
// An array of cells behind an 8-byte count prefix: allocates it with count null
// cells (null when no memory), and destroys it last to first and frees it.
Value* allocateValueArray(uint64_t count);
void freeValueArray(Value* cells);
uint64_t valueArrayCount(const Value* cells);

}  // namespace vm

// Cells move between vector blocks as bit copies: no count changes hands, and a
// cell's destructor releases nothing.
template <>
struct qostl::qoVectorElement<vm::Value> {
    static constexpr bool kBitwiseMove = true;
    static bool copy(vm::Value* target, const vm::Value& source) {
        ::new (static_cast<void*>(target)) vm::Value();
        target->copyBits(source);
        return true;
    }
    static void destroy(vm::Value* element) { element->~Value(); }
    static void move(vm::Value* target, vm::Value* source, uint64_t count) {
        if (count != 0 && target != source) {
            std::memmove(static_cast<void*>(target), static_cast<const void*>(source),
                         count * sizeof(vm::Value));
        }
    }
};
