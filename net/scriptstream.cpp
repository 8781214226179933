#include "net/scriptstream.h"

#include <cstdint>
#include <limits>
#include <new>

#include "exec/scriptcalls.h"
#include "exec/threads.h"
#include "foundation/memory.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/virtualmachine.h"

namespace net {

namespace {

// The byte array of one call over the caller's memory; detached and dropped
// when the call is over, so nothing the script kept reaches that memory.
class ForeignBytes {
public:
    ForeignBytes(vm::VirtualMachine* machine, void* buffer, int64_t n) {
        array_ = machine->newArray();
        if (array_ != nullptr) {
            array_->attachForeignStorage(vm::TYPE_BYTE, buffer, n);
            cell.setObject(array_);
        }
    }
    ~ForeignBytes() {
        if (array_ != nullptr) {
            array_->detachForeignStorage();
            cell.clear();
            vm::releaseRef(array_);
        }
    }
    ForeignBytes(const ForeignBytes&) = delete;
    ForeignBytes& operator=(const ForeignBytes&) = delete;

    bool made() const { return array_ != nullptr; }

    vm::Value cell;

private:
    vm::Array* array_ = nullptr;
};

// Cells whose contents a destructor gives back.
struct Arguments {
    vm::Value cells[3];
    ~Arguments() {
        for (vm::Value& cell : cells) {
            cell.clear();
        }
    }
};

}  // namespace

InternalStream::~InternalStream() {
    target_.clear();
}

bool InternalStream::bind(vm::Value& stream, vm::Context* ctx) {
    if (ctx == nullptr || ctx->machine == nullptr || stream.typeCode() != vm::TYPE_OBJECT) {
        return false;
    }
    target_.assign(stream);
    if (target_.typeCode() != vm::TYPE_OBJECT) {
        target_.clear();
        machine_ = nullptr;
        return false;
    }
    machine_ = ctx->machine;
    return true;
}

void InternalStream::unbind() {
    target_.clear();
    machine_ = nullptr;
}

bool InternalStream::call(int64_t index, vm::Value* args, int32_t argc, vm::Value& result) {
    if (machine_ == nullptr || target_.methodCell(0, index) == nullptr) {
        return false;
    }
    exec::ThreadAttachScope scope(machine_);
    vm::Context* ctx = scope.context();
    // A pending exception stays with the Context: nothing runs until it is taken.
    if (ctx == nullptr || ctx->exceptionPending != 0) {
        return false;
    }
    for (int32_t i = 0; i < argc; ++i) {
        if (!ctx->pushLocal(args[i])) {
            if (i > 0 && ctx->localsStack != nullptr) {
                ctx->localsStack->popSlots(static_cast<uint64_t>(i));
            }
            return false;
        }
    }
    int32_t outcome = exec::callScriptMethodByIndex(ctx, target_, index, argc, &result);
    return outcome == exec::CALL_RETURNED && ctx->exceptionPending == 0;
}

int32_t InternalStream::transfer(int64_t index, void* buffer, uint32_t count) {
    if (machine_ == nullptr) {
        return 0;
    }
    // The script sees an int length; a larger request is served in part.
    uint32_t n = count > uint32_t(std::numeric_limits<int32_t>::max())
                     ? uint32_t(std::numeric_limits<int32_t>::max())
                     : count;
    ForeignBytes bytes(machine_, buffer, n);
    if (!bytes.made()) {
        return -1;
    }
    Arguments args;
    args.cells[0].assign(bytes.cell);
    args.cells[1].setInt(0);
    args.cells[2].setInt(static_cast<int32_t>(n));
    vm::Value result;
    bool ran = call(index, args.cells, 3, result);
    int64_t answer = 0;
    result.getLong(answer);
    result.clear();
    // A method that raised, or returned no number, moved nothing; a count the
    // buffer does not hold, or a negative one, is a failure.
    if (!ran) {
        return 0;
    }
    return answer < 0 || answer > int64_t(n) ? -1 : static_cast<int32_t>(answer);
}

int32_t InternalStream::read(void* destination, uint32_t count) {
    return transfer(STREAM_READ, destination, count);
}

int32_t InternalStream::write(const void* source, uint32_t count) {
    // The script's array is writable, but a write method that stores into it
    // only changes bytes its caller handed over for this call.
    return transfer(STREAM_WRITE, const_cast<void*>(source), count);
}

int64_t InternalStream::callLong(int64_t index, vm::Value* args, int32_t argc) {
    vm::Value result;
    int64_t answer = 0;
    if (call(index, args, argc, result)) {
        result.getLong(answer);
    }
    result.clear();
    return answer;
}

int64_t InternalStream::seek(int32_t origin, int64_t offset) {
    Arguments args;
    args.cells[0].setInt(origin);
    args.cells[1].setLong(offset);
    return callLong(STREAM_SEEK, args.cells, 2);
}

int64_t InternalStream::position() {
    return callLong(STREAM_POSITION, nullptr, 0);
}

int64_t InternalStream::length() {
    return callLong(STREAM_LENGTH, nullptr, 0);
}

int64_t InternalStream::available() {
    Arguments args;
    args.cells[0].setBool(false);
    return callLong(STREAM_AVAILABLE, args.cells, 1);
}

bool InternalStream::close() {
    vm::Value result;
    bool answer = false;
    if (call(STREAM_CLOSE, nullptr, 0, result)) {
        result.getBool(answer);
    }
    result.clear();
    return answer;
}

NativeHandleHolder* NativeHandleHolder::create(void* native, vm::Value* ownerCell) {
    void* block = qostl::qoAlloc(sizeof(NativeHandleHolder));
    if (block == nullptr) {
        return nullptr;
    }
    auto* holder = new (block) NativeHandleHolder();
    holder->native = native;
    if (ownerCell != nullptr && ownerCell->typeCode() == vm::TYPE_OBJECT) {
        holder->owner.assign(*ownerCell);
    }
    return holder;
}

void NativeHandleHolder::destroy(NativeHandleHolder* holder) {
    if (holder == nullptr) {
        return;
    }
    holder->owner.clear();
    holder->~NativeHandleHolder();
    qostl::qoFree(holder);
}

}  // namespace net
