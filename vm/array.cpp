// Array: construction, fills, element access, copies and the type tests.

#include "vm/array.h"

#include <cstring>
#include <new>

#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/memorybound.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

// The largest primitive block an array asks for; beyond it the request is an
// allocation failure.
constexpr uint64_t MAX_BLOCK_BYTES = uint64_t{1} << 46;
// Count limit for string and object arrays: a request for this many elements or more is an out of
// memory failure.
constexpr int64_t MAX_CELL_ELEMENTS = int64_t{1} << 40;

// Elements of these two types are Value cells, which must be cleared and assigned one by one.
// Other element types are plain bits that can be copied and freed as a block.
bool hasCells(uint8_t typeCode) {
    return typeCode == TYPE_STRING || typeCode == TYPE_OBJECT;
}

using arraydetail::storeElementBits;

// A count c from position p fits within length: p + c <= length, without overflow.
bool rangeFits(int64_t p, int64_t c, int64_t length) {
    if (p < 0) {
        return false;
    }
    // The subtraction avoids the overflow that p + c could have for a large c. With length 10 and
    // p 8, a count of 2 fits and 3 does not. An empty range may start at 10 but not at 11.
    return c > 0 ? c <= length - p : p + c <= length;
}

// Finds or builds the array that describes d dimensions over cls, kept in slot d of the class's
// attachments. The descriptor for 1 has the class itself as its element class; the one for 3 has
// the descriptor for 2, and so on down. The caller gets no reference of its own, as ours is
// released before the return. Null means that out of memory was raised.
Array* descriptorOf(Context* ctx, Object* cls, Value* classCell, int32_t d) {
    cls->lockAttachments();
    Object* found = cls->getAttachment(d);
    cls->unlockAttachments();
    if (found != nullptr) {
        return static_cast<Array*>(found);
    }
    Array* inner = nullptr;
    // The inner descriptor is made while the lock is not held, because the recursive call takes
    // the same lock.
    if (d > 1) {
        inner = descriptorOf(ctx, cls, classCell, d - 1);
        if (inner == nullptr) {
            return nullptr;
        }
    }
    Array* made = ctx->machine->newArray();
    if (made == nullptr) {
        exec::throwOutOfMemory(ctx);
        return nullptr;
    }
    if (inner != nullptr) {
        Value cell;
        cell.setObjectNoRef(inner);
        made->setElementClass(ctx, 0, &cell);
        made->setTypeCode(TYPE_OBJECT);
    } else {
        made->setElementClass(ctx, 0, classCell);
    }
    // Stored only into an empty slot; nothing under the lock can make or destroy
    // a collected object.
    cls->lockAttachments();
    // The lock was dropped while the descriptor was built, so the slot is looked at again before
    // it is filled.
    Object* present = cls->getAttachment(d);
    if (present == nullptr) {
        cls->setAttachment(nullptr, d, made);
        // Reading the slot back shows whether the descriptor was really stored; null here ends as
        // out of memory below.
        present = cls->getAttachment(d);
    }
    cls->unlockAttachments();
    // Another thread's descriptor won the slot: ours goes now, outside the lock.
    releaseRef(made);
    if (present == nullptr) {
        exec::throwOutOfMemory(ctx);
    }
    return static_cast<Array*>(present);
}

// Bytes of the storage of n elements of the type, prefix and spare element
// included; UINT64_MAX when that does not fit 64 bits.
uint64_t storageBytes(uint8_t typeCode, uint64_t n) {
    // Cells take one spare Value and 8 bytes of prefix beside the n elements.
    if (hasCells(typeCode)) {
        return saturatingSum(saturatingProduct(saturatingSum(n, 1), sizeof(Value)), 8);
    }
    // Plain elements take one spare as well: 10 elements of size 4 need 44 bytes.
    return saturatingProduct(saturatingSum(n, 1), elementSize(typeCode));
}

// Bytes of the array whose dimension counts lie at depths k down to 0 of the
// operand stack, outermost first: each level has one Array and its storage for
// every element of the levels outside it. UINT64_MAX when the sum or a product
// does not fit 64 bits. A negative count costs nothing here; it is refused when
// its level is made.
uint64_t multiArrayBytes(Context* ctx, int32_t k, uint8_t typeCode) {
    // The number of arrays at the current level, 1 for the outermost. For counts 2 and 3 with
    // elements of size 4, the first round adds one Array with cell storage for 2, and the second
    // adds two Arrays with 16 bytes each.
    uint64_t arrays = 1;
    uint64_t total = 0;
    // Once a level has a count of 0, no deeper arrays exist and the sum is complete.
    for (int32_t depth = k; depth >= 0 && arrays != 0; --depth) {
        Value* countCell = ctx->stackValue(static_cast<uint64_t>(depth));
        if (countCell == nullptr) {
            return total;
        }
        int32_t n = static_cast<int32_t>(static_cast<uint32_t>(countCell->payload));
        uint64_t count = n < 0 ? 0 : static_cast<uint64_t>(n);
        // Only the innermost level holds the requested type; the levels above hold arrays as
        // objects.
        uint8_t levelType = depth == 0 ? typeCode : uint8_t{TYPE_OBJECT};
        uint64_t each = saturatingSum(sizeof(Array), storageBytes(levelType, count));
        total = saturatingSum(total, saturatingProduct(arrays, each));
        arrays = saturatingProduct(arrays, count);
    }
    return total;
}

// Refuses an operand stack that does not describe an array.
bool refuseStack(Context* ctx) {
    exec::throwIllegalArgument(ctx, "array dimensions missing");
    return false;
}

}  // namespace

Array::Array() : storage_(nullptr), storageNotOwned_(0), countedBytes_(0) {
    setKind(KIND_ARRAY);
}

// Puts the array in its empty state, with both cells owned by it and a length of 0. An earlier
// block is forgotten, not freed, so storage must have been cleared before.
void Array::setupCells() {
    storage_ = nullptr;
    lengthCell_.setOwner(this);
    elementClassCell_.setOwner(this);
    lengthCell_.setInt(0);
    storageNotOwned_ = 0;
    countedBytes_ = 0;
}

// With a machine the array is handed back to it. Without one it is destroyed and its memory freed
// here, so nothing may touch the array after this call.
void Array::freeToPool(VirtualMachine* machine) {
    if (machine != nullptr) {
        machine->freeArray(this);
        return;
    }
    this->Array::~Array();
    qostl::qoFree(this);
}

// The array remembers its own share of the global counter, so that clear subtracts exactly what
// was added. Relaxed order is enough for a plain sum that guards no other memory.
void Array::countStorage(int64_t bytes) {
    countedBytes_ += bytes;
    runtimeCounters().arrayStorageBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Array::clear() {
    Object::clear();
    void* block = storage_;
    // The pointer is dropped before the elements are cleared, so anything that reaches this array
    // meanwhile finds no storage instead of half-cleared cells.
    storage_ = nullptr;
    uint8_t t = static_cast<uint8_t>(typeCode());
    // The length is needed for the loop below, so it is read before lengthCell_ is cleared at the
    // end.
    int64_t n = length();
    if (block != nullptr) {
        if (hasCells(t)) {
            Value* elements = static_cast<Value*>(block);
            for (int64_t i = 0; i < n; ++i) {
                elements[i].clear();
            }
            freeValueArray(elements);
        } else if (storageNotOwned_ == 0) {
            qostl::qoFree(block);
        }
    }
    int64_t counted = countedBytes_;
    countedBytes_ = 0;
    // Foreign storage was never counted, so it leaves nothing to subtract.
    if (counted != 0) {
        runtimeCounters().arrayStorageBytes.fetch_sub(counted, std::memory_order_relaxed);
    }
    lengthCell_.clear();
    elementClassCell_.clear();
}

Value* Array::fieldCell(int32_t level, int64_t index) {
    // The length is the only cell that can be reached this way; every other level or index gives
    // null.
    return level == 0 && index == 0 ? &lengthCell_ : nullptr;
}

// Fills.

bool Array::makeStorage(Context* ctx, uint8_t typeCode, int64_t n) {
    // The negative test comes first, because the cast would turn -1 into a huge unsigned count.
    // Either refusal raises out of memory. Type code and length are left to the callers.
    if (n < 0 || !fitsMachineMemory(storageBytes(typeCode, static_cast<uint64_t>(n)))) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    if (hasCells(typeCode)) {
        Value* elements =
            n < MAX_CELL_ELEMENTS ? allocateValueArray(static_cast<uint64_t>(n) + 1) : nullptr;
        if (elements == nullptr) {
            exec::throwOutOfMemory(ctx);
            return false;
        }
        // The n real elements get this array as their owner before the block is published in
        // storage_. The spare cell at index n stays without one.
        for (int64_t i = 0; i < n; ++i) {
            elements[i].setOwner(this);
            elements[i].setShared(true);
        }
        storage_ = elements;
        countStorage(static_cast<int64_t>(sizeof(Value)) * (n + 1));
        return true;
    }
    uint32_t size = elementSize(typeCode);
    // A type without an element size succeeds with no block. getElement and setElement therefore
    // have to cope with a null storage_.
    if (size == 0) {
        return true;
    }
    uint64_t count = static_cast<uint64_t>(n) + 1;
    // Dividing the limit keeps count * size from overflowing: at size 8, up to 2^43 elements are
    // allowed, the spare included.
    void* block = count <= MAX_BLOCK_BYTES / size ? qostl::qoAlloc(count * size) : nullptr;
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    // Zero-filled in every case, so that no element shows earlier contents of the
    // memory.
    std::memset(block, 0, count * size);
    storage_ = block;
    countStorage(static_cast<int64_t>(count * size));
    return true;
}

void Array::setBuiltinElementClass(Context* ctx, uint8_t typeCode) {
    // Without a context, a machine or a class cell for the type, the element class simply stays as
    // it was; that is no failure.
    VirtualMachine* machine = ctx != nullptr ? ctx->machine : nullptr;
    Value* cell = machine != nullptr ? machine->builtinClassCell(typeCode) : nullptr;
    if (cell != nullptr) {
        elementClassCell_.assign(*cell);
    }
}

bool Array::initWithCount(Context* ctx, uint8_t typeCode, int64_t n) {
    setTypeCode(typeCode);
    if (!makeStorage(ctx, typeCode, n)) {
        return false;
    }
    // The length is set only after the storage exists, so a failed allocation leaves the earlier
    // length in place.
    setLength(n);
    setBuiltinElementClass(ctx, typeCode);
    return true;
}

bool Array::initStrings(Context* ctx, const ArrayText* texts, int64_t n) {
    setTypeCode(TYPE_STRING);
    if (!makeStorage(ctx, TYPE_STRING, n)) {
        return false;
    }
    // The length is set before the texts are stored. When a string fails midway, clear still walks
    // all n cells and releases the ones already filled.
    setLength(n);
    setBuiltinElementClass(ctx, TYPE_STRING);
    for (int64_t i = 0; i < n; ++i) {
        if (!cells()[i].setString(ctx, texts[i].bytes, texts[i].length)) {
            return false;
        }
    }
    return true;
}

bool Array::initFromBytes(Context* ctx, uint8_t typeCode, const void* bytes, uint64_t byteCount) {
    setTypeCode(typeCode);
    uint32_t size = elementSize(typeCode);
    // Only primitive elements can be taken from bytes; other types get no storage.
    if (size == 0) {
        setLength(0);
        setBuiltinElementClass(ctx, typeCode);
        return true;
    }
    // The copy gets one extra zero byte, not a whole spare element as in makeStorage.
    void* block = byteCount < MAX_BLOCK_BYTES ? qostl::qoAlloc(byteCount + 1) : nullptr;
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    if (byteCount != 0) {
        std::memcpy(block, bytes, byteCount);
    }
    static_cast<uint8_t*>(block)[byteCount] = 0;
    storage_ = block;
    countStorage(static_cast<int64_t>(byteCount + 1));
    // Bytes that do not fill a whole element stay in the block but lie beyond the length: 7 bytes
    // at size 2 give length 3.
    setLength(static_cast<int64_t>(byteCount / size));
    setBuiltinElementClass(ctx, typeCode);
    return true;
}

// Takes over the buffer in every case: it is freed at once when the type has no element size,
// otherwise by clear. It must therefore come from the allocator that qoFree serves.
bool Array::adoptBuffer(Context* ctx, uint8_t typeCode, void* buffer, uint64_t byteCount) {
    setTypeCode(typeCode);
    uint32_t size = elementSize(typeCode);
    if (size == 0 || buffer == nullptr) {
        qostl::qoFree(buffer);
        setLength(0);
        setBuiltinElementClass(ctx, typeCode);
        return true;
    }
    int64_t n = static_cast<int64_t>(byteCount / size);
    storage_ = buffer;
    // Counted with a spare element, as in makeStorage: 12 bytes at size 4 give length 3 and 16
    // counted bytes.
    countStorage((n + 1) * size);
    setLength(n);
    setBuiltinElementClass(ctx, typeCode);
    return true;
}

// Takes over the buffer as adoptBuffer does, but n counts elements, not bytes, and the element
// class is not set. Without a context it can raise nothing, so a negative n becomes 0.
void Array::attachStorage(uint8_t typeCode, void* buffer, int64_t n) {
    setTypeCode(typeCode);
    uint32_t size = elementSize(typeCode);
    if (size == 0 || buffer == nullptr) {
        qostl::qoFree(buffer);
        setLength(0);
        return;
    }
    if (n < 0) {
        n = 0;
    }
    storage_ = buffer;
    countStorage((n + 1) * size);
    setLength(n);
}

// Borrows the buffer: it is neither counted nor freed by this array, so the supplier must keep it
// alive for as long as the array uses it.
void Array::attachForeignStorage(uint8_t typeCode, void* buffer, int64_t n) {
    setTypeCode(typeCode);
    if (elementSize(typeCode) == 0 || buffer == nullptr) {
        setLength(0);
        return;
    }
    storage_ = buffer;
    storageNotOwned_ = 1;
    setLength(n < 0 ? 0 : n);
}

bool Array::initZeroed(Context* ctx, uint8_t typeCode, int64_t n, Value* classCell) {
    setTypeCode(typeCode);
    // The length is set before the storage here, so after a failed allocation the array keeps
    // length n with a null storage_. A negative n gives length 0 and is then refused by
    // makeStorage.
    setLength(n < 0 ? 0 : n);
    if (!makeStorage(ctx, typeCode, n)) {
        return false;
    }
    // The element class comes from the caller, not from the built-in classes; null leaves it
    // unset.
    if (classCell != nullptr) {
        elementClassCell_.assign(*classCell);
    }
    return true;
}

bool Array::setElementClass(Context* ctx, int32_t d, Value* classCell) {
    // With no dimensions the cell describes the elements directly, so its type code becomes the
    // array's. With d above 0 the element class is a descriptor and the type code is untouched,
    // which is why newMultiArray sets it itself.
    if (d <= 0) {
        setTypeCode(classCell == nullptr ? int32_t{TYPE_NULL} : int32_t{classCell->typeCode()});
        if (classCell != nullptr) {
            elementClassCell_.assign(*classCell);
        }
        return true;
    }
    // Only an object cell can carry descriptors; for anything else the call succeeds and changes
    // nothing.
    if (classCell == nullptr || classCell->typeCode() != TYPE_OBJECT) {
        return true;
    }
    Array* descriptor = arrayTypeDescriptor(ctx, classCell, d);
    if (descriptor == nullptr) {
        return false;
    }
    elementClassCell_.setObject(descriptor);
    return true;
}

Array* arrayTypeDescriptor(Context* ctx, Value* classCell, int32_t d) {
    // A dimension count outside 1 to MAX_DIMENSIONS, or a missing machine, gives null without
    // raising an exception.
    if (d < 1 || d > Array::MAX_DIMENSIONS || ctx == nullptr || ctx->machine == nullptr) {
        return nullptr;
    }
    HeldObject cls(*classCell);
    if (cls.get() == nullptr) {
        return nullptr;
    }
    return descriptorOf(ctx, cls.get(), classCell, d);
}

// Fills array as the level whose count lies at depth k of the operand stack, then calls itself
// with k - 1 for each element. With 2 below 3 on the stack, k = 1 reads 2 and makes two elements,
// and each of them reads 3 at k = 0. The counts must stay on the stack throughout, since sibling
// elements read the same cells; initFromStackDims pops them afterwards.
bool newMultiArray(Array* array, Context* ctx, int32_t k, uint8_t typeCode, Value* classCell) {
    if (k < 0 || k >= Array::MAX_DIMENSIONS) {
        return refuseStack(ctx);
    }
    Value* countCell = ctx->stackValue(static_cast<uint64_t>(k));
    if (countCell == nullptr) {
        return refuseStack(ctx);
    }
    int32_t n = static_cast<int32_t>(static_cast<uint32_t>(countCell->payload));
    if (n < 0) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    if (k == 0) {
        return array->initZeroed(ctx, typeCode, n, classCell);
    }
    array->setTypeCode(TYPE_OBJECT);
    array->setLength(n);
    if (!array->makeStorage(ctx, TYPE_OBJECT, n)) {
        return false;
    }
    // The elements at this level are arrays of k dimensions, so the descriptor for k is their
    // class.
    if (classCell != nullptr && !array->setElementClass(ctx, k, classCell)) {
        return false;
    }
    array->setTypeCode(TYPE_OBJECT);
    for (int32_t i = 0; i < n; ++i) {
        Array* element = ctx->machine->newArray();
        if (element == nullptr) {
            exec::throwOutOfMemory(ctx);
            return false;
        }
        if (!newMultiArray(element, ctx, k - 1, typeCode, classCell)) {
            // The failed element is dropped here, while those already stored stay in the array and
            // go when it is cleared.
            releaseRef(element);
            return false;
        }
        array->cells()[i].setObjectOwned(array, element);
        // The cell now holds the element, so the reference from newArray is given up.
        releaseRef(element);
    }
    return true;
}

bool Array::initFromStackDims(Context* ctx) {
    uint64_t size = ctx->stackSize();
    uint64_t i = 0;
    Value* marker = nullptr;
    // Counts the dimension cells above the marker. With 3, 2, marker and class cell from the top
    // down, i ends at 2.
    for (; i < size; ++i) {
        Value* cell = ctx->stackValue(i);
        if (cell->typeCode() == TYPE_MARKER) {
            marker = cell;
            break;
        }
    }
    uint8_t elementType;
    Value* classCell = nullptr;
    if (marker != nullptr) {
        // The marker's payload is the element type code, and the cell just below it holds the
        // element class.
        elementType = static_cast<uint8_t>(marker->payload);
        classCell = ctx->stackValue(i + 1);
    } else {
        // No marker: the bottom cell names the element type. An empty stack names
        // nothing.
        if (size == 0) {
            return refuseStack(ctx);
        }
        elementType = static_cast<uint8_t>(ctx->stackValue(size - 1)->payload);
    }
    // At least one dimension is needed. The upper limit keeps i - 1, the k of the outermost level,
    // below MAX_DIMENSIONS, as newMultiArray requires.
    if (i == 0 || i > static_cast<uint64_t>(MAX_DIMENSIONS)) {
        return refuseStack(ctx);
    }
    // The whole array must fit the machine before its first level is made: each
    // level alone may fit while their product cannot.
    if (!fitsMachineMemory(multiArrayBytes(ctx, static_cast<int32_t>(i - 1), elementType))) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    if (!newMultiArray(this, ctx, static_cast<int32_t>(i - 1), elementType, classCell)) {
        return false;
    }
    // Two more than the dimensions, for the marker and the class cell: two dimensions pop 4. The
    // pop is capped at the stack's size, for a marker with nothing below it. After a failure
    // nothing is popped.
    uint64_t popped = marker != nullptr ? i + 2 : i;
    ctx->localsStack->popSlots(popped < size ? popped : size);
    return true;
}

bool Array::initFromStackElements(Context* ctx) {
    // This pops the dimensions, so that the elements are then on top of the stack.
    if (!initFromStackDims(ctx)) {
        return false;
    }
    // The instruction's first operand says how many elements were pushed.
    uint64_t m = ctx->operandValue(0);
    if (m > ctx->stackSize()) {
        return refuseStack(ctx);
    }
    for (uint64_t j = 0; j < m; ++j) {
        // The first element was pushed first and lies deepest: with m = 3, element 0 comes from
        // depth 2 and element 2 from depth 0.
        Value* cell = ctx->stackValue(m - 1 - j);
        if (!setElement(ctx, static_cast<int64_t>(j), *cell)) {
            return false;
        }
    }
    ctx->localsStack->popSlots(m);
    return true;
}

// Access.

bool Array::inBounds(Context* ctx, int64_t position) {
    // The exception is raised here, so callers only have to return false.
    if (position < 0 || position >= length()) {
        exec::throwIndexOutOfBounds(ctx, this, position);
        return false;
    }
    return true;
}

bool Array::getElement(Context* ctx, int64_t position, Value& result) {
    if (!inBounds(ctx, position)) {
        return false;
    }
    // An array without storage reports success and leaves result as it was.
    if (storage_ == nullptr) {
        return true;
    }
    uint8_t type = typeCode();
    if (type == TYPE_STRING || type == TYPE_OBJECT) {
        result.assign(cells()[position]);
    } else {
        readPrimitiveAt(position, result);
    }
    return true;
}

bool Array::getElementAtValue(Context* ctx, Value& index, Value& result) {
    return getElement(ctx, static_cast<int64_t>(index.payload), result);
}

bool Array::setElement(Context* ctx, int64_t position, Value& source) {
    if (!inBounds(ctx, position)) {
        return false;
    }
    if (storage_ == nullptr) {
        return true;
    }
    // The source is read as the element's type. When that reading is refused the element keeps its
    // value and the call still returns true, so false means a bad position only.
    switch (typeCode()) {
        case TYPE_BYTE: {
            uint8_t v;
            if (source.getByte(v)) {
                storeElementBits(storage_, position, v);
            }
            break;
        }
        case TYPE_CHAR: {
            uint16_t v;
            if (source.getChar(v)) {
                storeElementBits(storage_, position, v);
            }
            break;
        }
        case TYPE_SHORT: {
            int16_t v;
            if (source.getShort(v)) {
                storeElementBits(storage_, position, v);
            }
            break;
        }
        case TYPE_INT: {
            int32_t v;
            if (source.getInt(v)) {
                storeElementBits(storage_, position, v);
            }
            break;
        }
        case TYPE_LONG: {
            int64_t v;
            if (source.getLong(v)) {
                storeElementBits(storage_, position, v);
            }
            break;
        }
        case TYPE_DOUBLE: {
            double v;
            if (source.getDouble(v)) {
                storeElementBits(storage_, position, v);
            }
            break;
        }
        case TYPE_BOOL: {
            bool v;
            if (source.getBool(v)) {
                // The type is spelled out because the conditional yields an int, while a bool
                // element takes one byte.
                storeElementBits<uint8_t>(storage_, position, v ? 1 : 0);
            }
            break;
        }
        case TYPE_STRING:
        case TYPE_OBJECT:
            cells()[position].assign(source);
            break;
        default:
            break;
    }
    return true;
}

bool Array::setElementAtValue(Context* ctx, Value& index, Value& source) {
    return setElement(ctx, static_cast<int64_t>(index.payload), source);
}

// Copies.

bool Array::copyCells(Array* source, int64_t p, int64_t q, int64_t count) {
    // Both ranges must have been checked by the caller, as arrayCopy does; nothing is tested here
    // but missing storage.
    Value* from = source->cells();
    Value* to = cells();
    if (from == nullptr || to == nullptr) {
        return true;
    }
    // Moving 3 elements from 0 to 1 writes 3, 2, then 1. Going forward would spread element 0 over
    // all of them. When q is not above p, the forward loop is the right one.
    if (source == this && q > p) {
        // Overlapping ranges of one array: from the last element back, so that
        // every element is read before it is overwritten.
        for (int64_t i = count; i-- > 0;) {
            to[q + i].assign(from[p + i]);
        }
    } else {
        for (int64_t i = 0; i < count; ++i) {
            to[q + i].assign(from[p + i]);
        }
    }
    return true;
}

// Copies count elements from p in source to q here. Source, types and both ranges are checked
// before the first write, so a refused copy changes nothing.
bool Array::arrayCopy(Context* ctx, Array* source, int64_t p, int64_t q, int64_t count) {
    if (source == nullptr) {
        exec::throwNullPointer(ctx);
        return false;
    }
    uint8_t t = static_cast<uint8_t>(typeCode());
    uint8_t st = static_cast<uint8_t>(source->typeCode());
    if (t == TYPE_NULL || t == TYPE_MARKER || t > TYPE_OBJECT) {
        return true;
    }
    bool fits;
    if (t == TYPE_OBJECT) {
        Object* se = source->elementClass();
        Object* de = elementClass();
        // The source must hold cells too. Its elements are accepted when this array's element
        // class is the general object class, when both classes are the same, or when the source's
        // class is assignable to this one's.
        fits = hasCells(st) &&
               ((se != nullptr && de != nullptr &&
                 de == static_cast<Object*>(wellKnownClasses().object)) ||
                se == de || (se != nullptr && de != nullptr && se->isAssignableTo(de)));
    } else {
        // Outside object arrays nothing is converted, so the type codes must be equal.
        fits = st == t;
    }
    if (!fits) {
        exec::throwArrayStore(ctx);
        return false;
    }
    // The ranges are checked before the early return for an empty copy, so a start beyond the end
    // raises an exception even with count 0.
    if (!rangeFits(p, count, source->length())) {
        exec::throwIndexOutOfBounds(ctx, source, p);
        return false;
    }
    if (!rangeFits(q, count, length())) {
        exec::throwIndexOutOfBounds(ctx, this, q);
        return false;
    }
    if (count <= 0) {
        return true;
    }
    if (hasCells(t)) {
        return copyCells(source, p, q, count);
    }
    uint32_t size = elementSize(t);
    if (storage_ != nullptr && source->storage_ != nullptr) {
        // Positions become byte offsets: p = 2 at size 4 starts at byte 8. memmove is needed
        // because source may be this array, with overlapping ranges.
        std::memmove(static_cast<uint8_t*>(storage_) + q * size,
                     static_cast<const uint8_t*>(source->storage_) + p * size,
                     static_cast<uint64_t>(count) * size);
    }
    return true;
}

// Type tests.

bool Array::isInstanceOfArray(Context*, Value* classCell, int32_t dimensions) {
    HeldObject held(*classCell);
    Object* cls = held.get();
    if (cls != nullptr) {
        cls->lockAttachments();
        Object* descriptor = cls->getAttachment(dimensions);
        cls->unlockAttachments();
        if (descriptor != nullptr) {
            return descriptor == elementClass();
        }
    }
    Object* e = elementClass();
    if (e == nullptr || cls == nullptr) {
        return false;
    }
    int32_t d = dimensions;
    // Peels off one array level for each dimension. If the element class is the descriptor for 2
    // over class C, two rounds lead to C with d at 0.
    while (d > 0 && e->isArray()) {
        --d;
        e = static_cast<Array*>(e)->elementClass();
        if (e == nullptr) {
            return false;
        }
    }
    // Both must run out together: leftover dimensions, or an element class that is still an array,
    // mean a different shape.
    if (d == 0 && !e->isArray()) {
        return e == cls || e->isAssignableTo(cls);
    }
    return false;
}

bool Array::isAssignableTo(Object* cls) {
    if (cls == nullptr || !cls->isArray()) {
        return false;
    }
    // Only the element classes decide, not lengths or contents. When either one is unknown the
    // answer is false.
    Object* mine = elementClass();
    Object* theirs = static_cast<Array*>(cls)->elementClass();
    return mine != nullptr && theirs != nullptr && mine->isAssignableTo(theirs);
}

}  // namespace vm
