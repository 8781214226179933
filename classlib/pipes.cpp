#include "classlib/pipes.h"

#include <new>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "classlib/timer.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "platform/pipe.h"
#include "vm/globals.h"

namespace classlib {

namespace {

// One pipe. The table's lock guards uses, closing, opening and opened; the end's
// descriptors are set by the one connect in progress and read by transfers only
// once opened was seen under the lock.
struct PipeEntry {
    int64_t number = -1;
    qostl::qoString name;  // the socket file's path
    platform::PipeEnd end;
    uint32_t uses = 0;
    bool closing = false;
    bool opening = false;
    bool opened = false;
    bool reading = false;  // a client end's direction
};

int64_t keptFirst = 0;
int64_t keptSecond = 0;

qostl::qoSpinLock& tableLock() {
    return vm::runtimeGlobals().pipeTableLock;
}
qostl::qoVector<void*>& slots() {
    return vm::runtimeGlobals().pipeRecords;
}
qostl::qoVector<int32_t>& freeNumbers() {
    return vm::runtimeGlobals().pipeFreeNumbers;
}

void destroyEntry(PipeEntry* entry) {
    platform::closePipe(&entry->end);
    entry->name.destroy();
    entry->~PipeEntry();
    qostl::qoFree(entry);
}

// Enters the entry under a released number, or a new one at the end; false when
// the table cannot grow.
bool enter(PipeEntry* entry) {
    qostl::qoSpinHold hold(tableLock());
    qostl::qoVector<void*>& table = slots();
    if (table.size == 0 && table.pushBack(nullptr) == 0) {
        return false;  // number 0 stays reserved even without class registration
    }
    qostl::qoVector<int32_t>& released = freeNumbers();
    if (released.size != 0) {
        entry->number = *released.at(released.size - 1);
        released.popBack();
        *table.at(uint64_t(entry->number)) = entry;
        return true;
    }
    entry->number = int64_t(table.size);
    return table.pushBack(entry) != 0;
}

// The number's entry with one more use, or null.
PipeEntry* acquire(int64_t number) {
    qostl::qoSpinHold hold(tableLock());
    qostl::qoVector<void*>& table = slots();
    if (uint64_t(number) >= table.size) {
        return nullptr;
    }
    auto* entry = static_cast<PipeEntry*>(*table.at(uint64_t(number)));
    if (entry == nullptr || entry->closing) {
        return nullptr;
    }
    ++entry->uses;
    return entry;
}

// Drops one use; the last use of a closed entry frees it.
void releaseUse(PipeEntry* entry) {
    bool last;
    {
        qostl::qoSpinHold hold(tableLock());
        last = --entry->uses == 0 && entry->closing;
    }
    if (last) {
        destroyEntry(entry);
    }
}

struct Use {
    explicit Use(int64_t number) : entry(acquire(number)) {}
    ~Use() {
        if (entry != nullptr) {
            releaseUse(entry);
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    PipeEntry* entry;
};

// Takes the entry out of its slot and wakes its users; the lock is held. True
// when nobody uses it, so the caller frees it.
bool detachLocked(PipeEntry* entry) {
    entry->closing = true;
    *slots().at(uint64_t(entry->number)) = nullptr;
    platform::wakePipe(&entry->end);
    return entry->uses == 0;
}

// Whether a transfer may use the end: opened, and in its direction for a client.
bool usableFor(PipeEntry* entry, bool reading) {
    qostl::qoSpinHold hold(tableLock());
    return entry->opened && !entry->closing && (entry->end.server || entry->reading == reading);
}

}  // namespace

int64_t PipeTable::create(const char* name, size_t length, bool client) {
    char dir[platform::PIPE_PATH_SIZE];
    char path[platform::PIPE_PATH_SIZE];
    if (!platform::pipeDirectory(dir, sizeof dir) ||
        !platform::pipeSocketPath(dir, name, length, path, sizeof path)) {
        return 0;
    }
    platform::PipeEnd end;
    if (client ? !platform::preparePipeClient(path, &end)
               : !platform::createPipeServer(path, &end)) {
        return 0;
    }
    void* block = qostl::qoAlloc(sizeof(PipeEntry));
    if (block == nullptr) {
        platform::closePipe(&end);
        return -1;
    }
    auto* entry = ::new (block) PipeEntry();
    entry->end = end;
    if (!entry->name.initFromBytes(path, qostl::cStringLength(path)) || !enter(entry)) {
        destroyEntry(entry);
        return -1;
    }
    return entry->number;
}

bool PipeTable::connect(int64_t number, bool reading) {
    Use use(number);
    PipeEntry* entry = use.entry;
    if (entry == nullptr) {
        return false;
    }
    {
        qostl::qoSpinHold hold(tableLock());
        if (entry->opening || entry->opened || entry->closing) {
            return false;
        }
        entry->opening = true;
    }
    bool connected;
    if (entry->end.server) {
        connected = platform::acceptPipeClient(&entry->end);
    } else {
        // The directory is checked again before the client reaches into it.
        char dir[platform::PIPE_PATH_SIZE];
        connected =
            platform::pipeDirectory(dir, sizeof dir) && platform::connectPipeClient(&entry->end);
    }
    qostl::qoSpinHold hold(tableLock());
    entry->opening = false;
    entry->opened = connected && !entry->closing;
    entry->reading = reading;
    return entry->opened;
}

bool PipeTable::close(int64_t number) {
    PipeEntry* freed = nullptr;
    {
        qostl::qoSpinHold hold(tableLock());
        qostl::qoVector<void*>& table = slots();
        if (uint64_t(number) >= table.size) {
            return false;
        }
        auto* entry = static_cast<PipeEntry*>(*table.at(uint64_t(number)));
        if (entry == nullptr || entry->closing) {
            return false;
        }
        // A number that cannot be kept for reuse is simply not reused.
        freeNumbers().pushBack(int32_t(number));
        if (detachLocked(entry)) {
            freed = entry;
        }
    }
    if (freed != nullptr) {
        destroyEntry(freed);
    }
    return true;
}

int64_t PipeTable::read(int64_t number, void* buffer, uint32_t count) {
    Use use(number);
    if (use.entry == nullptr || !usableFor(use.entry, true)) {
        return -1;
    }
    return count == 0 ? 0 : platform::readPipe(&use.entry->end, buffer, count);
}

int64_t PipeTable::write(int64_t number, const void* bytes, uint32_t count) {
    Use use(number);
    if (use.entry == nullptr || !usableFor(use.entry, false)) {
        return -1;
    }
    return count == 0 ? 0 : platform::writePipe(&use.entry->end, bytes, count);
}

void PipeTable::closeAll(vm::VirtualMachine*) {
    qostl::qoVector<PipeEntry*> freed;
    {
        qostl::qoSpinHold hold(tableLock());
        qostl::qoVector<void*>& table = slots();
        for (uint64_t i = 0; i < table.size; ++i) {
            auto* entry = static_cast<PipeEntry*>(*table.at(i));
            if (entry == nullptr || entry->closing || int64_t(i) == keptFirst ||
                int64_t(i) == keptSecond) {
                continue;
            }
            // An entry that cannot be listed for freeing is left to its last user
            // or to the end of the process; it is closed to scripts all the same.
            if (detachLocked(entry) && freed.pushBack(entry) == 0) {
                entry->uses = 1;
            }
        }
        freeNumbers().clear(true);
    }
    for (PipeEntry* entry : freed) {
        destroyEntry(entry);
    }
    freed.destroy();
    // The /Timer service stops last: script threads still running may use it
    // until here, and afterwards get false from schedule.
    stopTimerService();
}

void PipeTable::keepAtShutdown(int64_t first, int64_t second) {
    qostl::qoSpinHold hold(tableLock());
    keptFirst = first;
    keptSecond = second;
}

// ---- natives ----

void systemCreatePipe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    StringArg name(&systemArg(args, argc, 0));
    if (!name.present()) {
        exec::throwIllegalArgument(ctx, "pipe named is null");
        return;
    }
    bool client = false;
    systemArg(args, argc, 1).getBool(client);
    int64_t number = PipeTable::create(name.data(), name.length(), client);
    if (number == -1) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    result->setLong(number);
}

void systemOpenPipe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    int64_t number = longArg(systemArg(args, argc, 0));
    if (number == 0) {
        exec::throwIllegalArgument(ctx, "pipe handle null");
        return;
    }
    bool reading = false;
    systemArg(args, argc, 1).getBool(reading);
    result->setBool(PipeTable::connect(number, reading));
}

void systemClosePipe(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setBool(PipeTable::close(longArg(systemArg(args, argc, 0))));
}

namespace {

// The common part of readPipe and writePipe: checks, then R0 := the transfer's
// 32-bit result taken as unsigned.
template <typename Move>
void transferPipe(vm::Context* ctx, vm::Value* args, int32_t argc, vm::Value* result, Move move) {
    int64_t number = longArg(systemArg(args, argc, 0));
    if (number == 0) {
        exec::throwIllegalArgument(ctx, "pipe handle is nilptr");
        return;
    }
    ByteArrayArg array(systemArg(args, argc, 1));
    if (array.array() == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    int64_t offset = longArg(systemArg(args, argc, 2));
    int64_t count = longArg(systemArg(args, argc, 3));
    if (!checkRange(ctx, array.array(), offset, count)) {
        return;
    }
    int64_t done = move(number, array.bytes() + offset, uint32_t(count));
    result->setLong(int64_t(uint32_t(done)));
}

}  // namespace

void systemReadPipe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    transferPipe(ctx, args, argc, result, [](int64_t number, uint8_t* bytes, uint32_t count) {
        return PipeTable::read(number, bytes, count);
    });
}

void systemWritePipe(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                     vm::Value* result) {
    transferPipe(ctx, args, argc, result, [](int64_t number, uint8_t* bytes, uint32_t count) {
        return PipeTable::write(number, bytes, count);
    });
}

}  // namespace classlib
