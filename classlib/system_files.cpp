// /_system_ files: open, close, seek, size, read, write, delete and the
// existence test. Handles are the descriptor plus one, 0 meaning no file; only
// handles in the table of open files are acted on.

#include "classlib/system_files.h"

#include <cstdint>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "exec/exceptions.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "vm/value.h"

namespace classlib {

bool FileTable::enter(platform::FileHandle handle) {
    if (handle == platform::NO_FILE) {
        return false;
    }
    lock_.acquire();
    bool entered = false;
    if (!entries_.contains(handle)) {
        entered = entries_.insertUnique(handle, Entry{0, false}, false) != nullptr;
    }
    lock_.release();
    return entered;
}

bool FileTable::close(platform::FileHandle handle) {
    lock_.acquire();
    auto* node = entries_.findNode(handle);
    bool found = node != nullptr && !node->value.closing;
    if (found) {
        node->value.closing = true;
        // The descriptor is closed under the lock, so a handle that a new open
        // gets for the same number always finds its entry gone.
        if (node->value.uses == 0) {
            platform::closeFile(handle);
            entries_.eraseNode(node);
        }
    }
    lock_.release();
    return found;
}

bool FileTable::contains(platform::FileHandle handle) {
    lock_.acquire();
    auto* node = entries_.findNode(handle);
    bool open = node != nullptr && !node->value.closing;
    lock_.release();
    return open;
}

bool FileTable::acquire(platform::FileHandle handle) {
    lock_.acquire();
    auto* node = entries_.findNode(handle);
    bool usable = node != nullptr && !node->value.closing;
    if (usable) {
        ++node->value.uses;
    }
    lock_.release();
    return usable;
}

void FileTable::release(platform::FileHandle handle) {
    lock_.acquire();
    auto* node = entries_.findNode(handle);
    if (node != nullptr && --node->value.uses == 0 && node->value.closing) {
        platform::closeFile(handle);
        entries_.eraseNode(node);
    }
    lock_.release();
}

FileTable::Use::Use(FileTable& table, platform::FileHandle handle)
    : table_(table), handle_(handle), valid_(table.acquire(handle)) {}

FileTable::Use::~Use() {
    if (valid_) {
        table_.release(handle_);
    }
}

FileTable& openFiles() {
    // Never destroyed: threads may still use files while the process ends.
    static FileTable* table = new FileTable();
    return *table;
}

namespace {

platform::FileHandle handleArg(vm::Value& cell) {
    return static_cast<platform::FileHandle>(longArg(cell));
}

// The current position, -1 when it cannot be read.
int64_t currentPosition(platform::FileHandle handle) {
    int64_t position = -1;
    if (!platform::seekFile(handle, 0, platform::SEEK_FROM_CURRENT, &position)) {
        return -1;
    }
    return position;
}

// The common start of readFile and writeFile: the handle, the array and the
// range; false after raising.
struct TransferArgs {
    platform::FileHandle handle;
    int64_t offset;
    int64_t length;
};

bool readTransferArgs(vm::Context* ctx, vm::Value* args, int32_t argc, ByteArrayArg& array,
                      TransferArgs& out) {
    out.handle = handleArg(systemArg(args, argc, 0));
    if (out.handle == platform::NO_FILE) {
        exec::throwIllegalArgument(ctx, "file handle is 0");
        return false;
    }
    if (array.array() == nullptr) {
        exec::throwNullPointer(ctx);
        return false;
    }
    out.offset = longArg(systemArg(args, argc, 2));
    out.length = longArg(systemArg(args, argc, 3));
    return checkRange(ctx, array.array(), out.offset, out.length);
}

// R0 := the bytes one system read or write moved (the operation), 0 at the end
// of the file or on failure.
template <typename Move>
void storeTransferred(vm::Context* ctx, vm::Value* args, int32_t argc, vm::Value* result,
                      Move move) {
    ByteArrayArg array(systemArg(args, argc, 1));
    TransferArgs transfer;
    if (!readTransferArgs(ctx, args, argc, array, transfer)) {
        return;
    }
    FileTable::Use use(openFiles(), transfer.handle);
    int64_t done = 0;
    uint32_t count = static_cast<uint32_t>(transfer.length);
    if (use.valid() && count != 0) {
        done = move(transfer.handle, array.bytes() + transfer.offset, count);
    }
    result->setLong(done < 0 ? 0 : done);
}

// R0 := the test on the path named by the first argument, false for a name
// that is no path.
template <typename Test>
void storePathTest(vm::Context* ctx, vm::Value* args, int32_t argc, vm::Value* result, Test test) {
    StringArg name(&systemArg(args, argc, 0));
    if (!name.present()) {
        exec::throwIllegalArgument(ctx, "file name is null");
        return;
    }
    result->setBool(isPathText(name) && test(name.data()));
}

}  // namespace

// Mode 'R' reads an existing file; 'W' makes it new (emptying one that exists)
// for reading and writing; 'A' opens it for writing, made when missing, with the
// position at its end, so writes add to it while seekFile can still move back.
void systemOpenFile(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    StringArg name(&systemArg(args, argc, 0));
    if (!name.present()) {
        exec::throwIllegalArgument(ctx, "file name is nilptr");
        return;
    }
    StringArg mode(&systemArg(args, argc, 1));
    if (!mode.present() || mode.length() != 1) {
        exec::throwIllegalArgument(ctx, "open mode invalid");
        return;
    }
    uint32_t access;
    platform::FileDisposition disposition;
    bool append = false;
    switch (mode.data()[0]) {
        case 'R':
        case 'r':
            access = platform::FILE_ACCESS_READ;
            disposition = platform::FileDisposition::OPEN_EXISTING;
            break;
        case 'W':
        case 'w':
            access = platform::FILE_ACCESS_READ | platform::FILE_ACCESS_WRITE;
            disposition = platform::FileDisposition::CREATE_ALWAYS;
            break;
        case 'A':
        case 'a':
            access = platform::FILE_ACCESS_WRITE;
            disposition = platform::FileDisposition::OPEN_ALWAYS;
            append = true;
            break;
        default:
            exec::throwIllegalArgument(ctx, "open mode invalid");
            return;
    }
    platform::FileHandle handle = platform::NO_FILE;
    if (isPathText(name)) {
        handle = platform::openFile(name.data(), access, disposition);
    }
    if (handle != platform::NO_FILE) {
        bool placed = !append || platform::seekFile(handle, 0, platform::SEEK_FROM_END, nullptr);
        if (!placed || !openFiles().enter(handle)) {
            platform::closeFile(handle);
            handle = platform::NO_FILE;
        }
    }
    result->setLong(static_cast<int64_t>(handle));
}

void systemCloseFile(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    platform::FileHandle handle = handleArg(systemArg(args, argc, 0));
    result->setBool(handle != platform::NO_FILE && openFiles().close(handle));
}

// The new position; a move that fails, or an origin other than 0 to 2, leaves
// the position and answers it.
void systemSeekFile(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    platform::FileHandle handle = handleArg(systemArg(args, argc, 0));
    if (handle == platform::NO_FILE) {
        result->setBool(false);
        return;
    }
    int32_t origin = intArg(systemArg(args, argc, 1));
    int64_t offset = longArg(systemArg(args, argc, 2));
    FileTable::Use use(openFiles(), handle);
    int64_t position = -1;
    if (use.valid() && !platform::seekFile(handle, offset, origin, &position)) {
        position = currentPosition(handle);
    }
    result->setLong(position);
}

void systemGetFileSeek(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    platform::FileHandle handle = handleArg(systemArg(args, argc, 0));
    if (handle == platform::NO_FILE) {
        result->setBool(false);
        return;
    }
    FileTable::Use use(openFiles(), handle);
    result->setLong(use.valid() ? currentPosition(handle) : -1);
}

// -1 when the size cannot be read.
void systemFileLength(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    platform::FileHandle handle = handleArg(systemArg(args, argc, 0));
    if (handle == platform::NO_FILE) {
        exec::throwIllegalArgument(ctx, "file is nilptr");
        return;
    }
    FileTable::Use use(openFiles(), handle);
    int64_t size = -1;
    if (!use.valid() || !platform::fileSize(handle, &size)) {
        size = -1;
    }
    result->setLong(size);
}

void systemGetFileSize(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                       vm::Value* result) {
    StringArg name(&systemArg(args, argc, 0));
    int64_t size = 0;
    if (!isPathText(name) || !platform::fileSizeByName(name.data(), &size)) {
        exec::throwIllegalArgument(ctx, "can't access file");
        return;
    }
    result->setLong(size);
}

// One system read of the low 32 bits of the length; 0 at the end of the file or
// on failure.
void systemReadFile(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    storeTransferred(ctx, args, argc, result,
                     [](platform::FileHandle handle, uint8_t* bytes, uint32_t count) {
                         return platform::readFile(handle, bytes, count);
                     });
}

void systemWriteFile(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                     vm::Value* result) {
    storeTransferred(ctx, args, argc, result,
                     [](platform::FileHandle handle, uint8_t* bytes, uint32_t count) {
                         return platform::writeFile(handle, bytes, count);
                     });
}

void systemDeleteFile(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    storePathTest(ctx, args, argc, result,
                  [](const char* path) { return platform::removeFile(path); });
}

void systemFileExists(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    storePathTest(ctx, args, argc, result,
                  [](const char* path) { return platform::pathExists(path); });
}

}  // namespace classlib
