/*
 * Joins the core's ClassLibrary interface to the functions of this namespace through one static
 * object. A machine receives that object's address, and its virtual calls are forwarded from
 * there. Console text is written under a lock shared through the runtime globals.
 */
#include "classlib/registration.h"

#include "classlib/builtinclasses.h"
#include "classlib/json.h"
#include "classlib/pipes.h"
#include "foundation/qostring.h"
#include "platform/file.h"
#include "vm/globals.h"
#include "vm/services.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

// Standard output as a file handle: descriptor 1 plus one.
constexpr platform::FileHandle STANDARD_OUTPUT = 2;

class BuiltinClassLibrary final : public vm::ClassLibrary {
public:
    void registerBuiltinClasses(vm::VirtualMachine* machine, vm::Context* mainContext) override {
        // The qualified name matters: a plain call would find this member and recurse without end.
        classlib::registerBuiltinClasses(machine, mainContext);
    }
    // Closes the script's named pipes at shut-down.
    void closeScriptPipes(vm::VirtualMachine* machine) override { PipeTable::closeAll(machine); }
    int32_t stdoutWrite(const char* text) override { return classlib::stdoutWrite(text); }
    uint64_t jsonNodeBytes() override {
        int64_t bytes = jsonBytesInUse();
        // A negative count cast to unsigned would become a huge number.
        return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
    }
};

BuiltinClassLibrary library;

}  // namespace

bool registerBuiltinClasses(vm::VirtualMachine* machine, vm::Context* mainContext) {
    if (machine == nullptr) {
        return false;
    }
    // The && chain stops at the first step that fails, so later steps never run on a failed
    // earlier one.
    return runRegistrationPrelude() && registerCoreClasses(machine, mainContext) &&
           registerLibraryClasses(machine, mainContext);
}

int32_t stdoutWrite(const char* text) {
    uint64_t length = qostl::cStringLength(text);
    // Longer text is cut, so the count fits the int32_t result.
    if (length > INT32_MAX) {
        length = INT32_MAX;
    }
    qostl::qoSrwLock& lock = vm::runtimeGlobals().consoleLock;
    lock.acquire();
    int64_t written =
        length == 0 ? 0 : platform::writeFile(STANDARD_OUTPUT, text, static_cast<uint32_t>(length));
    lock.release();
    return written < 0 ? -1 : static_cast<int32_t>(written);
}

vm::ClassLibrary* builtinClassLibrary() {
    // Static storage, so callers must not delete it.
    return &library;
}

void installClassLibrary(vm::VirtualMachine& machine) {
    machine.setClassLibrary(&library);
}

}  // namespace classlib
