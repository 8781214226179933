#pragma once
// VirtualMachine: the one machine object of the process. It owns the object
// pools and the Collector, the class list and class-name map, the symbol records
// that give every method signature, member name and native function an id, the
// start and exit hook lists of native libraries, the crash-handler and
// signal-handler lists, the table of functions bound from native libraries, the
// native resolver, the debugger agent and the debug information, and the roots
// and global cells released at shut-down.
//
// The run function constructs it, calls init, and at the end runs releaseRoots,
// teardown, stopServices and the destructor in that order.
//
// Collected objects are made only here: a block from the kind's pool, the
// constructor, then Collector::onAllocate, which may run one collection step
// before it registers the new object with one direct reference for the caller.
// They go back to their pool only through the Collector, which calls their
// free-to-pool operation, which calls the matching free operation here.
//
// The upper folders reach the machine through the interfaces of vm/services.h
// and vm/debuggee.h, which app/ installs; a machine with none installed runs
// without a class library, plug-ins or a debugger.
//
// The symbol records, the class list and name map and the ClassTable are written
// at start-up (registration and linking, on the main thread) and read without a
// lock afterwards. The native-symbol table has its own lock, each signal list
// its critical section.

#include <cassert>
#include <cstdint>
#include <new>

#include "exec/debuginfo.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"
#include "vm/classlist.h"
#include "vm/collector.h"
#include "vm/globals.h"
#include "vm/handlerlists.h"
#include "vm/nativesymbols.h"
#include "vm/pools.h"
#include "vm/services.h"
#include "vm/symboltable.h"
#include "vm/value.h"

namespace vm {

class Array;
class Class;
class Closesure;
class Context;
class Instance;
class XDebuggeeClient;
class gcObject;

// Filled by VirtualMachine::getMemoryStats.
struct MemoryStats {
    uint64_t objectBlocks;
    uint64_t arrayBlocks;
    uint64_t classBlocks;
    uint64_t instanceBlocks;
    uint64_t contextBlocks;
    uint64_t closesureBlocks;
    uint64_t rwLocks;
    uint64_t monitorRecords;
    uint64_t heapBytesInUse;
    uint64_t heapBytesFree;
    uint64_t jsonNodeBytes;
    uint64_t arrayStorageBytes;
};

static_assert(sizeof(MemoryStats) == 96);

// The application block of the image header, copied by the image loader.
struct ApplicationRecord {
    uint64_t version = 0;
    uint32_t word16 = 0;
    uint32_t word20 = 0;
    uint32_t word24 = 0;
    uint64_t word28 = 0;
    uint64_t timestamp = 0;
    uint8_t bytes44[16] = {};
    uint64_t iconOffset = 0;
};

// Maps a NativeRegistry key to its native function; null when none is registered.
using NativeResolver = NativeFunction (*)(uint64_t key);

class VirtualMachine {
public:
    // The executable path is read into at most this many UTF-16 units, the
    // current directory into at most CURRENT_DIRECTORY_UNITS.
    static constexpr uint32_t EXECUTABLE_PATH_UNITS = 512;
    static constexpr uint32_t CURRENT_DIRECTORY_UNITS = 1000;

    VirtualMachine();
    ~VirtualMachine();
    VirtualMachine(const VirtualMachine&) = delete;
    VirtualMachine& operator=(const VirtualMachine&) = delete;

    // In order: the module directory (the running executable's directory) and the
    // current directory; the six pools (Object, Array, Class, Instance, Closesure,
    // Context); the Collector; the executable path as given (UTF-16, stored in the
    // ANSI code page; none may be given); the ClassTable reserved for 4096
    // entries; the type-class table; this becomes the current machine. False when
    // a pool or the Collector could not be set up.
    bool init(const char16_t* executablePath = nullptr);

    // In order: a full collection; the roots released, last first; the global
    // cells cleared, last first; the class-name map and the type-class table
    // emptied; a full collection; the symbol records and the name map emptied.
    void releaseRoots();
    // In order: the body map emptied; the crash and signal handlers released; the
    // classes of the class list released, last first; a full collection; the
    // ClassTable cleared, last first, and emptied; the preallocated exceptions
    // cleared; a full collection; the NativeStubItems freed (after the last
    // collection, since a finaliser of a built-in class runs through its item);
    // the Collector's list nodes back to their pool; the well-known classes and
    // the current machine cleared.
    void teardown();
    // Stops the debugger agent, waiting for a connection loop that runs (and for
    // no loop that does not), then empties the debug information's source cache.
    void stopServices();

    // The upper folders' implementations, installed by app/. The machine owns the
    // agent from then on and destroys it with itself.
    void setClassLibrary(ClassLibrary* library) { classLibrary_ = library; }
    ClassLibrary* classLibrary() const { return classLibrary_; }
    void setNativeLibraries(NativeLibraries* libraries) { nativeLibraries_ = libraries; }
    NativeLibraries* nativeLibraries() const { return nativeLibraries_; }
    void setDebuggerAgent(XDebuggeeClient* agent);
    XDebuggeeClient* debuggerAgent() const { return agent_; }

    Collector& collector() { return collector_; }
    PoolSlot& poolSlot(PoolKind kind) { return pools_[kind]; }

    // New objects with one direct reference for the caller; null when no block
    // could be had. newContext also binds the Context to the calling thread.
    Array* newArray();
    Class* newClassObject();
    Context* newContext();
    Closesure* newClosesure();
    Instance* newInstanceLink();
    void freeArray(Array* array);
    void freeClassObject(Class* cls);
    void freeContext(Context* ctx);
    void freeClosesure(Closesure* closesure);
    void freeInstanceLink(Instance* link);

    // The machinery of the new operations, for every kind: a block of the kind's
    // pool, T constructed in it, registration.
    template <typename T>
    T* newPooled(PoolKind kind) {
        assert(sizeof(T) <= POOL_BLOCK_BYTES[kind]);
        uint64_t number = 0;
        void* block = pools_[kind].allocate(&number);
        if (block == nullptr) {
            return nullptr;
        }
        T* object = ::new (block) T();
        collector_.onAllocate(object, number);
        return object;
    }
    template <typename T>
    void freePooled(PoolKind kind, T* object) {
        object->T::~T();
        pools_[kind].free(object);
    }

    // Adds a direct reference and keeps the object to the end (releaseRoots).
    void addRoot(gcObject* object);
    // Marks the cell shared and keeps it to be cleared at shut-down.
    void addGlobalCell(Value* cell);
    void collectGarbage() { collector_.collectAll(); }
    // Adds the owner-to-target edges recorded while an image was linked.
    void applyDeferredEdges();

    // The class that stands for a primitive TypeCode (1 to 9): its ClassTable
    // cell, null when none is registered.
    Value* builtinClassCell(uint8_t typeCode);
    // Names the class number that stands for the TypeCode (class registration).
    void setTypeClass(uint8_t typeCode, int64_t classNumber);

    void getMemoryStats(MemoryStats& stats);

    // Classes. registerClassPath appends the class to the class list and maps the
    // path to its position; it returns the stored path text, which the class keeps
    // (null when no memory could be had).
    const char* registerClassPath(const char* path, uint64_t length, Class* cls);
    int64_t classPositionByName(const char* path, uint64_t length) const;
    Class* findClassByName(const char* path, uint64_t length) const;
    ClassList& classList() { return classes_; }

    // Symbols (vm/symboltable.h says what each does).
    int64_t internMethodName(const char* signature, uint64_t length) {
        return symbols_.internMethodName(signature, length);
    }
    int64_t findMethodName(const char* signature, uint64_t length) const {
        return symbols_.findMethodName(signature, length);
    }
    int32_t methodSlotByName(const char* signature, uint64_t length) const {
        return symbols_.methodSlotByName(signature, length);
    }
    void setMethodSlot(int64_t id, int32_t slot) { symbols_.setMethodSlot(id, slot); }
    void bindMethodBody(int64_t id, const void* body) { symbols_.bindMethodBody(id, body); }
    int64_t findFunctionId(const void* function) const { return symbols_.findFunctionId(function); }
    int64_t functionId(const void* function) { return symbols_.functionId(function); }
    bool registerNativeSignature(const void* function, const char* signature, uint64_t length) {
        return symbols_.registerNativeSignature(function, signature, length);
    }
    int64_t internMemberName(const char* name, uint64_t length, int64_t index) {
        return symbols_.internMemberName(name, length, index);
    }
    SymbolTable& symbols() { return symbols_; }

    // The native resolver: the NativeRegistry look-up, installed by the start-up.
    void setNativeResolver(NativeResolver resolver) { resolver_ = resolver; }
    // The function registered under the key; null when none is or no resolver is
    // installed. The class and the static flag are not used by the look-up.
    NativeFunction resolveNative(Class* cls, uint64_t key, bool isStatic);

    // Plug-in hooks. runStartHooks: the debugger agent builds its maps, the
    // preallocated exceptions are made (of the well-known classes that exist),
    // every start hook is called with (env, 1) in list order, and the list is
    // emptied. runExitHooks: every exit hook with (env), last first; the list is
    // emptied. The hooks are called through the installed NativeLibraries.
    void runStartHooks(Context* ctx);
    void runExitHooks(Context* ctx);
    void addStartHook(PluginStartHook hook);
    void addExitHook(PluginExitHook hook);
    // Remove the last listing of the hook; false when it is not listed. The
    // lists are changed and taken under their own lock; no hook is called with
    // it held.
    bool removeStartHook(PluginStartHook hook);
    bool removeExitHook(PluginExitHook hook);
    uint64_t startHookCount() const { return startHooks_.size; }
    uint64_t exitHookCount() const { return exitHooks_.size; }

    // Handlers. The report text becomes a String, and method 0 (onCrash) of each
    // crash handler is called with it; results are discarded.
    void notifyCrashHandlers(Context* ctx, const char* text, uint64_t length);
    // Method 0 (onSignal) of each handler of the code's list, with the code as an
    // int, in registration order: a result with bit 1 set counts as handled, one
    // with bit 0 set stops the dispatch. 2 when handled, else 0.
    int32_t dispatchSystemSignal(Context* ctx, int32_t code);
    HandlerLists& handlers() { return handlers_; }

    // Native libraries: the functions bound from each module, and their unbinding.
    NativeSymbolTable& nativeSymbols() { return nativeSymbols_; }
    void removeLibraryHandle(void* module) { nativeSymbols_.removeModule(module); }

    // Debug information and the debugger.
    exec::DebugInfo& debugInfo() { return debugInfo_; }
    // A notice for a connected debugger; nothing without one.
    void sendDebugMessage(const char* text);
    bool isDebuggerConnected();

    ApplicationRecord& applicationRecord() { return application_; }
    const qostl::qoString& executablePath() const { return executablePath_; }
    const qostl::qoString& currentDirectory() const { return currentDirectory_; }
    const qostl::qoString& moduleDirectory() const { return moduleDirectory_; }
    bool setExecutablePath(const qostl::qoString& text) { return executablePath_.assign(text); }
    bool setCurrentDirectory(const qostl::qoString& text) { return currentDirectory_.assign(text); }
    bool setModuleDirectory(const qostl::qoString& text) { return moduleDirectory_.assign(text); }

private:
    struct DeferredEdge {
        gcObject* owner;
        Value* cell;
    };

    NativeSymbolTable nativeSymbols_;
    qostl::qoVector<PluginStartHook> startHooks_;
    qostl::qoVector<PluginExitHook> exitHooks_;
    // Guards both hook lists: /Library may change them on any script thread.
    qostl::qoSpinLock hookLock_{};
    // For TypeCode 1 to 9, the class number of the class that stands for it.
    qostl::qoVector<int64_t> typeClassTable_;
    SymbolTable symbols_;
    ApplicationRecord application_;
    qostl::qoString executablePath_;
    qostl::qoString currentDirectory_;
    qostl::qoString moduleDirectory_;
    XDebuggeeClient* agent_ = nullptr;
    exec::DebugInfo debugInfo_;
    ClassList classes_;
    qostl::qoVector<Value*> globalCells_;
    qostl::qoVector<DeferredEdge> deferredEdges_;
    PoolSlot pools_[POOL_KIND_COUNT];
    qostl::qoVector<gcObject*> roots_;
    HandlerLists handlers_;
    NativeResolver resolver_ = nullptr;
    ClassLibrary* classLibrary_ = nullptr;
    NativeLibraries* nativeLibraries_ = nullptr;
    Collector collector_;
};

// The machine of the process: set at the end of init, cleared by teardown.
VirtualMachine* currentMachine();

// Registers a built-in class under its fixed number: the ClassTable entry (grown
// to number + 4096 entries when it has none at that number) holds the class; a
// type number of 1 to 9 names the class for that TypeCode; the class gets a
// direct reference for the class list; one of the twelve well-known paths makes
// it that well-known class. Returns the stored path text (registerClassPath),
// null when the class could not be registered.
const char* registerClass(VirtualMachine* machine, const char* path, Class* cls,
                          int64_t classNumber);

}  // namespace vm
