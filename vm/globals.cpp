#include "vm/globals.h"

#include <new>

namespace vm {

WellKnownClasses wellKnownClassTable;
RuntimeCounters runtimeCounterTable;

namespace {

// Storage that is never given back: the globals' destructors never run, so no
// thread that outlives main's return or an exit call finds them torn down.
alignas(RuntimeGlobals) unsigned char globalsStorage[sizeof(RuntimeGlobals)];

RuntimeGlobals* buildGlobals() {
    return ::new (static_cast<void*>(globalsStorage)) RuntimeGlobals();
}

// Builds the globals during static initialisation, before main.
[[maybe_unused]] RuntimeGlobals& builtAtLoad = runtimeGlobals();

}  // namespace

RuntimeGlobals& runtimeGlobals() {
    static RuntimeGlobals* globals = buildGlobals();
    return *globals;
}

}  // namespace vm
