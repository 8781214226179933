// /_system_ process services: exit, gc, arrayCopy, the clock, sleep and the
// facts about the application and the platform.

#include <cstdint>
#include <cstdlib>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "exec/exceptions.h"
#include "foundation/clock.h"
#include "foundation/qostring.h"
#include "platform/fs.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

constexpr int32_t PLATFORM_LINUX = 1;
constexpr int32_t ARCH_X64 = 2;
constexpr int32_t OS_BITS = 64;
constexpr uint32_t HOST_NAME_BYTES = 128;

vm::VirtualMachine* machineOf(vm::Context* ctx) {
    return ctx != nullptr ? ctx->machine : nullptr;
}

void storeText(vm::Context* ctx, vm::Value* result, const qostl::qoString& text) {
    if (text.data == nullptr) {
        result->setString(ctx, "", 0);
        return;
    }
    result->setQoString(ctx, text);
}

}  // namespace

// Ends the process through the standard exit: exit handlers run, script threads
// are not waited for.
void systemExit(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    std::exit(intArg(systemArg(args, argc, 0)));
}

void systemGc(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value*) {
    if (vm::VirtualMachine* machine = machineOf(ctx)) {
        machine->collectGarbage();
    }
}

// The destination's own copy does every check; the three numbers are read as
// ints.
void systemArrayCopy(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    vm::HeldObject source(systemArg(args, argc, 0));
    vm::HeldObject destination(systemArg(args, argc, 2));
    vm::Object* from = source.get();
    vm::Object* to = destination.get();
    if (from == nullptr || to == nullptr || !from->isArray() || !to->isArray()) {
        exec::throwNullPointer(ctx);
        return;
    }
    int32_t p = intArg(systemArg(args, argc, 1));
    int32_t q = intArg(systemArg(args, argc, 3));
    int32_t count = intArg(systemArg(args, argc, 4));
    static_cast<vm::Array*>(to)->arrayCopy(ctx, static_cast<vm::Array*>(from), p, q, count);
}

void systemCurrentTimeMillis(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    result->setLong(qostl::wallClockMillis());
}

// -1 sleeps for ever; below that raises; otherwise the low 32 bits are the
// milliseconds.
void systemSleep(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    int64_t millis = longArg(systemArg(args, argc, 0));
    if (millis < -1) {
        exec::throwIllegalArgument(ctx, "time < 0");
        return;
    }
    if (millis == -1) {
        platform::sleepForever();
    }
    qostl::sleepMillis(static_cast<uint32_t>(millis));
}

void systemGetAppPath(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    if (vm::VirtualMachine* machine = machineOf(ctx)) {
        storeText(ctx, result, machine->executablePath());
    }
}

void systemGetAppDirectory(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    vm::VirtualMachine* machine = machineOf(ctx);
    if (machine == nullptr) {
        return;
    }
    qostl::qoString directory = machine->executablePath().directoryPart();
    storeText(ctx, result, directory);
    directory.destroy();
}

// The directory recorded when the machine was built; chdir does not change it.
void systemGetWorkDirector(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    if (vm::VirtualMachine* machine = machineOf(ctx)) {
        storeText(ctx, result, machine->currentDirectory());
    }
}

void systemGetAppVersion(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    if (vm::VirtualMachine* machine = machineOf(ctx)) {
        result->setLong(static_cast<int64_t>(machine->applicationRecord().version));
    }
}

void systemGetAppTimestamp(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    if (vm::VirtualMachine* machine = machineOf(ctx)) {
        result->setLong(static_cast<int64_t>(machine->applicationRecord().timestamp));
    }
}

// The empty string when the name cannot be read.
void systemGetHostName(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    char name[HOST_NAME_BYTES];
    if (!platform::hostName(name, sizeof name)) {
        name[0] = '\0';
    }
    result->setString(ctx, name, qostl::cStringLength(name));
}

void systemGetPlatformId(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    result->setInt(PLATFORM_LINUX);
}

void systemGetArchId(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    result->setInt(ARCH_X64);
}

void systemGetOSBit(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    result->setInt(OS_BITS);
}

// The ANSI code page is UTF-8, code page 65001.
void systemGetDefaultEncoding(vm::Context* ctx, vm::Value*, vm::Value*, int32_t,
                              vm::Value* result) {
    result->setString(ctx, "CP65001", 7);
}

}  // namespace classlib
