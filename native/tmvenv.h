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
TmvValue* newByteArray(TmvEnv* env, int32_t length);
TmvValue* newCharArray(TmvEnv* env, int32_t length);
TmvValue* newShortArray(TmvEnv* env, int32_t length);
TmvValue* newIntArray(TmvEnv* env, int32_t length);
TmvValue* newLongArray(TmvEnv* env, int32_t length);
TmvValue* newDoubleArray(TmvEnv* env, int32_t length);
TmvValue* newBoolArray(TmvEnv* env, int32_t length);
TmvValue* newStringArray(TmvEnv* env, int32_t length);
TmvValue* newObjectArray(TmvEnv* env, int32_t length);
uint8_t setObjectArrayRegion(TmvEnv*, TmvContext*, TmvValue* array, uint64_t start,
                             TmvValue* sources, uint64_t count);
uint8_t setStringArrayRegion(TmvEnv*, TmvContext* context, TmvValue* array, uint64_t start,
                             const char* const* pointers, const int32_t* lengths, uint64_t count);
uint8_t setBoolArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const uint8_t* buffer,
                           uint64_t count);
uint8_t setDoubleArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const double* buffer,
                             uint64_t count);
uint8_t setLongArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const int64_t* buffer,
                           uint64_t count);
uint8_t setIntArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const int32_t* buffer,
                          uint64_t count);
uint8_t setShortArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const int16_t* buffer,
                            uint64_t count);
uint8_t setCharArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const uint16_t* buffer,
                           uint64_t count);
uint8_t setByteArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const uint8_t* buffer,
                           uint64_t count);
uint8_t getObjectArrayRegion(TmvEnv*, TmvContext*, TmvValue* array, uint64_t start,
                             TmvValue* destinations, uint64_t count);
uint8_t getStringArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, const char** pointers,
                             uint64_t* lengths, uint64_t count);
uint8_t getBoolArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, uint8_t* buffer,
                           uint64_t count);
uint8_t getDoubleArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, double* buffer,
                             uint64_t count);
uint8_t getLongArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, int64_t* buffer,
                           uint64_t count);
uint8_t getIntArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, int32_t* buffer,
                          uint64_t count);
uint8_t getShortArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, int16_t* buffer,
                            uint64_t count);
uint8_t getCharArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, uint16_t* buffer,
                           uint64_t count);
uint8_t getByteArrayRegion(TmvEnv*, TmvValue* array, uint64_t start, uint8_t* buffer,
                           uint64_t count);
}  // namespace arrays

}  // namespace native
