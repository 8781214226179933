// The array operations of the plug-in interface: new arrays of every element
// type, and region copies between arrays and the plug-in's buffers.

#include <cstring>

#include "exec/exceptions.h"
#include "native/tmvenv.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/valuepool.h"
#include "vm/virtualmachine.h"

namespace native::arrays {

namespace {

using vm::Array;
using vm::Value;

// The array a Value holds; null for any other Value. The getters and region
// copies read the cell without its lock: a plug-in that shares an array with
// running scripts coordinates with them itself.
Array* arrayIn(TmvValue* value) {
    Value* cell = asValue(value);
    if (cell == nullptr || cell->typeCode() != vm::TYPE_OBJECT || cell->payload == 0) {
        return nullptr;
    }
    auto* object = reinterpret_cast<vm::gcObject*>(cell->payload);
    return object->kind() == vm::KIND_ARRAY ? static_cast<Array*>(cell->objectPayload()) : nullptr;
}

// The array of a region operation: it holds elements of the type and elements
// start to start + count - 1 exist (the end compared unsigned, a sum that wraps
// fails); a count of 0 copies nothing and fits anywhere. Null when the region
// cannot be copied.
Array* regionArray(TmvValue* value, uint8_t type, uint64_t start, uint64_t count) {
    Array* array = arrayIn(value);
    if (array == nullptr || array->typeCode() != type) {
        return nullptr;
    }
    if (count == 0) {
        return array;
    }
    uint64_t end = start + count;
    auto length = static_cast<uint64_t>(array->length());
    if (end < start || end > length) {
        return nullptr;
    }
    return array;
}

// The first byte of a region copy's elements in the array's data (elements of
// size bytes); false when the region cannot be copied to or from the buffer.
// A count of 0 copies nothing and leaves elements null.
bool regionBytes(TmvValue* value, uint8_t type, uint64_t start, uint64_t count, const void* buffer,
                 uint64_t size, uint8_t*& elements) {
    Array* array = regionArray(value, type, start, count);
    if (array == nullptr ||
        (count != 0 && (buffer == nullptr || array->dataPointer() == nullptr))) {
        return false;
    }
    if (count != 0) {
        elements = static_cast<uint8_t*>(array->dataPointer()) + start * size;
    }
    return true;
}

}  // namespace

uint8_t copyIn(TmvValue* value, uint8_t type, uint64_t start, const void* buffer, uint64_t count,
               uint64_t size) {
    uint8_t* elements = nullptr;
    if (!regionBytes(value, type, start, count, buffer, size, elements)) {
        return 0;
    }
    if (count != 0) {
        std::memcpy(elements, buffer, count * size);
    }
    return 1;
}

uint8_t copyOut(TmvValue* value, uint8_t type, uint64_t start, void* buffer, uint64_t count,
                uint64_t size) {
    uint8_t* elements = nullptr;
    if (!regionBytes(value, type, start, count, buffer, size, elements)) {
        return 0;
    }
    if (count != 0) {
        std::memcpy(buffer, elements, count * size);
    }
    return 1;
}

namespace {

Value* cellsOf(Array* array) {
    return static_cast<Value*>(array->dataPointer());
}

}  // namespace

// A pooled Value holding a new array. Out of memory raises only on the
// interface's Context, and only when it is the calling thread's own.
TmvValue* newArray(TmvEnv* env, uint8_t type, int32_t length) {
    if (length < 0) {
        return nullptr;
    }
    vm::VirtualMachine* machine = envMachine(env);
    if (machine == nullptr) {
        return nullptr;
    }
    Value* result = envValuePool().take();
    if (result == nullptr) {
        return nullptr;
    }
    vm::Context* ctx = envContext(env);
    vm::Context* raiser = isOwnContext(ctx) ? ctx : nullptr;
    Array* array = machine->newArray();
    if (array == nullptr) {
        envValuePool().freeValue(result);
        exec::throwOutOfMemory(raiser);
        return nullptr;
    }
    if (!array->initWithCount(raiser, type, length)) {
        vm::releaseRef(array);
        envValuePool().freeValue(result);
        return nullptr;
    }
    if (type == vm::TYPE_OBJECT) {
        // No class stands for object elements: the arrays hold any object.
        if (vm::Class* object = vm::wellKnownClasses().object) {
            Value cell;
            cell.setObject(object);
            array->setElementClass(raiser, 0, &cell);
            cell.clear();
        }
    }
    result->setObjectNoRef(array);
    return asTmvValue(result);
}

uint8_t isArray(TmvEnv*, TmvValue* value) {
    return arrayIn(value) != nullptr ? 1 : 0;
}

int64_t getArrayLength(TmvEnv*, TmvValue* value) {
    Array* array = arrayIn(value);
    return array == nullptr ? 0 : array->length();
}

uint8_t setObjectArrayRegion(TmvEnv*, TmvContext*, TmvValue* arrayValue, uint64_t start,
                             TmvValue* sources, uint64_t count) {
    Array* array = regionArray(arrayValue, vm::TYPE_OBJECT, start, count);
    if (array == nullptr || (count != 0 && sources == nullptr)) {
        return 0;
    }
    vm::Object* elementClass = array->elementClass();
    bool anyObject = elementClass == nullptr || elementClass == vm::wellKnownClasses().object;
    Value* cells = cellsOf(array);
    for (uint64_t i = 0; i < count; ++i) {
        Value& source = asValue(sources)[i];
        vm::HeldObject held(source);
        vm::Object* object = held.get();
        if (object == nullptr || object->kind() != vm::KIND_CLASS || !object->isInstanceObject()) {
            return 0;
        }
        auto* instance = static_cast<vm::Class*>(object);
        if (!anyObject && !instance->isInstanceOf(elementClass)) {
            return 0;
        }
        cells[start + i].assign(source);
    }
    return 1;
}

uint8_t setStringArrayRegion(TmvEnv*, TmvContext* context, TmvValue* arrayValue, uint64_t start,
                             const char* const* pointers, const int32_t* lengths, uint64_t count) {
    Array* array = regionArray(arrayValue, vm::TYPE_STRING, start, count);
    if (array == nullptr || (count != 0 && (pointers == nullptr || lengths == nullptr))) {
        return 0;
    }
    // Stored on any thread; out of memory is raised only on the caller's own
    // Context.
    vm::Context* ctx = asContext(context);
    vm::Context* raiser = isOwnContext(ctx) ? ctx : nullptr;
    Value* cells = cellsOf(array);
    for (uint64_t i = 0; i < count; ++i) {
        int32_t length = lengths[i];
        if (length < 0) {
            continue;
        }
        if (length > 0 && pointers[i] == nullptr) {
            return 0;
        }
        if (!cells[start + i].setString(raiser, pointers[i], static_cast<uint64_t>(length))) {
            return 0;
        }
    }
    return 1;
}

uint8_t getObjectArrayRegion(TmvEnv*, TmvContext*, TmvValue* arrayValue, uint64_t start,
                             TmvValue* destinations, uint64_t count) {
    Array* array = regionArray(arrayValue, vm::TYPE_OBJECT, start, count);
    if (array == nullptr || (count != 0 && destinations == nullptr)) {
        return 0;
    }
    Value* cells = cellsOf(array);
    for (uint64_t i = 0; i < count; ++i) {
        asValue(destinations)[i].assign(cells[start + i]);
    }
    return 1;
}

uint8_t getStringArrayRegion(TmvEnv*, TmvValue* arrayValue, uint64_t start, const char** pointers,
                             uint64_t* lengths, uint64_t count) {
    Array* array = regionArray(arrayValue, vm::TYPE_STRING, start, count);
    if (array == nullptr || count == 0 || pointers == nullptr || lengths == nullptr) {
        return 0;
    }
    Value* cells = cellsOf(array);
    for (uint64_t i = 0; i < count; ++i) {
        Value& cell = cells[start + i];
        bool text = cell.typeCode() == vm::TYPE_STRING;
        pointers[i] = text ? cell.textPayload() : nullptr;
        lengths[i] = text ? cell.length : 0;
    }
    return 1;
}

}  // namespace native::arrays
