/*
 * Turns the method block of a class record into a slot-ordered table of runnable entries.
 * checkClassMethods has to accept a block first, because linkClassMethods and textAt read it
 * without bounds checks. Linking interns each signature to an id, gives method records a slot
 * through append, and tells the machine which body stands behind the id. Natives added through
 * addNative take the same append path.
 */
#include "exec/methodtable.h"

#include <new>

#include "exec/instruction.h"
#include "foundation/memory.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

constexpr uint32_t RECORD_BYTES = 64;

struct ImageText {
    const char* text;
    uint64_t length;
};

// The text of an ImageStringRef that the block check accepted.
ImageText textAt(const uint8_t* ref) {
    return ImageText{reinterpret_cast<const char*>(
                         ImageSpan::displaced(ref, loadI64(ref + STRING_REF_DISPLACEMENT))),
                     loadU32(ref + STRING_REF_LENGTH)};
}

}  // namespace

MethodTable* MethodTable::create() {
    void* block = qostl::qoAlloc(sizeof(MethodTable));
    return block == nullptr ? nullptr : ::new (block) MethodTable();
}

void MethodTable::destroy(MethodTable* table) {
    if (table == nullptr) {
        return;
    }
    // The object was built by placement new in a qoAlloc block, so its destructor is run by hand
    // before the memory is returned.
    table->~MethodTable();
    qostl::qoFree(table);
}

MethodTable::~MethodTable() {
    ids.destroy();
    entries.destroy();
}

bool MethodTable::append(vm::VirtualMachine* machine, int64_t id, void* entry, const void* mapped) {
    // The size before the push is the index the new entry gets: with 3 entries present, the method
    // takes slot 3.
    auto slot = static_cast<int32_t>(entries.size);
    if (ids.insertUnique(id, mapped, true) == nullptr) {
        return false;
    }
    if (entries.pushBack(entry) == 0) {
        return false;
    }
    // The machine is told last, once both containers have accepted the method, so it does not
    // learn a slot that was not filled.
    machine->setMethodSlot(id, slot);
    return true;
}

NativeStubItem* MethodTable::addNative(vm::VirtualMachine* machine, int64_t id,
                                       vm::NativeFunction function) {
    NativeStubItem* item = newNativeStubItem(function);
    if (item == nullptr) {
        return nullptr;
    }
    // An item that could not be entered stays in the global list and is freed at
    // teardown with the others.
    if (!append(machine, id, item, reinterpret_cast<const void*>(function))) {
        return nullptr;
    }
    return item;
}

bool MethodTable::addScriptMethod(vm::VirtualMachine* machine, const char*, uint64_t, int64_t id,
                                  const uint8_t* body) {
    // Entry and mapped value are the same body here, whereas addNative enters the stub but maps
    // the id to the bare function.
    return append(machine, id, const_cast<uint8_t*>(body), body);
}

const void* MethodTable::byId(int64_t id) const {
    auto* node = ids.findNode(id);
    return node == nullptr ? nullptr : node->value;
}

int64_t checkClassMethods(const uint8_t* block, uint64_t bytesLeft, const ImageSpan& image) {
    if (bytesLeft < BLOCK_HEADER_SIZE || !image.holds(block, BLOCK_HEADER_SIZE)) {
        return -1;
    }
    uint64_t n = loadU32(block + 4);
    // The count is bounded before any record is read: with 200 bytes left and the 8-byte header,
    // (200 - 8) / 64 admits at most 3 records. The header check above keeps the subtraction from
    // wrapping.
    if (n > (bytesLeft - BLOCK_HEADER_SIZE) / RECORD_BYTES ||
        !image.holds(block, BLOCK_HEADER_SIZE + n * RECORD_BYTES)) {
        return -1;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* record = block + BLOCK_HEADER_SIZE + i * RECORD_BYTES;
        const char* text;
        uint64_t length;
        // Text and length are discarded; what counts is the verdict, which lets textAt follow
        // these references later without checks.
        if (!image.stringRef(record + ENTRY_SHORT_NAME, &text, &length) ||
            !image.stringRef(record + ENTRY_FULL_NAME, &text, &length)) {
            return -1;
        }
    }
    return static_cast<int64_t>(BLOCK_HEADER_SIZE + n * RECORD_BYTES);
}

int64_t linkClassMethods(MethodTable* table, vm::VirtualMachine* machine, vm::Class* cls,
                         uint8_t* block) {
    table->groupCode = loadU32(block);
    uint64_t n = loadU32(block + 4);
    bool isStatic = table->groupCode != NATIVE_GROUP_INSTANCE;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t* record = block + BLOCK_HEADER_SIZE + i * RECORD_BYTES;
        ImageText shortName = textAt(record + ENTRY_SHORT_NAME);
        ImageText signature = textAt(record + ENTRY_FULL_NAME);
        int64_t id = machine->internMethodName(signature.text, signature.length);
        if (id < 0) {
            return -1;
        }
        uint8_t* body = record + METHOD_BODY;
        // The comparison uses the low byte of the kind. A record of another kind gets no slot, yet
        // its opcode is still examined below.
        if ((loadU32(record + ENTRY_KIND) & 0xff) == METHOD_KIND) {
            machine->bindMethodBody(id, body);
            if (!table->addScriptMethod(machine, shortName.text, shortName.length, id, body)) {
                return -1;
            }
        }
        uint32_t opcode = loadU32(body) & OPCODE_MASK;
        if (opcode == OP_nativeStub) {
            vm::NativeFunction function =
                machine->resolveNative(cls, loadU64(body + operandValueOffset(0)), isStatic);
            // An unresolved native keeps its key and is marked unbound; the slot
            // keeps the body, which raises "Unable to locate method" when run.
            bindNativeStub(body, function);
            if (function != nullptr) {
                // The machine now binds the id straight to the function, while the table's slot
                // and id map still hold the body.
                machine->bindMethodBody(id, reinterpret_cast<const void*>(function));
            }
        } else if (opcode == OP_abstractMethod) {
            // Null replaces a body bound above, since an abstract method has no code; its slot
            // keeps the stub.
            machine->bindMethodBody(id, nullptr);
        }
    }
    return static_cast<int64_t>(BLOCK_HEADER_SIZE + n * RECORD_BYTES);
}

}  // namespace exec
