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

VirtualMachine* machineOf(Context* ctx, Class* cls) {
    if (cls->collector != nullptr && cls->collector->machine() != nullptr) {
        return cls->collector->machine();
    }
    return ctx == nullptr ? nullptr : ctx->machine;
}

void raise(Context* ctx, const qostl::qoString& text) {
    exec::throwIllegalArgument(ctx, text.data == nullptr ? "" : text.data);
}

}  // namespace

void Class::bindNativeLibrary(Context* ctx, Value* pathValue) {
    if (library == nullptr) {
        return;
    }
    uint8_t* handleItem = library + HANDLE_FROM_LIBRARY_ITEM;
    if (exec::loadU64(handleItem) != 0) {
        return;
    }
    VirtualMachine* machine = machineOf(ctx, this);
    if (machine == nullptr) {
        return;
    }
    Value path;
    if (pathValue != nullptr) {
        readCounted(*pathValue, path);
    }
    qostl::qoString error;
    platform::ModuleHandle module = nullptr;
    if (path.typeCode() == TYPE_STRING) {
        module = exec::loadNativeLibrary(machine, path.textPayload(), path.length, error);
    } else {
        error.assignCString("library path is not a String");
    }
    path.clear();
    if (module == nullptr) {
        raise(ctx, error);
        error.destroy();
        return;
    }
    auto* record = reinterpret_cast<uint8_t*>(exec::loadU64(library));
    uint64_t nameLength = exec::loadU32(record + 8);
    const char* name = reinterpret_cast<const char*>(record + 12);
    uint32_t mode = exec::loadU32(record + 12 + nameLength);
    uint64_t count = exec::loadU32(record + 16 + nameLength);
    if (mode == LAZY_MODE) {
        uint8_t* function = record + 20 + nameLength;
        for (uint64_t i = 0; i < count; ++i) {
            bool ok = false;
            int64_t n =
                exec::bindNativeFunction(machine, module, function, name, nameLength, error, ok);
            if (!ok) {
                // Nothing of the library stays behind: the functions bound so far
                // are unbound and the module is unloaded, so a later attempt starts
                // afresh. Its hooks were neither called nor listed.
                machine->removeLibraryHandle(module);
                platform::freeLibrary(module);
                raise(ctx, error);
                error.destroy();
                return;
            }
            function += n;
        }
    }
    error.destroy();
    // The hooks follow the binding, so that a library that cannot be bound never
    // runs its start hook.
    auto start = reinterpret_cast<PluginStartHook>(platform::findSymbol(module, "TMVMain"));
    auto exit = reinterpret_cast<PluginExitHook>(platform::findSymbol(module, "TMVExit"));
    if (start != nullptr) {
        machine->addStartHook(start);
    }
    if (exit != nullptr) {
        machine->addExitHook(exit);
    }
    exec::storeU64(handleItem, reinterpret_cast<uintptr_t>(module));
    if (start != nullptr && machine->nativeLibraries() != nullptr) {
        machine->nativeLibraries()->callStartHook(ctx, start, 1);
    }
}

void Class::unbindNativeLibrary(Context* ctx) {
    if (library == nullptr) {
        exec::throwIllegalArgument(ctx, "object has no library");
        return;
    }
    uint8_t* handleItem = library + HANDLE_FROM_LIBRARY_ITEM;
    auto* module = reinterpret_cast<platform::ModuleHandle>(exec::loadU64(handleItem));
    if (module == nullptr) {
        exec::throwIllegalArgument(ctx, "library is not loaded");
        return;
    }
    VirtualMachine* machine = machineOf(ctx, this);
    if (machine == nullptr) {
        return;
    }
    auto start = reinterpret_cast<PluginStartHook>(platform::findSymbol(module, "TMVMain"));
    auto exit = reinterpret_cast<PluginExitHook>(platform::findSymbol(module, "TMVExit"));
    if (exit != nullptr) {
        if (machine->nativeLibraries() != nullptr) {
            machine->nativeLibraries()->callExitHook(ctx, exit);
        }
        machine->removeExitHook(exit);
    }
    // Its start hook, listed when it was bound, must not outlive the module.
    if (start != nullptr) {
        machine->removeStartHook(start);
    }
    machine->removeLibraryHandle(module);
    platform::freeLibrary(module);
    exec::storeU64(handleItem, 0);
}

}  // namespace vm
