/*
 * Carries native asynchronous input and output calls to a target that is either a script object or
 * a wrapper around a native endpoint. Each adapter method first builds a DirectCall, which reaches
 * a wrapper's endpoint without running script. Only when that reports a script target does a
 * ForwardedCall attach the thread, collect arguments in the order of the next() calls, and run the
 * method by index. ScriptTarget holds the shared target under a spin lock and hands out counted
 * copies, so a call keeps its object even when the target is replaced meanwhile. The wrap
 * functions work the other way, putting a native endpoint into a script object whose first field
 * holds the holder's address.
 */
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
#include "vm/globals.h"
#include "vm/virtualmachine.h"

namespace net {

namespace {

// The longest calls need all six cells: notify passes the wrapper, type, tag, success, context and
// bytes, and dataDeparture the wrapper, context, tag, array, offset and length. next() checks no
// bound, so a longer call needs a larger value here.
constexpr int32_t MAX_ARGUMENTS = 6;

// One forwarded call: the attached Context, a counted copy of the target, the
// argument cells and the result. Everything it made is given back when it ends,
// the byte array first detached from the caller's memory.
class ForwardedCall {
public:
    // The thread is attached first: nothing of the machine, the target's
    // reference count included, is touched by a thread that could not attach.
    ForwardedCall(vm::VirtualMachine* machine, ScriptTarget& target, int64_t index) {
        // Without a machine ctx_ stays null, ready() answers false and the destructor finds only
        // empty cells.
        if (machine == nullptr) {
            return;
        }
        scope_.emplace(machine);
        // The tests depend on their order: the target is taken only on an attached thread, and
        // methodCell reads the copy just taken. ctx_ is set last, so a target without a method at
        // this index also leaves the call not ready.
        if (scope_->context() == nullptr || !target.take(target_) ||
            target_.methodCell(0, index) == nullptr) {
            return;
        }
        ctx_ = scope_->context();
    }
    ~ForwardedCall() {
        // The script may have stored the array somewhere, so it can outlive this call, while the
        // buffer belongs to the caller and is lent only for the call's duration.
        if (foreign_ != nullptr) {
            foreign_->detachForeignStorage();
        }
        for (vm::Value& cell : args_) {
            cell.clear();
        }
        // This is the reference newArray() gave; the one held by the argument cell went with the
        // loop above.
        if (foreign_ != nullptr) {
            vm::releaseRef(foreign_);
        }
        // Cleared by hand because result is declared before scope_ and would be destroyed after
        // it, when the attachment has already ended. In the destructor's body the thread is still
        // attached.
        result.clear();
        target_.clear();
    }
    ForwardedCall(const ForwardedCall&) = delete;
    ForwardedCall& operator=(const ForwardedCall&) = delete;

    // A thread that could not be attached, or a Context with an exception
    // already pending, runs nothing.
    bool ready() const { return ctx_ != nullptr && ctx_->exceptionPending == 0; }
    vm::Context* context() const { return ctx_; }

    // Hands out the next cell and counts it at once, so the order of the calls is the order of the
    // script method's parameters. A caller that then fails to fill the cell must give up without
    // run().
    vm::Value& next() { return args_[argc_++]; }
    // The next argument := a byte array over the caller's n bytes.
    bool bytes(const void* buffer, int32_t n) {
        foreign_ = ctx_->machine->newArray();
        if (foreign_ == nullptr) {
            return false;
        }
        // No bytes are copied: the array refers to the caller's buffer directly. A negative n
        // gives an array of length 0.
        foreign_->attachForeignStorage(vm::TYPE_BYTE, const_cast<void*>(buffer), n < 0 ? 0 : n);
        next().setObject(foreign_);
        return true;
    }

    // Pushes the arguments and runs the method; false when it did not return
    // normally (it raised, or was not run).
    bool run(int64_t index) {
        for (int32_t i = 0; i < argc_; ++i) {
            if (!ctx_->pushLocal(args_[i])) {
                // Takes back the arguments already pushed, so the locals stack is left as it was
                // found. If the push at i = 2 fails, the two slots of arguments 0 and 1 are
                // popped; at i = 0 there is nothing to undo.
                if (i > 0 && ctx_->localsStack != nullptr) {
                    ctx_->localsStack->popSlots(static_cast<uint64_t>(i));
                }
                return false;
            }
        }
        int32_t outcome = exec::callScriptMethodByIndex(ctx_, target_, index, argc_, &result);
        // Both tests count: an outcome of CALL_RETURNED with an exception pending is still a
        // failure, and the callers then ignore result.
        return outcome == exec::CALL_RETURNED && ctx_->exceptionPending == 0;
    }

    bool boolResult() {
        // Preset so that a result getBool() does not write to reads as false; longResult() does
        // the same with 0.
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
    // Declared ahead of target_ and args_, so that it is destroyed after them.
    std::optional<exec::ThreadAttachScope> scope_;
    vm::Context* ctx_ = nullptr;
    vm::Value target_;
    vm::Value args_[MAX_ARGUMENTS];
    int32_t argc_ = 0;
    vm::Array* foreign_ = nullptr;
};

// The first step of every call: whether its target is a wrapper over a native
// endpoint, reached without the script. The thread is let in and the target
// taken before anything else, as a ForwardedCall does; both are held until the
// call ends. A script target is known from when it was set; one replaced by a
// script object meanwhile is given up at once, before the ForwardedCall
// attaches.
class DirectCall {
public:
    DirectCall(vm::VirtualMachine* machine, ScriptTarget& target, uint32_t classNumber) {
        // A null machine leaves script_ false and the endpoint null, so the adapter answers false
        // or 0 and never builds a ForwardedCall.
        if (machine == nullptr) {
            return;
        }
        // An empty target also takes this way, since its wrapper flag is false. The ForwardedCall
        // then finds nothing to take and is not ready.
        if (!target.wrapper()) {
            script_ = true;
            return;
        }
        entry_.emplace();
        if (!entry_->entered() || !target.take(target_)) {
            return;
        }
        bool exact = false;
        // The flag read above may be out of date by now, so the class is checked again on the copy
        // this call holds. A wrapper with no holder stays exact with a null endpoint: it answers
        // false or 0 and does not fall back to the script.
        NativeHandleHolder* holder = exactWrapperHolder(target_, classNumber, exact);
        endpoint_ = holder != nullptr ? holder->native : nullptr;
        if (!exact) {
            script_ = true;
            // The reference is given back while the thread is still let in; resetting entry_ first
            // would release the object outside it.
            target_.clear();
            entry_.reset();
        }
    }
    ~DirectCall() { target_.clear(); }
    DirectCall(const DirectCall&) = delete;
    DirectCall& operator=(const DirectCall&) = delete;

    // The target is a script object: the call goes through a ForwardedCall.
    // Otherwise the endpoint answers, or false and 0 when there is none (the
    // thread was refused, no target, a wrapper without a holder).
    bool script() const { return script_; }
    // The cast undoes the conversion to void* made when the wrapper was built. It holds only if
    // the DirectCall was made with NATIVE_ASYNC_INPUT_CLASS, as output() needs
    // NATIVE_ASYNC_OUTPUT_CLASS.
    qostl::qoIAsyncDirectInput* input() const {
        return static_cast<qostl::qoIAsyncDirectInput*>(endpoint_);
    }
    qostl::qoIAsyncDirectOutput* output() const {
        return static_cast<qostl::qoIAsyncDirectOutput*>(endpoint_);
    }

private:
    std::optional<exec::NativeEntryScope> entry_;
    vm::Value target_;
    void* endpoint_ = nullptr;
    bool script_ = false;
};

// The class of one wrapper, looked up by path once per machine; a missing class
// is looked up again next time.
class WrapperClass {
public:
    // The path is kept as a pointer, not copied, so it must live as long as this object; both uses
    // pass string literals.
    explicit constexpr WrapperClass(const char* path) : path_(path) {}

    vm::Class* find(vm::Context* ctx) {
        if (ctx == nullptr || ctx->machine == nullptr) {
            return nullptr;
        }
        vm::Class* cls = cls_.load(std::memory_order_acquire);
        // A class belongs to one machine, so a cached one counts only while the machine matches;
        // otherwise the lookup below replaces the pair.
        if (cls != nullptr && machine_.load(std::memory_order_acquire) == ctx->machine) {
            return cls;
        }
        cls = ctx->machine->findClassByName(path_, std::strlen(path_));
        if (cls != nullptr) {
            // Stored before cls_: a thread whose acquire load sees this class also sees the
            // machine store made ahead of it.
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

// Builds an instance of cls whose first field carries the address of a new holder for the
// endpoint. The result is written only on success; each failure raises on ctx and returns false,
// so the adapters stop before running the script.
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
    // Made only after the instance exists, so a failed instance leaves no holder to give back.
    NativeHandleHolder* holder = NativeHandleHolder::create(endpoint, owner);
    if (holder == nullptr) {
        instance.clear();
        exec::throwOutOfMemory(ctx);
        return false;
    }
    vm::Value address;
    // The pointer travels as a long in field cell (0, 0), the same cell and type
    // exactWrapperHolder() reads back. Changing one side requires changing the other.
    address.setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(holder)));
    instance.setField(0, 0, &address);
    result.moveFrom(instance);
    return true;
}

}  // namespace

// Has three outcomes: exact false with null for anything that is not this wrapper, exact true with
// null for a wrapper without a holder, and exact true with the holder. The pointer returned
// carries no reference of its own, so the caller keeps the cell's object alive while using it.
NativeHandleHolder* exactWrapperHolder(vm::Value& cell, uint32_t classNumber, bool& exact) {
    exact = false;
    if (cell.typeCode() != vm::TYPE_OBJECT) {
        return nullptr;
    }
    vm::Object* object = cell.objectPayload();
    qostl::qoVector<vm::Value>& table = vm::runtimeGlobals().classTable;
    // The class number is compared with the table's size before at() uses it. The parent link must
    // be the table's class itself; no further ancestors are searched, so an object linked to a
    // class derived from the wrapper counts as a script object.
    if (object == nullptr || object->kind() != vm::KIND_CLASS || classNumber >= table.size ||
        table.at(classNumber)->typeCode() != vm::TYPE_OBJECT ||
        static_cast<vm::Class*>(object)->parentLink() != table.at(classNumber)->objectPayload()) {
        return nullptr;
    }
    exact = true;
    // Only the wrapper's making and its finaliser write the member, so it is
    // read with an atomic load instead of taking the shared cell's lock.
    vm::Value* member = cell.fieldCell(0, 0);
    if (member == nullptr || member->typeCode() != vm::TYPE_LONG) {
        return nullptr;
    }
    // A payload of 0 comes back as a null holder.
    uint64_t address = std::atomic_ref<uint64_t>(member->payload).load(std::memory_order_acquire);
    return reinterpret_cast<NativeHandleHolder*>(static_cast<uintptr_t>(address));
}

// ScriptTarget ----------------------------------------------------------------------------------

ScriptTarget::~ScriptTarget() {
    clear();
}

void ScriptTarget::set(vm::Value& target, uint32_t wrapperClass) {
    vm::Value fresh;
    // Anything but an object leaves fresh empty, so setting such a value has the effect of
    // clear().
    if (target.typeCode() == vm::TYPE_OBJECT) {
        fresh.assign(target);
    }
    bool exact = false;
    // The class is examined on the private copy before locking, which keeps the spin lock short.
    // With NO_WRAPPER the flag stays false and calls go through the script.
    if (wrapperClass != NO_WRAPPER) {
        exactWrapperHolder(fresh, wrapperClass, exact);
    }
    vm::Value old;
    {
        // The object and its flag change under one hold, so no reader sees a new target with the
        // old flag.
        qostl::qoSpinHold hold(lock_);
        old.moveFrom(target_);
        target_.moveFrom(fresh);
        wrapper_ = exact;
    }
    // The old object is let go outside the lock, since its release may run code.
    old.clear();
}

void ScriptTarget::clear() {
    vm::Value old;
    {
        qostl::qoSpinHold hold(lock_);
        old.moveFrom(target_);
        wrapper_ = false;
    }
    old.clear();
}

// The type test and the counted copy share one hold, so a concurrent set() or clear() cannot
// release the object in between. The caller gives the copy back.
bool ScriptTarget::take(vm::Value& out) {
    qostl::qoSpinHold hold(lock_);
    if (target_.typeCode() != vm::TYPE_OBJECT) {
        return false;
    }
    out.assign(target_);
    return true;
}

// Only a snapshot: the target can change as soon as the lock is released, which is why DirectCall
// tests the class again after taking it.
bool ScriptTarget::wrapper() {
    qostl::qoSpinHold hold(lock_);
    return wrapper_;
}

bool ScriptTarget::present() {
    qostl::qoSpinHold hold(lock_);
    return target_.typeCode() == vm::TYPE_OBJECT;
}

// InternalAsyncInput ----------------------------------------------------------------------------

InternalAsyncInput::InternalAsyncInput(vm::VirtualMachine* machine, vm::Value& target)
    : machine_(machine) {
    target_.set(target, NATIVE_ASYNC_INPUT_CLASS);
}

void InternalAsyncInput::notify(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                                bool success, int64_t context, int32_t bytes) {
    DirectCall direct(machine_.load(), target_, NATIVE_ASYNC_INPUT_CLASS);
    if (!direct.script()) {
        if (direct.input() != nullptr) {
            direct.input()->notify(output, type, tag, success, context, bytes);
        }
        return;
    }
    // The machine is loaded a second time, and a null found now leaves the call not ready. ready()
    // must stay first in the test below, since context() is null until it holds.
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
    DirectCall direct(machine_.load(), target_, NATIVE_ASYNC_INPUT_CLASS);
    if (!direct.script()) {
        return direct.input() != nullptr && direct.input()->newInstance(output, type, tag, context);
    }
    ForwardedCall call(machine_.load(), target_, INPUT_NEW_INSTANCE);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return false;
    }
    call.next().setInt(type);
    call.next().setLong(tag);
    call.next().setLong(context);
    // A script that raised counts as a refusal, the same as one that returned false.
    return call.run(INPUT_NEW_INSTANCE) && call.boolResult();
}

bool InternalAsyncInput::dataArrives(qostl::qoIAsyncDirectOutput* output, int64_t context,
                                     uint8_t* bytes, int32_t length) {
    DirectCall direct(machine_.load(), target_, NATIVE_ASYNC_INPUT_CLASS);
    if (!direct.script()) {
        // The wrapper's native takes no empty range.
        return direct.input() != nullptr && length > 0 &&
               direct.input()->dataArrives(output, context, bytes, length);
    }
    ForwardedCall call(machine_.load(), target_, INPUT_DATA_ARRIVES);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return false;
    }
    call.next().setLong(context);
    // bytes() takes its own cell through next(), so it has to stand between the context and the
    // offset.
    if (!call.bytes(bytes, length)) {
        return false;
    }
    // The offset is 0 because the array starts at the caller's first byte. With length -1 the
    // script receives an empty array, offset 0 and count 0, whereas a wrapper target answers false
    // without being called.
    call.next().setInt(0);
    call.next().setInt(length < 0 ? 0 : length);
    return call.run(INPUT_DATA_ARRIVES) && call.boolResult();
}

bool InternalAsyncInput::deleteInstance(qostl::qoIAsyncDirectOutput* output, int64_t context) {
    DirectCall direct(machine_.load(), target_, NATIVE_ASYNC_INPUT_CLASS);
    if (!direct.script()) {
        return direct.input() != nullptr && direct.input()->deleteInstance(output, context);
    }
    ForwardedCall call(machine_.load(), target_, INPUT_DELETE_INSTANCE);
    if (!call.ready() || !wrapNativeAsyncOutput(call.context(), output, nullptr, call.next())) {
        return false;
    }
    call.next().setLong(context);
    return call.run(INPUT_DELETE_INSTANCE) && call.boolResult();
}

bool InternalAsyncInput::inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput* output,
                                               int64_t context) {
    DirectCall direct(machine_.load(), target_, NATIVE_ASYNC_INPUT_CLASS);
    if (!direct.script()) {
        return direct.input() != nullptr && direct.input()->inactiveTimeoutVerify(output, context);
    }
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
    target_.set(target, NATIVE_ASYNC_OUTPUT_CLASS);
}

bool InternalAsyncOutput::dataDeparture(qostl::qoIAsyncDirectInput* input, int64_t context,
                                        int64_t tag, const uint8_t* bytes, int32_t length) {
    DirectCall direct(machine_, target_, NATIVE_ASYNC_OUTPUT_CLASS);
    if (!direct.script()) {
        // The wrapper's native takes no empty range.
        return direct.output() != nullptr && length > 0 &&
               direct.output()->dataDeparture(input, context, tag, bytes, length);
    }
    ForwardedCall call(machine_, target_, OUTPUT_DATA_DEPARTURE);
    if (!call.ready() || !wrapNativeAsyncInput(call.context(), input, nullptr, call.next())) {
        return false;
    }
    // The context comes before the tag here, the reverse of notify() and newInstance() on the
    // input side; both are longs, so swapping them would go unnoticed by the compiler.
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
    DirectCall direct(machine_, target_, NATIVE_ASYNC_OUTPUT_CLASS);
    if (!direct.script()) {
        if (direct.output() != nullptr) {
            direct.output()->deleteInstance(input, context);
        }
        return;
    }
    ForwardedCall call(machine_, target_, OUTPUT_DELETE_INSTANCE);
    if (!call.ready() || !wrapNativeAsyncInput(call.context(), input, nullptr, call.next())) {
        return;
    }
    call.next().setLong(context);
    call.run(OUTPUT_DELETE_INSTANCE);
}

int64_t InternalAsyncOutput::newInstance(qostl::qoIAsyncDirectInput* input, const char* host,
                                         int32_t port, int64_t tag) {
    DirectCall direct(machine_, target_, NATIVE_ASYNC_OUTPUT_CLASS);
    if (!direct.script()) {
        // As the wrapper's native: a port the engine's 16-bit conversion would
        // turn into another one opens nothing.
        if (direct.output() == nullptr || port < 0 || port > 65535) {
            return 0;
        }
        return direct.output()->newInstance(input, host != nullptr ? host : "", port, tag);
    }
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
    // 0 stands for a call that was not run, one that raised and a script that returned 0 alike;
    // the caller cannot tell them apart.
    return call.run(OUTPUT_NEW_INSTANCE) ? call.longResult() : 0;
}

int64_t InternalAsyncOutput::getInstanceId(int64_t context) {
    DirectCall direct(machine_, target_, NATIVE_ASYNC_OUTPUT_CLASS);
    if (!direct.script()) {
        return direct.output() != nullptr ? direct.output()->getInstanceId(context) : 0;
    }
    ForwardedCall call(machine_, target_, OUTPUT_INSTANCE_ID);
    if (!call.ready()) {
        return 0;
    }
    // The context is the only argument: this call, cloneContext() and releaseContext() pass no
    // wrapper for the other side.
    call.next().setLong(context);
    return call.run(OUTPUT_INSTANCE_ID) ? call.longResult() : 0;
}

int64_t InternalAsyncOutput::cloneContext(int64_t context) {
    DirectCall direct(machine_, target_, NATIVE_ASYNC_OUTPUT_CLASS);
    if (!direct.script()) {
        return direct.output() != nullptr ? direct.output()->cloneContext(context) : 0;
    }
    ForwardedCall call(machine_, target_, OUTPUT_CLONE_CONTEXT);
    if (!call.ready()) {
        return 0;
    }
    call.next().setLong(context);
    return call.run(OUTPUT_CLONE_CONTEXT) ? call.longResult() : 0;
}

void InternalAsyncOutput::releaseContext(int64_t context) {
    DirectCall direct(machine_, target_, NATIVE_ASYNC_OUTPUT_CLASS);
    if (!direct.script()) {
        if (direct.output() != nullptr) {
            direct.output()->releaseContext(context);
        }
        return;
    }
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
    // The endpoint turns into void* from exactly the interface type that DirectCall::input() casts
    // back to. Passing a pointer to a derived class straight to wrap() could store a different
    // address.
    return wrap(ctx, findNativeAsyncInputClass(ctx), endpoint, owner, result);
}

bool wrapNativeAsyncOutput(vm::Context* ctx, qostl::qoIAsyncDirectOutput* endpoint,
                           vm::Value* owner, vm::Value& result) {
    return wrap(ctx, findNativeAsyncOutputClass(ctx), endpoint, owner, result);
}

}  // namespace net
