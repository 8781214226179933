#pragma once
// The registration of the built-in classes into a machine, step by step: the
// prelude (pipe number 0, the plug-in Value pool, the member-table pool), the core
// classes, the library classes with the services started between them, and for
// each class its natives, instance variables and statics. Everything follows the
// tables of classtable.h; bound.def says which native functions exist so far.

#include <cstdint>

#include "classlib/classtable.h"
#include "vm/globals.h"

namespace vm {
class Class;
class Context;
class VirtualMachine;
}  // namespace vm

namespace classlib {

// The /XDomNode class, set when it is registered; the XDomNode natives make node
// objects of it. The ClassTable holds the reference.
extern vm::Class* XDomNodeClass;

// The steps before the first class; false when one could not be done.
bool runRegistrationPrelude();
// The two halves of the class order. Each stops at the first class that could not
// be registered for want of memory and answers false.
bool registerCoreClasses(vm::VirtualMachine* machine, vm::Context* mainContext);
bool registerLibraryClasses(vm::VirtualMachine* machine, vm::Context* mainContext);

// The constant setters: a fresh Value of the type, stored in static cell index
// with the typed assignment of a cell.
void setIntConstant(vm::Context* ctx, vm::Class* cls, int64_t index, int32_t value);
void setDoubleConstant(vm::Context* ctx, vm::Class* cls, int64_t index, double value);
void setCharConstant(vm::Context* ctx, vm::Class* cls, int64_t index, uint16_t value);

// Whether the native's function exists (a nullNative row counts: its function is
// null by design), and that function.
bool isNativeBound(const NativeRow& row);
vm::NativeFunction boundFunction(const NativeRow& row);
// How many of the class's natives are bound.
uint32_t boundNativeCount(const ClassRow& row);

}  // namespace classlib
