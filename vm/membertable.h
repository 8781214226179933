#pragma once
// MemberTable: the storage of one member table of a class or instance (instance
// variables, statics or inner-class references): the cell of member i at
// position i, the Values the table owns, and the members' simple names.
//
// A table is a plain record in a 64-byte block of the process-wide block pool,
// not a collected object; it belongs to exactly one class or instance and goes
// back to the pool when that object is cleared. Its cells are its own Values or
// cells elsewhere (image cells, cells of another table); the Values it owns are
// shared cells, locked on every access.
//
// Member-table record of the program image: u32 tag, u32 count n, then n items
// of 64 bytes:
//   +0  u32 kind: 18 a member, 31 or 34 a reference to a cell elsewhere
//   +4  simple name: i64 displacement from this field to the bytes, u32 length
//   +16 qualified name ("result type@class path/member"), the same form
//   +28 u32 0
//   +32 a Value image; its first 64-bit word is, for kind 18, the displacement
//       from the Value image to the member's cell (0: the image itself is the
//       cell; read for the statics and inner-class tables only), and for kinds 31
//       and 34 the displacement from this word to the target cell, replaced by
//       the target's address when the table is loaded

#include <cstddef>
#include <cstdint>

#include "exec/imagespan.h"
#include "foundation/qovector.h"
#include "vm/value.h"

namespace vm {

class Context;
class VirtualMachine;
class gcObject;

struct MemberName {
    const char* text;
    uint64_t length;
};

// The second argument of loadFromImage: the instance-variable table owns its
// cells, the statics and inner-class tables name cells elsewhere.
enum MemberTableSource : int32_t {
    MEMBERS_OWNED = 0,
    MEMBERS_ELSEWHERE = 1,
};

constexpr uint32_t MEMBER_KIND_VARIABLE = 18;
constexpr uint32_t MEMBER_KIND_REFERENCE = 31;
constexpr uint32_t MEMBER_KIND_REFERENCE_34 = 34;

struct MemberTable {
    // The tag as the image stores it (12, 13 or 11); 0 for tables built from names.
    int32_t tag;
    // The names belong to another table (an instance's copy), so they are not
    // freed with this one.
    uint8_t namesBorrowed;
    // The Values the table owns, behind their 8-byte count; null when none.
    Value* values;
    uint64_t valueCount;
    // The cell of member i at position i.
    qostl::qoVector<Value*> cells;
    // The simple name of member i; null when the table has none.
    MemberName* names;
    uint64_t nameCount;

    // A table from the pool with every field empty; null when no block could be had.
    static MemberTable* allocate();
    // dispose, then the block back to the pool. Null is ignored.
    static void release(MemberTable* table);

    // n null Values owned by the table, value count n, room for n cells.
    bool allocateValues(uint64_t n);
    bool addCell(Value* cell);
    // Appends the next own Value (at the current number of cells) as a shared cell,
    // its qualified name registered with the machine's symbols under that index.
    bool addNamedMember(VirtualMachine* machine, const char* qualified, uint64_t length);
    // A table of n own shared Values named by the texts (kept by address, not
    // copied); null when no memory could be had.
    static MemberTable* fromNames(const char* const* names, uint64_t n);

    // Checks a member-table record of the image: every name inside the image and
    // every cell it names a Value inside it. The bytes the record occupies, or -1.
    static int64_t checkImage(const uint8_t* record, uint64_t bytesRemaining,
                              MemberTableSource source, const exec::ImageSpan& image);
    // Reads a record that checkImage accepted; the bytes it occupies, or -1 when no
    // memory could be had.
    int64_t loadFromImage(VirtualMachine* machine, uint8_t* record, uint64_t bytesRemaining,
                          MemberTableSource source);

    // The per-instance copy: a new table whose cells are own Values of the instance
    // (an Instance link for a cell that holds a loaded class), the names borrowed.
    // Null when no memory could be had.
    MemberTable* copyForInstance(Context* ctx, Value* instance);

    // Makes the object the owner of every own Value (objects stored there are
    // then edges from it).
    void setOwner(gcObject* owner);

    // Member i's cell; null outside the table.
    Value* cell(int64_t index) const {
        return index >= 0 && static_cast<uint64_t>(index) < cells.size
                   ? *cells.at(static_cast<uint64_t>(index))
                   : nullptr;
    }
    // Points member i at another cell; false outside the table.
    bool setCell(int64_t index, Value* cell);
    uint64_t size() const { return cells.size; }
    const MemberName* nameAt(uint64_t index) const {
        return names != nullptr && index < nameCount ? names + index : nullptr;
    }

    // Whether some member's cell is still one of the table's own Values.
    bool holdsOwnCell() const;
    // Clears and frees the own Values, for a table whose members were moved to
    // cells elsewhere; a member whose cell was one of them is left without a cell.
    void releaseOwnValues();

    // Clears every own Value, then empties the cell list.
    void clearValues();
    // clearValues, then frees the Values, the names (unless borrowed) and the list.
    void dispose();
};

static_assert(sizeof(MemberTable) <= 64, "a MemberTable fits a block of the 64-byte pool");

}  // namespace vm
