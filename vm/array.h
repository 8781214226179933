#pragma once
// Array: the object kind of script arrays of every element type.
//
// Primitive elements lie packed in one qoAlloc block at their natural width
// (byte and bool 1 byte, char and short 2, int 4, long and double 8), with room
// for one element more than the length. String and object elements are Value
// cells owned by the array, behind an 8-byte count prefix that holds length + 1;
// they are shared cells, so that two threads storing into one element release its
// old content once and a reader never sees a half-written cell. Element types 0
// and 9 have no storage.
//
// An array knows its element type (the Object type code), its length (a long
// cell) and its element class (a cell holding the class of the elements, or the
// descriptor of an array type). The descriptor of the k-dimensional array of T is
// attachment k of T's class object: an Array whose element class is descriptor
// k - 1, and T itself for k = 1. Descriptors are made before the class's
// attachment lock is taken and stored under it only if the slot is still empty,
// so no collected object is made while that spin lock is held.
//
// The bytes of every block an array holds are added to the array-storage counter
// when the block is taken and the same amount is taken off when it is freed.

#include <cstdint>
#include <cstring>

#include "vm/convert.h"
#include "vm/object.h"
#include "vm/value.h"

namespace vm {

class Context;
class VirtualMachine;

// One text of Array::initStrings.
struct ArrayText {
    const char* bytes;
    uint64_t length;
};

// The compound operations on one element.
enum class ElementOp : uint8_t {
    ADD,
    SUB,
    MUL,
    DIV,
    REM,
    XOR,
    AND,
    OR,
    SHR,
    SHL,
    INCREMENT,
    DECREMENT,
};

class Array : public Object {
public:
    // The deepest array type the runtime makes; deeper requests are refused.
    static constexpr int32_t MAX_DIMENSIONS = 255;

    Array();
    ~Array() = default;

    // No storage, both cells owned by the array, length the int 0.
    void setupCells();

    void freeToPool(VirtualMachine* machine) override;
    void clear() override;
    bool isArray() override { return true; }
    void* dataPointer() override { return storage_; }
    // (0, 0) gives the length cell; anything else null.
    Value* fieldCell(int32_t level, int64_t index) override;
    bool isInstanceOfArray(Context* ctx, Value* classCell, int32_t dimensions) override;
    bool isAssignableTo(Object* cls) override;
    // Copies count elements from source[p] to this[q]; false when it raised.
    virtual bool arrayCopy(Context* ctx, Array* source, int64_t p, int64_t q, int64_t count);

    // Fills of a new array; each answers false after raising on the Context.
    bool initWithCount(Context* ctx, uint8_t typeCode, int64_t n);
    bool initStrings(Context* ctx, const ArrayText* texts, int64_t n);
    bool initFromBytes(Context* ctx, uint8_t typeCode, const void* bytes, uint64_t byteCount);
    // The qoAlloc buffer becomes storage owned and freed by the array.
    bool adoptBuffer(Context* ctx, uint8_t typeCode, void* buffer, uint64_t byteCount);
    void attachStorage(uint8_t typeCode, void* buffer, int64_t n);
    // Storage the array never frees.
    void attachForeignStorage(uint8_t typeCode, void* buffer, int64_t n);
    // Forgets storage attached as foreign: length 0, no storage.
    void detachForeignStorage() {
        if (storageNotOwned_ != 0) {
            storage_ = nullptr;
            setLength(0);
        }
    }
    bool initZeroed(Context* ctx, uint8_t typeCode, int64_t n, Value* classCell);
    bool initFromStackDims(Context* ctx);
    bool initFromStackElements(Context* ctx);
    void setLength(int64_t n) { lengthCell_.setLong(n); }
    // The element class for elements with d further dimensions (d <= 0: the
    // class cell itself). False when a descriptor could not be made.
    bool setElementClass(Context* ctx, int32_t d, Value* classCell);

    int64_t length() const { return static_cast<int64_t>(lengthCell_.payload); }
    Object* elementClass() const {
        return elementClassCell_.typeCode() == TYPE_OBJECT ? elementClassCell_.objectPayload()
                                                           : nullptr;
    }
    bool storageOwned() const { return storageNotOwned_ == 0; }
    // Bytes this array added to the array-storage counter.
    int64_t countedBytes() const { return countedBytes_; }

    // Element access; out-of-range positions raise /IndexOutOfBoundsException.
    bool getElement(Context* ctx, int64_t position, Value& result);
    bool getElementAtValue(Context* ctx, Value& index, Value& result);
    bool setElement(Context* ctx, int64_t position, Value& source);
    bool setElementAtValue(Context* ctx, Value& index, Value& source);

    // The interpreter's quick element access. Both need an array of a primitive
    // element type with storage (hasPrimitiveStorage) and a position inside it;
    // they raise nothing and take no lock. readPrimitiveAt stores the element into
    // the result with the setter of the element type. writePrimitiveAt converts
    // the payload bits of a source of TypeCode 1 to 7 exactly as setElement reads
    // such a source, so a bool element takes only a bool.
    bool hasPrimitiveStorage() const {
        return storage_ != nullptr && typeCode() >= TYPE_BYTE && typeCode() <= TYPE_BOOL;
    }
    bool holdsPosition(int64_t position) const { return position >= 0 && position < length(); }
    inline void readPrimitiveAt(int64_t position, Value& result) const;
    inline void writePrimitiveAt(int64_t position, uint8_t sourceType, uint64_t bits);

    // Compound assignment of one element: the result gets the new element (the
    // old one for the post forms). Answers false when nothing was done.
    bool elementOperation(Context* ctx, int64_t position, ElementOp op, Value* operand,
                          int32_t count, int32_t form, Value& result);
    bool elementAddAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::ADD, &operand, 0, 0, result);
    }
    bool elementSubAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::SUB, &operand, 0, 0, result);
    }
    bool elementMulAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::MUL, &operand, 0, 0, result);
    }
    bool elementDivAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::DIV, &operand, 0, 0, result);
    }
    bool elementRemAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::REM, &operand, 0, 0, result);
    }
    bool elementXorAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::XOR, &operand, 0, 0, result);
    }
    bool elementAndAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::AND, &operand, 0, 0, result);
    }
    bool elementOrAssign(Context* ctx, int64_t position, Value& operand, Value& result) {
        return elementOperation(ctx, position, ElementOp::OR, &operand, 0, 0, result);
    }
    bool elementShrAssign(Context* ctx, int64_t position, int32_t count, Value& result) {
        return elementOperation(ctx, position, ElementOp::SHR, nullptr, count, 0, result);
    }
    bool elementShlAssign(Context* ctx, int64_t position, int32_t count, Value& result) {
        return elementOperation(ctx, position, ElementOp::SHL, nullptr, count, 0, result);
    }
    // Form 0 is the post form, any other the pre form.
    bool elementIncrement(Context* ctx, int64_t position, int32_t form, Value& result) {
        return elementOperation(ctx, position, ElementOp::INCREMENT, nullptr, 0, form, result);
    }
    bool elementDecrement(Context* ctx, int64_t position, int32_t form, Value& result) {
        return elementOperation(ctx, position, ElementOp::DECREMENT, nullptr, 0, form, result);
    }

private:
    friend bool newMultiArray(Array* array, Context* ctx, int32_t k, uint8_t typeCode,
                              Value* classCell);

    bool inBounds(Context* ctx, int64_t position);
    Value* cells() const { return static_cast<Value*>(storage_); }
    // Storage for n elements of the type; false after raising.
    bool makeStorage(Context* ctx, uint8_t typeCode, int64_t n);
    void countStorage(int64_t bytes);
    void setBuiltinElementClass(Context* ctx, uint8_t typeCode);
    bool copyCells(Array* source, int64_t p, int64_t q, int64_t count);

    void* storage_;
    Value lengthCell_;
    Value elementClassCell_;
    uint8_t storageNotOwned_;
    int64_t countedBytes_;
};

static_assert(sizeof(Array) <= 232, "an Array fits its pool block");

// Element size in bytes of a primitive TypeCode (1 to 7); 0 for the others.
constexpr uint32_t elementSize(uint8_t typeCode) {
    switch (typeCode) {
        case TYPE_BYTE:
        case TYPE_BOOL:
            return 1;
        case TYPE_CHAR:
        case TYPE_SHORT:
            return 2;
        case TYPE_INT:
            return 4;
        case TYPE_LONG:
        case TYPE_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

namespace arraydetail {

template <typename T>
T loadElementBits(const void* storage, int64_t i) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(storage) + i * static_cast<int64_t>(sizeof(T)),
                sizeof(T));
    return v;
}

template <typename T>
void storeElementBits(void* storage, int64_t i, T v) {
    std::memcpy(static_cast<uint8_t*>(storage) + i * static_cast<int64_t>(sizeof(T)), &v,
                sizeof(T));
}

}  // namespace arraydetail

[[gnu::always_inline]] inline void Array::readPrimitiveAt(int64_t position, Value& result) const {
    using arraydetail::loadElementBits;
    switch (typeCode()) {
        case TYPE_BYTE:
            result.setByte(loadElementBits<uint8_t>(storage_, position));
            break;
        case TYPE_CHAR:
            result.setChar(loadElementBits<uint16_t>(storage_, position));
            break;
        case TYPE_SHORT:
            result.setShort(loadElementBits<int16_t>(storage_, position));
            break;
        case TYPE_INT:
            result.setInt(loadElementBits<int32_t>(storage_, position));
            break;
        case TYPE_LONG:
            result.setLong(loadElementBits<int64_t>(storage_, position));
            break;
        case TYPE_DOUBLE:
            result.setDouble(loadElementBits<double>(storage_, position));
            break;
        case TYPE_BOOL:
            result.setBool(loadElementBits<uint8_t>(storage_, position) != 0);
            break;
        default:
            break;
    }
}

[[gnu::always_inline]] inline void Array::writePrimitiveAt(int64_t position, uint8_t sourceType,
                                                           uint64_t bits) {
    using arraydetail::storeElementBits;
    switch (typeCode()) {
        case TYPE_BYTE:
            storeElementBits(storage_, position,
                             static_cast<uint8_t>(convertNumeric(TYPE_BYTE, sourceType, bits)));
            break;
        case TYPE_CHAR:
            storeElementBits(storage_, position,
                             static_cast<uint16_t>(convertNumeric(TYPE_CHAR, sourceType, bits)));
            break;
        case TYPE_SHORT:
            storeElementBits(storage_, position,
                             static_cast<uint16_t>(convertNumeric(TYPE_SHORT, sourceType, bits)));
            break;
        case TYPE_INT:
            storeElementBits(storage_, position,
                             static_cast<uint32_t>(convertNumeric(TYPE_INT, sourceType, bits)));
            break;
        case TYPE_LONG:
            storeElementBits(storage_, position, convertNumeric(TYPE_LONG, sourceType, bits));
            break;
        case TYPE_DOUBLE:
            storeElementBits(storage_, position, convertNumeric(TYPE_DOUBLE, sourceType, bits));
            break;
        case TYPE_BOOL:
            if (sourceType == TYPE_BOOL) {
                storeElementBits<uint8_t>(storage_, position, (bits & 0xff) != 0 ? 1 : 0);
            }
            break;
        default:
            break;
    }
}

// Fills one dimension k of a multi-dimensional array from the dimension count at
// depth k of the operand stack; k 0 is the innermost dimension.
bool newMultiArray(Array* array, Context* ctx, int32_t k, uint8_t typeCode, Value* classCell);

// The descriptor of the d-dimensional array type of the class (d >= 1), made on
// first need; null after raising on the Context.
Array* arrayTypeDescriptor(Context* ctx, Value* classCell, int32_t d);

}  // namespace vm
