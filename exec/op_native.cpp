// The foreign call: opcode 3, the one instruction of a native function record,
// calls the bound function of a native library through the machine's native
// libraries and stores its result in R0 by the record's return code.
//
// The 16-byte instruction is followed by the call descriptor:
//   +0 convention   +1 declared argument count   +2 return code
//   +3 one parameter code per argument
// Operand 0 is the displacement from the end of the instruction to the bound
// function, 0 while the function is not bound.

#include <cstring>

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/image_format.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "vm/convert.h"
#include "vm/globals.h"
#include "vm/services.h"
#include "vm/value.h"
#include "vm/valuepool.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

enum ForeignReturnCode : uint8_t {
    RETURN_VOID = 0,
    RETURN_BYTE = 1,
    RETURN_CHAR = 2,
    RETURN_SHORT = 3,
    RETURN_INT = 4,
    RETURN_LONG = 5,
    RETURN_DOUBLE = 6,
    RETURN_BOOL = 7,
    RETURN_TEXT = 8,
    RETURN_POOLED_VALUE = 10,
    RETURN_POINTER = 11,
};
static_assert(int{RETURN_BYTE} == int{vm::TYPE_BYTE} && int{RETURN_LONG} == int{vm::TYPE_LONG},
              "the integer return codes are the TypeCodes of their results");

// R0 from the integer result register by the return code; codes without a
// meaning leave R0 as it was.
void storeForeignResult(vm::Context* ctx, uint8_t returnCode, int64_t result) {
    vm::Value& r0 = ctx->registers[0];
    auto bits = static_cast<uint64_t>(result);
    switch (returnCode) {
        case RETURN_BYTE:
        case RETURN_CHAR:
        case RETURN_SHORT:
        case RETURN_INT:
        case RETURN_LONG:
            // Codes 1 to 5 are the TypeCodes of their results.
            vm::setNumeric(r0, returnCode, bits);
            break;
        case RETURN_POINTER:
            r0.setLong(result);
            break;
        case RETURN_BOOL:
            r0.setBool(static_cast<uint8_t>(bits) != 0);
            break;
        case RETURN_TEXT: {
            auto text = reinterpret_cast<const char*>(static_cast<uintptr_t>(bits));
            if (text == nullptr) {
                r0.clear();
            } else {
                // An allocation failure raises and leaves R0 null.
                r0.setString(ctx, text, std::strlen(text));
            }
            break;
        }
        case RETURN_POOLED_VALUE: {
            auto cell = reinterpret_cast<vm::Value*>(static_cast<uintptr_t>(bits));
            if (cell == nullptr) {
                r0.clear();
            } else {
                // Only a cell the pool handed out goes back to it; any other
                // Value (an argument, a member cell) is copied and left alone.
                r0.assign(*cell);
                vm::runtimeGlobals().valuePool.freeValue(cell);
            }
            break;
        }
        default:
            break;
    }
}

// Calls the bound function with the current frame's Values. While the call runs,
// pc and the top of the call stack hold the function's absolute address rather
// than an offset from the code base, so a stack trace taken meanwhile names it
// through the machine's native symbols; afterwards pc, the call stack and the
// pending length are as before. With a full call stack /StackOverflowException
// is raised and nothing is called.
void callForeignFunction(vm::Context* ctx) {
    const uint8_t* descriptor = codeAddressAfter(ctx, 0);
    auto displacement = static_cast<int64_t>(operandValueRaw(ctx, 0));
    if (displacement == 0) {
        throwIllegalArgument(ctx, "Unable to locate method");
        return;
    }
    uintptr_t function = reinterpret_cast<uintptr_t>(codeAddressAfter(ctx, 0)) +
                         static_cast<uintptr_t>(displacement);
    uint8_t convention = descriptor[0];
    uint8_t returnCode = descriptor[2];
    const uint8_t* parameterCodes = descriptor + 3;

    // A full call stack raises with pc still at this instruction, so that the
    // exception's dispatch never reads the native function as an instruction.
    if (ctx->callStack.size >= vm::Context::MAX_CALL_DEPTH) {
        throwStackOverflow(ctx);
        return;
    }
    if (ctx->callStack.pushBack(function) == 0) {
        throwOutOfMemory(ctx);
        return;
    }
    int32_t savedLength = ctx->pendingLength;
    uint64_t savedPc = ctx->pc;
    ctx->pendingLength = 0;
    ctx->pc = function;

    vm::Closesure* stack = ctx->localsStack;
    uint64_t count = stack == nullptr ? 0 : stack->frameSize();
    vm::Value* first = count != 0 ? stack->localAt(0) : nullptr;
    // The record holds the codes of at most this many positions; a frame with
    // more Values passes the first ones, so no code is read past the record.
    auto argc =
        static_cast<int32_t>(count < FUNCTION_MAX_PARAMETERS ? count : FUNCTION_MAX_PARAMETERS);
    void* target = reinterpret_cast<void*>(function);
    vm::NativeLibraries* libraries =
        ctx->machine != nullptr ? ctx->machine->nativeLibraries() : nullptr;
    double doubleResult = 0.0;
    int64_t intResult = 0;
    if (libraries != nullptr && returnCode == RETURN_DOUBLE) {
        doubleResult = libraries->callNativeDouble(convention, target, argc, parameterCodes, first);
    } else if (libraries != nullptr) {
        intResult = libraries->callNativeInt(convention, target, argc, parameterCodes, first);
    }

    if (ctx->callStack.size != 0) {
        ctx->callStack.popBack();
    }
    ctx->pc = savedPc;
    ctx->pendingLength = savedLength;
    // Stored once pc names this instruction again: a text result that finds no
    // memory raises.
    if (returnCode == RETURN_DOUBLE) {
        ctx->registers[0].setDouble(doubleResult);
    } else {
        storeForeignResult(ctx, returnCode, intResult);
    }
}

}  // namespace

int32_t op_callForeign(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_callForeign));
    enterNested(ctx);
    callForeignFunction(ctx);
    return finishNativeCall(ctx);
}

}  // namespace exec
