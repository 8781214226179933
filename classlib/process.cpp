/*
 * Starts child processes for script objects and moves bytes through their pipes. A constructor
 * hangs a ProcessRecord on the object, create turns that record into a spawn request and appends a
 * Launch, and the natives that wait, transfer, terminate or report then use the last Launch. They
 * reach the record through recordOf, which looks the peer's address up in a shared set under a
 * spin lock. A record therefore enters the set before the object points to it and leaves the set
 * before it is freed. A native that raises leaves its result unset.
 */
#include "classlib/process.h"

#include <cstdio>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "foundation/locks.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "vm/array.h"
#include "vm/cellaccess.h"

namespace classlib {

namespace {

// Lookup and storing must name the same field, or recordOf would not find what construct stored.
constexpr int64_t PROCESS_PEER_FIELD = 0;

// One started child and the two pipe ends the runtime keeps of it (-1 for none).
struct Launch {
    // Owned by the record that holds this launch; processFinalize deletes it.
    platform::ChildProcess* child;
    int inputWrite;
    int outputRead;
};

// The destructor frees only the strings and the vector. The children and descriptors in the
// launches are raw values that processFinalize must release first.
struct ProcessRecord {
    std::string program;
    std::string commandLine;
    std::string workDirectory;
    std::vector<Launch> launches;  // the newest last

    // The pointer leads into the vector, so it must not be kept across a push_back, which may move
    // the entries.
    const Launch* newest() const { return launches.empty() ? nullptr : &launches.back(); }
};

// The records that exist; a member naming anything else has no record.
qostl::qoSpinLock liveLock;
// Takes no lock itself; callers hold liveLock while they use the set.
std::set<const ProcessRecord*>& liveRecords() {
    // Never destroyed: finalisers may run while the process ends.
    static auto* records = new std::set<const ProcessRecord*>();
    return *records;
}

// The lookup compares addresses only, so the candidate is not dereferenced. Null stands both for
// an object without a peer and for a peer that is not in the set.
ProcessRecord* recordOf(vm::Value* self) {
    auto* candidate =
        static_cast<ProcessRecord*>(peerOfClass(self, PROCESS_CLASS, PROCESS_PEER_FIELD));
    if (candidate == nullptr) {
        return nullptr;
    }
    qostl::qoSpinHold hold(liveLock);
    return liveRecords().count(candidate) != 0 ? candidate : nullptr;
}

const Launch* newestOf(vm::Value* self) {
    ProcessRecord* record = recordOf(self);
    return record != nullptr ? record->newest() : nullptr;
}

// Copies by length, so a NUL byte inside the text does not cut it short.
std::string textOf(vm::Value* cell) {
    StringArg text(cell);
    return std::string(text.data(), text.length());
}

// The record of a constructor: the program and the command line; raises and
// makes no record when the program or an argument is null or memory runs out.
void construct(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result,
               bool withArguments) {
    StringArg program(&systemArg(args, argc, 0));
    if (!program.present()) {
        exec::throwIllegalArgument(ctx, "cmd is null");
        return;
    }
    std::string line;
    // A second argument that is null or no array raises nothing and leaves the command line empty.
    if (withArguments) {
        vm::HeldObject held(systemArg(args, argc, 1));
        vm::Object* object = held.get();
        if (object != nullptr && object->isArray()) {
            auto* array = static_cast<vm::Array*>(object);
            for (int64_t i = 0; i < array->length(); ++i) {
                vm::Value element;
                if (!array->getElement(ctx, i, element)) {
                    element.clear();
                    return;
                }
                StringArg text(&element);
                // The text is read below, after its cell is cleared, so this relies on StringArg
                // keeping the string itself.
                element.clear();
                if (!text.present()) {
                    // An element that is no text cannot be joined: no record.
                    exec::throwNullPointer(ctx);
                    return;
                }
                // The blank goes before each element but the first: "-v" and "out" give "-v out",
                // with no blank at the end.
                if (i > 0) {
                    line += ' ';
                }
                line.append(text.data(), text.length());
            }
        }
    }
    // The work directory is kept as well, and since the record's address does not change, neither
    // the set nor the peer field needs an update.
    if (ProcessRecord* previous = recordOf(self)) {
        // A constructor run again describes the next child; started ones stay.
        previous->program.assign(program.data(), program.length());
        previous->commandLine = std::move(line);
        result->assign(*self);
        return;
    }
    void* block = qostl::qoAlloc(sizeof(ProcessRecord));
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    auto* record = ::new (block) ProcessRecord();
    record->program.assign(program.data(), program.length());
    record->commandLine = std::move(line);
    {
        // Registered before the peer is set, since an object pointing to an unregistered record
        // would count as having none.
        qostl::qoSpinHold hold(liveLock);
        liveRecords().insert(record);
    }
    setPeerIn(self, PROCESS_PEER_FIELD, record);
    result->assign(*self);
}

// Raises the message of a failed start with its errno value as "errcode".
void raiseStartFailure(vm::Context* ctx, int32_t code) {
    char text[256];
    platform::systemErrorText(code, text, sizeof text);
    // An empty system text would tell the script nothing, so a fixed message takes its place; the
    // code is passed on either way.
    if (text[0] == '\0') {
        std::snprintf(text, sizeof text, "%s", "can't create process");
    }
    qostl::qoString message;
    if (!message.initFromBytes(text, qostl::cStringLength(text))) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    exec::throwIllegalArgumentWithCode(ctx, message, code);
    message.destroy();
}

// The checks of read and write: the array, the offset within it, the length
// within what follows; false after raising.
bool checkTransfer(vm::Context* ctx, ByteArrayArg& array, int32_t offset, int32_t length) {
    // With 10 bytes and offset 4, length 6 passes and length 7 raises. Offset 10 raises even for
    // length 0, so an empty array refuses every offset.
    if (array.array() == nullptr) {
        exec::throwIllegalArgument(ctx, "buffer is nilptr");
        return false;
    }
    int64_t count = array.array()->length();
    if (offset < 0 || offset >= count) {
        exec::throwIndexOutOfBounds(ctx, array.array(), offset);
        return false;
    }
    // Subtracting from the 64-bit count avoids the 32-bit sum of offset and length, which could
    // overflow.
    if (length < 0 || length > count - offset) {
        exec::throwIndexOutOfBoundsRange(ctx, array.array(), offset, length);
        return false;
    }
    return true;
}

// read and write: the range in the buffer, then a read from the child's
// output or a write to its input. The end of the output is a closed pipe as
// much as a failed read is.
void transferPipe(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result, bool reading) {
    ByteArrayArg array(systemArg(args, argc, 0));
    int32_t offset = intArg(systemArg(args, argc, 1));
    int32_t length = intArg(systemArg(args, argc, 2));
    if (!checkTransfer(ctx, array, offset, length)) {
        return;
    }
    const Launch* launch = newestOf(self);
    // A pipe that create was not asked for is -1 here, just as when no child was started, and ends
    // in the same "closed" message.
    int fd = launch == nullptr ? -1 : reading ? launch->outputRead : launch->inputWrite;
    uint8_t* bytes = array.bytes() + offset;
    // The descriptor is tested before the length: zero bytes on a missing pipe raise, while zero
    // bytes on an existing one answer 0 without touching it.
    int64_t done = fd < 0        ? -1
                   : length == 0 ? 0
                   : reading     ? platform::readDescriptor(fd, bytes, uint32_t(length))
                                 : platform::writeDescriptor(fd, bytes, uint32_t(length));
    // Fewer bytes than asked for are no error; the script gets the count and must ask again for
    // the rest.
    if (done < 0 || (reading && done == 0 && length != 0)) {
        exec::throwIllegalArgument(ctx,
                                   reading ? "Process pipe already closed" : "pipe already closed");
        return;
    }
    result->setInt(int32_t(done));
}

}  // namespace

void processConstruct(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    construct(ctx, self, args, argc, result, false);
}

void processConstructArgs(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    construct(ctx, self, args, argc, result, true);
}

void processSetWorkDirectory(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    ProcessRecord* record = recordOf(self);
    if (record != nullptr) {
        record->workDirectory = textOf(&systemArg(args, argc, 0));
        if (!record->launches.empty()) {
            exec::throwIllegalArgument(ctx, "Process is Running");
            return;
        }
    }
    result->setBool(true);
}

void processCreate(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                   vm::Value* result) {
    ProcessRecord* record = recordOf(self);
    if (record == nullptr) {
        exec::throwIllegalArgument(ctx, "can't create process");
        return;
    }
    bool captureOutput = false;
    bool feedInput = false;
    systemArg(args, argc, 1).getBool(captureOutput);
    systemArg(args, argc, 2).getBool(feedInput);

    int inputRead = -1, inputWrite = -1, outputRead = -1, outputWrite = -1;
    if (feedInput) {
        platform::makeChildPipe(&inputRead, &inputWrite);
    }
    if (captureOutput) {
        platform::makeChildPipe(&outputRead, &outputWrite);
    }
    // The request borrows the record's character pointers, so program and workDirectory must stay
    // unchanged until start returns.
    platform::SpawnRequest request;
    request.program = record->program.c_str();
    request.directory = record->workDirectory.c_str();
    request.arguments =
        platform::splitCommandLine(record->commandLine.data(), record->commandLine.size());
    request.input = inputRead;
    request.output = outputWrite;
    // Both streams share one write end, so the script reads errors mixed into the output and
    // cannot tell them apart.
    request.error = outputWrite;
    auto* child = new (std::nothrow) platform::ChildProcess();
    // A failed allocation takes the same path as a failed start, with 12 standing in for start's
    // code.
    int32_t error = child == nullptr ? 12 : child->start(request);
    // The child has its own copies of these ends.
    platform::closeDescriptor(inputRead);
    // A pipe reports its end only once every write end is closed; with this one left open, a read
    // would keep waiting after the child ended.
    platform::closeDescriptor(outputWrite);
    // Nothing was appended yet, so after a failure the natives still act on the previous child, if
    // there is one.
    if (error != 0) {
        platform::closeDescriptor(inputWrite);
        platform::closeDescriptor(outputRead);
        delete child;
        raiseStartFailure(ctx, error);
        return;
    }
    // From here the record owns the child and both descriptors.
    record->launches.push_back(Launch{child, inputWrite, outputRead});
    result->setBool(true);
}

void processWaitFor(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    int32_t ms = intArg(systemArg(args, argc, 0));
    // -1 is the lowest value passed on to wait. The longest text, "time = -2147483648", needs 19
    // bytes with its NUL and fits the buffer.
    if (ms < -1) {
        char text[32];
        std::snprintf(text, sizeof text, "time = %d", ms);
        exec::throwIllegalArgument(ctx, text);
        return;
    }
    const Launch* launch = newestOf(self);
    platform::ChildProcess::WaitResult outcome =
        launch != nullptr ? launch->child->wait(ms) : platform::ChildProcess::WaitResult::FAILED;
    if (outcome == platform::ChildProcess::WaitResult::FAILED) {
        exec::throwIllegalArgument(ctx, "invalid process");
        return;
    }
    // False means the wait did not fail but the child has not ended.
    result->setBool(outcome == platform::ChildProcess::WaitResult::ENDED);
}

void processRead(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                 vm::Value* result) {
    transferPipe(ctx, self, args, argc, result, true);
}

void processWrite(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result) {
    transferPipe(ctx, self, args, argc, result, false);
}

void processGetExitCode(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    const Launch* launch = newestOf(self);
    // 0 is also the answer when no child was started, so it does not prove success.
    result->setInt(launch != nullptr ? launch->child->exitCode() : 0);
}

void processExit(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    const Launch* launch = newestOf(self);
    result->setBool(launch != nullptr &&
                    launch->child->terminate(intArg(systemArg(args, argc, 0))));
}

void processId(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    const Launch* launch = newestOf(self);
    result->setLong(launch != nullptr ? launch->child->id() : 0);
}

// A second call finds the peer cleared and returns at once. Each launch is released here, not just
// the newest.
void processFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ProcessRecord* record = recordOf(self);
    if (record == nullptr) {
        return;
    }
    {
        // The inner scope drops the lock before the descriptors are closed, so other objects'
        // lookups do not wait for that.
        qostl::qoSpinHold hold(liveLock);
        liveRecords().erase(record);
    }
    setPeerIn(self, PROCESS_PEER_FIELD, nullptr);
    // Closing neither waits for a child nor ends it; one still running is reaped
    // when it ends.
    for (Launch& launch : record->launches) {
        platform::closeDescriptor(launch.inputWrite);
        platform::closeDescriptor(launch.outputRead);
        delete launch.child;
    }
    // The block came from qoAlloc with placement new, so it needs an explicit destructor call and
    // qoFree, not delete.
    record->~ProcessRecord();
    qostl::qoFree(record);
}

// Answers for the runtime's own process and ignores the object, unlike processId, which names the
// newest child.
void processGetId(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    result->setLong(platform::currentProcessId());
}

}  // namespace classlib
