#pragma once
// Verification of a program image's code, and the run-time check of targets
// that are computed while the code runs.
//
// Once the link area is bound and before anything of the image runs, the
// verifier walks every place where the image holds instructions: the start-up
// block and the method code (one run of instructions), the native stubs of the
// link area, the method bodies of the class records, the method entries of the
// ConstantTables and the function records of the native imports. It checks that
// the instructions tile each region exactly by their lengths (a switch's case
// table included), that every static target lands on an instruction start, that
// every cell operand names a cell the loader placed and every string operand a
// string-pool record, and that native calls (opcodes 2 and 3) stand only where
// the loader binds them. It refuses only what cannot run safely: an unassigned
// opcode is a 4-byte word that ends the run when reached, as it always has.
//
// What it keeps for the run is the CodeMap, one bit per image byte that starts
// an instruction. Targets computed while running (a call through a register,
// the indirect jumps) must be such a start, or one of the runtime's own native
// stubs, which method tables of built-in classes hand out.

#include <cstdint>

#include "foundation/qovector.h"

namespace vm {
class Context;
}

namespace exec {

struct Linker;

struct CodeMap {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    // One bit per byte of the image, set where an instruction starts.
    uint64_t* starts = nullptr;
    // The runtime's native stub items when the image was verified, sorted.
    qostl::qoVector<uintptr_t> stubItems;

    bool isInstructionStart(const uint8_t* p) const {
        auto at = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base);
        return at < size && (starts[at >> 6] >> (at & 63) & 1) != 0;
    }
    bool covers(const uint8_t* p) const {
        return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base) < size;
    }
    // Whether the address is an instruction start or a native stub of the runtime.
    bool isRunnable(const uint8_t* p) const;

    void destroy();
};

// What the link walk found that holds instructions or cells, for the verifier.
struct VerifyPlan {
    struct Body {
        uint8_t* at;
        uint64_t offsetOfRecord;
    };
    struct CodeItem {
        const uint8_t* target;
        uint64_t offsetOfRecord;
        const char* what;
    };
    qostl::qoVector<uint8_t*> linkStubs;    // tags 2 and 79
    qostl::qoVector<uint8_t*> fillers;      // tags 20, 25, 26
    qostl::qoVector<Body> methodEntries;    // kind-23 ConstantTable bodies
    qostl::qoVector<Body> classBodies;      // kind-23 method records, their +32
    qostl::qoVector<CodeItem> classCode;    // initialiser and finaliser targets
    qostl::qoVector<Body> functionRecords;  // section 156, the record itself
    qostl::qoVector<uint8_t> functionLazy;  // per function record: 1 for mode 26
    qostl::qoVector<const uint8_t*> cells;  // the cells the loader placed

    void destroy();
};

// Verifies the image the linker has linked; on success the map (which must be
// empty) holds its instruction starts. False with the linker's error set.
bool verifyImage(Linker& linker, const VerifyPlan& plan, CodeMap& map);

// Makes the map known to the run-time checks, or forgets it again. At most a few
// images are loaded at once; false when no place is left.
bool registerCodeMap(const CodeMap* map);
void unregisterCodeMap(const CodeMap* map);

// Whether a computed target may be run by the Context: an instruction start of
// the verified image that holds the Context's current instruction, or a native
// stub of the runtime. Code that no verified image holds (a test's bare
// instructions) is not checked.
bool isRunnableTarget(const vm::Context* ctx, const uint8_t* target);

// Whether native code may start a run at the address: an instruction start of a
// verified image, or a native stub of the runtime. Unlike isRunnableTarget the
// address is checked whatever the Context runs, and code outside every verified
// image is refused.
bool isRunnableCode(const uint8_t* target);

}  // namespace exec
