// The plug-in callback interface: its table, the copies of interfaces, the
// lookups of classes, methods and members, Values and Strings, the type tests,
// threads that plug-ins attach, and calls into script code.

#include "native/tmvenv.h"

#include <bit>
#include <cstring>
#include <new>

#include "exec/exceptions.h"
#include "exec/interpreter.h"
#include "exec/methodtable.h"
#include "exec/scriptcalls.h"
#include "exec/threads.h"
#include "exec/verify.h"
#include "foundation/clock.h"
#include "foundation/locks.h"
#include "foundation/memory.h"
#include "foundation/qovector.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/membertable.h"
#include "vm/valuepool.h"
#include "vm/virtualmachine.h"

namespace native {

static_assert(sizeof(TmvValue) == sizeof(vm::Value) && alignof(TmvValue) == alignof(vm::Value),
              "a plug-in's Value is the machine's cell");

namespace {

using vm::Class;
using vm::Context;
using vm::Value;

// The Context that the hook running on this thread was given (innermost).
thread_local Context* hookContext = nullptr;

// The Context that attachCurrentThread made for this thread. A thread that ends
// while attached is detached as it ends, so the end-of-program wait returns and
// a later thread with the same id finds no stale Context.
struct AttachedThread {
    Context* context = nullptr;
    ~AttachedThread() {
        if (context != nullptr) {
            Context* ctx = context;
            context = nullptr;
            exec::releaseThreadContext(ctx);
        }
    }
};
thread_local AttachedThread attachedThread;

// The heap copies made by cloneEnv and not yet given back.
qostl::qoSpinLock copiesLock{};
qostl::qoVector<TmvEnv*>& liveCopies() {
    // Never destroyed: a plug-in may release a copy while the process ends.
    static auto* copies = new qostl::qoVector<TmvEnv*>();
    return *copies;
}

// Takes the copy out of the live list; false when it is not listed.
bool claimCopy(TmvEnv* copy) {
    qostl::qoSpinHold hold(copiesLock);
    qostl::qoVector<TmvEnv*>& copies = liveCopies();
    for (uint64_t i = 0; i < copies.size; ++i) {
        if (*copies.at(i) == copy) {
            copies.eraseRange(i, 1);
            return true;
        }
    }
    return false;
}

uint64_t textLength(const char* text) {
    return std::strlen(text);
}

int32_t narrowId(int64_t id) {
    return id < 0 || id > INT32_MAX ? -1 : static_cast<int32_t>(id);
}

// The class object a Value holds (a loaded class, an instance, or either), kept
// alive for the scope; null for anything else. Shared cells are read under
// their lock.
enum class Want { LOADED_CLASS, INSTANCE, EITHER };

class HeldClass {
public:
    HeldClass(TmvValue* value, Want want) {
        if (value == nullptr) {
            return;
        }
        held_ = ::new (storage_) vm::HeldObject(*asValue(value));
        vm::Object* object = held_->get();
        if (object == nullptr || object->kind() != vm::KIND_CLASS) {
            return;
        }
        auto* cls = static_cast<Class*>(object);
        bool instance = cls->isInstanceObject();
        if (want == Want::EITHER || (want == Want::INSTANCE) == instance) {
            cls_ = cls;
        }
    }
    ~HeldClass() {
        if (held_ != nullptr) {
            held_->~HeldObject();
        }
    }
    HeldClass(const HeldClass&) = delete;
    HeldClass& operator=(const HeldClass&) = delete;

    Class* get() const { return cls_; }

private:
    alignas(vm::HeldObject) unsigned char storage_[sizeof(vm::HeldObject)];
    vm::HeldObject* held_ = nullptr;
    Class* cls_ = nullptr;
};

Value* takePooled() {
    return envValuePool().take();
}

// Slots 0 and 1, and 74: copies of the interface.

TmvEnv* cloneEnv(TmvEnv* env) {
    if (env == nullptr) {
        return nullptr;
    }
    void* block = qostl::qoAlloc(sizeof(TmvEnv));
    if (block == nullptr) {
        return nullptr;
    }
    auto* copy = ::new (block) TmvEnv{env->table, env->context};
    bool listed;
    {
        qostl::qoSpinHold hold(copiesLock);
        listed = liveCopies().pushBack(copy) != 0;
    }
    if (!listed) {
        qostl::qoFree(copy);
        return nullptr;
    }
    if (Context* ctx = asContext(copy->context)) {
        vm::addRef(ctx);
    }
    return copy;
}

void releaseEnv(TmvEnv*, TmvEnv* copy) {
    // Only a live copy: a hook's own interface, or a copy released already, is
    // left alone.
    if (copy == nullptr || !claimCopy(copy)) {
        return;
    }
    Context* ctx = asContext(copy->context);
    qostl::qoFree(copy);
    if (ctx != nullptr) {
        vm::releaseRef(ctx);
    }
}

TmvEnv* deletingDestructor(TmvEnv* env, int32_t flags) {
    // The destructor releases nothing; with bit 0 a live copy's memory is freed
    // (its reference stays, given back by releaseEnv alone).
    if (env == nullptr || (flags & 1) == 0) {
        return env;
    }
    if (!claimCopy(env)) {
        return nullptr;
    }
    qostl::qoFree(env);
    return env;
}

// Slots 2 to 12: lookups.

int32_t findClass(TmvEnv* env, const char* path) {
    vm::VirtualMachine* machine = envMachine(env);
    if (machine == nullptr || path == nullptr) {
        return -1;
    }
    return narrowId(machine->classPositionByName(path, textLength(path)));
}

TmvValue* getClass(TmvEnv* env, int32_t number) {
    vm::VirtualMachine* machine = envMachine(env);
    if (machine == nullptr || number < 0 ||
        static_cast<uint64_t>(number) >= machine->classList().size()) {
        return nullptr;
    }
    Class* cls = machine->classList().at(static_cast<uint64_t>(number));
    Value* result = takePooled();
    if (result != nullptr && cls != nullptr) {
        result->setObject(cls);
    }
    return asTmvValue(result);
}

int32_t getMethodSlot(TmvEnv* env, const char* signature) {
    vm::VirtualMachine* machine = envMachine(env);
    if (machine == nullptr || signature == nullptr) {
        return -1;
    }
    return machine->methodSlotByName(signature, textLength(signature));
}

const void* tableEntry(exec::MethodTable* table, int32_t slot) {
    return table == nullptr ? nullptr : table->entry(slot);
}

const void* getMethod(TmvEnv*, TmvValue* object, int32_t slot) {
    HeldClass cls(object, Want::EITHER);
    return cls.get() == nullptr ? nullptr : tableEntry(cls.get()->methodTableA(), slot);
}

const void* getMethodOf(TmvEnv* env, TmvValue* instance, int32_t number, int32_t slot) {
    vm::VirtualMachine* machine = envMachine(env);
    if (machine == nullptr || number < 0 ||
        static_cast<uint64_t>(number) >= machine->classList().size()) {
        return nullptr;
    }
    Class* target = machine->classList().at(static_cast<uint64_t>(number));
    HeldClass held(instance, Want::INSTANCE);
    if (target == nullptr || held.get() == nullptr || !held.get()->isInstanceOf(target)) {
        return nullptr;
    }
    return tableEntry(target->methodTableA(), slot);
}

const void* getStaticMethod(TmvEnv*, TmvValue* object, int32_t slot) {
    HeldClass cls(object, Want::EITHER);
    return cls.get() == nullptr ? nullptr : tableEntry(cls.get()->methodTableB(), slot);
}

int32_t getMethodId(TmvEnv* env, const void*, const char* signature) {
    vm::VirtualMachine* machine = envMachine(env);
    if (machine == nullptr || signature == nullptr) {
        return -1;
    }
    return narrowId(machine->findMethodName(signature, textLength(signature)));
}

const void* getMethodEntry(TmvEnv* env, const void*, int32_t id) {
    vm::VirtualMachine* machine = envMachine(env);
    if (machine == nullptr || id < 0 || static_cast<uint64_t>(id) >= machine->symbols().size()) {
        return nullptr;
    }
    const vm::SymbolRecord* record = machine->symbols().record(id);
    return record == nullptr ? nullptr : record->body;
}

TmvValue* getField(TmvEnv*, TmvValue* object, int32_t index) {
    HeldClass cls(object, Want::EITHER);
    vm::MemberTable* table = cls.get() == nullptr ? nullptr : cls.get()->fieldTable();
    return table == nullptr ? nullptr : asTmvValue(table->cell(index));
}

TmvValue* getStaticField(TmvEnv*, TmvValue* object, int32_t index) {
    HeldClass cls(object, Want::EITHER);
    vm::MemberTable* table = cls.get() == nullptr ? nullptr : cls.get()->staticTable();
    return table == nullptr ? nullptr : asTmvValue(table->cell(index));
}

// Slots 13 to 15: arguments and threads.

void pushValue(TmvEnv*, TmvContext* context, TmvValue* value) {
    Context* ctx = asContext(context);
    if (ctx == nullptr || value == nullptr || !isOwnContext(ctx)) {
        return;
    }
    if (!ctx->pushLocal(*asValue(value))) {
        exec::throwOutOfMemory(ctx);
    }
}

TmvContext* attachCurrentThread(TmvEnv* env, uint8_t* isNew) {
    // Inside a hook the thread's own Context is the hook's, listed or not (the
    // main thread is listed only after the start hooks).
    Context* own = hookContext != nullptr ? hookContext : attachedThread.context;
    if (own != nullptr) {
        if (isNew != nullptr) {
            *isNew = 0;
        }
        return reinterpret_cast<TmvContext*>(own);
    }
    Context* base = envContext(env);
    vm::VirtualMachine* machine = envMachine(env);
    bool created = false;
    Context* ctx = exec::getOrCreateThreadContext(machine, created);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (created) {
        if (base != nullptr) {
            ctx->setCode(base->codeBase, base->codeLength);
        }
        attachedThread.context = ctx;
    }
    if (isNew != nullptr) {
        *isNew = created ? 1 : 0;
    }
    return reinterpret_cast<TmvContext*>(ctx);
}

void detachThread(TmvEnv*, TmvContext* context) {
    // Only the attachment this thread made: not a script thread's Context, not
    // the main Context, not another thread's.
    Context* ctx = asContext(context);
    if (ctx == nullptr || ctx != attachedThread.context) {
        return;
    }
    attachedThread.context = nullptr;
    exec::releaseThreadContext(ctx);
}

// Slots 16 to 34: Values.

TmvValue* newValueCopy(TmvEnv*, TmvValue* value) {
    if (value == nullptr) {
        return nullptr;
    }
    Value* result = takePooled();
    if (result != nullptr) {
        result->assign(*asValue(value));
    }
    return asTmvValue(result);
}

void freeValue(TmvEnv*, TmvValue* value) {
    // Only a live pooled Value goes back; the test reads nothing through the
    // pointer.
    envValuePool().freeValue(asValue(value));
}

uint8_t assignValue(TmvEnv*, TmvValue* destination, TmvValue* source) {
    if (destination == nullptr || source == nullptr) {
        return 0;
    }
    asValue(destination)->assign(*asValue(source));
    return 1;
}

uint8_t setString(TmvEnv*, TmvContext* context, TmvValue* value, const char* bytes,
                  int32_t length) {
    if (value == nullptr || length < 0 || (length > 0 && bytes == nullptr)) {
        return 0;
    }
    // Stored on any thread; out of memory is raised only on the caller's own
    // Context.
    Context* ctx = asContext(context);
    return asValue(value)->setString(isOwnContext(ctx) ? ctx : nullptr, bytes,
                                     static_cast<uint64_t>(length))
               ? 1
               : 0;
}

void setBool(TmvEnv*, TmvValue* value, uint8_t v) {
    if (value != nullptr) {
        asValue(value)->setBool(v != 0);
    }
}
void setDouble(TmvEnv*, TmvValue* value, double v) {
    if (value != nullptr) {
        asValue(value)->setDouble(v);
    }
}
void setLong(TmvEnv*, TmvValue* value, int64_t v) {
    if (value != nullptr) {
        asValue(value)->setLong(v);
    }
}
void setInt(TmvEnv*, TmvValue* value, int32_t v) {
    if (value != nullptr) {
        asValue(value)->setInt(v);
    }
}
void setShort(TmvEnv*, TmvValue* value, int16_t v) {
    if (value != nullptr) {
        asValue(value)->setShort(v);
    }
}
void setChar(TmvEnv*, TmvValue* value, uint16_t v) {
    if (value != nullptr) {
        asValue(value)->setChar(v);
    }
}
void setByte(TmvEnv*, TmvValue* value, uint8_t v) {
    if (value != nullptr) {
        asValue(value)->setByte(v);
    }
}

// The getters read the cell without its lock and convert nothing: the Value's
// TypeCode must be the getter's own.
template <typename T>
uint8_t getTyped(TmvValue* value, T* out, uint8_t type) {
    if (value == nullptr || out == nullptr || asValue(value)->typeCode() != type) {
        return 0;
    }
    uint64_t bits = asValue(value)->payload;
    if constexpr (sizeof(T) == 8) {
        *out = std::bit_cast<T>(bits);
    } else {
        *out = static_cast<T>(bits);
    }
    return 1;
}

uint8_t getByte(TmvEnv*, TmvValue* value, uint8_t* out) {
    return getTyped(value, out, vm::TYPE_BYTE);
}
uint8_t getChar(TmvEnv*, TmvValue* value, uint16_t* out) {
    return getTyped(value, out, vm::TYPE_CHAR);
}
uint8_t getShort(TmvEnv*, TmvValue* value, int16_t* out) {
    return getTyped(value, out, vm::TYPE_SHORT);
}
uint8_t getInt(TmvEnv*, TmvValue* value, int32_t* out) {
    return getTyped(value, out, vm::TYPE_INT);
}
uint8_t getLong(TmvEnv*, TmvValue* value, int64_t* out) {
    return getTyped(value, out, vm::TYPE_LONG);
}
uint8_t getDouble(TmvEnv*, TmvValue* value, double* out) {
    return getTyped(value, out, vm::TYPE_DOUBLE);
}
uint8_t getBool(TmvEnv*, TmvValue* value, uint8_t* out) {
    if (value == nullptr || out == nullptr || asValue(value)->typeCode() != vm::TYPE_BOOL) {
        return 0;
    }
    *out = (asValue(value)->payload & 0xff) != 0 ? 1 : 0;
    return 1;
}

uint8_t getString(TmvEnv*, TmvValue* value, const char** bytes, int32_t* length) {
    if (value == nullptr || bytes == nullptr || length == nullptr ||
        asValue(value)->typeCode() != vm::TYPE_STRING) {
        return 0;
    }
    *bytes = asValue(value)->textPayload();
    *length = static_cast<int32_t>(asValue(value)->length);
    return 1;
}

TmvValue* newValue(TmvEnv*) {
    return asTmvValue(takePooled());
}

// Slots 65 to 71: exceptions and type tests.

void throwException(TmvEnv*, TmvContext* context, const char* message) {
    Context* ctx = asContext(context);
    if (ctx == nullptr || message == nullptr || !isOwnContext(ctx)) {
        return;
    }
    exec::throwIllegalArgument(ctx, message);
}

uint8_t isObject(TmvEnv*, TmvValue* value) {
    return value != nullptr && asValue(value)->isClassObject() ? 1 : 0;
}

uint8_t isInstanceOf(TmvEnv*, TmvValue* value, TmvValue* classValue, uint8_t allowSubclass) {
    HeldClass cls(classValue, Want::LOADED_CLASS);
    HeldClass instance(value, Want::INSTANCE);
    if (cls.get() == nullptr || instance.get() == nullptr) {
        return 0;
    }
    if (allowSubclass != 0) {
        return instance.get()->isInstanceOf(cls.get()) ? 1 : 0;
    }
    return instance.get()->parentLink() == cls.get() ? 1 : 0;
}

uint8_t isSubclassOf(TmvEnv*, TmvValue* classA, TmvValue* classB) {
    HeldClass a(classA, Want::LOADED_CLASS);
    HeldClass b(classB, Want::LOADED_CLASS);
    if (a.get() == nullptr || b.get() == nullptr) {
        return 0;
    }
    return a.get()->isAssignableTo(b.get()) ? 1 : 0;
}

int32_t getValueType(TmvEnv*, TmvValue* value) {
    return value == nullptr ? 0 : asValue(value)->typeCode();
}

TmvValue* getClassOf(TmvEnv*, TmvValue* value) {
    HeldClass instance(value, Want::INSTANCE);
    if (instance.get() == nullptr || instance.get()->parentLink() == nullptr) {
        return nullptr;
    }
    Value* result = takePooled();
    if (result != nullptr) {
        result->setObject(instance.get()->parentLink());
    }
    return asTmvValue(result);
}

TmvValue* getClassPointer(TmvEnv*, TmvValue* classValue) {
    HeldClass cls(classValue, Want::LOADED_CLASS);
    Value* cell = cls.get() == nullptr ? nullptr : cls.get()->superclassCellOf();
    return cell == nullptr || cell->isNull() ? nullptr : asTmvValue(cell);
}

// Slots 72 and 73: running script code on the caller's own Context.

TmvValue* newObject(TmvEnv*, TmvContext* context, TmvValue* classValue, const void*) {
    Context* ctx = asContext(context);
    if (ctx == nullptr || !isOwnContext(ctx)) {
        return nullptr;
    }
    HeldClass cls(classValue, Want::LOADED_CLASS);
    if (cls.get() == nullptr) {
        return nullptr;
    }
    Value* result = takePooled();
    if (result == nullptr) {
        return nullptr;
    }
    // The new object stays reachable from the Context while its constructor runs.
    Value made;
    made.setOwner(ctx);
    if (!cls.get()->newInstance(ctx, &made)) {
        made.clear();
        envValuePool().freeValue(result);
        return nullptr;
    }
    const uint8_t* constructor = cls.get()->constructorCode();
    if (made.typeCode() == vm::TYPE_OBJECT && constructor != nullptr &&
        ctx->exceptionPending == 0) {
        if (ctx->callStack.size >= Context::MAX_CALL_DEPTH) {
            exec::throwStackOverflow(ctx);
        } else {
            uint64_t thisDepth = ctx->thisStack.size;
            if (!ctx->pushThis(made)) {
                exec::throwOutOfMemory(ctx);
            } else {
                Value scratch;
                exec::runNestedCall(ctx, constructor, 0, &scratch);
                scratch.clear();
                // The constructor's closing instruction gives the previous this
                // back; a run that never reached it leaves it to us.
                while (ctx->thisStack.size > thisDepth) {
                    ctx->popThis();
                }
            }
        }
    }
    result->assign(made);
    made.clear();
    return asTmvValue(result);
}

TmvValue* invoke(TmvEnv*, TmvContext* context, TmvValue* self, const void* entry,
                 int32_t argumentCount) {
    Context* ctx = asContext(context);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (!isOwnContext(ctx)) {
        // The Context may be running on its own thread: the error goes to the
        // caller's own Context, when it has one.
        if (Context* own = ownContext()) {
            exec::throwIllegalArgument(own, "Thread Wrong: invoke From wrong thread");
        }
        return nullptr;
    }
    if (self == nullptr) {
        return nullptr;
    }
    // Only code the interpreter can run: a method-table entry or a script body,
    // never a native function's address.
    if (entry == nullptr || !exec::isRunnableCode(static_cast<const uint8_t*>(entry))) {
        exec::throwIllegalArgument(ctx, "invoke: the entry is no method the interpreter can run");
        return nullptr;
    }
    // The callee's frame opens over the last argumentCount Values pushed; more
    // than the current frame holds would reach into the caller's cells.
    uint64_t pushed = ctx->localsStack == nullptr ? 0 : ctx->localsStack->frameSize();
    if (argumentCount < 0 || static_cast<uint64_t>(argumentCount) > pushed) {
        exec::throwIllegalArgument(ctx, "invoke: argument count out of range");
        return nullptr;
    }
    Value* result = takePooled();
    if (result == nullptr) {
        return nullptr;
    }
    exec::callScriptMethodOn(ctx, *asValue(self), entry, argumentCount, result);
    return asTmvValue(result);
}

int32_t getMethodSlot2(TmvEnv* env, const char* signature) {
    return getMethodSlot(env, signature);
}

const TmvEnvTable TABLE = {
    cloneEnv,
    releaseEnv,
    findClass,
    getClass,
    getMethodSlot,
    getMethod,
    getMethodOf,
    getStaticMethod,
    getMethodId,
    getMethodEntry,
    getMethodSlot2,
    getField,
    getStaticField,
    pushValue,
    attachCurrentThread,
    detachThread,
    newValueCopy,
    freeValue,
    assignValue,
    setString,
    setBool,
    setDouble,
    setLong,
    setInt,
    setShort,
    setChar,
    setByte,
    getByte,
    getChar,
    getShort,
    getInt,
    getLong,
    getDouble,
    getBool,
    getString,
    arrays::isArray,
    arrays::getArrayLength,
    newValue,
    arrays::newTypedArray<vm::TYPE_BYTE>,
    arrays::newTypedArray<vm::TYPE_CHAR>,
    arrays::newTypedArray<vm::TYPE_SHORT>,
    arrays::newTypedArray<vm::TYPE_INT>,
    arrays::newTypedArray<vm::TYPE_LONG>,
    arrays::newTypedArray<vm::TYPE_DOUBLE>,
    arrays::newTypedArray<vm::TYPE_BOOL>,
    arrays::newTypedArray<vm::TYPE_STRING>,
    arrays::newTypedArray<vm::TYPE_OBJECT>,
    arrays::setObjectArrayRegion,
    arrays::setStringArrayRegion,
    arrays::setArrayRegion<vm::TYPE_BOOL, uint8_t>,
    arrays::setArrayRegion<vm::TYPE_DOUBLE, double>,
    arrays::setArrayRegion<vm::TYPE_LONG, int64_t>,
    arrays::setArrayRegion<vm::TYPE_INT, int32_t>,
    arrays::setArrayRegion<vm::TYPE_SHORT, int16_t>,
    arrays::setArrayRegion<vm::TYPE_CHAR, uint16_t>,
    arrays::setArrayRegion<vm::TYPE_BYTE, uint8_t>,
    arrays::getObjectArrayRegion,
    arrays::getStringArrayRegion,
    arrays::getArrayRegion<vm::TYPE_BOOL, uint8_t>,
    arrays::getArrayRegion<vm::TYPE_DOUBLE, double>,
    arrays::getArrayRegion<vm::TYPE_LONG, int64_t>,
    arrays::getArrayRegion<vm::TYPE_INT, int32_t>,
    arrays::getArrayRegion<vm::TYPE_SHORT, int16_t>,
    arrays::getArrayRegion<vm::TYPE_CHAR, uint16_t>,
    arrays::getArrayRegion<vm::TYPE_BYTE, uint8_t>,
    throwException,
    isObject,
    isInstanceOf,
    isSubclassOf,
    getValueType,
    getClassOf,
    getClassPointer,
    newObject,
    invoke,
    deletingDestructor,
};

}  // namespace

const TmvEnvTable* tmvEnvTable() {
    return &TABLE;
}

HookScope::HookScope(vm::Context* ctx) : previous_(hookContext) {
    hookContext = ctx;
}

HookScope::~HookScope() {
    hookContext = previous_;
}

vm::Context* ownContext() {
    if (hookContext != nullptr) {
        return hookContext;
    }
    if (attachedThread.context != nullptr) {
        return attachedThread.context;
    }
    return exec::findThreadNoRef(static_cast<int32_t>(qostl::currentThreadId()));
}

bool isOwnContext(vm::Context* ctx) {
    if (ctx == nullptr) {
        return false;
    }
    if (ctx == hookContext || ctx == attachedThread.context) {
        return true;
    }
    auto id = static_cast<int32_t>(qostl::currentThreadId());
    return exec::findThreadNoRef(id) == ctx;
}

vm::ValuePool& envValuePool() {
    return vm::runtimeGlobals().valuePool;
}

vm::VirtualMachine* envMachine(TmvEnv* env) {
    Context* ctx = envContext(env);
    if (ctx != nullptr && ctx->machine != nullptr) {
        return ctx->machine;
    }
    return vm::currentMachine();
}

}  // namespace native
