#include "native/bridge.h"

#include <ffi.h>

#include "vm/value.h"

namespace native {

namespace {

// The word a String parameter passes. A cleared cell keeps its old payload
// bits, so a null Value is tested under the same read lock as the text is read.
uint64_t stringWord(vm::Value& value) {
    value.lockRead();
    uint64_t word = value.isNull() ? 0 : reinterpret_cast<uintptr_t>(value.asPointer());
    value.unlockRead();
    return word;
}

// The word of one argument, or false when its code carries none.
bool argumentWord(uint8_t code, vm::Value& value, uint64_t* word) {
    switch (code) {
        case NATIVE_INT:
            *word = static_cast<uint64_t>(value.rawInt());
            return true;
        case NATIVE_LONG_ARGUMENT:
        case NATIVE_DOUBLE_ARGUMENT:
        case NATIVE_POINTER:
            *word = value.payload;
            return true;
        case NATIVE_STRING:
            *word = stringWord(value);
            return true;
        case NATIVE_ANY_VALUE:
            *word = reinterpret_cast<uintptr_t>(&value);
            return true;
        case NATIVE_OBJECT_POINTER:
            // dataPointer reads a shared cell under its read lock.
            *word = reinterpret_cast<uintptr_t>(value.dataPointer());
            return true;
        default:
            return false;
    }
}

enum class ResultKind { INTEGER, DOUBLE };

// One call through libffi with the words in their positions: each value pointer
// names its word in place (a double's bits are read as the double). The
// descriptor and its type arrays live on this stack frame.
void dispatch(void* function, NativeArguments& arguments, ResultKind kind, void* result) {
    ffi_type* types[NATIVE_WORD_SLOTS];
    void* values[NATIVE_WORD_SLOTS];
    for (uint32_t i = 0; i < arguments.count; ++i) {
        types[i] = arguments.isDouble[i] ? &ffi_type_double : &ffi_type_uint64;
        values[i] = &arguments.words[i];
    }
    ffi_type* returnType = kind == ResultKind::DOUBLE ? &ffi_type_double : &ffi_type_sint64;
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, arguments.count, returnType, types) != FFI_OK) {
        return;
    }
    ffi_call(&cif, reinterpret_cast<void (*)()>(function), result, values);
}

}  // namespace

void marshalNativeArguments(int32_t argc, const uint8_t* parameterCodes, vm::Value* firstArgument,
                            NativeArguments* out) {
    out->count = 0;
    out->doubleInFirstFour = false;
    out->overflow = false;
    for (int32_t i = 0; i < argc; ++i) {
        uint8_t code = parameterCodes[i];
        uint64_t word;
        if (!argumentWord(code, firstArgument[i], &word)) {
            continue;
        }
        bool isDouble = code == NATIVE_DOUBLE_ARGUMENT;
        if (isDouble && i < 4) {
            out->doubleInFirstFour = true;
        }
        if (out->count == NATIVE_WORD_SLOTS) {
            out->overflow = true;
            continue;
        }
        out->words[out->count] = word;
        out->isDouble[out->count] = isDouble;
        ++out->count;
    }
}

bool nativeCallAllowed(uint8_t convention, const NativeArguments& arguments) {
    if (arguments.overflow || arguments.count > NATIVE_MAX_CALL_WORDS) {
        return false;
    }
    return arguments.doubleInFirstFour || convention <= 3;
}

int64_t callNativeInt(uint8_t convention, void* function, int32_t argc,
                      const uint8_t* parameterCodes, vm::Value* firstArgument) {
    NativeArguments arguments;
    marshalNativeArguments(argc, parameterCodes, firstArgument, &arguments);
    if (function == nullptr || !nativeCallAllowed(convention, arguments)) {
        return 0;
    }
    // libffi widens an integer result to a full register word.
    ffi_arg result = 0;
    dispatch(function, arguments, ResultKind::INTEGER, &result);
    return static_cast<int64_t>(result);
}

double callNativeDouble(uint8_t convention, void* function, int32_t argc,
                        const uint8_t* parameterCodes, vm::Value* firstArgument) {
    NativeArguments arguments;
    marshalNativeArguments(argc, parameterCodes, firstArgument, &arguments);
    if (function == nullptr || !nativeCallAllowed(convention, arguments)) {
        return 0.0;
    }
    double result = 0.0;
    dispatch(function, arguments, ResultKind::DOUBLE, &result);
    return result;
}

}  // namespace native
