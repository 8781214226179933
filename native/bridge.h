#pragma once
// The foreign-call bridge: calls a function of a native library with the
// script's argument Values turned into machine words, one word per argument
// whose parameter code carries one:
//
//   code  script type   word
//   4     /int, /bool   low 32 bits of the payload, sign-extended
//   8     /long         the payload
//   9     /double       the payload (the double's bits), passed as a double
//   12    /String       the text's address; a null Value or an object passes 0
//   13    /*            the address of the argument Value itself
//   14    /Pointer      the payload
//   15    /ObjectPtr    an address marked in a long, a String's text, an array's
//                       elements, else the address of the payload field so that
//                       the function can write a scalar in place
//   other              no word; the position is skipped
//
// The words are passed in the platform's C calling convention, every double in
// a floating-point position wherever it stands. A call has at most 31 words; a
// declaration that gives more makes no call and yields 0. Convention bytes 0 to
// 3 all mean the platform's convention; any other byte makes no call unless a
// double stands among the first four arguments. Nothing is allocated on the call
// path and no state is kept, so calls may run on several threads at once.

#include <cstdint>

namespace vm {
struct Value;
}

namespace native {

constexpr uint32_t NATIVE_WORD_SLOTS = 32;
constexpr uint32_t NATIVE_MAX_CALL_WORDS = NATIVE_WORD_SLOTS - 1;

enum NativeTypeCode : uint8_t {
    NATIVE_VOID = 0,
    NATIVE_BYTE = 1,
    NATIVE_CHAR = 2,
    NATIVE_SHORT = 3,
    NATIVE_INT = 4,
    NATIVE_LONG = 5,
    NATIVE_DOUBLE_RESULT = 6,
    NATIVE_BOOL = 7,
    NATIVE_LONG_ARGUMENT = 8,
    NATIVE_DOUBLE_ARGUMENT = 9,
    NATIVE_POOLED_VALUE = 10,
    NATIVE_POINTER_RESULT = 11,
    NATIVE_STRING = 12,
    NATIVE_ANY_VALUE = 13,
    NATIVE_POINTER = 14,
    NATIVE_OBJECT_POINTER = 15,
};

// The argument words of one call, as marshalled from the Values.
struct NativeArguments {
    uint64_t words[NATIVE_WORD_SLOTS];
    // Whether word i is a double's bits.
    bool isDouble[NATIVE_WORD_SLOTS];
    uint32_t count;
    // At least one of the first four argument positions has code 9.
    bool doubleInFirstFour;
    // The declaration gave more words than the slots hold.
    bool overflow;
};

// Fills the words from argc Values lying one after another, by their codes.
// Words beyond the slots are not written; overflow records them.
void marshalNativeArguments(int32_t argc, const uint8_t* parameterCodes, vm::Value* firstArgument,
                            NativeArguments* out);

// Whether a call with these words is made: at most 31 words, and a convention
// byte of 0 to 3 unless a double stands among the first four arguments.
bool nativeCallAllowed(uint8_t convention, const NativeArguments& arguments);

// Marshal and call; the integer result register (the result of any integer,
// pointer or void function), or the floating-point one. 0 (0.0) when no call
// is made.
int64_t callNativeInt(uint8_t convention, void* function, int32_t argc,
                      const uint8_t* parameterCodes, vm::Value* firstArgument);
double callNativeDouble(uint8_t convention, void* function, int32_t argc,
                        const uint8_t* parameterCodes, vm::Value* firstArgument);

}  // namespace native
