#pragma once
// The asynchronous interfaces between native engines and script objects, in
// both directions.
//
// InternalAsyncInput is a qoIAsyncDirectInput whose operations call the five
// methods of a script /AsyncInput by index; InternalAsyncOutput is a
// qoIAsyncDirectOutput over a script /AsyncOutput's six methods. Each call runs
// in a nested interpreter run on the calling thread, attached to the machine for
// the call; a thread that cannot be attached gets 0 or false and runs nothing.
// The native endpoint passed with a call reaches the script as a wrapper object
// made for that call; a byte range as a byte array over the caller's memory,
// detached (length 0, no storage) when the call returns.
//
// A target of exactly /NativeAsyncInput (for InternalAsyncInput) or
// /NativeAsyncOutput (for InternalAsyncOutput) runs no script: the call goes
// straight to the endpoint in its holder, with the endpoint passed in handed on
// unchanged and the answers its natives would give. The calling thread is let
// in as it would be attached (exec::NativeEntryScope), and the counted copy of
// the target keeps the endpoint's owner alive for the call. A subclass may
// override the methods in script, so its calls go through the script.
//
// wrapNativeAsyncInput and wrapNativeAsyncOutput go the other way: a new
// /NativeAsyncInput or /NativeAsyncOutput object whose member "object" holds a
// NativeHandleHolder over the native endpoint.

#include <atomic>
#include <cstdint>

#include "foundation/asyncio.h"
#include "foundation/locks.h"
#include "vm/value.h"

namespace vm {
class Class;
class Context;
class VirtualMachine;
}  // namespace vm

namespace net {

struct NativeHandleHolder;

// The built-in class numbers of the wrappers.
constexpr uint32_t NATIVE_ASYNC_OUTPUT_CLASS = 53;
constexpr uint32_t NATIVE_ASYNC_INPUT_CLASS = 54;

// The holder of a wrapper object whose class is exactly the built-in class of
// the number (not a subclass); null for anything else and for a wrapper
// without one. exact tells the two apart: true for an object of that class.
NativeHandleHolder* exactWrapperHolder(vm::Value& cell, uint32_t classNumber, bool& exact);

// The method indices of /AsyncInput and /AsyncOutput.
constexpr int64_t INPUT_NOTIFY = 0;
constexpr int64_t INPUT_NEW_INSTANCE = 1;
constexpr int64_t INPUT_DATA_ARRIVES = 2;
constexpr int64_t INPUT_DELETE_INSTANCE = 3;
constexpr int64_t INPUT_IDLE_VERIFY = 4;
constexpr int64_t OUTPUT_DATA_DEPARTURE = 0;
constexpr int64_t OUTPUT_DELETE_INSTANCE = 1;
constexpr int64_t OUTPUT_NEW_INSTANCE = 2;
constexpr int64_t OUTPUT_INSTANCE_ID = 3;
constexpr int64_t OUTPUT_CLONE_CONTEXT = 4;
constexpr int64_t OUTPUT_RELEASE_CONTEXT = 5;

// The target of an adapter, replaceable while calls run: each call takes a
// counted copy under the lock and calls through it, so a replaced target lives
// until the calls that began with it have returned.
class ScriptTarget {
public:
    ScriptTarget() = default;
    ~ScriptTarget();
    ScriptTarget(const ScriptTarget&) = delete;
    ScriptTarget& operator=(const ScriptTarget&) = delete;

    // Replaces the target with the object in the cell (null for anything else),
    // noting whether it is an object of exactly the built-in class of the
    // number (none for NO_WRAPPER).
    void set(vm::Value& target, uint32_t wrapperClass = NO_WRAPPER);
    void clear();
    // A counted copy of the target into out; false when there is none.
    bool take(vm::Value& out);
    bool present();
    // Whether the target was such a wrapper when it was set.
    bool wrapper();

    static constexpr uint32_t NO_WRAPPER = UINT32_MAX;

private:
    qostl::qoSpinLock lock_;
    vm::Value target_;
    bool wrapper_ = false;
};

class InternalAsyncInput final : public qostl::qoIAsyncDirectInput {
public:
    // No machine and no target: every operation answers false until both are set.
    InternalAsyncInput() = default;
    InternalAsyncInput(vm::VirtualMachine* machine, vm::Value& target);
    ~InternalAsyncInput() = default;

    void setMachine(vm::VirtualMachine* machine) { machine_.store(machine); }
    void setTarget(vm::Value& target) { target_.set(target, NATIVE_ASYNC_INPUT_CLASS); }
    bool hasTarget() { return target_.present(); }

    void notify(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag, bool success,
                int64_t context, int32_t bytes) override;
    bool newInstance(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                     int64_t context) override;
    // The script gets the bytes as an array over the caller's buffer.
    bool dataArrives(qostl::qoIAsyncDirectOutput* output, int64_t context, uint8_t* bytes,
                     int32_t length) override;
    bool deleteInstance(qostl::qoIAsyncDirectOutput* output, int64_t context) override;
    bool inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput* output, int64_t context) override;
    void release() override {}

private:
    ScriptTarget target_;
    std::atomic<vm::VirtualMachine*> machine_{nullptr};
};

class InternalAsyncOutput final : public qostl::qoIAsyncDirectOutput {
public:
    InternalAsyncOutput(vm::VirtualMachine* machine, vm::Value& target);
    ~InternalAsyncOutput() = default;

    bool dataDeparture(qostl::qoIAsyncDirectInput* input, int64_t context, int64_t tag,
                       const uint8_t* bytes, int32_t length) override;
    void deleteInstance(qostl::qoIAsyncDirectInput* input, int64_t context) override;
    // A null host arrives as an empty String.
    int64_t newInstance(qostl::qoIAsyncDirectInput* input, const char* host, int32_t port,
                        int64_t tag) override;
    int64_t getInstanceId(int64_t context) override;
    int64_t cloneContext(int64_t context) override;
    void releaseContext(int64_t context) override;

private:
    ScriptTarget target_;
    vm::VirtualMachine* machine_;
};

// result := a new /NativeAsyncInput or /NativeAsyncOutput over the endpoint,
// whose holder keeps a reference on the owner cell's object (none for null).
// Raises /IllegalArgumentException "Class not found" when the image has no
// such class (looked up again on the next call), /OutOfMemoryException when
// nothing could be made; false then.
bool wrapNativeAsyncInput(vm::Context* ctx, qostl::qoIAsyncDirectInput* endpoint, vm::Value* owner,
                          vm::Value& result);
bool wrapNativeAsyncOutput(vm::Context* ctx, qostl::qoIAsyncDirectOutput* endpoint,
                           vm::Value* owner, vm::Value& result);
vm::Class* findNativeAsyncInputClass(vm::Context* ctx);
vm::Class* findNativeAsyncOutputClass(vm::Context* ctx);

}  // namespace net
