#pragma once
// Value rendering for the debugger: one Value cell becomes a type text and keys
// of a JSON object. Large values (objects, arrays, Strings of 256 bytes or more)
// are handed out by reference: the connection's ObjectIdTable keeps a counted
// hold on each and names it by a decimal id, which the object query renders in
// full. Every String and object cell is read under its own read lock, taken
// without waiting; a refused lock renders as "*** Access Denied ***".

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qomap.h"
#include "foundation/qostring.h"

namespace classlib {
class pujson;
}

namespace vm {
class VirtualMachine;
struct Value;
}  // namespace vm

namespace debugger {

// Strings this long or longer go by reference at the top level.
constexpr uint32_t INLINE_STRING_LIMIT = 256;
constexpr uint32_t THUMB_BYTES = 64;

// The values handed out by reference on one connection. An id is the next number
// of a counter; a value keeps its id while it is held; ids are never reused.
class ObjectIdTable {
public:
    ObjectIdTable() = default;
    ~ObjectIdTable();
    ObjectIdTable(const ObjectIdTable&) = delete;
    ObjectIdTable& operator=(const ObjectIdTable&) = delete;

    // The id of the String or object in the cell, which the caller reads under
    // its lock; the table holds it from now on. 0 when nothing could be held.
    uint64_t idFor(const vm::Value& cell);
    // Copies the value named by the id into the cell as a borrowed temporary
    // (no lock, no count; the table keeps it alive until clear). False when the
    // id is not in the table.
    bool find(uint64_t id, vm::Value& out);
    uint64_t size();
    // Releases every held value. Finalisers that this runs run on the calling
    // thread, so the caller attaches it to the machine first.
    void clear();

private:
    struct Held {
        uint64_t payload;
        uint32_t length;
        uint8_t type;
    };

    qostl::qoSpinLock lock_;
    qostl::qoMap<uint64_t, uint64_t> byPayload_;
    qostl::qoMap<uint64_t, Held> byId_;
    uint64_t next_ = 0;
};

// Renders the Value inline; true when a type text came out. start and end pick
// the array elements [start, end) when start >= 0 and start < end <= length.
bool renderValue(vm::Value& value, qostl::qoString& type, classlib::pujson& object, bool brief,
                 int64_t start, int64_t end, ObjectIdTable* ids);
// Renders under the Value's read lock, by reference (brief and expand off, an
// object or a long String) or inline. False when the lock was refused.
bool renderValueRef(vm::Value& value, qostl::qoString& type, classlib::pujson& object, bool brief,
                    bool expand, int64_t start, int64_t end, ObjectIdTable* ids);
// Adds "type" and "value" (the rendering printed as compact JSON text) to a
// watch or frame entry.
void renderField(classlib::pujson& entry, vm::Value& value, ObjectIdTable* ids);

// Takes the cell's read lock once without waiting; false while another thread
// holds its guard or writes it. Cells that are not shared need no lock.
bool tryLockRead(vm::Value& cell, bool& locked);
void unlockRead(vm::Value& cell, bool locked);

// A number as the debugger writes one: optional sign, then a leading 0 for
// octal, else decimal; false for anything else or an overflow.
bool parseInteger64(const char* text, int64_t& out);

}  // namespace debugger
