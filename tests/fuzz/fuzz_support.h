#pragma once
// What the fuzz harnesses share: a machine with the built-in classes registered
// and a Context that runs inside a try block (a raise stays pending instead of
// ending the process), String cells, native calls whose raise is dropped, and
// the check that nothing an input made outlives it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vm/value.h"

namespace vm {
class Context;
class VirtualMachine;
}  // namespace vm

namespace fuzz {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);

// Starts the memory manager as the runtime does; once per process.
void startMemory();

// A machine with the built-in classes and their preallocated exceptions.
class ScriptMachine {
public:
    ScriptMachine();
    ~ScriptMachine();
    ScriptMachine(const ScriptMachine&) = delete;
    ScriptMachine& operator=(const ScriptMachine&) = delete;

    vm::VirtualMachine& machine() { return *machine_; }
    vm::Context* context() { return ctx_; }

    // A String cell holding the bytes.
    bool setText(vm::Value& cell, std::string_view bytes);
    // Runs the native with the arguments into result and drops what it raised;
    // whether it raised.
    bool call(Native native, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result);

private:
    vm::VirtualMachine* machine_ = nullptr;
    vm::Context* ctx_ = nullptr;
};

// The process's ScriptMachine, made at the first call and kept to the end.
ScriptMachine& sharedMachine();

// The runtime's own counts (heap bytes in use, String buffers, JSON bytes, the
// shared block pool and, for a shared machine, its pools). The first call after
// an input stores them; every later one ends the process with a report when one
// differs, since the private heap hides leaks from the leak checker.
void checkNothingGrew(const char* harness, vm::VirtualMachine* machine = nullptr);

}  // namespace fuzz
