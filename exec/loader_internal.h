#pragma once
// The loader's working state, shared by its files: the image checked as a span,
// the module being filled, and the first error met. Every step returns
// the bytes it consumed or -1 after it has set the error.

#include <cstdarg>
#include <cstdint>

#include "exec/imagespan.h"
#include "exec/loader.h"
#include "exec/verify.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace vm {
class VirtualMachine;
}

namespace exec {

struct Linker {
    vm::VirtualMachine& machine;
    ImageSpan span;
    uint8_t* base;
    ModuleImage& module;
    qostl::qoString* error;
    // What the verifier walks once linking is done (exec/verify.h).
    VerifyPlan* plan;

    uint64_t offsetOf(const uint8_t* p) const { return static_cast<uint64_t>(p - base); }
    // Sets the error line (printf-style, the foundation's engine); returns -1.
    int64_t fail(const char* format, ...);
    // Checks that the ImageStringRefs of an EntryDescriptor lead into the image.
    bool checkNames(const uint8_t* descriptor, const char* what);
};

// The link area, from the header offset at 144 to the one at 152, then the
// alias cells. False after an error.
bool applyFixups(Linker& linker);
int64_t loadConstantTable(Linker& linker, uint8_t* record, uint64_t bytesLeft);
int64_t loadClassRecord(Linker& linker, uint8_t* record, uint64_t bytesLeft);
bool resolveAliasCells(Linker& linker);

// The section list, from the header offset at 160 to the end of the image.
bool walkSections(Linker& linker);
int64_t loadNativeImports(Linker& linker, uint8_t* section, uint64_t bytesLeft);
int64_t walkDebugSection(Linker& linker, const uint8_t* section, uint64_t bytesLeft);

// Frees the own static arrays of the built-in classes whose every member an image
// cell rebound; an array that a member still uses is kept.
void releaseStaticValueArrays();

// The loader's standard-output writer and its fatal end (loader.h).
void loaderWrite(const char* text);
void loaderFatal(const char* caption, const char* text);

}  // namespace exec
