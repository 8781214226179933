#pragma once
// The script's named pipes: PipeTable, the process-wide table that hands out pipe
// numbers, and the five pipe natives of /_system_.
//
// A number indexes the table; 0 is never handed out, and a released number is
// reused last released first. Every use of an entry is counted: close takes the
// entry out of the table at once and wakes any call blocked on it, which then
// fails, and the entry's descriptors are closed after its last user has left.
// So a number closes once, and nothing uses an entry after it was freed.

#include <cstddef>
#include <cstdint>

#include "vm/value.h"

namespace vm {
class Context;
class VirtualMachine;
}  // namespace vm

namespace classlib {

class PipeTable {
public:
    // A client end (only a name until connect) or a server end listening under
    // the name: its number; 0 when the name is refused or a server end cannot be
    // made (the name in use, by this process or another), -1 when no entry could
    // be allocated.
    static int64_t create(const char* name, size_t length, bool client);
    // A server end waits for its client; a client end connects, for reading or
    // for writing. False for a number without a pipe, an end already open or
    // opening, or when closed meanwhile.
    static bool connect(int64_t number, bool reading);
    // True when it closed the number's pipe.
    static bool close(int64_t number);
    // One transfer of at most count bytes (write: all count bytes): the count, 0
    // for a count of 0, -1 on failure, at the end of the stream, for a client end
    // the other direction was opened for, or for a number without a pipe.
    static int64_t read(int64_t number, void* buffer, uint32_t count);
    static int64_t write(int64_t number, const void* bytes, uint32_t count);
    // At shut-down: closes every pipe but the two that keepAtShutdown named, and
    // forgets the released numbers.
    static void closeAll(vm::VirtualMachine* machine);
    // The debugger transport's two pipes, which closeAll leaves open.
    static void keepAtShutdown(int64_t first, int64_t second);
};

// /_system_ natives.
void systemCreatePipe(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result);
void systemOpenPipe(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result);
void systemClosePipe(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                     vm::Value* result);
void systemReadPipe(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result);
void systemWritePipe(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                     vm::Value* result);

}  // namespace classlib
