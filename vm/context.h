#pragma once
// Context: the execution state of one script thread. This first step holds what
// the object model needs of it (the thread id, the machine and the pending
// exception); the registers, frames, try blocks and the rest complete it.

#include <cstdint>

#include "vm/gcobject.h"
#include "vm/value.h"

namespace vm {

class Collector;
class VirtualMachine;

class Context : public gcObject {
public:
    Context();
    ~Context() = default;

    // A registered Context bound to the calling thread, holding one direct
    // reference for the caller; null when no memory could be had.
    static Context* create(Collector* collector, VirtualMachine* machine);

    void freeToPool(VirtualMachine* machine) override;
    void clear() override;

    int32_t threadId;
    VirtualMachine* machine;
    // The exception being raised or dispatched; owned by this Context.
    Value pendingException;
};

static_assert(sizeof(Context) <= 712, "a Context fits its pool block");

}  // namespace vm
