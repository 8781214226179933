// /_system_ directories: chdir, mkdir, rmdir, rename and chmod. Each answers
// false when the system refuses, or when a path holds a zero byte.

#include <cstdint>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "exec/exceptions.h"
#include "foundation/qostring.h"
#include "platform/fs.h"
#include "vm/value.h"

namespace classlib {

namespace {

void raisePathIsNull(vm::Context* ctx, const char* text) {
    qostl::qoString message;
    if (!message.initFromBytes(text, qostl::cStringLength(text))) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    exec::throwIllegalArgumentString(ctx, message);
    message.destroy();
}

}  // namespace

void systemChdir(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    StringArg path(&systemArg(args, argc, 0));
    if (!path.present()) {
        exec::throwIllegalArgument(ctx, "handle is nilptr");
        return;
    }
    result->setBool(isPathText(path) && platform::changeDirectory(path.data()));
}

void systemMkdir(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    StringArg path(&systemArg(args, argc, 0));
    if (!path.present()) {
        raisePathIsNull(ctx, "mkdir path is null");
        return;
    }
    result->setBool(isPathText(path) && platform::makeDirectory(path.data()));
}

void systemRmdir(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    StringArg path(&systemArg(args, argc, 0));
    if (!path.present()) {
        raisePathIsNull(ctx, "path is null");
        return;
    }
    result->setBool(isPathText(path) && platform::removeDirectory(path.data()));
}

// Refused when the destination exists, so no file is lost to a rename.
void systemRename(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    StringArg from(&systemArg(args, argc, 0));
    StringArg to(&systemArg(args, argc, 1));
    if (!from.present() || !to.present()) {
        raisePathIsNull(ctx, "path is null");
        return;
    }
    result->setBool(isPathText(from) && isPathText(to) &&
                    platform::renamePath(from.data(), to.data()));
}

// The int is the POSIX mode: 0x180 is 0600, 0x100 is 0400.
void systemChmod(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    StringArg path(&systemArg(args, argc, 0));
    if (!path.present()) {
        exec::throwIllegalArgument(ctx, "path is null");
        return;
    }
    int32_t mode = intArg(systemArg(args, argc, 1));
    result->setBool(isPathText(path) &&
                    platform::changeMode(path.data(), static_cast<uint32_t>(mode)));
}

}  // namespace classlib
