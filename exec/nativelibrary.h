#pragma once
// Loading native libraries and binding the functions that the image imports from
// them (the NativeFunctionRecords of section 156), for the start-up libraries
// and for the libraries a class binds on request.
//
// NativeFunctionRecord (96 bytes): an EntryDescriptor whose short name is the
// exported symbol and whose full name is the script signature, then
//   +32 u32 opcode 3   +36 u32 kind 19   +40 i64 displacement from +48 to the
//   bound function, 0 while unbound   +48 the calling convention, the argument
//   count, the return code and the parameter codes of the foreign-call bridge

#include <cstdint>

#include "foundation/qostring.h"
#include "platform/module.h"

namespace vm {
class VirtualMachine;
}

namespace exec {

// Loads the library; a name whose file-name part has no dot gets ".so". The
// debugger hears of the attempt and of its success. Null on failure, with the
// loader's reason on one line followed by the name as requested in the error text.
platform::ModuleHandle loadNativeLibrary(vm::VirtualMachine* machine, const char* name,
                                         uint64_t length, qostl::qoString& errorText);

// Binds one function record of the module, whose names were checked when the
// image was loaded: the displacement is written and the binding recorded in the
// machine's native-symbol table. Returns 96; -1 with ok false and the error text
// set when the module lacks the symbol or no memory could be had.
int64_t bindNativeFunction(vm::VirtualMachine* machine, platform::ModuleHandle module,
                           uint8_t* record, const char* library, uint64_t libraryLength,
                           qostl::qoString& errorText, bool& ok);

}  // namespace exec
