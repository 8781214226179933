#pragma once
// The fixtures of the object-model tests run their code one nesting depth inside
// a try block, as a callback of a native would: a raise then stays pending for
// the test to look at, instead of ending the process as an unhandled exception.

#include "vm/context.h"
#include "vm/tryframe.h"

namespace vmtest {

// Opens that try block on the Context (which owns and frees it); false when no
// memory could be had.
inline bool openOuterTryBlock(vm::Context* ctx) {
    ctx->currentTryFrame = vm::TryFrame::create();
    ctx->nestingDepth = 1;
    return ctx->currentTryFrame != nullptr;
}

// Drops the pending exception and its flag.
inline void dropPendingException(vm::Context* ctx) {
    ctx->pendingException.clear();
    ctx->exceptionPending = 0;
}

}  // namespace vmtest
