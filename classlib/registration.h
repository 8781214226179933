#pragma once
// The class library as the core calls it: the registration of the built-in
// classes, the shut-down of the script's pipes and the /Timer service, the locked
// standard-output writer and the JSON node byte count, and the function that
// installs them into a machine (app/ calls it at start-up).

#include <cstdint>

namespace vm {
class ClassLibrary;
class Context;
class VirtualMachine;
}  // namespace vm

namespace classlib {

// Registers the built-in classes with their natives and constants and starts the
// services they need; once, before the image is loaded. False when memory ran out
// on the way: the classes registered until then stay, the rest are missing, and
// the image's references to them fail to link.
bool registerBuiltinClasses(vm::VirtualMachine* machine, vm::Context* mainContext);

// Writes the NUL-terminated text to standard output under the console lock; the
// number of bytes written, -1 when nothing could be written.
int32_t stdoutWrite(const char* text);

// The library as the core's interface (one for the process), and its
// installation as the machine's class library.
vm::ClassLibrary* builtinClassLibrary();
void installClassLibrary(vm::VirtualMachine& machine);

}  // namespace classlib
