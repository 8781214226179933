#pragma once
// /Process (class 43): child processes with pipes to their standard input and
// from their standard output and error.
//
// The peer, a ProcessRecord, keeps the program, the command line (the arguments
// joined by single blanks, split again by the Windows rules when the child
// starts) and the work directory, and every child that create started with the
// ends of its pipes: a second create keeps the first child's ends, so a child
// that still runs is not cut off, and the natives act on the newest child. The
// member "object" is checked against the set of live records, so an object
// without one answers as one never started and nothing is read through a made-up
// address.

#include <cstdint>

#include "vm/value.h"

namespace vm {
class Context;
}

namespace classlib {

constexpr uint32_t PROCESS_CLASS = 43;

void processConstruct(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result);
void processConstructArgs(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result);
void processSetWorkDirectory(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value* result);
void processCreate(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                   vm::Value* result);
void processWaitFor(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result);
void processRead(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                 vm::Value* result);
void processWrite(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result);
void processGetExitCode(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result);
void processExit(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                 vm::Value* result);
void processId(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result);
void processFinalize(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                     vm::Value* result);
void processGetId(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result);

}  // namespace classlib
