/*
 * Keeps a heap copy of each bound symbol and indexes it twice, by function address and by module.
 * The module lists own the records, and the address map only points at them, so records are freed
 * by walking the lists. Removing a record writes 0 to its displacement field, drops its address
 * entry and then frees it. Each method holds the one spin lock while it touches the maps.
 */
#include "vm/nativesymbols.h"

#include <new>

#include "exec/image_format.h"
#include "foundation/memory.h"

namespace vm {

bool NativeSymbolTable::add(const NativeSymbol& symbol) {
    void* block = qostl::qoAlloc(sizeof(NativeSymbol));
    if (block == nullptr) {
        return false;
    }
    // The copy keeps the symbol and library texts by address, so they must stay valid as long as
    // the record.
    auto* made = ::new (block) NativeSymbol(symbol);
    qostl::qoSpinHold hold(lock_);
    // The owning list comes first: if it cannot take the record, nothing else refers to it and it
    // can be freed at once.
    if (byModule_.insert(symbol.module, made).isAtEnd()) {
        qostl::qoFree(made);
        return false;
    }
    // Without a node for the address the report cannot name the function, but
    // the module's list keeps the record, so unloading still unbinds it.
    byFunction_.insertUnique(symbol.function, made, true);
    return true;
}

void NativeSymbolTable::removeModule(void* module) {
    qostl::qoSpinHold hold(lock_);
    auto* node = byModule_.map().findNode(module);
    if (node == nullptr) {
        return;
    }
    for (auto it = node->value.begin(); !(it == node->value.endIterator()); it.postIncrement()) {
        auto* symbol = static_cast<NativeSymbol*>(it.value());
        // The field is written through the stored pointer, so the function record must still be
        // mapped and writable.
        exec::storeI64(symbol->displacementField, 0);
        auto* entry = byFunction_.findNode(symbol->function);
        // Several records can name the same function, but an address has one entry; it is erased
        // only if it points at this record, so another's entry survives.
        if (entry != nullptr && entry->value == symbol) {
            byFunction_.eraseNode(entry);
        }
        qostl::qoFree(symbol);
    }
    // The key goes last, because the loop walks the list stored in its node.
    byModule_.eraseKey(module);
}

void NativeSymbolTable::removeRecords(void* module, const uint8_t* first, const uint8_t* end) {
    qostl::qoSpinHold hold(lock_);
    auto* node = byModule_.map().findNode(module);
    if (node == nullptr) {
        return;
    }
    // The records go unbound at once; the module's list is then rebuilt from
    // those that stay. Without memory for the rebuild the unbound records stay
    // listed (unbound, and freed with the module).
    qostl::qoVector<NativeSymbol*> kept;
    qostl::qoVector<NativeSymbol*> removed;
    bool listed = true;
    for (auto it = node->value.begin(); !(it == node->value.endIterator()); it.postIncrement()) {
        auto* symbol = static_cast<NativeSymbol*>(it.value());
        // The range is half-open: for [100, 164) a field at 100 is removed and one at 164 is kept.
        if (symbol->displacementField < first || symbol->displacementField >= end) {
            // The push stands first in the condition, so it is still tried after an earlier one
            // has failed.
            listed = kept.pushBack(symbol) != 0 && listed;
            continue;
        }
        exec::storeI64(symbol->displacementField, 0);
        auto* entry = byFunction_.findNode(symbol->function);
        if (entry != nullptr && entry->value == symbol) {
            byFunction_.eraseNode(entry);
        }
        listed = removed.pushBack(symbol) != 0 && listed;
    }
    if (listed) {
        byModule_.eraseKey(module);
        for (NativeSymbol* symbol : kept) {
            byModule_.insert(module, symbol);
        }
        // Freed only after the old list is gone, so no list entry points at freed memory.
        for (NativeSymbol* symbol : removed) {
            qostl::qoFree(symbol);
        }
    }
    kept.destroy();
    removed.destroy();
}

// The record is copied out under the lock, so the caller's copy stays usable after the module is
// removed.
bool NativeSymbolTable::find(const void* function, NativeSymbol* out) {
    qostl::qoSpinHold hold(lock_);
    auto* node = byFunction_.findNode(function);
    if (node == nullptr) {
        return false;
    }
    *out = *node->value;
    return true;
}

// Counts distinct addresses, which can be fewer than the records listed by module.
uint64_t NativeSymbolTable::functionCount() {
    qostl::qoSpinHold hold(lock_);
    return byFunction_.count();
}

uint64_t NativeSymbolTable::moduleCount() {
    qostl::qoSpinHold hold(lock_);
    return byModule_.count();
}

// Frees each record once through its module list. Displacement fields are not reset here, unlike
// in the removals.
void NativeSymbolTable::destroy() {
    qostl::qoSpinHold hold(lock_);
    for (auto* node = byModule_.map().firstNode(); node != nullptr;
         node = static_cast<decltype(node)>(qostl::qoMapTree::successor(node))) {
        for (auto it = node->value.begin(); !(it == node->value.endIterator());
             it.postIncrement()) {
            qostl::qoFree(it.value());
        }
    }
    byModule_.clear();
    byFunction_.clear();
}

}  // namespace vm
