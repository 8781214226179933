#pragma once
// TmvEnv: the runtime's side of the plug-in callback interface whose table and
// types native/include/tmvenv.h gives to plug-in writers. An interface is two
// words, the table and the Context it is bound to: the hooks get one built on the
// caller's stack, and cloneEnv makes heap copies that hold a reference on their
// Context until releaseEnv.
//
// Ownership of Contexts: a plug-in acts on a Context only from the thread that
// owns it. The calling thread's own Context is the one a hook running on it was
// given (start hooks run before the main thread is listed in RunningThreads, exit
// hooks after it left), else the one RunningThreads lists for the thread.

#include <cstdint>

#include "native/include/tmvenv.h"

namespace vm {
class Context;
class VirtualMachine;
struct Value;
struct ValuePool;
}  // namespace vm

namespace native {

// The table, filled once in slot order.
const TmvEnvTable* tmvEnvTable();

// An interface for one call into a plug-in, bound to the Context.
inline TmvEnv makeTmvEnv(vm::Context* ctx) {
    return TmvEnv{tmvEnvTable(), reinterpret_cast<TmvContext*>(ctx)};
}

// Marks the Context as the calling thread's own while a hook runs on it.
class HookScope {
public:
    explicit HookScope(vm::Context* ctx);
    ~HookScope();
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

private:
    vm::Context* previous_;
};

// The calling thread's own Context, null when it has none.
vm::Context* ownContext();
// Whether the Context is the calling thread's own.
bool isOwnContext(vm::Context* ctx);

// Shared by the parts of the implementation.
inline vm::Value* asValue(TmvValue* value) {
    return reinterpret_cast<vm::Value*>(value);
}
inline TmvValue* asTmvValue(vm::Value* value) {
    return reinterpret_cast<TmvValue*>(value);
}
inline vm::Context* asContext(TmvContext* ctx) {
    return reinterpret_cast<vm::Context*>(ctx);
}
inline vm::Context* envContext(TmvEnv* env) {
    return env == nullptr ? nullptr : asContext(env->context);
}
vm::ValuePool& envValuePool();
// The machine of the interface's Context, else the process's machine.
vm::VirtualMachine* envMachine(TmvEnv* env);

// The array operations (native/tmvenv_arrays.cpp), slots 35 to 64.
namespace arrays {
uint8_t isArray(TmvEnv*, TmvValue* value);
int64_t getArrayLength(TmvEnv*, TmvValue* value);
// A pooled Value holding a new array of the element type; out of memory raises
// only on the interface's Context, and only when it is the calling thread's own.
TmvValue* newArray(TmvEnv* env, uint8_t type, int32_t length);
// Copies count elements of size bytes between the array's elements from start
// on and the buffer; 0 when the array holds another type or the region does
// not fit.
uint8_t copyIn(TmvValue* array, uint8_t type, uint64_t start, const void* buffer, uint64_t count,
               uint64_t size);
uint8_t copyOut(TmvValue* array, uint8_t type, uint64_t start, void* buffer, uint64_t count,
                uint64_t size);

// The typed entries of the interface: one instance per element type, T the
// plug-in's element type.
template <uint8_t Type>
TmvValue* newTypedArray(TmvEnv* env, int32_t length) {
    return newArray(env, Type, length);
}
template <uint8_t Type, typename T>
uint8_t setArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const T* buffer, uint64_t count) {
    return copyIn(array, Type, start, buffer, count, sizeof(T));
}
template <uint8_t Type, typename T>
uint8_t getArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, T* buffer, uint64_t count) {
    return copyOut(array, Type, start, buffer, count, sizeof(T));
}
uint8_t setObjectArrayRegion(TmvEnv*, TmvContext*, TmvValue* array, uint64_t start,
                             TmvValue* sources, uint64_t count);
uint8_t setStringArrayRegion(TmvEnv*, TmvContext* context, TmvValue* array, uint64_t start,
                             const char* const* pointers, const int32_t* lengths, uint64_t count);
uint8_t getObjectArrayRegion(TmvEnv*, TmvContext*, TmvValue* array, uint64_t start,
                             TmvValue* destinations, uint64_t count);
uint8_t getStringArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const char** pointers,
                             uint64_t* lengths, uint64_t count);
}  // namespace arrays

}  // namespace native
