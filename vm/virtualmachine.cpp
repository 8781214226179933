#include "vm/virtualmachine.h"

#include <atomic>

#include "foundation/memory.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"

namespace vm {

namespace {

std::atomic<VirtualMachine*> machineOfProcess{nullptr};

constexpr uint32_t TYPE_CLASS_ENTRIES = 10;

}  // namespace

VirtualMachine* currentMachine() {
    return machineOfProcess.load(std::memory_order_acquire);
}

VirtualMachine::VirtualMachine() = default;

VirtualMachine::~VirtualMachine() {
    collector_.resetLists();
    for (uint32_t k = POOL_KIND_COUNT; k-- > 0;) {
        pools_[k].destroy();
    }
    roots_.destroy();
    globalCells_.destroy();
    typeClassTable_.destroy();
    VirtualMachine* self = this;
    machineOfProcess.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool VirtualMachine::init() {
    static constexpr PoolKind ORDER[POOL_KIND_COUNT] = {
        POOL_OBJECT, POOL_ARRAY, POOL_CLASS, POOL_INSTANCE, POOL_CLOSESURE, POOL_CONTEXT};
    for (PoolKind kind : ORDER) {
        if (!pools_[kind].create(POOL_BLOCK_BYTES[kind])) {
            return false;
        }
    }
    if (!collector_.init(this)) {
        return false;
    }
    qostl::qoVector<Value>& classTable = runtimeGlobals().classTable;
    if (classTable.capacity < 4096) {
        classTable.reserveMore(4096 - classTable.capacity);
    }
    typeClassTable_.clear(true);
    if (!typeClassTable_.resize(TYPE_CLASS_ENTRIES)) {
        return false;
    }
    machineOfProcess.store(this, std::memory_order_release);
    return true;
}

void VirtualMachine::releaseRoots() {
    collector_.collectAll();
    qostl::qoVector<gcObject*> roots;
    roots.swap(roots_);
    for (uint64_t i = roots.size; i-- > 0;) {
        releaseRef(*roots.at(i));
    }
    roots.destroy();
    qostl::qoVector<Value*> cells;
    cells.swap(globalCells_);
    for (uint64_t i = cells.size; i-- > 0;) {
        (*cells.at(i))->clear();
    }
    cells.destroy();
    for (int64_t& entry : typeClassTable_) {
        entry = 0;
    }
    collector_.collectAll();
}

void VirtualMachine::teardown() {
    collector_.collectAll();
    collector_.resetLists();
    VirtualMachine* self = this;
    machineOfProcess.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

// New objects.

Array* VirtualMachine::newArray() {
    uint64_t number = 0;
    void* block = pools_[POOL_ARRAY].allocate(&number);
    if (block == nullptr) {
        return nullptr;
    }
    Array* array = ::new (block) Array();
    array->setupCells();
    collector_.onAllocate(array, number);
    return array;
}

Class* VirtualMachine::newClassObject() {
    return newPooled<Class>(POOL_CLASS);
}

Context* VirtualMachine::newContext() {
    Context* ctx = newPooled<Context>(POOL_CONTEXT);
    if (ctx != nullptr && !ctx->init(this)) {
        releaseRef(ctx);
        return nullptr;
    }
    return ctx;
}

Closesure* VirtualMachine::newClosesure() {
    return newPooled<Closesure>(POOL_CLOSESURE);
}

void VirtualMachine::freeArray(Array* array) {
    freePooled(POOL_ARRAY, array);
}

void VirtualMachine::freeClassObject(Class* cls) {
    freePooled(POOL_CLASS, cls);
}

void VirtualMachine::freeContext(Context* ctx) {
    freePooled(POOL_CONTEXT, ctx);
}

void VirtualMachine::freeClosesure(Closesure* closesure) {
    freePooled(POOL_CLOSESURE, closesure);
}

// Roots, global cells and the type-class table.

void VirtualMachine::addRoot(gcObject* object) {
    if (object == nullptr) {
        return;
    }
    // Without room in the list the reference is still taken: the object then
    // stays for the rest of the run.
    addRef(object);
    roots_.pushBack(object);
}

void VirtualMachine::addGlobalCell(Value* cell) {
    cell->setShared(true);
    globalCells_.pushBack(cell);
}

Value* VirtualMachine::builtinClassCell(uint8_t typeCode) {
    if (typeCode == 0 || typeCode >= typeClassTable_.size) {
        return nullptr;
    }
    int64_t number = *typeClassTable_.at(typeCode);
    qostl::qoVector<Value>& table = runtimeGlobals().classTable;
    if (number <= 0 || static_cast<uint64_t>(number) >= table.size) {
        return nullptr;
    }
    Value* cell = table.at(static_cast<uint64_t>(number));
    return cell->typeCode() == TYPE_OBJECT ? cell : nullptr;
}

void VirtualMachine::setTypeClass(uint8_t typeCode, int64_t classNumber) {
    if (typeCode != 0 && typeCode < typeClassTable_.size) {
        *typeClassTable_.at(typeCode) = classNumber;
    }
}

void VirtualMachine::getMemoryStats(MemoryStats& stats) {
    stats.objectBlocks = pools_[POOL_OBJECT].blockCount();
    stats.arrayBlocks = pools_[POOL_ARRAY].blockCount();
    stats.classBlocks = pools_[POOL_CLASS].blockCount();
    stats.instanceBlocks = pools_[POOL_INSTANCE].blockCount();
    stats.contextBlocks = pools_[POOL_CONTEXT].blockCount();
    stats.closesureBlocks = pools_[POOL_CLOSESURE].blockCount();
    RuntimeCounters& counters = runtimeCounters();
    stats.rwLocks = static_cast<uint64_t>(counters.rwLockCount.load(std::memory_order_relaxed));
    stats.monitorRecords =
        static_cast<uint64_t>(counters.monitorRecordCount.load(std::memory_order_relaxed));
    stats.heapBytesInUse = qostl::qoHeapBytesInUse();
    stats.heapBytesFree = qostl::qoHeapBytesFree();
    // The JSON node library keeps its own count; it is not part of the core.
    stats.jsonNodeBytes = 0;
    stats.arrayStorageBytes =
        static_cast<uint64_t>(counters.arrayStorageBytes.load(std::memory_order_relaxed));
}

}  // namespace vm
