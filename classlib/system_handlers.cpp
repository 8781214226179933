// /_system_ crash and signal handler registration: the machine's crash-handler
// list and its five signal-handler lists.

#include <cstdint>

#include "classlib/system_support.h"
#include "exec/crashhandlers.h"
#include "exec/exceptions.h"
#include "exec/signals.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

void systemRegistryCrashHandler(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                                vm::Value* result) {
    // With no argument systemArg gives a null cell, so a call without a handler raises just as an
    // explicit null does.
    vm::Value& handler = systemArg(args, argc, 0);
    if (handler.isNull()) {
        exec::throwIllegalArgument(ctx, "handle is nilptr");
        return;
    }
    result->setBool(exec::addCrashHandler(ctx->machine, handler));
}

void systemRegistrySystemSignalHandler(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                                       vm::Value* result) {
    int32_t code = intArg(systemArg(args, argc, 0));
    vm::Value& handler = systemArg(args, argc, 1);
    bool add = false;
    // add is preset to false, so the call falls to removal if getBool stores nothing.
    systemArg(args, argc, 2).getBool(add);
    // Tested before the code's range: a null handler raises even when the code is out of range
    // too.
    if (handler.isNull()) {
        exec::throwIllegalArgument(ctx, "handle is nilptr");
        return;
    }
    // Both bounds are valid codes. One outside them answers false without raising, and neither the
    // add nor the remove call sees it.
    if (code < vm::SIGNAL_CODE_FIRST || code > vm::SIGNAL_CODE_LAST) {
        result->setBool(false);
        return;
    }
    result->setBool(add ? exec::addSignalHandler(ctx->machine, code, handler)
                        : exec::removeSignalHandler(ctx->machine, code, handler));
}

}  // namespace classlib
