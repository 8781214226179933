#pragma once
// The machine's symbol records: every method signature, member name and native
// function gets an id, the index of its record. The name map finds an id by its
// text, the body map by its code address (a native function or a method body).
//
// The records are written at start-up (class registration and linking, on the
// main thread) and read without a lock afterwards.

#include <cstdint>

#include "foundation/qomap.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace vm {

// One id. 48 bytes.
struct SymbolRecord {
    // Empty for a native function not yet given its signature.
    qostl::qoString name;
    // A native function or a method's code; null when none.
    const void* body = nullptr;
    // The method's position in its class's method table, or the member index;
    // -1 when none.
    int32_t slot = -1;

    bool initCopy(const SymbolRecord& other) {
        body = other.body;
        slot = other.slot;
        return name.initCopy(other.name);
    }
    void destroy() { name.destroy(); }
};

static_assert(sizeof(SymbolRecord) == 48);

class SymbolTable {
public:
    SymbolTable() = default;
    ~SymbolTable() { destroy(); }
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // The id of the signature; a new record {signature, no body, slot -1} when it
    // is new. -1 when no memory could be had.
    int64_t internMethodName(const char* signature, uint64_t length);
    // -1 when the text is not mapped.
    int64_t findMethodName(const char* signature, uint64_t length) const;
    int32_t methodSlotByName(const char* signature, uint64_t length) const;

    // Both ignore an id without a record.
    void setMethodSlot(int64_t id, int32_t slot);
    // Stores the body and maps it to the id (a null body is stored, not mapped).
    void bindMethodBody(int64_t id, const void* body);

    int64_t findFunctionId(const void* function) const;
    // The function's id, or a new record {no name, function, slot -1}; -1 when no
    // memory could be had.
    int64_t functionId(const void* function);
    // The function's record (made when it has none) takes the signature as its
    // name, and the signature maps to it. False when no memory could be had.
    bool registerNativeSignature(const void* function, const char* signature, uint64_t length);

    // A name already mapped changes nothing and the index comes back; otherwise a
    // record {name, no body, slot = index} is made and its new id returned (-1
    // when no memory could be had).
    int64_t internMemberName(const char* name, uint64_t length, int64_t index);

    const SymbolRecord* record(int64_t id) const;
    uint64_t size() const { return records_.size; }
    uint64_t nameCount() const { return names_.count(); }
    uint64_t bodyCount() const { return bodies_.count(); }

    // Empties the records and the name map.
    void clearRecords();
    // Empties the body map.
    void clearBodies();
    void destroy();

private:
    int64_t appendRecord(const char* name, uint64_t length, const void* body, int32_t slot);
    SymbolRecord* mutableRecord(int64_t id);

    qostl::qoVector<SymbolRecord> records_;
    qostl::qoMap<qostl::qoString, int64_t> names_;
    qostl::qoMap<const void*, int64_t> bodies_;
};

// A key for looking a text up in a map keyed by qoString, without copying it.
class BorrowedText {
public:
    BorrowedText(const char* text, uint64_t length) {
        key_.initBorrowed(qostl::qoStringView{const_cast<char*>(text), length, length, length});
    }
    ~BorrowedText() { key_.resetFields(); }
    BorrowedText(const BorrowedText&) = delete;
    BorrowedText& operator=(const BorrowedText&) = delete;

    const qostl::qoString& key() const { return key_; }

private:
    qostl::qoString key_;
};

}  // namespace vm
