// Binding and unbinding the native library that a loaded class declares (the
// /Library natives reach these as operations 67 and 68 of the class object).

#include "exec/exceptions.h"
#include "exec/image_format.h"
#include "exec/nativelibrary.h"
#include "foundation/qostring.h"
#include "platform/module.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/services.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

constexpr uint32_t LAZY_MODE = 26;
// From the library item's value to the module-handle item's value.
constexpr uint32_t HANDLE_FROM_LIBRARY_ITEM = 12;
// The module-handle slot while the library's start or exit hook runs: loading
// sees the library as loaded and does nothing, freeing sees it as not loaded.
constexpr uint64_t HOOK_RUNNING = ~uint64_t{0};

// Loading and freeing class libraries take turns: one thread at a time checks
// the slot, loads or frees the file, binds or unbinds the records and writes the
// slot. The hooks run outside it, so a hook may load another library.
qostl::qoSrwLock libraryLock{};

class LibraryTurn {
public:
    LibraryTurn() { libraryLock.acquire(); }
    ~LibraryTurn() { libraryLock.release(); }
    LibraryTurn(const LibraryTurn&) = delete;
    LibraryTurn& operator=(const LibraryTurn&) = delete;
};

VirtualMachine* machineOf(Context* ctx, Class* cls) {
    if (cls->collector != nullptr && cls->collector->machine() != nullptr) {
        return cls->collector->machine();
    }
    return ctx == nullptr ? nullptr : ctx->machine;
}

void raise(Context* ctx, const qostl::qoString& text) {
    exec::throwIllegalArgument(ctx, text.data == nullptr ? "" : text.data);
}

// The parts of a LibraryRecord (the address the class's library item holds).
struct LibraryParts {
    const char* name;
    uint64_t nameLength;
    uint32_t mode;
    uint64_t count;
    uint8_t* functions;

    explicit LibraryParts(uint8_t* item) {
        auto* record = reinterpret_cast<uint8_t*>(exec::loadU64(item));
        nameLength = exec::loadU32(record + 8);
        name = reinterpret_cast<const char*>(record + 12);
        mode = exec::loadU32(record + 12 + nameLength);
        count = exec::loadU32(record + 16 + nameLength);
        functions = record + 20 + nameLength;
    }
    // Unbinds the records of this library alone; other records bound from the
    // same file (another class's, the start-up list's) stay bound.
    void unbind(VirtualMachine* machine, platform::ModuleHandle module) const {
        machine->nativeSymbols().removeRecords(module, functions,
                                               functions + count * exec::FUNCTION_RECORD_SIZE);
    }
};

}  // namespace

void Class::bindNativeLibrary(Context* ctx, Value* pathValue) {
    if (library == nullptr) {
        return;
    }
    uint8_t* handleItem = library + HANDLE_FROM_LIBRARY_ITEM;
    VirtualMachine* machine = machineOf(ctx, this);
    if (machine == nullptr) {
        return;
    }
    platform::ModuleHandle module = nullptr;
    PluginStartHook start = nullptr;
    bool callStart = false;
    bool failed = false;
    // Raised once the turn is over: the raise may release objects whose
    // finalisers run script code.
    qostl::qoString error;
    {
        LibraryTurn turn;
        if (exec::loadU64(handleItem) != 0) {
            return;
        }
        Value path;
        if (pathValue != nullptr) {
            readCounted(*pathValue, path);
        }
        if (path.typeCode() == TYPE_STRING) {
            module = exec::loadNativeLibrary(machine, path.textPayload(), path.length, error);
        } else {
            error.assignCString("library path is not a String");
        }
        path.clear();
        failed = module == nullptr;
        LibraryParts parts(library);
        uint8_t* function = parts.functions;
        for (uint64_t i = 0; !failed && parts.mode == LAZY_MODE && i < parts.count; ++i) {
            bool ok = false;
            int64_t n = exec::bindNativeFunction(machine, module, function, parts.name,
                                                 parts.nameLength, error, ok);
            if (!ok) {
                // Nothing of the library stays behind: its records bound so far are
                // unbound and the module is unloaded, so a later attempt starts
                // afresh. Its hooks were neither called nor listed.
                parts.unbind(machine, module);
                platform::freeLibrary(module);
                failed = true;
            }
            function += n;
        }
        if (!failed) {
            // The hooks follow the binding, so that a library that cannot be
            // bound never runs its start hook.
            start = reinterpret_cast<PluginStartHook>(platform::findSymbol(module, "TMVMain"));
            auto exit = reinterpret_cast<PluginExitHook>(platform::findSymbol(module, "TMVExit"));
            if (start != nullptr) {
                machine->addStartHook(start);
                if (exit != nullptr) {
                    machine->addExitHook(exit);
                }
            }
            callStart = start != nullptr && machine->nativeLibraries() != nullptr;
            exec::storeU64(handleItem,
                           callStart ? HOOK_RUNNING : reinterpret_cast<uintptr_t>(module));
        }
    }
    if (failed) {
        raise(ctx, error);
    }
    error.destroy();
    if (callStart) {
        machine->nativeLibraries()->callStartHook(ctx, start, 1);
        LibraryTurn turn;
        exec::storeU64(handleItem, reinterpret_cast<uintptr_t>(module));
    }
}

void Class::unbindNativeLibrary(Context* ctx) {
    if (library == nullptr) {
        exec::throwIllegalArgument(ctx, "object has no library");
        return;
    }
    uint8_t* handleItem = library + HANDLE_FROM_LIBRARY_ITEM;
    VirtualMachine* machine = machineOf(ctx, this);
    platform::ModuleHandle module = nullptr;
    PluginStartHook start = nullptr;
    PluginExitHook exit = nullptr;
    bool callExit = false;
    bool notLoaded = false;
    do {
        LibraryTurn turn;
        uint64_t slot = exec::loadU64(handleItem);
        notLoaded = slot == 0 || slot == HOOK_RUNNING;
        if (notLoaded || machine == nullptr) {
            break;
        }
        module = reinterpret_cast<platform::ModuleHandle>(slot);
        start = reinterpret_cast<PluginStartHook>(platform::findSymbol(module, "TMVMain"));
        exit = reinterpret_cast<PluginExitHook>(platform::findSymbol(module, "TMVExit"));
        callExit = exit != nullptr && machine->nativeLibraries() != nullptr;
        if (callExit) {
            exec::storeU64(handleItem, HOOK_RUNNING);
        }
    } while (false);
    if (notLoaded) {
        exec::throwIllegalArgument(ctx, "library is not loaded");
        return;
    }
    if (module == nullptr) {
        return;
    }
    if (callExit) {
        machine->nativeLibraries()->callExitHook(ctx, exit);
    }
    LibraryTurn turn;
    if (exit != nullptr) {
        machine->removeExitHook(exit);
    }
    // Its start hook, listed when it was bound, must not outlive the module.
    if (start != nullptr) {
        machine->removeStartHook(start);
    }
    LibraryParts parts(library);
    if (parts.mode == LAZY_MODE) {
        parts.unbind(machine, module);
    }
    platform::freeLibrary(module);
    exec::storeU64(handleItem, 0);
}

}  // namespace vm
