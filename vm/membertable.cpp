/*
 * Builds, fills, copies and tears down the tables that map a member's position to the cell holding
 * its value. A table starts in allocate and is then filled by fromNames, by loadFromImage on a
 * record that checkImage has accepted, or by copyForInstance; release ends it. The cells list says
 * where a member lives, while the values array holds only the cells the table owns, so a cell
 * pointer inside that array is an own cell and one outside it belongs elsewhere. Clearing and
 * freeing touch own cells alone.
 */
#include "vm/membertable.h"

#include <cstring>
#include <new>

#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/objectpool.h"
#include "vm/cellaccess.h"
#include "vm/collector.h"
#include "vm/instance.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

constexpr uint32_t ITEM_BYTES = 64;
constexpr uint32_t ITEM_SIMPLE_NAME = 4;
constexpr uint32_t ITEM_QUALIFIED_NAME = 16;
constexpr uint32_t ITEM_VALUE_IMAGE = 32;

// Null means either no names wanted or no memory, so callers have to test n to tell the two apart.
MemberName* allocateNames(uint64_t n) {
    if (n == 0) {
        return nullptr;
    }
    // The limit keeps the size multiplication below from overflowing: with 16-byte names, 2^32
    // entries come to 2^36 bytes.
    if (n > (uint64_t{1} << 32)) {
        return nullptr;
    }
    auto* names = static_cast<MemberName*>(qostl::qoAlloc(n * sizeof(MemberName)));
    if (names != nullptr) {
        std::memset(static_cast<void*>(names), 0, n * sizeof(MemberName));
    }
    return names;
}

// The cell a kind-18 item of a table that names cells elsewhere points at.
uint8_t* variableCell(uint8_t* item) {
    uint8_t* image = item + ITEM_VALUE_IMAGE;
    return exec::ImageSpan::displaced(image, exec::loadI64(image));
}

}  // namespace

MemberTable* MemberTable::allocate() {
    if (!qostl::ensureGlobalPool()) {
        return nullptr;
    }
    void* block;
    {
        qostl::qoSpinHold hold(qostl::GlobalBlockPool.lock);
        block = qostl::GlobalBlockPool.pool->allocate();
    }
    if (block == nullptr) {
        return nullptr;
    }
    // The block is raw memory and no constructor runs for the table as a whole, so each field is
    // set by hand and the vector is constructed in place. dispose depends on all of them.
    auto* table = static_cast<MemberTable*>(block);
    table->tag = 0;
    table->namesBorrowed = 0;
    table->values = nullptr;
    table->valueCount = 0;
    ::new (static_cast<void*>(&table->cells)) qostl::qoVector<Value*>();
    table->names = nullptr;
    table->nameCount = 0;
    return table;
}

void MemberTable::release(MemberTable* table) {
    if (table == nullptr) {
        return;
    }
    // dispose runs before the lock is taken, so the spin lock covers only the return of the block
    // and not the clearing of Values.
    table->dispose();
    qostl::qoSpinHold hold(qostl::GlobalBlockPool.lock);
    qostl::GlobalBlockPool.pool->free(table);
}

// Works once per table: while own Values exist a second call is refused. For n = 0 it succeeds and
// leaves values null.
bool MemberTable::allocateValues(uint64_t n) {
    if (values != nullptr) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    Value* made = allocateValueArray(n);
    if (made == nullptr) {
        return false;
    }
    // reserveMore takes the extra room, not the total: for n = 10 and a capacity of 4 it is asked
    // for 6. The fields are set only after both allocations succeed, so a failure leaves the table
    // without Values.
    if (cells.capacity < n && !cells.reserveMore(n - cells.capacity)) {
        freeValueArray(made);
        return false;
    }
    values = made;
    valueCount = n;
    return true;
}

bool MemberTable::addCell(Value* cell) {
    return cells.pushBack(cell) != 0;
}

bool MemberTable::addNamedMember(VirtualMachine* machine, const char* qualified, uint64_t length) {
    uint64_t position = cells.size;
    // The number of cells so far picks the next own Value. With valueCount 3, positions 0 to 2 are
    // accepted and a fourth call is refused.
    if (position >= valueCount) {
        return false;
    }
    Value* own = values + position;
    // Registration comes before the append, so a refused name does not advance the position.
    // Without a machine the name is simply not registered.
    if (machine != nullptr &&
        machine->internMemberName(qualified, length, static_cast<int64_t>(position)) < 0) {
        return false;
    }
    own->setShared(true);
    return addCell(own);
}

MemberTable* MemberTable::fromNames(const char* const* texts, uint64_t n) {
    MemberTable* table = allocate();
    if (table == nullptr) {
        return nullptr;
    }
    table->names = allocateNames(n);
    // A null names array is a failure only when n is not 0, since allocateNames also returns null
    // for an empty table.
    if ((n != 0 && table->names == nullptr) || !table->allocateValues(n)) {
        release(table);
        return nullptr;
    }
    table->nameCount = n;
    for (uint64_t i = 0; i < n; ++i) {
        // A null text becomes an empty name, which keeps strlen off a null pointer.
        const char* text = texts[i] == nullptr ? "" : texts[i];
        table->names[i] = MemberName{text, std::strlen(text)};
        Value* own = table->values + i;
        own->setShared(true);
        table->addCell(own);
    }
    return table;
}

int64_t MemberTable::checkImage(const uint8_t* record, uint64_t bytesRemaining,
                                MemberTableSource source, const exec::ImageSpan& image) {
    if (bytesRemaining < 8 || !image.holds(record, 8)) {
        return -1;
    }
    uint64_t n = exec::loadU32(record + 4);
    // Dividing the remaining bytes avoids trusting a product built from n. With 200 bytes left,
    // (200 - 8) / 64 allows 3 items, so n = 4 is refused.
    if (n > (bytesRemaining - 8) / ITEM_BYTES || !image.holds(record, 8 + n * ITEM_BYTES)) {
        return -1;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* item = record + 8 + i * ITEM_BYTES;
        const char* text;
        uint64_t length;
        // Only the verdict matters here; the text and length are overwritten and never used.
        if (!image.stringRef(item + ITEM_SIMPLE_NAME, &text, &length) ||
            !image.stringRef(item + ITEM_QUALIFIED_NAME, &text, &length)) {
            return -1;
        }
        uint32_t kind = exec::loadU32(item) & 0xff;
        const uint8_t* word = item + ITEM_VALUE_IMAGE;
        const uint8_t* target = nullptr;
        // For an owning table a variable item falls through to continue, because loadFromImage
        // gives it an own Value and does not read its displacement.
        if (kind == MEMBER_KIND_VARIABLE && source == MEMBERS_ELSEWHERE) {
            target = exec::ImageSpan::displaced(word, exec::loadI64(word));
        } else if (kind == MEMBER_KIND_REFERENCE || kind == MEMBER_KIND_REFERENCE_34) {
            target = exec::ImageSpan::displaced(word, exec::loadI64(word));
        } else {
            continue;
        }
        if (!image.holdsCell(target)) {
            return -1;
        }
    }
    return static_cast<int64_t>(8 + n * ITEM_BYTES);
}

// Displacements are followed without bounds checks, so checkImage must have accepted the record
// with the same source. The record is also changed: a reference's displacement is overwritten by
// an address, so a record can be loaded only once.
int64_t MemberTable::loadFromImage(VirtualMachine* machine, uint8_t* record,
                                   uint64_t bytesRemaining, MemberTableSource source) {
    if (bytesRemaining < 8) {
        return -1;
    }
    tag = static_cast<int32_t>(exec::loadU32(record));
    uint64_t n = exec::loadU32(record + 4);
    if (n != 0) {
        // Room is reserved here because a table naming cells elsewhere skips allocateValues, which
        // would otherwise do it.
        if (cells.capacity < n && !cells.reserveMore(n - cells.capacity)) {
            return -1;
        }
        names = allocateNames(n);
        if (names == nullptr) {
            return -1;
        }
        nameCount = n;
    }
    if (source == MEMBERS_OWNED && !allocateValues(n)) {
        return -1;
    }
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t* item = record + 8 + i * ITEM_BYTES;
        const uint8_t* ref = item + ITEM_SIMPLE_NAME;
        names[i] = MemberName{
            reinterpret_cast<const char*>(exec::ImageSpan::displaced(ref, exec::loadI64(ref))),
            exec::loadU32(ref + 8)};
        const uint8_t* qualifiedRef = item + ITEM_QUALIFIED_NAME;
        const char* qualified = reinterpret_cast<const char*>(
            exec::ImageSpan::displaced(qualifiedRef, exec::loadI64(qualifiedRef)));
        uint64_t qualifiedLength = exec::loadU32(qualifiedRef + 8);
        uint32_t kind = exec::loadU32(item) & 0xff;
        uint8_t* word = item + ITEM_VALUE_IMAGE;
        bool appended = true;
        if (kind == MEMBER_KIND_VARIABLE) {
            if (source == MEMBERS_OWNED) {
                appended = addNamedMember(machine, qualified, qualifiedLength);
            } else {
                appended = addCell(reinterpret_cast<Value*>(variableCell(item)));
            }
        } else if (kind == MEMBER_KIND_REFERENCE || kind == MEMBER_KIND_REFERENCE_34) {
            uint8_t* target = exec::ImageSpan::displaced(word, exec::loadI64(word));
            // The offset becomes the target's address, so the record names the
            // cell directly from now on.
            exec::storeU64(word, reinterpret_cast<uintptr_t>(target));
            // An owning table gives a reference item an own Value too; the target's address then
            // stands only in the record, not in the cell list.
            if (source == MEMBERS_OWNED) {
                appended = addNamedMember(machine, qualified, qualifiedLength);
            } else {
                appended = addCell(reinterpret_cast<Value*>(target));
            }
        }
        // The names and Values made so far already sit in the table's fields, so releasing the
        // table frees them.
        if (!appended) {
            return -1;
        }
    }
    return static_cast<int64_t>(8 + n * ITEM_BYTES);
}

MemberTable* MemberTable::copyForInstance(Context* ctx, Value* instance) {
    Object* owner = heldObject(*instance);
    MemberTable* copy = allocate();
    // release ignores null, so one exit serves both a failed allocation and an instance that holds
    // no object.
    if (copy == nullptr || owner == nullptr) {
        release(copy);
        return nullptr;
    }
    copy->tag = tag;
    // The copy shares the names array by address, so this table must outlive it; the borrowed mark
    // keeps dispose from freeing the array twice.
    copy->names = names;
    copy->nameCount = nameCount;
    copy->namesBorrowed = 1;
    // The copied list first points at this table's cells, and the loop replaces them one by one.
    // Releasing a half-built copy leaves those cells alone, since only the copy's own Values are
    // cleared.
    if (!copy->cells.initCopy(cells) || !copy->allocateValues(cells.size)) {
        release(copy);
        return nullptr;
    }
    VirtualMachine* machine = owner->collector == nullptr ? nullptr : owner->collector->machine();
    for (uint64_t i = 0; i < cells.size; ++i) {
        Value* own = copy->values + i;
        // The owner is set before a link is stored, so that the link is recorded as an edge from
        // the instance.
        own->setOwner(owner);
        Value* source = *cells.at(i);
        // Only a loaded class yields content, through a link to the instance and the class. For
        // other cells the own Value stays null; the source's value is not carried over.
        if (source != nullptr && source->isClassObject()) {
            Instance* link = Instance::create(machine, owner->collector);
            if (link == nullptr) {
                release(copy);
                return nullptr;
            }
            link->setEnclosing(ctx, *instance);
            link->setNested(ctx, *source);
            own->setObject(link);
            // The Value holds the link by now, so the local reference can go.
            releaseRef(link);
        }
        own->setShared(true);
        *copy->cells.at(i) = own;
    }
    return copy;
}

void MemberTable::setOwner(gcObject* owner) {
    for (uint64_t i = 0; i < valueCount; ++i) {
        values[i].setOwner(owner);
    }
}

// Only the pointer changes. A replaced own Value stays allocated, uncleared, until
// releaseOwnValues or dispose.
bool MemberTable::setCell(int64_t index, Value* cell) {
    if (index < 0 || static_cast<uint64_t>(index) >= cells.size) {
        return false;
    }
    *cells.at(static_cast<uint64_t>(index)) = cell;
    return true;
}

bool MemberTable::holdsOwnCell() const {
    for (Value* c : cells) {
        // With no own Values the range is empty, so the test fails for every cell, null ones
        // included.
        if (c >= values && c < values + valueCount) {
            return true;
        }
    }
    return false;
}

// Cells are detached first, then the fields, and only then are the Values cleared, so anything a
// clear sets off finds no pointer to a dying Value. Cells [own 0, X, own 2] become [null, X,
// null].
void MemberTable::releaseOwnValues() {
    Value* own = values;
    uint64_t count = valueCount;
    for (Value*& c : cells) {
        if (c >= own && c < own + count) {
            c = nullptr;
        }
    }
    values = nullptr;
    valueCount = 0;
    for (uint64_t i = 0; i < count; ++i) {
        own[i].clear();
    }
    freeValueArray(own);
}

// The Values stay allocated and valueCount is unchanged, so addNamedMember would hand them out
// again from position 0.
void MemberTable::clearValues() {
    for (uint64_t i = 0; i < valueCount; ++i) {
        values[i].clear();
    }
    cells.clear(false);
}

void MemberTable::dispose() {
    clearValues();
    freeValueArray(values);
    values = nullptr;
    valueCount = 0;
    if (!namesBorrowed) {
        qostl::qoFree(names);
    }
    names = nullptr;
    nameCount = 0;
    cells.destroy();
}

}  // namespace vm
