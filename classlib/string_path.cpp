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

// R0 := the text edited by the operation on a copy; an operation that finds no
// part to edit (null) leaves the copy as it was.
template <typename Edit>
void storeEditedCopy(vm::Context* ctx, const StringArg& text, vm::Value* result, Edit edit) {
    qostl::qoString out;
    if (!copyText(ctx, text, out)) {
        return;
    }
    edit(out);
    storeString(ctx, result, out);
}

// The same for the receiver.
template <typename Edit>
void storeEdited(vm::Context* ctx, vm::Value* self, vm::Value* result, Edit edit) {
    StringArg text(self);
    storeEditedCopy(ctx, text, result, edit);
}

// The receiver edited by the operation with the text in the cell, which must
// hold one.
template <typename Edit>
void storeEditedBy(vm::Context* ctx, vm::Value* self, vm::Value* cell, vm::Value* result,
                   Edit edit) {
    withTextArg(ctx, self, cell, [&](StringArg& text, StringArg& other) {
        storeEditedCopy(ctx, text, result, [&](qostl::qoString& out) { edit(out, other.data()); });
    });
}

// R0 := the text from the part's start to the end, or null when there is none.
void storeTail(vm::Context* ctx, vm::Value* result, const StringArg& text, const char* from) {
    storePart(ctx, result, from, from == nullptr ? 0 : text.length() - (from - text.data()));
}

void raiseRefPathIsNull(vm::Context* ctx) {
    qostl::qoString message;
    message.initFromCString("ref path is null");
    exec::throwIllegalArgumentString(ctx, message);
    message.destroy();
}

// R0 := the path the operation makes of the receiver and the reference path
// in the first argument, which must hold one.
template <typename Make>
void storeAgainstReference(vm::Context* ctx, vm::Value* self, vm::Value* args, vm::Value* result,
                           Make make) {
    StringArg reference(&args[0]);
    if (!reference.present()) {
        raiseRefPathIsNull(ctx);
        return;
    }
    StringArg text(self);
    qostl::qoString out = make(text, reference);
    storeString(ctx, result, out);
}

}  // namespace

void stringAppendPath(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    storeEditedBy(ctx, self, &args[0], result,
                  [](qostl::qoString& out, const char* segment) { out.appendPath(segment); });
}

void stringFormatPath(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t, vm::Value* result) {
    StringArg path(&args[0]);
    if (!path.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    bool forward = boolArg(&args[1]);
    storeEditedCopy(ctx, path, result,
                    [forward](qostl::qoString& out) { out.normalizePath(forward); });
}

void stringReplaceExtension(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                            vm::Value* result) {
    storeEditedBy(ctx, self, &args[0], result, [](qostl::qoString& out, const char* extension) {
        out.replaceExtension(extension);
    });
}

void stringRemoveExtension(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                           vm::Value* result) {
    storeEdited(ctx, self, result, [](qostl::qoString& out) { out.cutExtension(); });
}

void stringReplaceFilenameAndExtension(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                                       vm::Value* result) {
    storeEditedBy(ctx, self, &args[0], result, [](qostl::qoString& out, const char* name) {
        out.replaceNameAndExtension(name);
    });
}

void stringReplaceFilename(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value* result) {
    storeEditedBy(ctx, self, &args[0], result,
                  [](qostl::qoString& out, const char* name) { out.replaceBaseName(name); });
}

void stringFindExtension(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    StringArg text(self);
    storeTail(ctx, result, text, text.view().lastDot());
}

void stringFindFilenameAndExtension(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                    vm::Value* result) {
    StringArg text(self);
    storeTail(ctx, result, text, text.view().fileName());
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
    storeTail(ctx, result, text, qostl::volumeEnd(text.data(), text.length()));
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
    storeAgainstReference(ctx, self, args, result, [&](StringArg& text, StringArg& reference) {
        return text.view().toRelativePath(reference.view(), boolArg(&args[1]));
    });
}

void stringToAbsolutePath(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                          vm::Value* result) {
    storeAgainstReference(ctx, self, args, result, [](StringArg& text, StringArg& reference) {
        return text.view().toAbsolutePath(reference.view());
    });
}

}  // namespace classlib
