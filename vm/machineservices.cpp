// The machine's classes, hooks, handlers, resolver and debugger notices.

#include <cstring>

#include "exec/scriptcalls.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/globals.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

// The twelve paths by which the runtime reaches a class in its role.
struct WellKnownPath {
    // Compared as a whole string, so a longer path that merely starts with this one does not
    // match.
    const char* path;
    // A pointer to member, to be applied to whatever object wellKnownClasses() returns at
    // registration.
    Class* WellKnownClasses::*slot;
};

constexpr WellKnownPath WELL_KNOWN_PATHS[] = {
    {"/Object", &WellKnownClasses::object},
    {"/String", &WellKnownClasses::string},
    {"/Exception", &WellKnownClasses::exception},
    {"/DivByZeroException", &WellKnownClasses::divByZeroException},
    {"/NullPointerException", &WellKnownClasses::nullPointerException},
    {"/OutOfMemoryException", &WellKnownClasses::outOfMemoryException},
    {"/ArrayStoreException", &WellKnownClasses::arrayStoreException},
    {"/IndexOutOfBoundsException", &WellKnownClasses::indexOutOfBoundsException},
    {"/ClassCastException", &WellKnownClasses::classCastException},
    {"/IllegalArgumentException", &WellKnownClasses::illegalArgumentException},
    {"/InvalidIteratorException", &WellKnownClasses::invalidIteratorException},
    {"/StackOverflowException", &WellKnownClasses::stackOverflowException},
};

// A class cell of the ClassTable grows the table by this much past its number.
constexpr uint64_t CLASS_TABLE_GROWTH = 4096;

// A hook list taken out of the machine for the calls, so that a hook that lists
// another one (a plug-in loading a library) does not change the list being walked.
template <typename Hook>
void takeList(qostl::qoVector<Hook>& list, qostl::qoVector<Hook>& taken) {
    // Swapping moves the whole list in one short step. The caller holds hookLock_ and passes an
    // empty vector, which leaves the machine's list empty.
    taken.swap(list);
}

// Searches from the newest entry and removes one match only, so a hook listed twice stays listed
// once. The decrement inside the condition lets the unsigned index reach 0: size 3 visits 2, 1, 0.
template <typename Hook>
bool removeLast(qostl::qoVector<Hook>& list, Hook hook) {
    for (uint64_t i = list.size; i-- > 0;) {
        if (*list.at(i) == hook) {
            list.eraseRange(i, 1);
            return true;
        }
    }
    return false;
}

// A Value that names an object held elsewhere (a snapshot's reference); it is
// never cleared, only forgotten.
class BorrowedObject {
public:
    explicit BorrowedObject(Object* object) { cell_.setObjectNoRef(object); }
    // No reference was taken in the constructor, so none may be dropped here. The snapshot that
    // holds the object must outlive this wrapper.
    ~BorrowedObject() { cell_.resetKeepShared(); }
    BorrowedObject(const BorrowedObject&) = delete;
    BorrowedObject& operator=(const BorrowedObject&) = delete;
    Value& cell() { return cell_; }

private:
    Value cell_;
};

}  // namespace

// Enters the class in the number table, the type table, the well-known slots and finally the class
// list. Returns the path as the class list stores it, or null on failure.
const char* registerClass(VirtualMachine* machine, const char* path, Class* cls,
                          int64_t classNumber) {
    if (machine == nullptr || cls == nullptr || classNumber < 0) {
        return nullptr;
    }
    qostl::qoVector<Value>& table = runtimeGlobals().classTable;
    auto number = static_cast<uint64_t>(classNumber);
    // Growing past the number spares a resize for each new class: with size 4096, number 5000
    // resizes the table to 9096.
    if (number >= table.size && !table.resize(number + CLASS_TABLE_GROWTH)) {
        return nullptr;
    }
    table.at(number)->setObject(cls);
    int32_t type = cls->typeNumber();
    // Only classes that stand for a built-in type within this range get a type entry; the test
    // comes before the narrowing cast.
    if (type >= TYPE_BYTE && type <= TYPE_MARKER) {
        machine->setTypeClass(static_cast<uint8_t>(type), classNumber);
    }
    uint64_t length = qostl::cStringLength(path);
    // A later class registered under the same path replaces the earlier one in its slot.
    for (const WellKnownPath& known : WELL_KNOWN_PATHS) {
        if (std::strcmp(path, known.path) == 0) {
            wellKnownClasses().*known.slot = cls;
        }
    }
    // The class list's own reference.
    addRef(cls);
    // The reference is taken before the list gets the class and given back if the list refuses it.
    const char* stored = machine->registerClassPath(path, length, cls);
    if (stored == nullptr) {
        releaseRef(cls);
        return nullptr;
    }
    // The class keeps the list's stored string rather than the caller's pointer, which may not
    // last.
    cls->setPath(stored);
    return stored;
}

const char* VirtualMachine::registerClassPath(const char* path, uint64_t length, Class* cls) {
    return classes_.registerClassPath(path, length, cls);
}

int64_t VirtualMachine::classPositionByName(const char* path, uint64_t length) const {
    return classes_.positionByName(path, length);
}

Class* VirtualMachine::findClassByName(const char* path, uint64_t length) const {
    return classes_.findByName(path, length);
}

// Only the key decides; the class and the flag are ignored. Null when no resolver is set.
NativeFunction VirtualMachine::resolveNative(Class*, uint64_t key, bool) {
    return resolver_ == nullptr ? nullptr : resolver_(key);
}

// The debug maps and the preallocated exceptions come before the plug-in hooks, so code run by a
// hook already finds them in place.
void VirtualMachine::runStartHooks(Context* ctx) {
    if (agent_ != nullptr) {
        agent_->buildDebugMaps();
    }
    WellKnownClasses& known = wellKnownClasses();
    PreallocatedExceptions& preallocated = preallocatedExceptions();
    struct {
        Class* cls;
        Value* cell;
    } exceptions[] = {
        {known.outOfMemoryException, &preallocated.outOfMemory},
        {known.divByZeroException, &preallocated.divByZero},
        {known.arrayStoreException, &preallocated.arrayStore},
    };
    // The isNull test keeps an exception made by an earlier run from being replaced.
    for (auto& e : exceptions) {
        // Until the class library registers them the machine runs without them.
        if (e.cls != nullptr && e.cell->isNull()) {
            e.cls->newInstance(ctx, e.cell);
        }
    }
    qostl::qoVector<PluginStartHook> hooks;
    {
        // The lock covers only the swap. A hook may load a library, and bindNativeLibrary then
        // calls addStartHook, which takes this same lock.
        qostl::qoSpinHold hold(hookLock_);
        takeList(startHooks_, hooks);
    }
    if (nativeLibraries_ != nullptr) {
        for (PluginStartHook hook : hooks) {
            nativeLibraries_->callStartHook(ctx, hook, 1);
        }
    }
    hooks.destroy();
    // Hooks listed during the calls are dropped here; bindNativeLibrary calls the start hook of
    // such a library itself.
    qostl::qoSpinHold hold(hookLock_);
    startHooks_.destroy();
}

void VirtualMachine::runExitHooks(Context* ctx) {
    qostl::qoVector<PluginExitHook> hooks;
    {
        qostl::qoSpinHold hold(hookLock_);
        takeList(exitHooks_, hooks);
    }
    if (nativeLibraries_ != nullptr) {
        // Exit hooks run newest first: listed A, B, C, they are called C, B, A.
        for (uint64_t i = hooks.size; i-- > 0;) {
            nativeLibraries_->callExitHook(ctx, *hooks.at(i));
        }
    }
    hooks.destroy();
    qostl::qoSpinHold hold(hookLock_);
    exitHooks_.destroy();
}

// Duplicates are kept, and start hooks are later called in the order in which they were added.
void VirtualMachine::addStartHook(PluginStartHook hook) {
    qostl::qoSpinHold hold(hookLock_);
    startHooks_.pushBack(hook);
}

void VirtualMachine::addExitHook(PluginExitHook hook) {
    qostl::qoSpinHold hold(hookLock_);
    exitHooks_.pushBack(hook);
}

bool VirtualMachine::removeStartHook(PluginStartHook hook) {
    qostl::qoSpinHold hold(hookLock_);
    return removeLast(startHooks_, hook);
}

// Unbinding a library calls this before the module is freed, so the list keeps no pointer into
// unloaded code.
bool VirtualMachine::removeExitHook(PluginExitHook hook) {
    qostl::qoSpinHold hold(hookLock_);
    return removeLast(exitHooks_, hook);
}

// Calls the method at index 0 of each listed handler with the report text. The snapshot keeps the
// handlers alive even if one removes itself meanwhile.
void VirtualMachine::notifyCrashHandlers(Context* ctx, const char* text, uint64_t length) {
    HandlerSnapshot snapshot;
    if (ctx == nullptr || !handlers_.snapshotCrashHandlers(snapshot) || snapshot.size() == 0) {
        return;
    }
    Value report;
    if (!report.setString(ctx, text, length)) {
        return;
    }
    for (uint64_t i = 0; i < snapshot.size(); ++i) {
        BorrowedObject handler(snapshot.at(i));
        Value result;
        // The argument is pushed afresh for each call, while report itself is kept for the next
        // handler.
        ctx->pushLocal(report);
        int32_t outcome = exec::callScriptMethodByIndex(ctx, handler.cell(), 0, 1, &result);
        result.clear();
        // A handler that does not return normally ends the round; the remaining ones are not
        // called.
        if (outcome != exec::CALL_RETURNED) {
            break;
        }
    }
    report.clear();
}

// Answers are bit flags: 2 marks the signal as handled, 1 stops the round. Answers 2 and then 1
// give a return of 2 with later handlers skipped; a first answer of 1 stops at once and returns 0.
int32_t VirtualMachine::dispatchSystemSignal(Context* ctx, int32_t code) {
    HandlerSnapshot snapshot;
    if (ctx == nullptr || !handlers_.snapshotSignalHandlers(code, snapshot)) {
        return 0;
    }
    bool handled = false;
    for (uint64_t i = 0; i < snapshot.size(); ++i) {
        BorrowedObject handler(snapshot.at(i));
        Value argument;
        argument.setInt(code);
        Value result;
        ctx->pushLocal(argument);
        int32_t outcome = exec::callScriptMethodByIndex(ctx, handler.cell(), 0, 1, &result);
        // A handler that returns no int answers 0: not handled, go on.
        int32_t answer = 0;
        // The integer is copied out before result is cleared, and clearing comes before the
        // outcome test so that the early exit releases it too.
        result.getInt(answer);
        result.clear();
        // The answer of a handler that did not return normally is not counted, but an earlier
        // handled mark stands.
        if (outcome != exec::CALL_RETURNED) {
            break;
        }
        if ((answer & 2) != 0) {
            handled = true;
        }
        if ((answer & 1) != 0) {
            break;
        }
    }
    return handled ? 2 : 0;
}

// Without a debugger agent the message is dropped silently.
void VirtualMachine::sendDebugMessage(const char* text) {
    if (agent_ != nullptr) {
        agent_->sendDebugMessage(text);
    }
}

bool VirtualMachine::isDebuggerConnected() {
    return agent_ != nullptr && agent_->isConnected();
}

}  // namespace vm
