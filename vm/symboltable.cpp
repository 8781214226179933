/*
 * Hands out ids for signatures, member names and native functions. A text or address is first
 * looked up in its map; when it is absent, appendRecord adds a record and the map receives the new
 * id, and a failed map insert takes the record out again. An id is thus a plain index into
 * records_, which record and mutableRecord check against the size.
 */
#include "vm/symboltable.h"

namespace vm {

int64_t SymbolTable::appendRecord(const char* name, uint64_t length, const void* body,
                                  int32_t slot) {
    SymbolRecord made;
    if (name != nullptr && !made.name.initFromBytes(name, length)) {
        return -1;
    }
    made.body = body;
    made.slot = slot;
    uint64_t size = records_.pushBack(made);
    // The vector holds its own copy, so the local name is given back whether or not the push
    // succeeded.
    made.destroy();
    if (size == 0) {
        return -1;
    }
    return static_cast<int64_t>(size - 1);
}

// Accepts the -1 of a failed lookup and answers null for it. The pointer is good only until the
// next append, which may move the records.
SymbolRecord* SymbolTable::mutableRecord(int64_t id) {
    if (id < 0 || static_cast<uint64_t>(id) >= records_.size) {
        return nullptr;
    }
    return records_.at(static_cast<uint64_t>(id));
}

const SymbolRecord* SymbolTable::record(int64_t id) const {
    if (id < 0 || static_cast<uint64_t>(id) >= records_.size) {
        return nullptr;
    }
    return records_.at(static_cast<uint64_t>(id));
}

int64_t SymbolTable::internMethodName(const char* signature, uint64_t length) {
    int64_t known = findMethodName(signature, length);
    if (known >= 0) {
        return known;
    }
    int64_t id = appendRecord(signature, length, nullptr, -1);
    if (id < 0) {
        return -1;
    }
    if (names_.insertUnique(records_.at(static_cast<uint64_t>(id))->name, id, false) == nullptr) {
        // The new record is still the last one, so removing it leaves the other ids unchanged.
        records_.popBack();
        return -1;
    }
    return id;
}

int64_t SymbolTable::findMethodName(const char* signature, uint64_t length) const {
    BorrowedText text(signature, length);
    auto* node = names_.findNode(text.key());
    return node == nullptr ? -1 : node->value;
}

int32_t SymbolTable::methodSlotByName(const char* signature, uint64_t length) const {
    const SymbolRecord* found = record(findMethodName(signature, length));
    return found == nullptr ? -1 : found->slot;
}

void SymbolTable::setMethodSlot(int64_t id, int32_t slot) {
    if (SymbolRecord* r = mutableRecord(id)) {
        r->slot = slot;
    }
}

void SymbolTable::bindMethodBody(int64_t id, const void* body) {
    SymbolRecord* r = mutableRecord(id);
    if (r == nullptr) {
        return;
    }
    r->body = body;
    if (body != nullptr) {
        bodies_.insert(body, id);
    }
}

int64_t SymbolTable::findFunctionId(const void* function) const {
    auto* node = bodies_.findNode(function);
    return node == nullptr ? -1 : node->value;
}

int64_t SymbolTable::functionId(const void* function) {
    int64_t known = findFunctionId(function);
    if (known >= 0) {
        return known;
    }
    int64_t id = appendRecord(nullptr, 0, function, -1);
    if (id < 0) {
        return -1;
    }
    if (bodies_.insertUnique(function, id, false) == nullptr) {
        records_.popBack();
        return -1;
    }
    return id;
}

bool SymbolTable::registerNativeSignature(const void* function, const char* signature,
                                          uint64_t length) {
    int64_t id = functionId(function);
    SymbolRecord* r = mutableRecord(id);
    if (r == nullptr || !r->name.assignBytes(signature, length)) {
        return false;
    }
    // Unlike the interning methods, no lookup has ruled out an earlier entry for this text, hence
    // true instead of false.
    return names_.insertUnique(r->name, id, true) != nullptr;
}

int64_t SymbolTable::internMemberName(const char* name, uint64_t length, int64_t index) {
    if (findMethodName(name, length) >= 0) {
        // This is the caller's index, not an id: a name already mapped to id 12 and passed with
        // index 3 returns 3.
        return index;
    }
    int64_t id = appendRecord(name, length, nullptr, static_cast<int32_t>(index));
    if (id < 0) {
        return -1;
    }
    if (names_.insertUnique(records_.at(static_cast<uint64_t>(id))->name, id, false) == nullptr) {
        records_.popBack();
        return -1;
    }
    return id;
}

// Ids start again at 0 afterwards, so an id kept from before, also one in the body map, no longer
// names its record.
void SymbolTable::clearRecords() {
    names_.clear();
    records_.destroy();
}

void SymbolTable::clearBodies() {
    bodies_.clear();
}

void SymbolTable::destroy() {
    bodies_.clear();
    clearRecords();
}

}  // namespace vm
