#pragma once
// The peer of a /Unsi object, kept in its member "object": the pair of the
// engine's settings and the input adapter that carries the engine's reports to
// the script's /AsyncInput.

#include <cstdint>

#include "net/asyncadapters.h"
#include "net/asyncengine.h"
#include "vm/value.h"

namespace vm {
class VirtualMachine;
}  // namespace vm

namespace classlib {

// What create and config store for the next start, and the engine.
struct UnsiHolder {
    net::qoUnsi* engine = nullptr;
    int32_t type = 0;
    uint16_t port = 0;
    uint8_t started = 0;
    int32_t timeout = net::UNSI_DEFAULT_IDLE_MS;
    qostl::qoIAsyncDirectInput* input = nullptr;
};

struct UnsiPair {
    UnsiHolder* holder = nullptr;
    net::InternalAsyncInput input;
    // The object itself; a Value's destructor releases nothing, so this
    // reference stays.
    vm::Value owner;
    vm::VirtualMachine* machine = nullptr;

    virtual ~UnsiPair() = default;
};

// The pair of a /Unsi object in the cell; null for anything else or an object
// without one.
UnsiPair* unsiPairOf(vm::Value* self);

}  // namespace classlib
