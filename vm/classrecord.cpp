// Reading a class record of the program image into a loaded class.

#include <cstring>

#include "exec/image_format.h"
#include "exec/methodtable.h"
#include "vm/class.h"
#include "vm/globals.h"
#include "vm/membertable.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

constexpr uint32_t ITEM_KIND_NONE = 0;
constexpr uint32_t ITEM_KIND_OFFSET = 17;
constexpr uint32_t ITEM_KIND_CLASS_NUMBER = 28;

// Library record: u64 size, u32 name length n, the name, u32 mode, u32 function
// count, then the 96-byte function records.
constexpr uint64_t LIBRARY_HEAD = 20;

// Only the low byte of the stored u32 counts as the kind: 0x0000011C reads as 28.
uint32_t itemKind(const uint8_t* record, uint32_t item) {
    return exec::loadU32(record + item + exec::ITEM_KIND) & 0xff;
}
uint64_t itemValue(const uint8_t* record, uint32_t item) {
    return exec::loadU64(record + item + exec::ITEM_VALUE);
}

// What the check found; everything the load needs beyond the blocks.
struct ClassRecordLayout {
    // One past the record's declared length; the base that the record's offsets are added to.
    uint8_t* end;
    uint8_t* cell;
    const char* name;
    uint64_t nameLength;
    const uint8_t* constructor;
    const uint8_t* finaliser;
    // Kind 28: the class number; kind 17: the superclass's cell.
    uint32_t superKind;
    uint64_t superNumber;
    uint8_t* superCell;
    const char* path;
    uint64_t pathLength;
    uint8_t* library;
    uint64_t blocksEnd;
};

// The name shifts everything behind it: with a name of n bytes the function count is at 16 + n and
// the records start at 20 + n. The size test comes first so that the subtraction below cannot
// wrap. With n = 4 and size 216, (216 - 20 - 4) / 96 allows 2 functions. Dividing the space, not
// multiplying the count, keeps the bound free of overflow.
bool checkLibraryRecord(const uint8_t* library, const exec::ImageSpan& image) {
    if (!image.holds(library, LIBRARY_HEAD)) {
        return false;
    }
    uint64_t size = exec::loadU64(library);
    uint64_t nameLength = exec::loadU32(library + 8);
    if (size < LIBRARY_HEAD + nameLength || !image.holds(library, size)) {
        return false;
    }
    uint64_t count = exec::loadU32(library + 16 + nameLength);
    if (count > (size - LIBRARY_HEAD - nameLength) / exec::FUNCTION_RECORD_SIZE) {
        return false;
    }
    const uint8_t* function = library + LIBRARY_HEAD + nameLength;
    for (uint64_t i = 0; i < count; ++i, function += exec::FUNCTION_RECORD_SIZE) {
        const char* text;
        uint64_t length;
        // The text and length found are dropped; the call is made only to learn whether both names
        // resolve inside the image.
        if (!image.stringRef(function + exec::ENTRY_SHORT_NAME, &text, &length) ||
            !image.stringRef(function + exec::ENTRY_FULL_NAME, &text, &length)) {
            return false;
        }
    }
    return true;
}

// Checks the record and every address it names; the layout, or false.
bool checkClassRecord(uint8_t* record, uint64_t bytesRemaining, const exec::ImageSpan& image,
                      ClassRecordLayout& out) {
    // The fixed part must be wholly present before any item is read from it.
    if (bytesRemaining < exec::CLASS_BLOCKS || !image.holds(record, exec::CLASS_BLOCKS) ||
        exec::loadU32(record) != exec::LINK_CLASS_RECORD) {
        return false;
    }
    uint64_t length = itemValue(record, exec::CLASS_ITEM_LENGTH);
    if (length < exec::CLASS_BLOCKS || length > bytesRemaining) {
        return false;
    }
    out.end = record + length;
    out.cell = exec::ImageSpan::displaced(
        out.end, static_cast<int64_t>(itemValue(record, exec::CLASS_ITEM_CELL)));
    // The receiving cell must still be null, so the load overwrites no value there, and a record
    // whose cell is already filled is refused.
    if (!image.holdsCell(out.cell) || reinterpret_cast<Value*>(out.cell)->typeCode() != TYPE_NULL) {
        return false;
    }
    out.name = nullptr;
    out.nameLength = 0;
    if (uint64_t v = itemValue(record, exec::CLASS_ITEM_NAME);
        v != 0 && !image.poolString(exec::ImageSpan::displaced(out.end, static_cast<int64_t>(v)),
                                    &out.name, &out.nameLength)) {
        return false;
    }
    const uint8_t** code[2] = {&out.constructor, &out.finaliser};
    const uint32_t codeItems[2] = {exec::CLASS_ITEM_INITIALISER, exec::CLASS_ITEM_FINALISER};
    for (int i = 0; i < 2; ++i) {
        uint64_t v = itemValue(record, codeItems[i]);
        *code[i] = v == 0 ? nullptr : exec::ImageSpan::displaced(out.end, static_cast<int64_t>(v));
        // An address is accepted when at least 4 bytes of the image follow it; the code itself is
        // not looked at here.
        if (*code[i] != nullptr && !image.holds(*code[i], 4)) {
            return false;
        }
    }
    out.superKind = itemKind(record, exec::CLASS_ITEM_SUPERCLASS);
    out.superNumber = 0;
    out.superCell = nullptr;
    auto superValue = static_cast<int64_t>(itemValue(record, exec::CLASS_ITEM_SUPERCLASS));
    // The number is not compared with the class table here; loadClassRecord does that when it
    // picks the cell.
    if (out.superKind == ITEM_KIND_CLASS_NUMBER) {
        out.superNumber = static_cast<uint64_t>(superValue);
    } else if (out.superKind == ITEM_KIND_OFFSET && superValue != exec::CLASS_NO_SUPERCLASS) {
        out.superCell = exec::ImageSpan::displaced(out.end, superValue);
        if (!image.holdsCell(out.superCell)) {
            return false;
        }
    } else {
        // Kind 17 with the value -1 also ends up here, as does an unknown kind: superCell stays
        // null and the class is loaded without a superclass.
        out.superKind = ITEM_KIND_NONE;
    }
    // Unlike the simple name, the path is required: a zero offset is not taken as "none" but
    // resolved like any other.
    if (!image.poolString(exec::ImageSpan::displaced(out.end, static_cast<int64_t>(itemValue(
                                                                  record, exec::CLASS_ITEM_PATH))),
                          &out.path, &out.pathLength)) {
        return false;
    }
    out.library = nullptr;
    if (uint64_t v = itemValue(record, exec::CLASS_ITEM_LIBRARY); v != 0) {
        out.library = exec::ImageSpan::displaced(out.end, static_cast<int64_t>(v));
        if (!checkLibraryRecord(out.library, image)) {
            return false;
        }
    }
    // The tables have no offsets of their own. Each check returns the bytes its table occupies,
    // and that sum is where the next one starts, so a table can be found only after those before
    // it.
    uint64_t at = exec::CLASS_BLOCKS;
    for (int i = 0; i < 2; ++i) {
        int64_t n = exec::checkClassMethods(record + at, bytesRemaining - at, image);
        if (n < 0) {
            return false;
        }
        at += static_cast<uint64_t>(n);
    }
    // Instance variables, statics, inner classes: the order and the source values must match those
    // in loadClassRecord, or the load would read a table differently from how it was checked.
    const MemberTableSource sources[3] = {MEMBERS_OWNED, MEMBERS_ELSEWHERE, MEMBERS_ELSEWHERE};
    for (MemberTableSource source : sources) {
        int64_t n = MemberTable::checkImage(record + at, bytesRemaining - at, source, image);
        if (n < 0) {
            return false;
        }
        at += static_cast<uint64_t>(n);
    }
    out.blocksEnd = at;
    return true;
}

}  // namespace

int64_t loadClassRecord(Class* cls, VirtualMachine* machine, uint8_t* record,
                        uint64_t bytesRemaining, const exec::ImageSpan& image) {
    ClassRecordLayout layout;
    // Nothing is written to the class or the image until the whole record has passed.
    if (cls == nullptr || !checkClassRecord(record, bytesRemaining, image, layout)) {
        return 0;
    }
    // A failure from here up to the registration leaves cls partly filled, but the image cell is
    // still null.
    if (layout.name != nullptr && !cls->setSimpleName(layout.name, layout.nameLength)) {
        return 0;
    }
    cls->constructor = layout.constructor;
    cls->finaliser = layout.finaliser;
    if (layout.superKind == ITEM_KIND_CLASS_NUMBER) {
        // A number the class table does not reach names no class.
        qostl::qoVector<Value>& table = runtimeGlobals().classTable;
        // The class keeps the address of the cell, not the class in it, and nothing here requires
        // the cell to be filled yet.
        cls->superclassCell =
            layout.superNumber < table.size ? table.at(layout.superNumber) : nullptr;
    } else {
        cls->superclassCell = reinterpret_cast<Value*>(layout.superCell);
    }
    if (layout.library != nullptr) {
        // The item's value becomes the library record's address; the next item
        // will hold the module handle once the library is bound.
        cls->library = record + exec::CLASS_ITEM_LIBRARY + exec::ITEM_VALUE;
        // This overwrites the offset the item held, so the record cannot be read a second time as
        // it was.
        exec::storeU64(cls->library, reinterpret_cast<uintptr_t>(layout.library));
    }
    exec::storeU64(record + exec::CLASS_ITEM_MODULE + exec::ITEM_VALUE, 0);
    cls->builtinTypeNumber = static_cast<int32_t>(exec::loadU32(record + exec::CLASS_TYPE_CODE));

    uint64_t at = exec::CLASS_BLOCKS;
    exec::MethodTable** tables[2] = {&cls->methodsA, &cls->methodsB};
    // Each new table is stored in the class before it is filled, so when linking fails the class
    // already owns it and its clear() can release it.
    for (exec::MethodTable** slot : tables) {
        *slot = exec::MethodTable::create();
        if (*slot == nullptr) {
            return 0;
        }
        int64_t n = exec::linkClassMethods(*slot, machine, cls, record + at);
        if (n < 0) {
            return 0;
        }
        at += static_cast<uint64_t>(n);
    }
    // Continues from where method table B ended; at is carried over, not recomputed.
    MemberTable** members[3] = {&cls->fields, &cls->statics, &cls->innerClasses};
    const MemberTableSource sources[3] = {MEMBERS_OWNED, MEMBERS_ELSEWHERE, MEMBERS_ELSEWHERE};
    for (int i = 0; i < 3; ++i) {
        *members[i] = MemberTable::allocate();
        if (*members[i] == nullptr) {
            return 0;
        }
        int64_t n =
            (*members[i])->loadFromImage(machine, record + at, bytesRemaining - at, sources[i]);
        if (n < 0) {
            return 0;
        }
        at += static_cast<uint64_t>(n);
    }
    cls->fields->setOwner(cls);

    // Registered last, so that a class that could not be loaded is in no list.
    const char* path = machine->registerClassPath(layout.path, layout.pathLength, cls);
    if (path == nullptr) {
        return 0;
    }
    // This is the text kept by the class list, which outlives the name map; layout.path, which
    // came from the image, is not kept.
    cls->path = path;
    // The image cell takes a direct reference of its own, which the machine's
    // teardown consumes through the class list.
    Value held;
    held.setObject(cls);
    reinterpret_cast<Value*>(layout.cell)->copyFrom(held);
    held.resetKeepShared();
    // The size comes from the walk over the tables, not from the length in item 1.
    return static_cast<int64_t>(at);
}

}  // namespace vm
