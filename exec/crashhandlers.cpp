/*
 * Adds a script's crash handler to the machine's list; the TypeCode is checked before the payload
 * is read as an object.
 */
#include "exec/crashhandlers.h"

#include "vm/handlerlists.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace exec {

bool addCrashHandler(vm::VirtualMachine* machine, vm::Value& handler) {
    if (machine == nullptr || handler.typeCode() != vm::TYPE_OBJECT) {
        return false;
    }
    return machine->handlers().addCrashHandler(handler.objectPayload());
}

}  // namespace exec
