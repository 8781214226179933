/*
 * Brings the machine up, makes its pooled objects and takes it down in a fixed order. init builds
 * the pools, the Collector and the tables and publishes the machine last; the new operations then
 * construct an object in a pool block and register it with the Collector. addRoot and
 * addGlobalCell fill lists that releaseRoots empties. Shut-down alternates releases with full
 * collections, because a release can leave more objects to collect.
 */
#include "vm/virtualmachine.h"

#include <atomic>

#include "exec/nativeregistry.h"
#include "foundation/memory.h"
#include "platform/module.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/globals.h"
#include "vm/instance.h"

namespace vm {

namespace {

std::atomic<VirtualMachine*> machineOfProcess{nullptr};

constexpr uint32_t TYPE_CLASS_ENTRIES = 10;
constexpr uint64_t CLASS_TABLE_RESERVE = 4096;

// Reads a UTF-16 path of the platform into the string, converted to the ANSI
// code page; an empty string when it cannot be read.
void storeWidePath(qostl::qoString& target, const char16_t* units) {
    if (units == nullptr || units[0] == 0 || !target.assignWide(units, ~uint64_t{0})) {
        target.assignCString("");
    }
}

}  // namespace

// The acquire load pairs with init's release store: a thread that gets the pointer also sees the
// finished set-up. Null before init ends and after teardown.
VirtualMachine* currentMachine() {
    return machineOfProcess.load(std::memory_order_acquire);
}

VirtualMachine::VirtualMachine() = default;

VirtualMachine::~VirtualMachine() {
    handlers_.releaseAll();
    collector_.resetLists();
    roots_.destroy();
    for (uint32_t k = POOL_KIND_COUNT; k-- > 0;) {
        pools_[k].destroy();
    }
    deferredEdges_.destroy();
    globalCells_.destroy();
    classes_.destroy();
    if (agent_ != nullptr) {
        XDebuggeeClient* agent = agent_;
        agent_ = nullptr;
        agent->destroy();
    }
    moduleDirectory_.destroy();
    currentDirectory_.destroy();
    executablePath_.destroy();
    symbols_.destroy();
    typeClassTable_.destroy();
    exitHooks_.destroy();
    startHooks_.destroy();
    nativeSymbols_.destroy();
    // The exchange clears the pointer only if it still names this machine. It needs a local,
    // because a failed exchange writes the value it found there.
    VirtualMachine* self = this;
    machineOfProcess.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool VirtualMachine::init(const char16_t* executablePath) {
    char16_t buffer[CURRENT_DIRECTORY_UNITS];
    if (platform::executablePath(buffer, EXECUTABLE_PATH_UNITS) != 0) {
        qostl::qoWString full;
        if (full.initFromWideCString(buffer)) {
            qostl::qoWString directory = full.directoryPart();
            storeWidePath(moduleDirectory_, directory.data);
            directory.destroy();
        }
        full.destroy();
    }
    // The buffer is reused, so the module directory must be stored before this. A path that cannot
    // be read does not make init fail.
    if (platform::currentDirectory(buffer, CURRENT_DIRECTORY_UNITS) != 0) {
        storeWidePath(currentDirectory_, buffer);
    }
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
    storeWidePath(executablePath_, executablePath);
    qostl::qoVector<Value>& classTable = runtimeGlobals().classTable;
    // The test keeps the unsigned difference from wrapping; a capacity of 100 asks for 3996 more.
    if (classTable.capacity < CLASS_TABLE_RESERVE) {
        classTable.reserveMore(CLASS_TABLE_RESERVE - classTable.capacity);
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
    // Swapped into a local list, so an addRoot made during the releases cannot change or move the
    // list being walked.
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
    classes_.clearNames();
    // Entries are zeroed, not removed: builtinClassCell takes 0 as no class, and setTypeClass
    // still finds its slots.
    for (int64_t& entry : typeClassTable_) {
        entry = 0;
    }
    collector_.collectAll();
    symbols_.clearRecords();
}

void VirtualMachine::teardown() {
    symbols_.clearBodies();
    handlers_.releaseAll();
    classes_.releaseAll();
    collector_.collectAll();
    qostl::qoVector<Value>& classTable = runtimeGlobals().classTable;
    for (uint64_t i = classTable.size; i-- > 0;) {
        classTable.at(i)->clear();
    }
    classTable.destroy();
    PreallocatedExceptions& preallocated = preallocatedExceptions();
    preallocated.outOfMemory.clear();
    preallocated.divByZero.clear();
    preallocated.arrayStore.clear();
    collector_.collectAll();
    exec::freeNativeStubItems();
    collector_.resetLists();
    // The classes they named are gone.
    wellKnownClasses() = WellKnownClasses{};
    // From here currentMachine gives null. The destructor repeats the exchange for a machine that
    // never came to teardown; otherwise it changes nothing.
    VirtualMachine* self = this;
    machineOfProcess.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void VirtualMachine::stopServices() {
    // The agent is only asked to stop; it stays installed until setDebuggerAgent replaces it or
    // the destructor destroys it.
    if (agent_ != nullptr) {
        agent_->requestStop();
    }
    debugInfo_.clearSourceCache();
}

void VirtualMachine::setDebuggerAgent(XDebuggeeClient* agent) {
    XDebuggeeClient* previous = agent_;
    agent_ = agent;
    // Installing the same agent again must not destroy it.
    if (previous != nullptr && previous != agent) {
        previous->destroy();
    }
}

// New objects.

Array* VirtualMachine::newArray() {
    uint64_t number = 0;
    void* block = pools_[POOL_ARRAY].allocate(&number);
    if (block == nullptr) {
        return nullptr;
    }
    Array* array = ::new (block) Array();
    // The cells must be set up before onAllocate makes the array known to the Collector. newPooled
    // leaves no room for a step between constructor and registration, so it is not used here.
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
        // The Context is already registered with the Collector, so it goes by giving up the
        // caller's reference, not by a direct freeContext.
        releaseRef(ctx);
        return nullptr;
    }
    return ctx;
}

Closesure* VirtualMachine::newClosesure() {
    return newPooled<Closesure>(POOL_CLOSESURE);
}

Instance* VirtualMachine::newInstanceLink() {
    return newPooled<Instance>(POOL_INSTANCE);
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

void VirtualMachine::freeInstanceLink(Instance* link) {
    freePooled(POOL_INSTANCE, link);
}

// Roots, global cells and the type-class table.

void VirtualMachine::addRoot(gcObject* object) {
    if (object == nullptr) {
        return;
    }
    // Without room in the list the reference is still taken: the object then
    // stays for the rest of the run.
    addRef(object);
    // An object added twice is listed twice and holds two references; releaseRoots gives back
    // both.
    roots_.pushBack(object);
}

// Only the address is kept, so the cell must stay in place until releaseRoots clears it.
void VirtualMachine::addGlobalCell(Value* cell) {
    cell->setShared(true);
    globalCells_.pushBack(cell);
}

// Each cell is read now, not when its edge was recorded; one that holds no object adds no edge.
// The list is emptied so that a second call does not add the edges again.
void VirtualMachine::applyDeferredEdges() {
    for (DeferredEdge& edge : deferredEdges_) {
        if (Object* target = heldObject(*edge.cell)) {
            addEdge(target, edge.owner, nullptr);
        }
    }
    deferredEdges_.clear(true);
}

Value* VirtualMachine::builtinClassCell(uint8_t typeCode) {
    if (typeCode == 0 || typeCode >= typeClassTable_.size) {
        return nullptr;
    }
    int64_t number = *typeClassTable_.at(typeCode);
    qostl::qoVector<Value>& table = runtimeGlobals().classTable;
    // The sign is tested before the cast, which would turn -1 into a huge index. Number 12 in a
    // table of 12 entries is out of range too.
    if (number <= 0 || static_cast<uint64_t>(number) >= table.size) {
        return nullptr;
    }
    Value* cell = table.at(static_cast<uint64_t>(number));
    return cell->typeCode() == TYPE_OBJECT ? cell : nullptr;
}

// Type codes outside the table are ignored. The class number is not checked here, since
// builtinClassCell tests it at each look-up.
void VirtualMachine::setTypeClass(uint8_t typeCode, int64_t classNumber) {
    if (typeCode != 0 && typeCode < typeClassTable_.size) {
        *typeClassTable_.at(typeCode) = classNumber;
    }
}

// The figures are read one after another under no common lock, so while other threads run they
// need not belong to one moment.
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
    // The JSON node allocator belongs to the class library.
    stats.jsonNodeBytes = classLibrary_ == nullptr ? 0 : classLibrary_->jsonNodeBytes();
    stats.arrayStorageBytes =
        static_cast<uint64_t>(counters.arrayStorageBytes.load(std::memory_order_relaxed));
}

}  // namespace vm
