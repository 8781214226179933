#include "net/asyncadapters.h"

#include <cstring>
#include <optional>

#include "exec/exceptions.h"
#include "exec/scriptcalls.h"
#include "exec/threads.h"
#include "net/scriptstream.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/virtualmachine.h"

namespace net {

namespace {

constexpr int32_t MAX_ARGUMENTS = 6;

// One forwarded call: the attached Context, a counted copy of the target, the
// argument cells and the result. Everything it made is given back when it ends,
// the byte array first detached from the caller's memory.
class ForwardedCall {
public:
    // The thread is attached first: nothing of the machine, the target's
    // reference count included, is touched by a thread that could not attach.
    ForwardedCall(vm::VirtualMachine* machine, ScriptTarget& target, int64_t index) {
        if (machine == nullptr) {
            return;
        }
        scope_.emplace(machine);
        if (scope_->context() == nullptr || !target.take(target_) ||
            target_.methodCell(0, index) == nullptr) {
            return;
        }
        ctx_ = scope_->context();
    }
    ~ForwardedCall() {
        if (foreign_ != nullptr) {
            foreign_->detachForeignStorage();
        }
        for (vm::Value& cell : args_) {
            cell.clear();
        }
        if (foreign_ != nullptr) {
            vm::releaseRef(foreign_);
        }
        result.clear();
        target_.clear();
    }
    ForwardedCall(const ForwardedCall&) = delete;
    ForwardedCall& operator=(const ForwardedCall&) = delete;

    // A thread that could not be attached, or a Context with an exception
    // already pending, runs nothing.
    bool ready() const { return ctx_ != nullptr && ctx_->exceptionPending == 0; }
    vm::Context* context() const { return ctx_; }

    vm::Value& next() { return args_[argc_++]; }
    // The next argument := a byte array over the caller's n bytes.
    bool bytes(const void* buffer, int32_t n) {
        foreign_ = ctx_->machine->newArray();
        if (foreign_ == nullptr) {
            return false;
        }
        foreign_->attachForeignStorage(vm::TYPE_BYTE, const_cast<void*>(buffer), n < 0 ? 0 : n);
        next().setObject(foreign_);
        return true;
    }

    // Pushes the arguments and runs the method; false when it did not return
    // normally (it raised, or was not run).
    bool run(int64_t index) {
        for (int32_t i = 0; i < argc_; ++i) {
            if (!ctx_->pushLocal(args_[i])) {
                if (i > 0 && ctx_->localsStack != nullptr) {
                    ctx_->localsStack->popSlots(static_cast<uint64_t>(i));
                }
                return false;
            }
        }
        int32_t outcome = exec::callScriptMethodByIndex(ctx_, target_, index, argc_, &result);
        return outcome == exec::CALL_RETURNED && ctx_->exceptionPending == 0;
    }

    bool boolResult() {
        bool answer = false;
        result.getBool(answer);
        return answer;
    }
    int64_t longResult() {
        int64_t answer = 0;
        result.getLong(answer);
        return answer;
    }

    vm::Value result;

private:
    std::optional<exec::ThreadAttachScope> scope_;
    vm::Context* ctx_ = nullptr;
    vm::Value target_;
    vm::Value args_[MAX_ARGUMENTS];
    int32_t argc_ = 0;
    vm::Array* foreign_ = nullptr;
};

// The class of one wrapper, looked up by path once per machine; a missing class
// is looked up again next time.
class WrapperClass {
public:
    explicit constexpr WrapperClass(const char* path) : path_(path) {}

    vm::Class* find(vm::Context* ctx) {
        if (ctx == nullptr || ctx->machine == nullptr) {
            return nullptr;
        }
        vm::Class* cls = cls_.load(std::memory_order_acquire);
        if (cls != nullptr && machine_.load(std::memory_order_acquire) == ctx->machine) {
            return cls;
        }
        cls = ctx->machine->findClassByName(path_, std::strlen(path_));
        if (cls != nullptr) {
            machine_.store(ctx->machine, std::memory_order_release);
            cls_.store(cls, std::memory_order_release);
        }
        return cls;
    }

private:
    const char* path_;
    std::atomic<vm::Class*> cls_{nullptr};
    std::atomic<vm::VirtualMachine*> machine_{nullptr};
};

WrapperClass inputClass("/NativeAsyncInput");
WrapperClass outputClass("/NativeAsyncOutput");

bool wrap(vm::Context* ctx, vm::Class* cls, void* endpoint, vm::Value* owner, vm::Value& result) {
    if (cls == nullptr) {
        exec::throwIllegalArgument(ctx, "Class not found");
        return false;
    }
    vm::Value instance;
    if (!cls->newInstance(ctx, &instance) || instance.typeCode() != vm::TYPE_OBJECT) {
        instance.clear();
        exec::throwOutOfMemory(ctx);
        return false;
    }
    NativeHandleHolder* holder = NativeHandleHolder::create(endpoint, owner);
    if (holder == nullptr) {
        instance.clear();
        exec::throwOutOfMemory(ctx);
        return false;
    }
    vm::Value address;
    address.setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(holder)));
    instance.setField(0, 0, &address);
    result.moveFrom(instance);
    return true;
}

}  // namespace

// ScriptTarget ----------------------------------------------------------------------------------

ScriptTarget::~ScriptTarget() {
    clear();
}

void ScriptTarget::set(vm::Value& target) {
    vm::Value fresh;
    if (target.typeCode() == vm::TYPE_OBJECT) {
        fresh.assign(target);
    }
    vm::Value old;
    {
        qostl::qoSpinHold hold(lock_);
        old.moveFrom(target_);
        target_.moveFrom(fresh);
    }
    // The old object is let go outside the lock, since its release may run code.
    old.clear();
}

void ScriptTarget::clear() {
    vm::Value old;
    {
        qostl::qoSpinHold hold(lock_);
        old.moveFrom(target_);
    }
    old.clear();
}

bool ScriptTarget::take(vm::Value& out) {
    qostl::qoSpinHold hold(lock_);
    if (target_.typeCode() != vm::TYPE_OBJECT) {
        return false;
    }
    out.assign(target_);
    return true;
}

bool ScriptTarget::present() {
    qostl::qoSpinHold hold(lock_);
    return target_.typeCode() == vm::TYPE_OBJECT;
}

// InternalAsyncInput ----------------------------------------------------------------------------

InternalAsyncInput::InternalAsyncInput(vm::VirtualMachine* machine, vm::Value& target)
    : machine_(machine) {
    target_.set(target);
}

void InternalAsyncInput::notify(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                                bool success, int64_t context, int32_t bytes) {
    ForwardedCall call(machine_.load(), target_, INPUT_NOTIFY);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return;
    }
    call.next().setInt(type);
    call.next().setLong(tag);
    call.next().setBool(success);
    call.next().setLong(context);
    call.next().setInt(bytes);
    call.run(INPUT_NOTIFY);
}

bool InternalAsyncInput::newInstance(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                                     int64_t context) {
    ForwardedCall call(machine_.load(), target_, INPUT_NEW_INSTANCE);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return false;
    }
    call.next().setInt(type);
    call.next().setLong(tag);
    call.next().setLong(context);
    return call.run(INPUT_NEW_INSTANCE) && call.boolResult();
}

bool InternalAsyncInput::dataArrives(qostl::qoIAsyncDirectOutput* output, int64_t context,
                                     uint8_t* bytes, int32_t length) {
    ForwardedCall call(machine_.load(), target_, INPUT_DATA_ARRIVES);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return false;
    }
    call.next().setLong(context);
    if (!call.bytes(bytes, length)) {
        return false;
    }
    call.next().setInt(0);
    call.next().setInt(length < 0 ? 0 : length);
    return call.run(INPUT_DATA_ARRIVES) && call.boolResult();
}

bool InternalAsyncInput::deleteInstance(qostl::qoIAsyncDirectOutput* output, int64_t context) {
    ForwardedCall call(machine_.load(), target_, INPUT_DELETE_INSTANCE);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return false;
    }
    call.next().setLong(context);
    return call.run(INPUT_DELETE_INSTANCE) && call.boolResult();
}

bool InternalAsyncInput::inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput* output,
                                               int64_t context) {
    ForwardedCall call(machine_.load(), target_, INPUT_IDLE_VERIFY);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return false;
    }
    call.next().setLong(context);
    return call.run(INPUT_IDLE_VERIFY) && call.boolResult();
}

// InternalAsyncOutput ---------------------------------------------------------------------------

InternalAsyncOutput::InternalAsyncOutput(vm::VirtualMachine* machine, vm::Value& target)
    : machine_(machine) {
    target_.set(target);
}

bool InternalAsyncOutput::dataDeparture(qostl::qoIAsyncDirectInput* input, int64_t context,
                                        int64_t tag, const uint8_t* bytes, int32_t length) {
    ForwardedCall call(machine_, target_, OUTPUT_DATA_DEPARTURE);
    if (!call.ready() || !wrapNativeAsyncInput(call.context(), input, nullptr, call.next())) {
        return false;
    }
    call.next().setLong(context);
    call.next().setLong(tag);
    if (!call.bytes(bytes, length)) {
        return false;
    }
    call.next().setInt(0);
    call.next().setInt(length < 0 ? 0 : length);
    return call.run(OUTPUT_DATA_DEPARTURE) && call.boolResult();
}

void InternalAsyncOutput::deleteInstance(qostl::qoIAsyncDirectInput* input, int64_t context) {
    ForwardedCall call(machine_, target_, OUTPUT_DELETE_INSTANCE);
    if (!call.ready() || !wrapNativeAsyncInput(call.context(), input, nullptr, call.next())) {
        return;
    }
    call.next().setLong(context);
    call.run(OUTPUT_DELETE_INSTANCE);
}

int64_t InternalAsyncOutput::newInstance(qostl::qoIAsyncDirectInput* input, const char* host,
                                         int32_t port, int64_t tag) {
    ForwardedCall call(machine_, target_, OUTPUT_NEW_INSTANCE);
    if (!call.ready() || !wrapNativeAsyncInput(call.context(), input, nullptr, call.next())) {
        return 0;
    }
    const char* text = host != nullptr ? host : "";
    if (!call.next().setString(call.context(), text, std::strlen(text))) {
        return 0;
    }
    call.next().setInt(port);
    call.next().setLong(tag);
    return call.run(OUTPUT_NEW_INSTANCE) ? call.longResult() : 0;
}

int64_t InternalAsyncOutput::getInstanceId(int64_t context) {
    ForwardedCall call(machine_, target_, OUTPUT_INSTANCE_ID);
    if (!call.ready()) {
        return 0;
    }
    call.next().setLong(context);
    return call.run(OUTPUT_INSTANCE_ID) ? call.longResult() : 0;
}

int64_t InternalAsyncOutput::cloneContext(int64_t context) {
    ForwardedCall call(machine_, target_, OUTPUT_CLONE_CONTEXT);
    if (!call.ready()) {
        return 0;
    }
    call.next().setLong(context);
    return call.run(OUTPUT_CLONE_CONTEXT) ? call.longResult() : 0;
}

void InternalAsyncOutput::releaseContext(int64_t context) {
    ForwardedCall call(machine_, target_, OUTPUT_RELEASE_CONTEXT);
    if (!call.ready()) {
        return;
    }
    call.next().setLong(context);
    call.run(OUTPUT_RELEASE_CONTEXT);
}

// Wrappers ---------------------------------------------------------------------------------------

vm::Class* findNativeAsyncInputClass(vm::Context* ctx) {
    return inputClass.find(ctx);
}

vm::Class* findNativeAsyncOutputClass(vm::Context* ctx) {
    return outputClass.find(ctx);
}

bool wrapNativeAsyncInput(vm::Context* ctx, qostl::qoIAsyncDirectInput* endpoint, vm::Value* owner,
                          vm::Value& result) {
    return wrap(ctx, findNativeAsyncInputClass(ctx), endpoint, owner, result);
}

bool wrapNativeAsyncOutput(vm::Context* ctx, qostl::qoIAsyncDirectOutput* endpoint,
                           vm::Value* owner, vm::Value& result) {
    return wrap(ctx, findNativeAsyncOutputClass(ctx), endpoint, owner, result);
}

}  // namespace net
