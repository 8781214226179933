/*
 * tmvenv.h: the callback interface that the runtime hands to native plug-ins.
 *
 * A plug-in is a shared object that exports
 *     TMV_EXPORT void TMVMain(TmvEnv* env, int32_t reason);   (reason is 1)
 *     TMV_EXPORT void TMVExit(TmvEnv* env);                   (optional)
 * The runtime calls TMVMain when the library is loaded (at start-up, or at once
 * when a script loads it through /Library/loadLibrary) and TMVExit when the
 * library is freed or the program ends. The TmvEnv they receive lives for that
 * call only: keep a copy from cloneEnv (and give it back with releaseEnv) to use
 * the interface later, for instance from the functions the image imports.
 *
 * Every operation is reached through the table, env->table->name(env, ...), and
 * takes the interface first. Bools are uint8_t (0 false, 1 true). C11 and C++;
 * this header needs only <stdint.h>.
 *
 * Layout (x86-64, the platform's C calling convention):
 *   TmvEnv       +0 table pointer   +8 the Context the interface is bound to
 *   TmvEnvTable  75 function pointers, slot n at offset 8 * n
 *   TmvValue     32 bytes, 8-aligned; all zero bytes is a null Value
 *
 * Ownership:
 *   - A pooled Value (the result of getClass, newValue, newValueCopy, the new-array
 *     operations, getClassOf, newObject and invoke) belongs to the plug-in until it
 *     gives it back with freeValue, or returns it from an imported function whose
 *     declared result is a Value (result code 10; the runtime then frees it).
 *   - Values the plug-in receives as arguments of any-Value type (parameter code
 *     13), member cells (getField,
 *     getStaticField) and the superclass cell (getClassPointer) belong to the
 *     runtime and are never freed; freeValue of them does nothing.
 *   - getString and getStringArrayRegion hand out the Strings' own bytes, valid
 *     while the Values hold those Strings.
 *   - A Context belongs to its thread: pushValue, throwException, newObject,
 *     invoke and detachThread act only on the calling thread's own Context (the
 *     one a hook receives, or the one attachCurrentThread answers). A thread of
 *     the plug-in's own attaches first and detaches before it ends (a thread that
 *     ends attached is detached as it ends).
 */
#ifndef TMVENV_H
#define TMVENV_H

#include <stdint.h>

#if defined(__GNUC__)
#define TMV_EXPORT __attribute__((visibility("default")))
#else
#define TMV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A thread's execution state; opaque. */
typedef struct TmvContext TmvContext;

/* One 32-byte Value cell of the runtime; read and write it only through the table. */
typedef struct TmvValue {
    uint64_t opaque[4];
} TmvValue;

typedef struct TmvEnvTable TmvEnvTable;

typedef struct TmvEnv {
    const TmvEnvTable* table;
    /* The Context of the thread that the runtime called the plug-in on. */
    TmvContext* context;
} TmvEnv;

/* Value TypeCodes (getValueType). */
enum {
    TMV_TYPE_NULL = 0,
    TMV_TYPE_BYTE = 1,
    TMV_TYPE_CHAR = 2,
    TMV_TYPE_SHORT = 3,
    TMV_TYPE_INT = 4,
    TMV_TYPE_LONG = 5,
    TMV_TYPE_DOUBLE = 6,
    TMV_TYPE_BOOL = 7,
    TMV_TYPE_STRING = 8,
    TMV_TYPE_MARKER = 9,
    TMV_TYPE_OBJECT = 10
};

/*
 * The table, in slot order. Results that may fail are null, 0, -1 or false;
 * a null pointer where an operation must read or write gives that result.
 */
struct TmvEnvTable {
    /* 0: a heap copy bound to the same Context, holding a reference on it. */
    TmvEnv* (*cloneEnv)(TmvEnv* env);
    /* 1: gives a copy from cloneEnv back; anything else is ignored. */
    void (*releaseEnv)(TmvEnv* env, TmvEnv* copy);
    /* 2: the class number of a class path such as "/String"; -1 when none. */
    int32_t (*findClass)(TmvEnv* env, const char* path);
    /* 3: a pooled Value holding the class with that number. */
    TmvValue* (*getClass)(TmvEnv* env, int32_t classNumber);
    /* 4: the method slot of a signature such as "/int@/pkg/C/f(/int)"; -1 when none. */
    int32_t (*getMethodSlot)(TmvEnv* env, const char* signature);
    /* 5: the entry at a slot of the instance-method table of a class or instance. */
    const void* (*getMethod)(TmvEnv* env, TmvValue* object, int32_t slot);
    /* 6: the same from the class with that number, for its instances and its
       subclasses' instances. */
    const void* (*getMethodOf)(TmvEnv* env, TmvValue* instance, int32_t classNumber, int32_t slot);
    /* 7: the entry at a slot of the static-method table. */
    const void* (*getStaticMethod)(TmvEnv* env, TmvValue* object, int32_t slot);
    /* 8: the method id of a signature (the second argument is not read); -1 when none. */
    int32_t (*getMethodId)(TmvEnv* env, const void* unused, const char* signature);
    /* 9: the body recorded for a method id: script code, or a built-in native's
       address (which invoke refuses); null for none. */
    const void* (*getMethodEntry)(TmvEnv* env, const void* unused, int32_t methodId);
    /* 10: the same operation as slot 4. */
    int32_t (*getMethodSlot2)(TmvEnv* env, const char* signature);
    /* 11: the cell of an instance member (a class gives its template cell). */
    TmvValue* (*getField)(TmvEnv* env, TmvValue* object, int32_t index);
    /* 12: the cell of a static member. */
    TmvValue* (*getStaticField)(TmvEnv* env, TmvValue* object, int32_t index);
    /* 13: pushes a copy as the next argument of invoke. */
    void (*pushValue)(TmvEnv* env, TmvContext* context, TmvValue* value);
    /* 14: the calling thread's Context, made and listed when it has none (isNew 1). */
    TmvContext* (*attachCurrentThread)(TmvEnv* env, uint8_t* isNew);
    /* 15: ends an attachment that attachCurrentThread made, on its own thread. */
    void (*detachThread)(TmvEnv* env, TmvContext* context);
    /* 16: a pooled copy of the Value. */
    TmvValue* (*newValueCopy)(TmvEnv* env, TmvValue* value);
    /* 17: clears a pooled Value and gives it back; anything else is ignored. */
    void (*freeValue)(TmvEnv* env, TmvValue* value);
    /* 18: destination := source (a counted reference for a String or object). */
    uint8_t (*assignValue)(TmvEnv* env, TmvValue* destination, TmvValue* source);
    /* 19: a copy of length bytes as a String; false without memory or for a
       negative length. */
    uint8_t (*setString)(TmvEnv* env, TmvContext* context, TmvValue* value, const char* bytes,
                         int32_t length);
    /* 20 to 26: the setters. */
    void (*setBool)(TmvEnv* env, TmvValue* value, uint8_t v);
    void (*setDouble)(TmvEnv* env, TmvValue* value, double v);
    void (*setLong)(TmvEnv* env, TmvValue* value, int64_t v);
    void (*setInt)(TmvEnv* env, TmvValue* value, int32_t v);
    void (*setShort)(TmvEnv* env, TmvValue* value, int16_t v);
    void (*setChar)(TmvEnv* env, TmvValue* value, uint16_t v);
    void (*setByte)(TmvEnv* env, TmvValue* value, uint8_t v);
    /* 27 to 33: the getters; true and the output written only for a Value of
       exactly that type. */
    uint8_t (*getByte)(TmvEnv* env, TmvValue* value, uint8_t* out);
    uint8_t (*getChar)(TmvEnv* env, TmvValue* value, uint16_t* out);
    uint8_t (*getShort)(TmvEnv* env, TmvValue* value, int16_t* out);
    uint8_t (*getInt)(TmvEnv* env, TmvValue* value, int32_t* out);
    uint8_t (*getLong)(TmvEnv* env, TmvValue* value, int64_t* out);
    uint8_t (*getDouble)(TmvEnv* env, TmvValue* value, double* out);
    uint8_t (*getBool)(TmvEnv* env, TmvValue* value, uint8_t* out);
    /* 34: the String's own NUL-terminated bytes and its length. */
    uint8_t (*getString)(TmvEnv* env, TmvValue* value, const char** bytes, int32_t* length);
    /* 35, 36: arrays. */
    uint8_t (*isArray)(TmvEnv* env, TmvValue* value);
    int64_t (*getArrayLength)(TmvEnv* env, TmvValue* value);
    /* 37: a null pooled Value. */
    TmvValue* (*newValue)(TmvEnv* env);
    /* 38 to 46: a pooled Value holding a new array of that length. */
    TmvValue* (*newByteArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newCharArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newShortArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newIntArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newLongArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newDoubleArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newBoolArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newStringArray)(TmvEnv* env, int32_t length);
    TmvValue* (*newObjectArray)(TmvEnv* env, int32_t length);
    /* 47: element start + i := sources[i]; stops with false at the first source
       that is no instance fitting the element class. */
    uint8_t (*setObjectArrayRegion)(TmvEnv* env, TmvContext* context, TmvValue* array,
                                    uint64_t start, TmvValue* sources, uint64_t count);
    /* 48: element start + i := a String of lengths[i] bytes at pointers[i]; a
       negative length skips its element; false at the first that finds no memory. */
    uint8_t (*setStringArrayRegion)(TmvEnv* env, TmvContext* context, TmvValue* array,
                                    uint64_t start, const char* const* pointers,
                                    const int32_t* lengths, uint64_t count);
    /* 49 to 55: count elements from the buffer into elements start onwards. */
    uint8_t (*setBoolArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                  const uint8_t* buffer, uint64_t count);
    uint8_t (*setDoubleArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                    const double* buffer, uint64_t count);
    uint8_t (*setLongArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                  const int64_t* buffer, uint64_t count);
    uint8_t (*setIntArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                 const int32_t* buffer, uint64_t count);
    uint8_t (*setShortArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                   const int16_t* buffer, uint64_t count);
    uint8_t (*setCharArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                  const uint16_t* buffer, uint64_t count);
    uint8_t (*setByteArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                  const uint8_t* buffer, uint64_t count);
    /* 56: destinations[i] := element start + i. */
    uint8_t (*getObjectArrayRegion)(TmvEnv* env, TmvContext* context, TmvValue* array,
                                    uint64_t start, TmvValue* destinations, uint64_t count);
    /* 57: the bytes and lengths of the Strings in elements start onwards (not
       copied; a null element gives a null pointer and 0); count 0 fails. */
    uint8_t (*getStringArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start,
                                    const char** pointers, uint64_t* lengths, uint64_t count);
    /* 58 to 64: count elements from elements start onwards into the buffer. */
    uint8_t (*getBoolArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start, uint8_t* buffer,
                                  uint64_t count);
    uint8_t (*getDoubleArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start, double* buffer,
                                    uint64_t count);
    uint8_t (*getLongArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start, int64_t* buffer,
                                  uint64_t count);
    uint8_t (*getIntArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start, int32_t* buffer,
                                 uint64_t count);
    uint8_t (*getShortArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start, int16_t* buffer,
                                   uint64_t count);
    uint8_t (*getCharArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start, uint16_t* buffer,
                                  uint64_t count);
    uint8_t (*getByteArrayRegion)(TmvEnv* env, TmvValue* array, uint64_t start, uint8_t* buffer,
                                  uint64_t count);
    /* 65: raises /IllegalArgumentException with the message in the Context. */
    void (*throwException)(TmvEnv* env, TmvContext* context, const char* message);
    /* 66: whether the Value holds a class (not an instance or an array). */
    uint8_t (*isObject)(TmvEnv* env, TmvValue* value);
    /* 67: whether the Value holds an instance of the class (or of a subclass). */
    uint8_t (*isInstanceOf)(TmvEnv* env, TmvValue* value, TmvValue* classValue,
                            uint8_t allowSubclass);
    /* 68: whether class B is among class A's superclasses. */
    uint8_t (*isSubclassOf)(TmvEnv* env, TmvValue* classA, TmvValue* classB);
    /* 69: the Value's TypeCode, 0 to 10. */
    int32_t (*getValueType)(TmvEnv* env, TmvValue* value);
    /* 70: a pooled Value holding the class of an instance. */
    TmvValue* (*getClassOf)(TmvEnv* env, TmvValue* value);
    /* 71: the runtime's cell holding a class's superclass; null when none. */
    TmvValue* (*getClassPointer)(TmvEnv* env, TmvValue* classValue);
    /* 72: a pooled Value holding a new instance whose constructor has run. */
    TmvValue* (*newObject)(TmvEnv* env, TmvContext* context, TmvValue* classValue,
                           const void* unused);
    /* 73: runs a method entry with that this and the last argumentCount pushed
       Values; a pooled Value holding its result. */
    TmvValue* (*invoke)(TmvEnv* env, TmvContext* context, TmvValue* self, const void* entry,
                        int32_t argumentCount);
    /* 74: destroys a copy from cloneEnv and, with bit 0 of the flags, frees it;
       the copy's reference is given back by releaseEnv alone. */
    TmvEnv* (*deletingDestructor)(TmvEnv* env, int32_t flags);
};

typedef void (*TMVMainFunction)(TmvEnv* env, int32_t reason);
typedef void (*TMVExitFunction)(TmvEnv* env);

#define TMV_ENV_SLOTS 75

#if defined(__cplusplus)
#define TMV_STATIC_ASSERT(condition, text) static_assert(condition, text)
#define TMV_ALIGN_OF(type) alignof(type)
#else
#define TMV_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#define TMV_ALIGN_OF(type) _Alignof(type)
#endif
#define TMV_OFFSET_OF(type, field) __builtin_offsetof(type, field)

TMV_STATIC_ASSERT(sizeof(TmvValue) == 32, "a Value is 32 bytes");
TMV_STATIC_ASSERT(TMV_ALIGN_OF(TmvValue) == 8, "a Value is 8-aligned");
TMV_STATIC_ASSERT(sizeof(TmvEnv) == 2 * sizeof(void*), "the interface is two words");
TMV_STATIC_ASSERT(sizeof(TmvEnvTable) == TMV_ENV_SLOTS * sizeof(void*),
                  "the table is 75 function pointers");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnv, context) == sizeof(void*), "context follows the table");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, getMethodSlot) == 4 * sizeof(void*), "slot 4");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, getMethodSlot2) == 10 * sizeof(void*), "slot 10");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, pushValue) == 13 * sizeof(void*), "slot 13");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, setString) == 19 * sizeof(void*), "slot 19");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, getByte) == 27 * sizeof(void*), "slot 27");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, newValue) == 37 * sizeof(void*), "slot 37");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, setObjectArrayRegion) == 47 * sizeof(void*),
                  "slot 47");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, getObjectArrayRegion) == 56 * sizeof(void*),
                  "slot 56");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, throwException) == 65 * sizeof(void*), "slot 65");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, invoke) == 73 * sizeof(void*), "slot 73");
TMV_STATIC_ASSERT(TMV_OFFSET_OF(TmvEnvTable, deletingDestructor) == 74 * sizeof(void*), "slot 74");

#ifdef __cplusplus
}
#endif

#endif
