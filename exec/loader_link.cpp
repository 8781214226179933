// The link area: native stubs bound through the NativeRegistry, ConstantTables
// whose cells become the statics and globals, ClassRecords that make the class
// objects, and afterwards the alias cells. Each record is checked to lie inside
// the link area, and every cell or string it names to lie inside the image,
// before it is linked.

#include <cstdint>

#include "exec/loader_internal.h"
#include "exec/nativeregistry.h"
#include "exec/operand.h"
#include "vm/class.h"
#include "vm/gcobject.h"
#include "vm/globals.h"
#include "vm/membertable.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

// A signature operand (kind 27) of a stub must name a StringPoolRecord.
bool checkSignature(Linker& linker, const uint8_t* stub) {
    // The kind sits in the low byte of its word, so the upper 24 bits are masked off before the
    // compare. A stub whose operand is of another kind has no signature to check and passes.
    if ((loadU32(stub + STUB_SIGNATURE_KIND) & 0xff) != OPERAND_STRING) {
        return true;
    }
    const char* text;
    uint64_t length;
    // The displacement counts from the end of the stub, not from the field that holds it. linkStub
    // repeats the same sum when it registers the signature, so the two must stay in step.
    const uint8_t* record = ImageSpan::displaced(stub + STUB_SIZE, loadI64(stub + STUB_SIGNATURE));
    if (!linker.span.poolString(record, &text, &length)) {
        linker.fail("native stub at offset %llu names a signature outside the string pool",
                    static_cast<unsigned long long>(linker.offsetOf(stub)));
        return false;
    }
    return true;
}

// Binds a native stub instruction (a link-area stub or a method body) to the
// function registered under its key; an unknown key leaves it marked unbound with
// the key in place.
vm::NativeFunction bindStub(uint8_t* stub) {
    vm::NativeFunction function = findNative(loadU64(stub + STUB_KEY));
    bindNativeStub(stub, function);
    return function;
}

// Handles both stub tags. Each stub is measured, has its signature checked and is noted for the
// verifier, but just the native kind is then bound. The size returned is the same for both, which
// lets applyFixups step over either one alike.
int64_t linkStub(Linker& linker, uint8_t* stub, uint64_t bytesLeft) {
    if (bytesLeft < STUB_SIZE) {
        return linker.fail("native stub at offset %llu runs past the end of the link area",
                           static_cast<unsigned long long>(linker.offsetOf(stub)));
    }
    if (!checkSignature(linker, stub)) {
        return -1;
    }
    // pushBack gives 0 when the list could not grow; every list in this file is tested that way.
    // The stub is noted before binding, so the plan also holds stubs whose key turns out to be
    // unknown.
    if (linker.plan->linkStubs.pushBack(stub) == 0) {
        return linker.fail("out of memory for the verification of the code");
    }
    // An abstract stub has no function to look up and stays as the image has it.
    if (loadU32(stub) == LINK_NATIVE_STUB) {
        vm::NativeFunction function = bindStub(stub);
        const char* text;
        uint64_t length;
        const uint8_t* record =
            ImageSpan::displaced(stub + STUB_SIZE, loadI64(stub + STUB_SIGNATURE));
        // A signature is registered under the address of its function, so a stub whose key found
        // no function has nothing to register. poolString is asked again here because
        // checkSignature keeps the text and length it found to itself.
        if (function != nullptr && (loadU32(stub + STUB_SIGNATURE_KIND) & 0xff) == OPERAND_STRING &&
            linker.span.poolString(record, &text, &length) &&
            !linker.machine.registerNativeSignature(reinterpret_cast<const void*>(function), text,
                                                    length)) {
            return linker.fail("out of memory for the signature of the native stub at offset %llu",
                               static_cast<unsigned long long>(linker.offsetOf(stub)));
        }
    }
    return STUB_SIZE;
}

// A cell named from an anchor by a displacement: inside the image and aligned
// as a Value; null otherwise.
vm::Value* cellAt(Linker& linker, const uint8_t* anchor, int64_t displacement) {
    uint8_t* cell = ImageSpan::displaced(anchor, displacement);
    return linker.span.holdsCell(cell) ? reinterpret_cast<vm::Value*>(cell) : nullptr;
}

// A cell image may hold a number, a bool, a type marker or null. A String or an
// object would be an address from outside this process, which the first write or
// the clear at shut-down would release; an owner likewise.
bool safeCellImage(const uint8_t* cell) {
    // The type is the low four bits of its byte; the upper four are not judged here. A byte of
    // 0x21, for instance, is tested as type 1.
    uint8_t type = loadU8(cell + CELL_TYPE) & 0x0f;
    // The String test stands apart from the upper bound, so a String is refused wherever its code
    // lies in the order of types. The owner word must be zero whatever the type is.
    return type != CELL_STRING && type <= CELL_TYPE_MARKER && loadU64(cell + CELL_OWNER) == 0;
}

// The static table of the built-in class with that number; null when the class
// table holds no class there or the class has no statics.
vm::MemberTable* builtinStatics(uint32_t classNumber) {
    qostl::qoVector<vm::Value>& table = vm::runtimeGlobals().classTable;
    // Class numbers index the table from 0, so a number equal to the size is already out of range:
    // with 40 slots, 39 is the last one accepted.
    if (classNumber >= table.size) {
        return nullptr;
    }
    vm::Value* holder = table.at(classNumber);
    // The payload is cast to a Class just below, so a slot of another type, or an object slot with
    // a null payload, has to be turned away first.
    if (holder->typeCode() != vm::TYPE_OBJECT || holder->objectPayload() == nullptr) {
        return nullptr;
    }
    return static_cast<vm::Class*>(holder->objectPayload())->staticTable();
}

// The image cell takes the member's current value and is its storage from now on.
bool bindStaticMember(Linker& linker, uint64_t key, vm::Value* cell, const uint8_t* entry) {
    // The upper 32 bits of the key are the class number and the lower 32 the member index. The key
    // 0x0000000500000002 names member 2 of class 5.
    auto classNumber = static_cast<uint32_t>(key >> 32);
    auto index = static_cast<uint32_t>(key);
    vm::MemberTable* statics = builtinStatics(classNumber);
    // A missing class, a class without statics and an index without a member all end as a null
    // member, so a single error below covers the three cases.
    vm::Value* member = statics != nullptr ? statics->cell(index) : nullptr;
    if (member == nullptr) {
        linker.fail("static cell at offset %llu names member %u of class %u, which has none",
                    static_cast<unsigned long long>(linker.offsetOf(entry)), index, classNumber);
        return false;
    }
    // The value moves before the storage does. Once setCell has run, the table refers to the image
    // cell, and the member's old value could no longer be read through it. When the member already
    // lives in this very cell there is nothing to move.
    if (member != cell) {
        cell->assign(*member);
    }
    statics->setCell(index, cell);
    return true;
}

}  // namespace

// Walks the entries once: each is measured, checked and noted for the verifier before its cell is
// changed or handed to the machine. Statics are finished here, while alias cells are just
// collected for resolveAliasCells. The result counts from the start of the record, so it includes
// the padding and header.
int64_t loadConstantTable(Linker& linker, uint8_t* record, uint64_t bytesLeft) {
    uint64_t at = linker.offsetOf(record);
    // The pad byte decides where the count and the entries start, so it is read after the test for
    // 8 bytes; the order of the two conditions matters.
    if (bytesLeft < 8 || bytesLeft < tableEntriesOffset(loadU8(record + TABLE_PAD))) {
        return linker.fail("constant table at offset %llu runs past the end of the link area",
                           static_cast<unsigned long long>(at));
    }
    uint32_t pad = loadU8(record + TABLE_PAD);
    uint32_t count = loadU32(record + tableCountOffset(pad));
    uint64_t used = tableEntriesOffset(pad);
    // Dividing the room that is left avoids a product that a huge count could inflate. With room
    // for 10 entries and a remainder, a count of 10 passes and 11 fails. This takes every entry to
    // be of the ordinary size, which is why the loop measures each one again.
    if ((bytesLeft - used) / TABLE_ENTRY_SIZE < count) {
        return linker.fail(
            "constant table at offset %llu: its %u entries run past the end of "
            "the link area",
            static_cast<unsigned long long>(at), count);
    }
    // The offset tested is that of the first entry within the image, not of the record. A
    // misaligned table is reported on standard output but still loaded.
    if ((at + used) % TABLE_ALIGNMENT != 0) {
        loaderWrite("warning:not align to 32 bytes\n");
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = record + used;
        if (bytesLeft - used < TABLE_ENTRY_SIZE) {
            return linker.fail(
                "constant table at offset %llu: entry %u runs past the end of "
                "the link area",
                static_cast<unsigned long long>(at), i);
        }
        uint32_t kind = loadU32(entry + ENTRY_KIND) & 0xff;
        uint8_t* body = entry + ENTRY_BODY;
        uint64_t entrySize = TABLE_ENTRY_SIZE;
        // A method entry whose body starts with the byte 3 has a size of its own. The byte may be
        // read because the ordinary size was checked just above; the entry is then measured again
        // with its real size.
        if (kind == ENTRY_METHOD && loadU8(body) == 3) {
            entrySize = TABLE_FOREIGN_ENTRY_SIZE;
            if (bytesLeft - used < entrySize) {
                return linker.fail(
                    "constant table at offset %llu: entry %u runs past the end "
                    "of the link area",
                    static_cast<unsigned long long>(at), i);
            }
        }
        if (!linker.checkNames(entry, "constant-table entry")) {
            return -1;
        }
        // These four kinds carry a Value in their body, and the cell checks below apply to them
        // alone. A method entry is noted in a separate list, together with its offset.
        bool isCell = kind == ENTRY_STATIC || kind == ENTRY_ALIAS || kind == ENTRY_ALIAS_34 ||
                      kind == ENTRY_CLASS_CELL;
        if (isCell && !linker.span.holdsCell(body)) {
            return linker.fail("constant-table cell at offset %llu is not aligned to 8 bytes",
                               static_cast<unsigned long long>(linker.offsetOf(body)));
        }
        if (isCell && kind != ENTRY_ALIAS && kind != ENTRY_ALIAS_34 && !safeCellImage(body)) {
            return linker.fail(
                "constant-table cell at offset %llu holds a string, an object or "
                "an owner, which an image cannot carry",
                static_cast<unsigned long long>(linker.offsetOf(body)));
        }
        auto* cell = reinterpret_cast<vm::Value*>(body);
        bool noted = true;
        if (isCell) {
            noted = linker.plan->cells.pushBack(body) != 0;
        } else if (kind == ENTRY_METHOD) {
            noted = linker.plan->methodEntries.pushBack({body, linker.offsetOf(entry)}) != 0;
        }
        if (!noted) {
            return linker.fail("out of memory for the verification of the code");
        }
        if (kind == ENTRY_STATIC) {
            // In the image, the lock word of a static cell holds the key of the built-in member it
            // stands for. It must be read and then zeroed before the cell is used as a Value,
            // since a non-zero word there would look like a lock in use. A key of 0 means a
            // variable tied to no built-in member, so member 0 of class 0 cannot be named.
            uint64_t key = loadU64(body + CELL_LOCK);
            storeU64(body + CELL_LOCK, 0);
            if (key != 0 && !bindStaticMember(linker, key, cell, entry)) {
                return -1;
            }
            linker.machine.addGlobalCell(cell);
        } else if (kind == ENTRY_ALIAS || kind == ENTRY_ALIAS_34) {
            // An alias keeps the displacement to its target in the lock word, counted from the
            // start of the cell. The target is only checked here; the word stays as it is, because
            // the target may lie in a record that has yet to be linked.
            if (cellAt(linker, body, loadI64(body + CELL_LOCK)) == nullptr) {
                return linker.fail("alias cell at offset %llu names a cell outside the image",
                                   static_cast<unsigned long long>(linker.offsetOf(body)));
            }
            if (linker.module.aliasCells.pushBack(cell) == 0) {
                return linker.fail("out of memory for the alias cells");
            }
        }
        // The size chosen for this entry is added, so a table may mix both entry sizes and the
        // next entry starts right after this one.
        used += entrySize;
    }
    return static_cast<int64_t>(used);
}

// Runs after the whole link area has been walked, so that statics are bound and class cells filled
// before their values are copied. Aliases are taken in the order they were met, and that order
// counts when one names another.
bool resolveAliasCells(Linker& linker) {
    for (vm::Value* alias : linker.module.aliasCells) {
        auto* bytes = reinterpret_cast<uint8_t*>(alias);
        // The displacement has to be read before the word is cleared below, as this is its only
        // copy.
        vm::Value* target = cellAt(linker, bytes, loadI64(bytes + CELL_LOCK));
        if (target == nullptr) {
            linker.fail("alias cell at offset %llu names a cell outside the image",
                        static_cast<unsigned long long>(linker.offsetOf(bytes)));
            return false;
        }
        // Clearing the word turns the alias into an idle cell, which the copy needs and which a
        // later alias naming this one will test for. A displacement of 0 names the alias itself:
        // it is left idle with its own contents.
        storeU64(bytes + CELL_LOCK, 0);
        if (target == alias) {
            continue;
        }
        // A copy takes the target's read lock: lock words that are not those of an
        // idle cell (another alias's displacement, bytes that are no cell) could
        // make it wait for ever.
        if (loadU64(reinterpret_cast<uint8_t*>(target) + CELL_LOCK) != 0) {
            linker.fail("alias cell at offset %llu names a cell that is not an idle Value",
                        static_cast<unsigned long long>(linker.offsetOf(bytes)));
            return false;
        }
        alias->copyFrom(*target);
    }
    return true;
}

namespace {

// A class record with its end, from which the displacements in its items are counted. The end must
// come from a length already checked against the link area, since the readers below test no
// bounds.
struct ClassRecordView {
    uint8_t* record;
    uint8_t* end;

    // Both readers take the item's byte offset within the record, not a running number. The kind
    // is the low byte of the item's first word.
    uint32_t itemKind(uint32_t item) const { return loadU32(record + item) & 0xff; }
    int64_t itemValue(uint32_t item) const { return loadI64(record + item + ITEM_VALUE); }
};

bool checkPoolItem(Linker& linker, const ClassRecordView& r, uint32_t item, const char* what,
                   const char** text, uint64_t* length) {
    // This only forms an address. Nothing is read through it until poolString has accepted it.
    const uint8_t* target = ImageSpan::displaced(r.end, r.itemValue(item));
    // The order of the conditions matters: poolString sets the length that the next two tests use.
    // The text must be followed by a zero byte inside the image, so a text of 5 bytes needs 6, and
    // the byte at index 5 must be 0.
    if (r.itemKind(item) != OPERAND_STRING || !linker.span.poolString(target, text, length) ||
        !linker.span.holds(target + STRING_RECORD_BYTES, *length + 1) ||
        target[STRING_RECORD_BYTES + *length] != 0) {
        linker.fail("class record at offset %llu: its %s names no text in the string pool",
                    static_cast<unsigned long long>(linker.offsetOf(r.record)), what);
        return false;
    }
    return true;
}

// Checks a method block; the bytes it takes or -1. Its native-stub bodies are
// bound when the class's method tables are made.
int64_t linkMethodBlock(Linker& linker, uint8_t* block, uint64_t bytesLeft) {
    if (bytesLeft < BLOCK_HEADER_SIZE) {
        // There are two failure values. -1 means the block does not fit and no error has been set,
        // so linkClassBlocks words it with the block's number; -2 means the error is already set
        // and must be passed on unchanged.
        return -1;
    }
    uint32_t count = loadU32(block + 4);
    // The count is compared with the whole records that fit after the header, so the record
    // addresses formed in the loop stay within the block and the product cannot overflow.
    if ((bytesLeft - BLOCK_HEADER_SIZE) / BLOCK_RECORD_SIZE < count) {
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* method = block + BLOCK_HEADER_SIZE + uint64_t{i} * BLOCK_RECORD_SIZE;
        if (!linker.checkNames(method, "method record")) {
            return -2;
        }
        // Only a record of kind 23 is an entry of the method table.
        if ((loadU32(method + ENTRY_KIND) & 0xff) == ENTRY_METHOD &&
            linker.plan->classBodies.pushBack({method + METHOD_BODY, linker.offsetOf(method)}) ==
                0) {
            linker.fail("out of memory for the verification of the code");
            return -2;
        }
    }
    // The count is widened before the multiplication, so the product is formed in 64 bits. An
    // empty block still takes up its header.
    return BLOCK_HEADER_SIZE + int64_t{count} * BLOCK_RECORD_SIZE;
}

// Checks a member block: each record's cell must lie inside the image.
int64_t checkMemberBlock(Linker& linker, uint8_t* block, uint64_t bytesLeft) {
    if (bytesLeft < BLOCK_HEADER_SIZE) {
        return -1;
    }
    uint32_t count = loadU32(block + 4);
    if ((bytesLeft - BLOCK_HEADER_SIZE) / BLOCK_RECORD_SIZE < count) {
        // The same two failure values as in linkMethodBlock: -1 for a block that does not fit, -2
        // once an error is set.
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* member = block + BLOCK_HEADER_SIZE + uint64_t{i} * BLOCK_RECORD_SIZE;
        if (!linker.checkNames(member, "member record")) {
            return -2;
        }
        // A non-zero displacement, counted from this field, leads to a cell elsewhere in the
        // image. Zero means that the value is stored in the record, at this very place, so the
        // bytes here are judged as a cell image and noted for the verifier.
        uint8_t* anchor = member + MEMBER_CELL;
        int64_t displacement = loadI64(anchor);
        if (displacement != 0 && cellAt(linker, anchor, displacement) == nullptr) {
            linker.fail("member record at offset %llu names a cell outside the image",
                        static_cast<unsigned long long>(linker.offsetOf(member)));
            return -2;
        }
        if (displacement == 0 && !safeCellImage(anchor)) {
            linker.fail(
                "member record at offset %llu holds a string, an object or an owner, "
                "which an image cannot carry",
                static_cast<unsigned long long>(linker.offsetOf(member)));
            return -2;
        }
        if (displacement == 0 && linker.plan->cells.pushBack(anchor) == 0) {
            linker.fail("out of memory for the verification of the code");
            return -2;
        }
    }
    return BLOCK_HEADER_SIZE + int64_t{count} * BLOCK_RECORD_SIZE;
}

// The five blocks after the fixed part; false after an error.
bool linkClassBlocks(Linker& linker, const ClassRecordView& r) {
    // The blocks lie back to back, and each one's start is known only from the size of the one
    // before. The first two hold methods and the other three members; an error counts them from 1.
    uint8_t* at = r.record + CLASS_BLOCKS;
    for (int block = 0; block < 5; ++block) {
        auto left = static_cast<uint64_t>(r.end - at);
        int64_t used =
            block < 2 ? linkMethodBlock(linker, at, left) : checkMemberBlock(linker, at, left);
        // This test must come before the one for negative values, which would otherwise take -2
        // for a block that does not fit.
        if (used == -2) {
            return false;
        }
        if (used < 0) {
            linker.fail("class record at offset %llu: block %d runs past the end of the record",
                        static_cast<unsigned long long>(linker.offsetOf(r.record)), block + 1);
            return false;
        }
        at += used;
    }
    return true;
}

}  // namespace

// Makes one class in two stages. The record and what it names are checked first, with code and
// cells noted for the verifier; only then is an object allocated and filled. A failure in the
// first stage therefore has no class object to release.
int64_t loadClassRecord(Linker& linker, uint8_t* record, uint64_t bytesLeft) {
    unsigned long long at = linker.offsetOf(record);
    if (bytesLeft < CLASS_BLOCKS) {
        return linker.fail("class record at offset %llu runs past the end of the link area", at);
    }
    uint64_t length = loadU64(record + CLASS_ITEM_LENGTH + ITEM_VALUE);
    // Both bounds on the length are needed: the upper one keeps the record's end inside the link
    // area, and the lower one keeps the end from falling before the first block, where the room
    // left for it would wrap to a huge unsigned number.
    if (length > bytesLeft) {
        return linker.fail(
            "class record at offset %llu (%llu bytes) runs past the end of the "
            "link area",
            at, static_cast<unsigned long long>(length));
    }
    if (length < CLASS_BLOCKS) {
        return linker.fail(
            "class record at offset %llu: length %llu is shorter than its fixed "
            "part",
            at, static_cast<unsigned long long>(length));
    }
    ClassRecordView r{record, record + length};

    vm::Value* classCell = cellAt(linker, r.end, r.itemValue(CLASS_ITEM_CELL));
    if (r.itemKind(CLASS_ITEM_CELL) != OPERAND_DISPLACEMENT || classCell == nullptr) {
        return linker.fail("class record at offset %llu names a class cell outside the image", at);
    }
    auto* classCellBytes = reinterpret_cast<const uint8_t*>(classCell);
    // The lock word is tested apart from the cell image, because safeCellImage looks only at the
    // type and the owner. A cell that an earlier class record has filled holds an object and is
    // refused here, so two records cannot share one.
    if (!safeCellImage(classCellBytes) || loadU64(classCellBytes + CELL_LOCK) != 0) {
        return linker.fail(
            "class record at offset %llu names a class cell that is not an empty "
            "Value (or the cell of another class)",
            at);
    }
    const char* text;
    uint64_t textLength;
    const char* path;
    uint64_t pathLength;
    if (!checkPoolItem(linker, r, CLASS_ITEM_NAME, "short name", &text, &textLength) ||
        !checkPoolItem(linker, r, CLASS_ITEM_PATH, "class path", &path, &pathLength)) {
        return -1;
    }
    // The order of this table matters: the second loop below takes its first two rows as the
    // class's code, so the native library has to stay last.
    struct CodeItem {
        uint32_t item;
        const char* what;
    } codeItems[] = {{CLASS_ITEM_INITIALISER, "instance initialiser"},
                     {CLASS_ITEM_FINALISER, "finaliser"},
                     {CLASS_ITEM_LIBRARY, "native library"}};
    for (const CodeItem& c : codeItems) {
        // A value of 0 means that the class has no such item. Otherwise at least 4 bytes must lie
        // inside the image at the place named.
        if (r.itemKind(c.item) == OPERAND_DISPLACEMENT && r.itemValue(c.item) != 0 &&
            !linker.span.holds(ImageSpan::displaced(r.end, r.itemValue(c.item)), 4)) {
            return linker.fail("class record at offset %llu: its %s lies outside the image", at,
                               c.what);
        }
    }
    // The class takes its initialiser and finaliser code from any non-zero item.
    for (int i = 0; i < 2; ++i) {
        const CodeItem& c = codeItems[i];
        if (r.itemValue(c.item) != 0 &&
            linker.plan->classCode.pushBack(
                {ImageSpan::displaced(r.end, r.itemValue(c.item)), at, c.what}) == 0) {
            return linker.fail("out of memory for the verification of the code");
        }
    }
    uint32_t superKind = r.itemKind(CLASS_ITEM_SUPERCLASS);
    int64_t superValue = r.itemValue(CLASS_ITEM_SUPERCLASS);
    // A superclass is named either by a displacement to a cell, with one value reserved for having
    // none, or by the number of a built-in class. In the first form just the place of the cell is
    // checked here, not what it holds.
    if (superKind == OPERAND_DISPLACEMENT && superValue != CLASS_NO_SUPERCLASS) {
        if (cellAt(linker, r.end, superValue) == nullptr) {
            return linker.fail(
                "class record at offset %llu names a superclass cell outside the "
                "image",
                at);
        }
    } else if (superKind == OPERAND_CLASS) {
        qostl::qoVector<vm::Value>& table = vm::runtimeGlobals().classTable;
        // The sign is tested first because the cast would turn a negative number into a huge one.
        // Number 0 is refused too, so with a table of 40 slots the numbers 1 to 39 pass.
        if (superValue <= 0 || static_cast<uint64_t>(superValue) >= table.size) {
            return linker.fail(
                "class record at offset %llu names built-in class %lld, which is "
                "not registered",
                at, static_cast<long long>(superValue));
        }
    }
    if (!linkClassBlocks(linker, r)) {
        return -1;
    }
    // A cell that is already a global cell would be cleared at shut-down as well
    // as released through the class list, giving the class back twice.
    if (classCell->isShared()) {
        return linker.fail(
            "class record at offset %llu names a class cell that is also a static "
            "variable",
            at);
    }

    vm::Class* cls = linker.machine.newClassObject();
    if (cls == nullptr) {
        return linker.fail("out of memory for the class at offset %llu", at);
    }
    // The class record fills the class, stores it in its cell with a reference of
    // its own and lists it under its path; the allocation's reference goes.
    int64_t loaded = vm::loadClassRecord(cls, &linker.machine, record, bytesLeft, linker.span);
    vm::releaseRef(cls);
    // Zero counts as a failure as well. The reference from the allocation has been given back by
    // then, so this path has nothing left to release.
    if (loaded <= 0) {
        return linker.fail("class record at offset %llu could not be loaded", at);
    }
    // The walk goes on by the length the record states, not by the figure the class loader
    // returned.
    return static_cast<int64_t>(length);
}

// Walks the link area record by record. Nothing marks where the next record begins: each step's
// result is the sole guide, so a wrong size would make the walk read a tag from the middle of a
// record. An empty area goes straight to the aliases, of which there are then none.
bool applyFixups(Linker& linker) {
    uint8_t* at = linker.base + linker.module.linkArea;
    uint8_t* end = linker.base + linker.module.stringPool;
    while (at < end) {
        auto left = static_cast<uint64_t>(end - at);
        // The tag takes 4 bytes, so a tail of 1 to 3 bytes is an error and not padding that may be
        // skipped.
        if (left < 4) {
            linker.fail("link-area record at offset %llu runs past the end of the link area",
                        static_cast<unsigned long long>(linker.offsetOf(at)));
            return false;
        }
        uint32_t tag = loadU32(at);
        int64_t used;
        switch (tag) {
            case LINK_NATIVE_STUB:
            case LINK_ABSTRACT_STUB:
                used = linkStub(linker, at, left);
                break;
            case LINK_FILLER_20:
            case LINK_FILLER_25:
            case LINK_FILLER_26:
                if (linker.plan->fillers.pushBack(at) == 0) {
                    linker.fail("out of memory for the verification of the code");
                    return false;
                }
                // A filler has a fixed size and nothing in it to link; it is measured and stepped
                // over.
                used = left >= FILLER_SIZE
                           ? int64_t{FILLER_SIZE}
                           : linker.fail("filler at offset %llu runs past the end of the link area",
                                         static_cast<unsigned long long>(linker.offsetOf(at)));
                break;
            case LINK_CONSTANT_TABLE:
                used = loadConstantTable(linker, at, left);
                break;
            case LINK_CLASS_RECORD:
                used = loadClassRecord(linker, at, left);
                break;
            default:
                linker.fail("unknown link-area tag %u at offset %llu", tag,
                            static_cast<unsigned long long>(linker.offsetOf(at)));
                return false;
        }
        // Zero is refused along with -1: a step that consumed nothing would leave the walk on the
        // same record for ever.
        if (used <= 0) {
            linker.fail("link-area record at offset %llu is malformed",
                        static_cast<unsigned long long>(linker.offsetOf(at)));
            return false;
        }
        at += used;
    }
    // Aliases come last because they copy values. Resolved any earlier, an alias could copy a
    // static not yet bound or a class cell not yet filled.
    return resolveAliasCells(linker);
}

}  // namespace exec
