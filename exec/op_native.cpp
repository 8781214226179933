// The foreign call.

#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"

namespace exec {

int32_t op_callForeign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_callForeign);
}

}  // namespace exec
