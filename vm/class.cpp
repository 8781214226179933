/*
 * Builds class objects and their instances, gives access to their members and answers type tests.
 * Both are the same C++ type, told apart by instanceFlag: newInstance makes an object that borrows
 * its class's method tables and statics but gets its own copies of the fields and inner-class
 * cells. Member calls carry a level and an index; level 0 uses the object's own tables, and a
 * higher level goes to the outward object. The parent and closure links are counted as edges,
 * which setParent and bindClosure add and clear() gives back. Names, native methods and the
 * finaliser should be set on the class before newInstance copies from it.
 */
#include "vm/class.h"

#include <cstring>
#include <new>

#include "exec/exceptions.h"
#include "exec/methodtable.h"
#include "exec/nativeregistry.h"
#include "exec/scriptcalls.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "vm/cellaccess.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/membertable.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace vm {

namespace {

// An instance's name record: the creation address as "0x%08X@", then its class
// name. Every new instance has one, so it is written without the formatter, in
// one block when the name is short.
bool writeInstanceName(qostl::qoString& name, uint32_t at, const qostl::qoString& className) {
    // Two characters of "0x", eight digits and the "@".
    constexpr uint64_t PREFIX = 11;
    char text[128] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) {
        // The digits run from the highest four bits to the lowest, with leading zeros: 0x1A2B
        // becomes 0x00001A2B@.
        text[2 + i] = qostl::upperHexDigit(at >> (28 - 4 * i));
    }
    text[10] = '@';
    uint64_t tail = className.length != 0 ? std::strlen(className.data) : 0;
    // The buffer leaves 128 - 11 = 117 bytes for the class name. No terminator is copied, since
    // assignBytes is given the length.
    if (tail <= sizeof text - PREFIX) {
        if (tail != 0) {
            std::memcpy(text + PREFIX, className.data, tail);
        }
        return name.assignBytes(text, PREFIX + tail);
    }
    return name.assignBytes(text, PREFIX) && name.appendString(className) != 0;
}

// The depth at which a superclass walk gives up: a malformed image may make a
// class its own ancestor.
constexpr uint32_t MAX_SUPERCLASS_DEPTH = 4096;

// A table that was never made looks to the callers like a missing member: they get null and leave
// everything as it is.
Value* tableCell(MemberTable* table, int64_t index) {
    return table == nullptr ? nullptr : table->cell(index);
}

void* methodEntry(exec::MethodTable* table, int64_t index) {
    return table == nullptr ? nullptr : table->entry(index);
}

}  // namespace

Class::Class()
    : instanceFlag(0),
      heapBlock(0),
      builtinTypeNumber(0),
      methodsA(nullptr),
      methodsB(nullptr),
      fields(nullptr),
      statics(nullptr),
      innerClasses(nullptr),
      captured(nullptr),
      constructor(nullptr),
      finaliser(nullptr),
      library(nullptr),
      parent(nullptr),
      superclassCell(nullptr),
      path(nullptr) {
    // The kind is what permits the casts from Object to Class, in isAssignableTo for one.
    setKind(KIND_CLASS);
    setTypeCode(TYPE_OBJECT);
}

// Destroys the name alone; the tables and the counted links are given back by clear().
Class::~Class() {
    className.destroy();
}

// The memory comes from qoAlloc and the object is constructed in place, so it must end through
// freeToPool, not through delete.
Class* Class::create(Collector* collector) {
    void* block = qostl::qoAlloc(sizeof(Class));
    if (block == nullptr) {
        return nullptr;
    }
    Class* cls = ::new (block) Class();
    cls->heapBlock = 1;
    if (collector != nullptr) {
        collector->registerObject(cls);
    } else {
        // With no collector to register it, the object starts with one direct reference that the
        // creator has to give back.
        cls->directRefs = 1;
    }
    return cls;
}

void Class::freeToPool(VirtualMachine* machine) {
    // heapBlock records where the memory came from: a block made by create() is freed here, while
    // an object of the machine's pool goes back to the machine.
    if (heapBlock == 0 && machine != nullptr) {
        machine->freeClassObject(this);
        return;
    }
    this->Class::~Class();
    qostl::qoFree(this);
}

// Each link is emptied before its edge is removed. Removing an edge may destroy objects whose
// teardown comes back here, and it must then find no link to remove a second time.
void Class::clear() {
    if (parent != nullptr) {
        Object* old = parent;
        parent = nullptr;
        removeEdge(old, this);
    }
    if (captured != nullptr) {
        Closesure* old = captured;
        captured = nullptr;
        removeEdge(reinterpret_cast<gcObject*>(old), this);
    }
    releaseTables();
    Object::clear();
}

void Class::releaseTables() {
    // Each table leaves the object before it is released: a release may destroy
    // objects whose teardown reaches this one.
    MemberTable* ownFields = fields;
    MemberTable* ownInner = innerClasses;
    fields = nullptr;
    innerClasses = nullptr;
    MemberTable::release(ownFields);
    MemberTable::release(ownInner);
    // The parent edge may already be gone, and the class with it, because clear() drops it first.
    // So an instance just forgets the borrowed pointers and must not look into the tables.
    if (instanceFlag != 0) {
        // The class's own: shared, not freed here.
        methodsA = nullptr;
        methodsB = nullptr;
        statics = nullptr;
        return;
    }
    MemberTable* ownStatics = statics;
    exec::MethodTable* a = methodsA;
    exec::MethodTable* b = methodsB;
    statics = nullptr;
    methodsA = nullptr;
    methodsB = nullptr;
    MemberTable::release(ownStatics);
    exec::MethodTable::destroy(a);
    exec::MethodTable::destroy(b);
}

// Runs the script finaliser on an instance; a class object, a missing finaliser or a null context
// makes it do nothing.
void Class::finalize(Context* ctx) {
    if (instanceFlag == 0 || finaliser == nullptr || ctx == nullptr) {
        return;
    }
    // This cell holds the object while the script runs, and is cleared last, after whatever the
    // finaliser returned has been let go.
    Value self;
    self.setObject(this);
    Value result;
    exec::callScriptMethodOn(ctx, self, finaliser, 0, &result);
    result.clear();
    self.clear();
}

bool Class::newInstance(Context* ctx, Value* result) {
    // Strings are plain values, not Class objects, so an instance of the string class is the empty
    // string.
    if (this == wellKnownClasses().string) {
        result->setStringLiteral(nullptr, 0);
        return true;
    }
    // An object that is itself an instance cannot serve as a class; this gives false without
    // raising here.
    if (instanceFlag != 0) {
        return false;
    }
    VirtualMachine* machine = collector == nullptr ? nullptr : collector->machine();
    // The instance comes from the same kind of memory as its class: a block of its own if the
    // class has one or no machine is known, otherwise the machine's pool.
    Class* made =
        heapBlock != 0 || machine == nullptr ? create(collector) : machine->newClassObject();
    if (made == nullptr) {
        exec::throwNullPointer(ctx);
        return false;
    }
    // From here on the object clears as an instance: it never frees what it
    // shares with its class.
    made->instanceFlag = 1;
    // The result cell takes its hold before the creation reference is given back. In the opposite
    // order nothing would hold the new object in between.
    result->setObject(made);
    releaseRef(made);
    // This edge keeps the class alive as long as the instance, and with it the tables borrowed in
    // the next lines.
    made->setParent(this);
    made->methodsA = methodsA;
    made->methodsB = methodsB;
    made->statics = statics;
    made->finaliser = finaliser;
    made->constructor = constructor;
    made->library = library;
    made->path = path;
    bool copied = true;
    if (fields != nullptr) {
        // Fields are copied so that each instance has its own values. A null table after the call
        // means that the copy failed, which is reported below.
        made->fields = fields->copyForInstance(ctx, result);
        copied = made->fields != nullptr;
    }
    if (copied && innerClasses != nullptr) {
        made->innerClasses = innerClasses->copyForInstance(ctx, result);
        copied = made->innerClasses != nullptr;
    }
    uint64_t at = 0;
    // Without a context, or with neither a code base nor a program counter, the address stays 0
    // and the name starts with 0x00000000@.
    if (ctx != nullptr && (ctx->codeBase != nullptr || ctx->pc != 0)) {
        at = reinterpret_cast<uintptr_t>(ctx->codeBase) + ctx->pc;
    }
    // The name shows the low 32 bits of the address: 0x7F12345678 appears as 0x12345678.
    if (!copied || !writeInstanceName(made->className, static_cast<uint32_t>(at), className)) {
        // Clearing the cell gives up its hold on the half-built object, which is already marked as
        // an instance and so leaves the class's tables alone.
        result->clear();
        exec::throwOutOfMemory(ctx);
        return false;
    }
    // Marked after the last step that can fail, so an instance given up above is not marked for
    // the finaliser.
    if (finaliser != nullptr) {
        made->storeState(STATE_FINALIZER_DUE);
    }
    return true;
}

// Member operations. At a level above 0 an instance asks its parent link for the
// outer twin; a loaded class has no enclosing instance and answers nothing.

#define OUTWARD_CELL(call)                           \
    if (level > 0) {                                 \
        Object* out = outward();                     \
        return out == nullptr ? nullptr : out->call; \
    }
// Returns from the enclosing method whenever level is above 0, even if there is no outward object,
// so the code after it works on this object alone. The level is handed to the outer twin
// unchanged.
#define OUTWARD_DO(call)               \
    if (level > 0) {                   \
        if (Object* out = outward()) { \
            out->call;                 \
        }                              \
        return;                        \
    }

// Looks in methodsB, the table where addNativeMethod puts entries with a nonzero group; methodCell
// looks in methodsA, which takes group 0.
void* Class::groupMethodCell(int32_t level, int64_t index) {
    OUTWARD_CELL(outerGroupMethodCell(level, index))
    return methodEntry(methodsB, index);
}

void* Class::methodCell(int32_t level, int64_t index) {
    OUTWARD_CELL(outerMethodCell(level, index))
    return methodEntry(methodsA, index);
}

void Class::setField(int32_t level, int64_t index, Value* value) {
    OUTWARD_DO(outerSetField(level, index, value))
    Value* cell = tableCell(fields, index);
    // The value goes into the existing cell, which keeps its type: a double assigned to an int
    // field is stored as an int. A missing cell or value is passed over without raising.
    if (cell != nullptr && value != nullptr) {
        cell->assignConverted(*value);
    }
}

// An instance has the same statics pointer as its class, so a write through one instance is seen
// by the class and its other instances.
void Class::setStatic(int32_t level, int64_t index, Value* value) {
    OUTWARD_DO(outerSetStatic(level, index, value))
    Value* cell = tableCell(statics, index);
    if (cell != nullptr && value != nullptr) {
        cell->assignConverted(*value);
    }
}

Value* Class::secondFieldCell(int32_t level, int64_t index) {
    OUTWARD_CELL(outerSecondFieldCell(level, index))
    return tableCell(innerClasses, index);
}

// The cell belongs to the table. Don't keep the pointer across setFieldNames, which puts another
// table in its place.
Value* Class::fieldCell(int32_t level, int64_t index) {
    OUTWARD_CELL(outerFieldCell(level, index))
    return tableCell(fields, index);
}

Value* Class::staticCell(int32_t level, int64_t index) {
    OUTWARD_CELL(outerStaticCell(level, index))
    return tableCell(statics, index);
}

Value* Class::capturedCell(int32_t level, int64_t index) {
    OUTWARD_CELL(outerCapturedCell(level, index))
    if (captured == nullptr || index < 0) {
        // A negative index has to stop here: the cast below would turn -1 into the largest
        // unsigned number.
        return nullptr;
    }
    return captured->cellAt(static_cast<uint64_t>(index));
}

// Level 0 gives the object itself. If a higher level finds no outward object, the result is left
// as it was.
void Class::thisAtLevel(Context* ctx, int32_t level, Value* result) {
    OUTWARD_DO(outerThisAtLevel(ctx, level, result))
    result->setObject(this);
}

void Class::setCaptured(int32_t level, int64_t index, Value* value) {
    OUTWARD_DO(outerSetCaptured(level, index, value))
    Value* cell = capturedCell(0, index);
    // Level 0 is passed because outer levels have left already; capturedCell then supplies the
    // checks for a missing closure and a negative index.
    if (cell != nullptr && value != nullptr) {
        cell->assignConverted(*value);
    }
}

// The compound operations: the instance variable's cell, changed in place by the
// Value operators, the result receiving the new (or, after x++ and x--, the old)
// value. The bitwise and remainder operators take their operand as a long.
#define FIELD_CELL()                            \
    Value* cell = tableCell(fields, index);     \
    if (cell == nullptr || result == nullptr) { \
        return;                                 \
    }
// Leaves the method before the field is touched if the operand is missing or cannot be read as a
// long; the result then stays unchanged too.
#define LONG_OPERAND()                                   \
    int64_t wide = 0;                                    \
    if (operand == nullptr || !operand->getLong(wide)) { \
        return;                                          \
    }

// The operand becomes a plain number before the field changes, so a field can be its own operand:
// with 5 in it, wide is 5 and the field ends as 0.
void Class::fieldXorAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTWARD_DO(outerFieldXorAssign(level, index, operand, result))
    FIELD_CELL()
    LONG_OPERAND()
    cell->bitXorAssign(wide, *result);
}
void Class::fieldOrAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTWARD_DO(outerFieldOrAssign(level, index, operand, result))
    FIELD_CELL()
    LONG_OPERAND()
    cell->bitOrAssign(wide, *result);
}
void Class::fieldAndAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTWARD_DO(outerFieldAndAssign(level, index, operand, result))
    FIELD_CELL()
    LONG_OPERAND()
    cell->bitAndAssign(wide, *result);
}
void Class::fieldRemAssign(Context* ctx, int32_t level, int64_t index, Value* operand,
                           Value* result) {
    OUTWARD_DO(outerFieldRemAssign(ctx, level, index, operand, result))
    FIELD_CELL()
    LONG_OPERAND()
    cell->remAssign(ctx, wide, *result);
}
void Class::fieldDivAssign(Context* ctx, int32_t level, int64_t index, Value* operand,
                           Value* result) {
    OUTWARD_DO(outerFieldDivAssign(ctx, level, index, operand, result))
    FIELD_CELL()
    if (operand != nullptr) {
        // The operand goes on as a cell, not as a long, so that divAssign still sees its type, a
        // double included. Multiplication, subtraction and addition do the same.
        cell->divAssign(ctx, *operand, *result);
    }
}
void Class::fieldMulAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTWARD_DO(outerFieldMulAssign(level, index, operand, result))
    FIELD_CELL()
    if (operand != nullptr) {
        cell->mulAssign(*operand, *result);
    }
}
void Class::fieldSubAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTWARD_DO(outerFieldSubAssign(level, index, operand, result))
    FIELD_CELL()
    if (operand != nullptr) {
        cell->subAssign(*operand, *result);
    }
}
void Class::fieldAddAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTWARD_DO(outerFieldAddAssign(level, index, operand, result))
    FIELD_CELL()
    if (operand != nullptr) {
        cell->addAssign(*operand, *result);
    }
}
// The count arrives as a plain number and is passed on as it is, so no operand cell has to be
// read.
void Class::fieldShrAssign(int32_t level, int64_t index, int32_t count, Value* result) {
    OUTWARD_DO(outerFieldShrAssign(level, index, count, result))
    FIELD_CELL()
    cell->shrAssign(count, *result);
}
void Class::fieldShlAssign(int32_t level, int64_t index, int32_t count, Value* result) {
    OUTWARD_DO(outerFieldShlAssign(level, index, count, result))
    FIELD_CELL()
    cell->shlAssign(count, *result);
}

void Class::fieldAssign(int32_t level, int64_t index, Value* value, Value* result) {
    OUTWARD_DO(outerFieldAssign(level, index, value, result))
    Value* cell = tableCell(fields, index);
    // Unlike the compound operations, this one accepts a null result: the field is still assigned,
    // and just the copy for the caller is left out.
    if (cell == nullptr || value == nullptr) {
        return;
    }
    cell->assignConverted(*value);
    if (result != nullptr) {
        // Taken from the cell and not from the value, so the caller gets what was stored:
        // assigning a double to an int field yields the int.
        result->assign(*cell);
    }
}

void Class::fieldPreDecrement(int32_t level, int64_t index, Value* result) {
    OUTWARD_DO(outerFieldPreDecrement(level, index, result))
    FIELD_CELL()
    cell->preDecrement(*result);
}
void Class::fieldPreIncrement(int32_t level, int64_t index, Value* result) {
    OUTWARD_DO(outerFieldPreIncrement(level, index, result))
    FIELD_CELL()
    cell->preIncrement(*result);
}
// With 5 in the field, the result is 5 and the field 4; fieldPreDecrement would give 4 for both.
void Class::fieldPostDecrement(int32_t level, int64_t index, Value* result) {
    OUTWARD_DO(outerFieldPostDecrement(level, index, result))
    FIELD_CELL()
    cell->postDecrement(*result);
}
void Class::fieldPostIncrement(int32_t level, int64_t index, Value* result) {
    OUTWARD_DO(outerFieldPostIncrement(level, index, result))
    FIELD_CELL()
    cell->postIncrement(*result);
}

#undef LONG_OPERAND
#undef FIELD_CELL
#undef OUTWARD_CELL
#undef OUTWARD_DO

// Swaps the counted link to the closure. Binding the same closure again returns early, since its
// edge is already counted.
void Class::bindClosure(Closesure* closure) {
    Closesure* previous = captured;
    if (previous == closure) {
        return;
    }
    captured = closure;
    if (closure != nullptr) {
        // The previous closure is handed over in the same call; this branch has no removeEdge of
        // its own.
        addEdge(reinterpret_cast<gcObject*>(closure), this, reinterpret_cast<gcObject*>(previous));
    } else if (previous != nullptr) {
        removeEdge(reinterpret_cast<gcObject*>(previous), this);
    }
}

Object* Class::superclass() const {
    if (superclassCell == nullptr) {
        return nullptr;
    }
    // The pointer comes without a reference of its own, so it is good while the cell goes on
    // holding the class. A cell that holds no object gives null.
    return heldObject(*superclassCell);
}

// Walks upward starting one step above this object, which is itself not compared at the start. If
// C extends B and B extends A, asking C about A compares B, then A, and answers true.
bool Class::isAssignableTo(Object* cls) {
    Object* super = instanceFlag != 0 ? parent : superclass();
    for (uint32_t depth = 0; super != nullptr && depth < MAX_SUPERCLASS_DEPTH; ++depth) {
        if (super == cls) {
            return true;
        }
        // An ancestor of another kind has its own rule and answers for the rest of the chain.
        if (super->kind() != KIND_CLASS) {
            return super->isAssignableTo(cls);
        }
        auto* next = static_cast<Class*>(super);
        super = next->instanceFlag != 0 ? next->parent : next->superclass();
    }
    return false;
}

// A class object fails this test even if its parent would match; isInstanceOf does not look at the
// flag.
bool Class::isInstanceTest(Object* cls) {
    return instanceFlag != 0 && isInstanceOf(cls);
}

bool Class::isInstanceOf(Object* cls) {
    if (parent == nullptr) {
        return false;
    }
    // The direct class is compared here because isAssignableTo, called on it below, begins with
    // its superclass.
    if (parent == cls) {
        return true;
    }
    return parent->isAssignableTo(cls);
}

// Keeps the link and its edge in step, as bindClosure does: the same parent is not counted twice,
// a new one is added with the previous handed over, and null removes the old edge.
void Class::setParent(Object* object) {
    Object* previous = parent;
    if (previous == object) {
        return;
    }
    parent = object;
    if (object != nullptr) {
        addEdge(object, this, previous);
    } else if (previous != nullptr) {
        removeEdge(previous, this);
    }
}

// newInstance puts this name behind the address in each instance's name. Instances made earlier
// keep the name they were given.
bool Class::setSimpleName(const char* text, uint64_t length) {
    return className.assignBytes(text, length);
}

bool Class::setFieldNames(const char* const* names, uint64_t n) {
    // The new table is complete before the old one is replaced, so on failure the class keeps its
    // present fields.
    MemberTable* table = MemberTable::fromNames(names, n);
    if (table == nullptr) {
        return false;
    }
    table->setOwner(this);
    MemberTable* old = fields;
    fields = table;
    MemberTable::release(old);
    return true;
}

// Call this before instances are made: newInstance copies the pointer to the statics, and an
// earlier instance would still point to the table released here.
bool Class::setStaticNames(const char* const* names, uint64_t n) {
    MemberTable* table = MemberTable::fromNames(names, n);
    if (table == nullptr) {
        return false;
    }
    table->setOwner(this);
    MemberTable* old = statics;
    statics = table;
    MemberTable::release(old);
    return true;
}

exec::NativeStubItem* Class::addNativeMethod(VirtualMachine* machine,
                                             const exec::NativeEntry& entry) {
    // A reference to the member itself, so that a table created below is stored in the class at
    // once.
    exec::MethodTable*& table = entry.group != 0 ? methodsB : methodsA;
    if (table == nullptr) {
        table = exec::MethodTable::create();
        if (table == nullptr) {
            return nullptr;
        }
    }
    // A negative id means there is no usable function number; nothing is added then, though a
    // table created just above stays.
    int64_t id = machine->functionId(reinterpret_cast<const void*>(entry.function));
    if (id < 0) {
        return nullptr;
    }
    exec::NativeStubItem* item = table->addNative(machine, id, entry.function);
    // Just a group 0 entry can become the finaliser. The address of its stub item is kept as the
    // code pointer that finalize() passes to the script call.
    if (item != nullptr && entry.group == 0 && entry.finaliser != 0) {
        finaliser = reinterpret_cast<const uint8_t*>(item);
    }
    return item;
}

}  // namespace vm
