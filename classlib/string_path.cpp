// The /String natives that treat a string as a Windows-style path, where '\'
// and '/' both separate: appendPath, formatPath, the extension and file-name
// edits, the part finders, isDot and the relative and absolute forms. A part
// the path does not have gives a null result, never an error.

#include <cstdint>

#include "classlib/string_support.h"
#include "exec/exceptions.h"
#include "foundation/qostring.h"
#include "vm/value.h"

namespace classlib {

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// R0 := the bytes [from, from + count) of the text, or null when from is null.
void storePart(vm::Context* ctx, vm::Value* result, const char* from, uint64_t count) {
    if (from == nullptr) {
        result->clear();
        return;
    }
    storeBytes(ctx, result, from, count);
}

// The receiver edited by the operation on a copy; an operation that finds no
// part to edit (null) leaves the copy as it was.
template <typename Edit>
void storeEdited(vm::Context* ctx, vm::Value* self, vm::Value* result, Edit edit) {
    StringArg text(self);
    qostl::qoString out;
    if (!copyText(ctx, text, out)) {
        return;
    }
    edit(out);
    storeString(ctx, result, out);
}

void raiseRefPathIsNull(vm::Context* ctx) {
    qostl::qoString message;
    message.initFromCString("ref path is null");
    exec::throwIllegalArgumentString(ctx, message);
    message.destroy();
}

}  // namespace

void stringAppendPath(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    StringArg segment(&args[0]);
    if (!segment.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    storeEdited(ctx, self, result, [&](qostl::qoString& out) { out.appendPath(segment.data()); });
}

void stringFormatPath(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t, vm::Value* result) {
    StringArg path(&args[0]);
    if (!path.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    bool forward = boolArg(&args[1]);
    qostl::qoString out;
    if (!copyText(ctx, path, out)) {
        return;
    }
    out.normalizePath(forward);
    storeString(ctx, result, out);
}

void stringReplaceExtension(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                            vm::Value* result) {
    StringArg extension(&args[0]);
    if (!extension.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    storeEdited(ctx, self, result,
                [&](qostl::qoString& out) { out.replaceExtension(extension.data()); });
}

void stringRemoveExtension(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                           vm::Value* result) {
    storeEdited(ctx, self, result, [](qostl::qoString& out) { out.cutExtension(); });
}

void stringReplaceFilenameAndExtension(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                                       vm::Value* result) {
    StringArg name(&args[0]);
    if (!name.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    storeEdited(ctx, self, result,
                [&](qostl::qoString& out) { out.replaceNameAndExtension(name.data()); });
}

void stringReplaceFilename(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value* result) {
    StringArg name(&args[0]);
    if (!name.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    storeEdited(ctx, self, result, [&](qostl::qoString& out) { out.replaceBaseName(name.data()); });
}

void stringFindExtension(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    StringArg text(self);
    const char* dot = text.view().lastDot();
    storePart(ctx, result, dot, dot == nullptr ? 0 : text.length() - (dot - text.data()));
}

void stringFindFilenameAndExtension(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                    vm::Value* result) {
    StringArg text(self);
    const char* name = text.view().fileName();
    storePart(ctx, result, name, name == nullptr ? 0 : text.length() - (name - text.data()));
}

void stringFindFilename(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    uint64_t baseLength = 0;
    const char* base = qostl::baseNamePart(text.data(), text.length(), &baseLength);
    storePart(ctx, result, baseLength == 0 ? nullptr : base, baseLength);
}

void stringFindPathFilename(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                            vm::Value* result) {
    StringArg text(self);
    const char* end = qostl::volumeEnd(text.data(), text.length());
    storePart(ctx, result, end, end == nullptr ? 0 : text.length() - (end - text.data()));
}

void stringFindVolume(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    const char* end = qostl::volumeEnd(text.data(), text.length());
    uint64_t count = 0;
    if (end != nullptr) {
        count = static_cast<uint64_t>(end - text.data()) - (end[-1] == ':' ? 1 : 2);
    }
    storePart(ctx, result, count == 0 ? nullptr : text.data(), count);
}

void stringFindVolumePath(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                          vm::Value* result) {
    StringArg text(self);
    uint64_t count = 0;
    for (uint64_t i = text.length(); i > 0; --i) {
        if (isSeparator(text.data()[i - 1])) {
            count = i - 1;
            break;
        }
    }
    storePart(ctx, result, count == 0 ? nullptr : text.data(), count);
}

void stringIsDot(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setBool(text.view().isDotName());
}

void stringToRelativePath(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                          vm::Value* result) {
    StringArg reference(&args[0]);
    if (!reference.present()) {
        raiseRefPathIsNull(ctx);
        return;
    }
    StringArg text(self);
    qostl::qoString out = text.view().toRelativePath(reference.view(), boolArg(&args[1]));
    storeString(ctx, result, out);
}

void stringToAbsolutePath(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                          vm::Value* result) {
    StringArg reference(&args[0]);
    if (!reference.present()) {
        raiseRefPathIsNull(ctx);
        return;
    }
    StringArg text(self);
    qostl::qoString out = text.view().toAbsolutePath(reference.view());
    storeString(ctx, result, out);
}

}  // namespace classlib
