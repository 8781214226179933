#pragma once
// Declarations of every bound native, so that tests can call one directly.
#include <cstdint>

#include "vm/context.h"
#include "vm/value.h"

namespace classlib {
#define BOUND_NATIVE(function) \
    void function(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
#include "classlib/bound.def"
}  // namespace classlib
