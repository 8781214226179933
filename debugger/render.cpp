// Value rendering for the debugger and the table of ids handed out by reference.

#include "debugger/render.h"

#include <atomic>
#include <cstring>

#include "classlib/json_document.h"
#include "foundation/printf.h"
#include "foundation/qovector.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/gcobject.h"
#include "vm/instance.h"
#include "vm/membertable.h"
#include "vm/stringbuffer.h"
#include "vm/value.h"

namespace debugger {

namespace {

constexpr const char ACCESS_DENIED[] = "*** Access Denied ***";

// A text with its length as a NUL-terminated copy for the JSON builders.
struct TextCopy {
    qostl::qoString text;
    // A null or empty source leaves the text without data, and c_str then gives an empty text, so
    // callers can pass a missing name straight in.
    TextCopy(const char* bytes, uint64_t length) {
        if (bytes != nullptr && length != 0) {
            text.assignBytes(bytes, length);
        }
    }
    ~TextCopy() { text.destroy(); }
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
    const char* c_str() const { return text.data != nullptr ? text.data : ""; }
};

void setType(qostl::qoString& type, const char* text) {
    type.assignCString(text != nullptr ? text : "");
}

// The number goes out as decimal text, so a 64-bit value keeps all its digits even with a JSON
// reader that holds numbers as doubles, where 2^53 + 1 would round to 2^53.
void putDecimal(classlib::pujson& object, const char* key, uint64_t number) {
    char digits[32];
    qostl::formatIntoBuffer(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
    object.putString(key, digits);
}

// An empty answer means that the code has no scalar name. In renderArray this is the fallback when
// the element class gave no text, so an array of such elements is typed just "[]".
const char* scalarTypeText(uint8_t typeCode) {
    switch (typeCode) {
        case vm::TYPE_NULL:
            return "/";
        case vm::TYPE_BYTE:
            return "byte";
        case vm::TYPE_CHAR:
            return "char";
        case vm::TYPE_SHORT:
            return "short";
        case vm::TYPE_INT:
        case vm::TYPE_MARKER:
            return "int";
        case vm::TYPE_LONG:
            return "long";
        case vm::TYPE_DOUBLE:
            return "double";
        case vm::TYPE_BOOL:
            return "bool";
        case vm::TYPE_STRING:
            return "String";
        default:
            return "";
    }
}

// The scalar table: type codes 0 to 9. A String's text is given with its length.
void renderScalar(uint8_t typeCode, uint64_t payload, const char* text, uint64_t length,
                  qostl::qoString& type, classlib::pujson& object, bool brief) {
    char buffer[96];
    buffer[0] = '\0';
    setType(type, scalarTypeText(typeCode));
    switch (typeCode) {
        case vm::TYPE_NULL:
            object.putString("value", "nilptr");
            break;
        case vm::TYPE_BYTE: {
            unsigned b = static_cast<unsigned>(payload & 0xFF);
            qostl::formatIntoBuffer(buffer, sizeof buffer, "0x%02X [%d]", b, static_cast<int>(b));
            object.putString("value", buffer);
            break;
        }
        case vm::TYPE_CHAR: {
            unsigned u = static_cast<unsigned>(payload & 0xFFFF);
            qostl::formatIntoBuffer(buffer, sizeof buffer, "%c [%04X] [%d]",
                                    static_cast<char>(u & 0xFF), u, static_cast<int>(u));
            object.putString("value", buffer);
            break;
        }
        case vm::TYPE_SHORT: {
            // The low 16 bits are taken as signed for the decimal and as unsigned for the hex
            // digits: 0xFFFE gives "-2 [FFFE]".
            auto s = static_cast<int16_t>(payload & 0xFFFF);
            qostl::formatIntoBuffer(buffer, sizeof buffer, "%d [%04X]", static_cast<int>(s),
                                    static_cast<unsigned>(payload & 0xFFFF));
            object.putString("value", buffer);
            break;
        }
        case vm::TYPE_INT:
        case vm::TYPE_MARKER: {
            auto i = static_cast<int32_t>(static_cast<uint32_t>(payload));
            qostl::formatIntoBuffer(buffer, sizeof buffer, "%d [0x%X]", static_cast<int>(i),
                                    static_cast<unsigned>(static_cast<uint32_t>(payload)));
            object.putString("value", buffer);
            break;
        }
        case vm::TYPE_LONG:
            // The hex digits are printed as two halves, the low one padded to eight digits so that
            // they join up: a payload of 2^32 gives "4294967296 [0x100000000]", and 5 gives "5
            // [0x000000005]".
            qostl::formatIntoBuffer(
                buffer, sizeof buffer, "%lld [0x%X%08X]", static_cast<long long>(payload),
                static_cast<unsigned>(payload >> 32), static_cast<unsigned>(payload & 0xFFFFFFFFu));
            object.putString("value", buffer);
            break;
        case vm::TYPE_DOUBLE: {
            double d = 0;
            // The payload holds the double's bit pattern, so its bytes are copied; a cast would
            // turn the pattern into a number of its own.
            std::memcpy(&d, &payload, sizeof d);
            qostl::formatIntoBuffer(buffer, sizeof buffer, "%.15f ", d);
            object.putString("value", buffer);
            break;
        }
        case vm::TYPE_BOOL:
            object.putString("value", (payload & 0xFF) != 0 ? "true" : "false");
            break;
        case vm::TYPE_STRING:
            // In brief a String adds no "value" key, only its type text and the valuetype.
            if (!brief) {
                if (text == nullptr) {
                    object.putString("value", "nilptr");
                } else {
                    TextCopy copy(text, length);
                    object.putString("value", copy.c_str());
                }
            }
            break;
        default:
            return;
    }
    // Scalars, Strings and null carry valuetype 0, instances and classes 1, arrays 2.
    object.putInt("valuetype", 0);
}

// A borrowed cell for an object the caller keeps alive.
struct BorrowedCell {
    vm::Value cell;
    explicit BorrowedCell(vm::Object* object) {
        if (object != nullptr) {
            cell.setObjectNoRef(object);
        }
    }
};

// Appends {"name", the cell's by-reference or inline keys, "type"}.
void appendMember(classlib::pujsonArray& entries, const char* name, uint64_t nameLength,
                  vm::Value* cell, ObjectIdTable* ids) {
    classlib::pujson entry;
    if (!entry.resetToObject()) {
        return;
    }
    TextCopy copy(name, nameLength);
    entry.putString("name", copy.c_str());
    qostl::qoString type;
    if (cell != nullptr) {
        // With brief and expand both off, an object or long String member goes out by id and is
        // not opened here. That keeps a member that points back to its owner from recursing
        // without end.
        renderValueRef(*cell, type, entry, false, false, -1, -1, ids);
    } else {
        vm::Value empty;
        renderValue(empty, type, entry, false, -1, -1, ids);
    }
    // A value that went by reference has already put its own "type" key into the entry; an inline
    // or refused one has only filled the type text, which is added here.
    if (!entry.has("type")) {
        entry.putString("type", type.data != nullptr ? type.data : "");
    }
    type.destroy();
    entries.appendNode(entry);
}

void appendTable(classlib::pujsonArray& entries, vm::MemberTable* table, ObjectIdTable* ids) {
    if (table == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < table->cells.size; ++i) {
        // There can be more cells than names. With three cells and a nameCount of 2, the third is
        // listed under an empty name instead of reading past the names.
        const vm::MemberName* name =
            table->names != nullptr && i < table->nameCount ? &table->names[i] : nullptr;
        appendMember(entries, name != nullptr ? name->text : nullptr,
                     name != nullptr ? name->length : 0, table->cells.data[i], ids);
    }
}

// Takes the name record first, then the class name, then an empty text. The empty text leaves the
// type empty, and renderObject then answers false.
const char* classPath(vm::Class* cls) {
    const char* path = cls->nameRecord();
    if (path == nullptr) {
        const qostl::qoString* name = cls->name();
        path = name != nullptr ? name->data : nullptr;
    }
    return path != nullptr ? path : "";
}

// Gives the bytes per element in the array's storage. 0 means that the elements are not raw
// numbers; renderArray then treats Strings and objects as whole Value cells.
uint64_t elementWidth(uint8_t typeCode) {
    switch (typeCode) {
        case vm::TYPE_BYTE:
        case vm::TYPE_BOOL:
            return 1;
        case vm::TYPE_CHAR:
        case vm::TYPE_SHORT:
            return 2;
        case vm::TYPE_INT:
            return 4;
        case vm::TYPE_LONG:
        case vm::TYPE_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

void renderArray(vm::Array* array, qostl::qoString& type, classlib::pujson& object, bool brief,
                 int64_t start, int64_t end, ObjectIdTable* ids) {
    // The type text is the element's type with "[]" after it. The element class is rendered in
    // brief for its type text alone and the scratch object is thrown away; without a class the
    // scalar name serves, so an int array becomes "int[]".
    auto elementType = static_cast<uint8_t>(array->typeCode());
    vm::Object* elementClass = array->elementClass();
    qostl::qoString elementText;
    if (elementClass != nullptr) {
        BorrowedCell cell(elementClass);
        classlib::pujson scratch;
        if (scratch.resetToObject()) {
            renderValue(cell.cell, elementText, scratch, true, -1, -1, ids);
        }
    }
    if (elementText.length == 0) {
        elementText.assignCString(scalarTypeText(elementType));
    }
    elementText.appendBytes("[]", 2);
    type.assign(elementText);
    elementText.destroy();
    object.putInt("valuetype", 2);

    int64_t length = array->length();
    if (length < 0) {
        length = 0;
    }
    classlib::pujsonArray entries;
    if (!entries.resetToArray()) {
        return;
    }
    if (!brief) {
        int64_t first = start >= 0 ? start : 0;
        // An end that is past the length or not above start is replaced by the length. With 10
        // elements, start 2 and end 5 give indexes 2 to 4, start 2 and end 20 give 2 to 9, start
        // -1 gives all, and start 12 gives none.
        int64_t last = start >= 0 && start < end && end <= length ? end : length;
        void* storage = array->dataPointer();
        uint64_t width = elementWidth(elementType);
        for (int64_t i = first; i < last && storage != nullptr; ++i) {
            classlib::pujson entry;
            if (!entry.resetToObject()) {
                break;
            }
            putDecimal(entry, "index", static_cast<uint64_t>(i));
            qostl::qoString elementTypeText;
            if (width != 0) {
                // The bits start at zero because a narrow element fills only the first width
                // bytes. On a little-endian machine those are the low bytes, which is where
                // renderScalar looks.
                uint64_t bits = 0;
                std::memcpy(&bits, static_cast<const uint8_t*>(storage) + i * width, width);
                renderScalar(elementType, bits, nullptr, 0, elementTypeText, entry, false);
                entry.putString("type",
                                elementTypeText.data != nullptr ? elementTypeText.data : "");
            } else if (elementType == vm::TYPE_STRING || elementType == vm::TYPE_OBJECT) {
                // Shared cells: each read under its own lock, as a top-level one.
                vm::Value& cell = static_cast<vm::Value*>(storage)[i];
                // Expand is on for Strings, so even a long one appears in full inside its array,
                // while an object element goes out by id.
                renderValueRef(cell, elementTypeText, entry, false, elementType == vm::TYPE_STRING,
                               -1, -1, ids);
                if (!entry.has("type")) {
                    entry.putString("type",
                                    elementTypeText.data != nullptr ? elementTypeText.data : "");
                }
            }
            elementTypeText.destroy();
            entries.appendNode(entry);
        }
    }
    // In brief the list is empty but the length is still given, so an array handed out by
    // reference shows its size before it is opened.
    object.insertNode("value", entries);
    putDecimal(object, "length", static_cast<uint64_t>(length));
}

void renderInstance(vm::Class* instance, qostl::qoString& type, classlib::pujson& object,
                    bool brief, ObjectIdTable* ids) {
    setType(type, classPath(instance));
    object.putInt("valuetype", 1);
    classlib::pujsonArray entries;
    if (!entries.resetToArray()) {
        return;
    }
    // The enclosing object, if there is one, comes first as a member of its own, then the fields,
    // then the statics. In brief none of them is read and the list stays empty.
    if (!brief) {
        vm::Object* parent = instance->parentLink();
        if (parent != nullptr && parent->kind() == vm::KIND_INSTANCE) {
            vm::Object* enclosing = static_cast<vm::Instance*>(parent)->enclosing();
            if (enclosing != nullptr) {
                BorrowedCell cell(enclosing);
                appendMember(entries, "ownner", 6, &cell.cell, ids);
            }
        }
        appendTable(entries, instance->fieldTable(), ids);
        appendTable(entries, instance->staticTable(), ids);
    }
    object.insertNode("value", entries);
}

// Picks the rendering by the target's kind and answers whether a type text came out. An instance
// wrapper is replaced by its nested object, which must be of the class kind, so the function calls
// itself at most once more.
bool renderObject(vm::Object* target, qostl::qoString& type, classlib::pujson& object, bool brief,
                  int64_t start, int64_t end, ObjectIdTable* ids) {
    switch (target->kind()) {
        case vm::KIND_ARRAY:
            renderArray(static_cast<vm::Array*>(target), type, object, brief, start, end, ids);
            return type.length != 0;
        case vm::KIND_INSTANCE: {
            vm::Object* nested = static_cast<vm::Instance*>(target)->nested();
            if (nested == nullptr || nested->kind() != vm::KIND_CLASS) {
                return false;
            }
            return renderObject(nested, type, object, brief, start, end, ids);
        }
        case vm::KIND_CLASS: {
            auto* cls = static_cast<vm::Class*>(target);
            // One kind covers both an instance's object and the class itself. A class lists only
            // its statics, and in brief it gives nothing but its type text, which is all that
            // renderArray needs from an element class.
            if (cls->isInstanceObject()) {
                renderInstance(cls, type, object, brief, ids);
                return type.length != 0;
            }
            setType(type, classPath(cls));
            if (!brief) {
                classlib::pujsonArray entries;
                if (entries.resetToArray()) {
                    appendTable(entries, cls->staticTable(), ids);
                    object.insertNode("value", entries);
                }
                object.putInt("valuetype", 1);
            }
            return type.length != 0;
        }
        default:
            return false;
    }
}

}  // namespace

// --- Locks ------------------------------------------------------------------------

bool tryLockRead(vm::Value& cell, bool& locked) {
    // Cleared first, so that unlockRead does nothing after a refusal.
    locked = false;
    if (!cell.isShared()) {
        return true;
    }
    // The guard protects the reader count for a few instructions. It is tried once, so a thread
    // that merely holds the guard at that moment also causes a refusal, even if no one is writing
    // the cell.
    std::atomic_ref<uint16_t> guard(cell.lock.guard);
    uint16_t expected = 0;
    if (!guard.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return false;
    }
    std::atomic_ref<int32_t> count(cell.lock.count);
    // The test for a writer and the raising of the count both happen under the guard, so no thread
    // that takes the guard first can become the writer between them.
    bool free = count.load(std::memory_order_acquire) != vm::ValueReadLock::WRITER;
    if (free) {
        count.fetch_add(1, std::memory_order_acquire);
    }
    guard.store(0, std::memory_order_release);
    locked = free;
    return free;
}

// A cell that is not shared passes tryLockRead with locked still false. Unlocking it regardless
// would lower a count that was never raised.
void unlockRead(vm::Value& cell, bool locked) {
    if (locked) {
        cell.lock.unlockShared();
    }
}

// --- Rendering ------------------------------------------------------------------------

bool renderValue(vm::Value& value, qostl::qoString& type, classlib::pujson& object, bool brief,
                 int64_t start, int64_t end, ObjectIdTable* ids) {
    // An old text left in type would pass for success, since the result is judged by its length.
    // No lock is taken on this cell here; renderValueRef takes it before calling.
    type.clear(false);
    uint8_t code = value.typeCode();
    // An object cell without an object is shown as null, with type "/" and value "nilptr", so
    // renderObject gets no null target from here.
    if (code == vm::TYPE_OBJECT && value.payload == 0) {
        code = vm::TYPE_NULL;
    }
    // This relies on the order of the type codes: all scalars, Strings included, must stay at or
    // below TYPE_MARKER.
    if (code <= vm::TYPE_MARKER) {
        const char* text = code == vm::TYPE_STRING ? value.textPayload() : nullptr;
        renderScalar(code, value.payload, text, value.length, type, object, brief);
        return type.length != 0;
    }
    if (code != vm::TYPE_OBJECT) {
        return false;
    }
    return renderObject(value.objectPayload(), type, object, brief, start, end, ids);
}

bool renderValueRef(vm::Value& value, qostl::qoString& type, classlib::pujson& object, bool brief,
                    bool expand, int64_t start, int64_t end, ObjectIdTable* ids) {
    bool locked = false;
    // The refusal is written into both the type and the value, so callers that ignore the result
    // still have something to show. From here on the lock is held while members are rendered;
    // their locks are tried without waiting, so this cannot deadlock on them.
    if (!tryLockRead(value, locked)) {
        setType(type, ACCESS_DENIED);
        object.putString("value", ACCESS_DENIED);
        object.putInt("valuetype", 0);
        return false;
    }
    uint8_t code = value.typeCode();
    bool isObject = code == vm::TYPE_OBJECT && value.payload != 0;
    // A String of length 255 is still given inline, one of 256 goes by reference.
    bool longText =
        code == vm::TYPE_STRING && value.payload != 0 && value.length >= INLINE_STRING_LIMIT;
    if (!brief && !expand && (isObject || longText)) {
        if (isObject) {
            // The brief rendering supplies the type text, the valuetype and, for an array, its
            // length, without opening the contents.
            renderValue(value, type, object, true, -1, -1, ids);
        } else {
            // Only Strings of at least INLINE_STRING_LIMIT come here, so with the present
            // constants n is 64. The comparison matters only if the limit is set below
            // THUMB_BYTES.
            uint64_t n = value.length < THUMB_BYTES ? value.length : THUMB_BYTES;
            TextCopy thumb(value.textPayload(), n);
            object.putString("thumb", thumb.c_str());
            setType(type, "String");
        }
        object.putString("type", type.data != nullptr ? type.data : "");
        // The id is taken while the read lock is still held, so that the value cannot be replaced
        // before the table has its own hold on it. Without a table, or when nothing could be held,
        // the id is "0".
        putDecimal(object, "object_id", ids != nullptr ? ids->idFor(value) : 0);
    } else {
        renderValue(value, type, object, expand ? false : brief, start, end, ids);
    }
    unlockRead(value, locked);
    return true;
}

// The rendering is built as an object of its own and stored as text, so "value" is a string with
// JSON inside: an int 5 gives type "int" and a text whose own value is "5 [0x5]". If that object
// cannot be made, both keys hold empty texts.
void renderField(classlib::pujson& entry, vm::Value& value, ObjectIdTable* ids) {
    classlib::pujson rendering;
    qostl::qoString type;
    qostl::qoString text;
    if (rendering.resetToObject()) {
        renderValueRef(value, type, rendering, false, false, -1, -1, ids);
        rendering.toText(text, false);
    }
    entry.putString("type", type.data != nullptr ? type.data : "");
    entry.putString("value", text.data != nullptr ? text.data : "");
    type.destroy();
    text.destroy();
}

// --- Ids ----------------------------------------------------------------------------------

ObjectIdTable::~ObjectIdTable() {
    // The counted holds must be given back before the maps go, since the maps store bare payloads
    // and know nothing of the counts.
    clear();
    byPayload_.destroy();
    byId_.destroy();
}

uint64_t ObjectIdTable::idFor(const vm::Value& cell) {
    uint8_t code = cell.typeCode();
    if ((code != vm::TYPE_OBJECT && code != vm::TYPE_STRING) || cell.payload == 0) {
        return 0;
    }
    lock_.acquire();
    auto known = byPayload_.findNode(cell.payload);
    if (known != nullptr) {
        // The payload is an address, so type and length are compared too: two texts that start at
        // the same address but differ in length do not share an id. The stored type is masked
        // because it may carry the foreign-text flag.
        auto held = byId_.findNode(known->value);
        if (held != nullptr && (held->value.type & vm::TYPE_MASK) == code &&
            held->value.length == cell.length) {
            uint64_t id = known->value;
            lock_.release();
            return id;
        }
    }
    // The counter is raised before use, so the first id is 1 and 0 stays free to mean that nothing
    // is held. A failed insert uses up its number.
    uint64_t id = ++next_;
    Held held{cell.payload, cell.length, code};
    if (byId_.insert(id, held).node == nullptr) {
        lock_.release();
        return 0;
    }
    byPayload_.insert(cell.payload, id);
    // The count is raised only once the entry is in, so the failure above has nothing to give
    // back. It is raised under the table's lock, so clear cannot release the value before it has
    // been counted.
    if (code == vm::TYPE_OBJECT) {
        vm::addRef(cell.objectPayload());
    } else if ((cell.flags() & vm::FLAG_FOREIGN_TEXT) == 0) {
        vm::StringBuffer::addRef(cell.textPayload());
    } else {
        // Foreign text is not counted: the image or the static empty text keeps it.
        held.type =
            static_cast<uint8_t>(vm::TYPE_STRING) | static_cast<uint8_t>(vm::FLAG_FOREIGN_TEXT);
        byId_.insert(id, held);
    }
    lock_.release();
    return id;
}

bool ObjectIdTable::find(uint64_t id, vm::Value& out) {
    lock_.acquire();
    auto node = byId_.findNode(id);
    bool found = node != nullptr;
    if (found) {
        // Whatever out held is overwritten without being released, so pass a cell that owns
        // nothing. No count is added, so out must not be released as an owner either.
        out.payload = node->value.payload;
        out.length = node->value.length;
        out.owner = nullptr;
        out.storeTypeByte(node->value.type & vm::TYPE_MASK);
    }
    lock_.release();
    return found;
}

uint64_t ObjectIdTable::size() {
    lock_.acquire();
    uint64_t n = byId_.count();
    lock_.release();
    return n;
}

void ObjectIdTable::clear() {
    // The holds are first copied to a local list and both maps emptied under the lock, so once it
    // is released no other thread can find an id whose value is about to go.
    qostl::qoVector<Held> taken;
    lock_.acquire();
    for (auto it = byId_.begin(); it != byId_.end(); ++it) {
        taken.append(&it.value(), 1);
    }
    // The counter next_ is left alone, so an id from before the clear cannot name a value added
    // later.
    byId_.clear();
    byPayload_.clear();
    lock_.release();
    // Released outside the lock: a release may run a finaliser.
    for (uint64_t i = 0; i < taken.size; ++i) {
        const Held& held = taken.data[i];
        // Each release mirrors the count taken in idFor: objects and counted texts give one back,
        // foreign texts took none.
        if ((held.type & vm::TYPE_MASK) == vm::TYPE_OBJECT) {
            vm::releaseRef(reinterpret_cast<vm::Object*>(held.payload));
        } else if ((held.type & vm::FLAG_FOREIGN_TEXT) == 0) {
            vm::StringBuffer::release(reinterpret_cast<const char*>(held.payload));
        }
    }
    taken.destroy();
}

bool parseInteger64(const char* text, int64_t& out) {
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    // A lone "0" goes through as octal zero. "010" gives 8, while "08" and "0x10" are refused at
    // the first character that is not an octal digit.
    uint64_t base = *p == '0' ? 8 : 10;
    // The negative side reaches one further, to 2^63, so that the smallest 64-bit number can be
    // read.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    for (; *p != '\0'; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (*p < '0' || digit >= base) {
            return false;
        }
        // Tested before multiplying, so value never passes the limit. With 922337203685477580 read
        // so far, a next digit 7 fits; an 8 fits only after a minus sign.
        if (value > (limit - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    // The negation is done unsigned, since 2^63 has no positive signed form; it wraps to itself
    // and becomes the smallest int64_t. Only here is out written, so a refused text leaves it as
    // it was.
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

}  // namespace debugger
