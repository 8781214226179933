#pragma once
// The machine's table of functions bound from native libraries: one NativeSymbol
// per bound function record, found by the function's address (the report names
// a running imported function and its library through it) and listed under the
// module it came from, so that unloading the module unbinds every record bound
// from it. One spin lock guards the table: /Library may bind and unbind on any
// script thread.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qomap.h"

namespace vm {

struct NativeSymbol {
    void* module;
    // The exported symbol and the library name as the image gives them.
    const char* symbol;
    uint64_t symbolLength;
    const char* library;
    uint64_t libraryLength;
    // The displacement field of the function record: 0 while unbound.
    uint8_t* displacementField;
    void* function;
};

class NativeSymbolTable {
public:
    NativeSymbolTable() = default;
    ~NativeSymbolTable() { destroy(); }
    NativeSymbolTable(const NativeSymbolTable&) = delete;
    NativeSymbolTable& operator=(const NativeSymbolTable&) = delete;

    // Records the binding under its function and its module; false when no
    // memory could be had (nothing is recorded then).
    bool add(const NativeSymbol& symbol);
    // Stores 0 into the displacement field of every record bound from the module
    // (the functions count as unbound again) and forgets them.
    void removeModule(void* module);
    // The same for the records of the module whose displacement fields lie in
    // [first, end) alone: one library file serves every class (and the start-up
    // list) that loads it, so a class unbinds only its own library record.
    void removeRecords(void* module, const uint8_t* first, const uint8_t* end);
    // A copy of the symbol recorded for the function address; false when none.
    bool find(const void* function, NativeSymbol* out);

    uint64_t functionCount();
    uint64_t moduleCount();
    void destroy();

private:
    qostl::qoMap<const void*, NativeSymbol*> byFunction_;
    qostl::qoSpinLock lock_;
    qostl::qoMultiMap<void*> byModule_;
};

}  // namespace vm
