#pragma once
// Registration of the script's /ICrashHandler objects: each gets the
// unhandled-exception report before it is printed.

namespace vm {
class VirtualMachine;
struct Value;
}  // namespace vm

namespace exec {

// Appends the object the Value holds to the machine's crash handlers, held by a
// direct reference; false when the Value holds no object, the object is listed
// already or no memory could be had.
bool addCrashHandler(vm::VirtualMachine* machine, vm::Value& handler);

}  // namespace exec
