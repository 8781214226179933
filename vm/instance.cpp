/*
 * Implements a link object that forwards each object operation to one of two objects it holds.
 * Operations on the nested class go to nested() with their level unchanged, while the outer twins
 * go to enclosing() with the level reduced by one. When the Value asked holds no object, a
 * forwarder returns null, zero or false, or does nothing. newInstance closes the circle by making
 * the link the parent of the object it made, so later outer accesses on that object come back
 * here.
 */
#include "vm/instance.h"

#include <new>

#include "foundation/memory.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/collector.h"
#include "vm/virtualmachine.h"

namespace vm {

Instance::Instance() {
    setKind(KIND_INSTANCE);
    // Both Values learn their owner before anything can be assigned to them, so an object stored
    // later is held on behalf of this link.
    enclosingInstance.setOwner(this);
    nestedClass.setOwner(this);
}

Instance::~Instance() = default;

// With a machine the link comes ready from its pool and the collector argument is not used.
// Without one the collector is dereferenced unchecked, so it must not be null.
Instance* Instance::create(VirtualMachine* machine, Collector* collector) {
    if (machine != nullptr) {
        return machine->newInstanceLink();
    }
    void* block = qostl::qoAlloc(sizeof(Instance));
    if (block == nullptr) {
        return nullptr;
    }
    // The block is raw memory, so the object is constructed in place; freeToPool has to undo the
    // two steps separately.
    auto* link = ::new (block) Instance();
    collector->registerObject(link);
    return link;
}

// The machine argument must match the one given to create: a pool block goes back through the
// machine, a heap block through qoFree. The link must not be used after either path.
void Instance::freeToPool(VirtualMachine* machine) {
    if (machine != nullptr) {
        machine->freeInstanceLink(this);
        return;
    }
    // The qualified call runs exactly this class's destructor, without virtual dispatch, and
    // leaves the memory for qoFree to release.
    this->Instance::~Instance();
    qostl::qoFree(this);
}

// The override replaces the base version, so Object::clear has to be called explicitly. Once the
// Values are empty, the forwarders below take their no-object branch.
void Instance::clear() {
    enclosingInstance.clear();
    nestedClass.clear();
    Object::clear();
}

// Null when the Value holds no object; the outer twins test for that before they forward.
Object* Instance::enclosing() const {
    return heldObject(enclosingInstance);
}

Object* Instance::nested() const {
    return heldObject(nestedClass);
}

// The context is accepted but not used; the assignment goes through the Value, which already knows
// its owner.
void Instance::setEnclosing(Context*, Value& value) {
    enclosingInstance.assign(value);
}

void Instance::setNested(Context*, Value& value) {
    nestedClass.assign(value);
}

// Slots 7 to 11 ask the nested class.

int64_t Instance::reserved7() {
    // With no nested class the answer is 0 here and null in the four pointer slots that follow.
    Object* n = nested();
    return n == nullptr ? 0 : n->reserved7();
}
void* Instance::reserved8() {
    Object* n = nested();
    return n == nullptr ? nullptr : n->reserved8();
}
void* Instance::reserved9() {
    Object* n = nested();
    return n == nullptr ? nullptr : n->reserved9();
}
void* Instance::dataPointer() {
    Object* n = nested();
    return n == nullptr ? nullptr : n->dataPointer();
}
void* Instance::pointerPayload() {
    Object* n = nested();
    return n == nullptr ? nullptr : n->pointerPayload();
}

// The nested class does the making and writes the new object to result; the link then only
// redirects that object's parent. When the nested class fails, false is passed on and no parent is
// changed.
bool Instance::newInstance(Context* ctx, Value* result) {
    Object* n = nested();
    if (n == nullptr || !n->newInstance(ctx, result)) {
        return false;
    }
    // The new object is read back from result, since newInstance reports only success or failure.
    // The kind test guards the static_cast: an object of another kind is returned as it was made,
    // with its parent untouched.
    Object* made = heldObject(*result);
    if (made != nullptr && made->kind() == KIND_CLASS) {
        // The edge to the nested class becomes an edge to this link.
        static_cast<Class*>(made)->setParent(this);
    }
    return true;
}

// Slots 13 to 37: the nested class's own operation, level unchanged.

#define NESTED_CELL(call) \
    Object* n = nested(); \
    return n == nullptr ? nullptr : n->call;
// Does nothing without a nested class, so a result argument then keeps whatever the caller had in
// it. Both macros bring their own semicolons, and NESTED_CELL declares a variable and returns, so
// it has to be the whole body of a function.
#define NESTED_DO(call)         \
    if (Object* n = nested()) { \
        n->call;                \
    }

// For example, groupMethodCell(2, 5) on the link becomes groupMethodCell(2, 5) on the nested
// class; callers must expect null when there is none.
void* Instance::groupMethodCell(int32_t level, int64_t index) {
    NESTED_CELL(groupMethodCell(level, index))
}
void* Instance::methodCell(int32_t level, int64_t index) {
    NESTED_CELL(methodCell(level, index))
}
void Instance::setField(int32_t level, int64_t index, Value* value) {
    NESTED_DO(setField(level, index, value))
}
// From here to capturedCell the closing brace of one function shares a line with the signature of
// the next. Each body is still a single macro call, so take care to keep the braces paired when
// editing.
void Instance::setStatic(int32_t level, int64_t index, Value* value){
    NESTED_DO(setStatic(level, index, value))} Value* Instance::secondFieldCell(int32_t level,
                                                                                int64_t index){
    NESTED_CELL(secondFieldCell(level, index))} Value* Instance::fieldCell(int32_t level,
                                                                           int64_t index){
    NESTED_CELL(fieldCell(level, index))} Value* Instance::staticCell(int32_t level, int64_t index){
    NESTED_CELL(staticCell(level, index))} Value* Instance::capturedCell(int32_t level,
                                                                         int64_t index) {
    NESTED_CELL(capturedCell(level, index))
}
void Instance::thisAtLevel(Context* ctx, int32_t level, Value* result) {
    NESTED_DO(thisAtLevel(ctx, level, result))
}
void Instance::setCaptured(int32_t level, int64_t index, Value* value) {
    NESTED_DO(setCaptured(level, index, value))
}
// The compound assignments are carried out wholly by the nested class, from reading the field to
// writing result; the link does no arithmetic.
void Instance::fieldXorAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    NESTED_DO(fieldXorAssign(level, index, operand, result))
}
void Instance::fieldOrAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    NESTED_DO(fieldOrAssign(level, index, operand, result))
}
void Instance::fieldAndAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    NESTED_DO(fieldAndAssign(level, index, operand, result))
}
// Remainder and division also pass the context on, which the other compound assignments do not
// take.
void Instance::fieldRemAssign(Context* ctx, int32_t level, int64_t index, Value* operand,
                              Value* result) {
    NESTED_DO(fieldRemAssign(ctx, level, index, operand, result))
}
void Instance::fieldDivAssign(Context* ctx, int32_t level, int64_t index, Value* operand,
                              Value* result) {
    NESTED_DO(fieldDivAssign(ctx, level, index, operand, result))
}
void Instance::fieldMulAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    NESTED_DO(fieldMulAssign(level, index, operand, result))
}
void Instance::fieldSubAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    NESTED_DO(fieldSubAssign(level, index, operand, result))
}
void Instance::fieldAddAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    NESTED_DO(fieldAddAssign(level, index, operand, result))
}
// The shifts take a plain int32_t count where the other compound forms take an operand Value.
void Instance::fieldShrAssign(int32_t level, int64_t index, int32_t count, Value* result) {
    NESTED_DO(fieldShrAssign(level, index, count, result))
}
void Instance::fieldShlAssign(int32_t level, int64_t index, int32_t count, Value* result) {
    NESTED_DO(fieldShlAssign(level, index, count, result))
}
void Instance::fieldAssign(int32_t level, int64_t index, Value* value, Value* result) {
    NESTED_DO(fieldAssign(level, index, value, result))
}
void Instance::fieldPreDecrement(int32_t level, int64_t index, Value* result) {
    NESTED_DO(fieldPreDecrement(level, index, result))
}
void Instance::fieldPreIncrement(int32_t level, int64_t index, Value* result) {
    NESTED_DO(fieldPreIncrement(level, index, result))
}
void Instance::fieldPostDecrement(int32_t level, int64_t index, Value* result) {
    NESTED_DO(fieldPostDecrement(level, index, result))
}
void Instance::fieldPostIncrement(int32_t level, int64_t index, Value* result) {
    NESTED_DO(fieldPostIncrement(level, index, result))
}

#undef NESTED_CELL
#undef NESTED_DO

// Slots 38 to 62: the operation one level out, on the enclosing instance.

#define OUTER_CELL(call)     \
    Object* e = enclosing(); \
    return e == nullptr ? nullptr : e->call;
// As with NESTED_DO, a missing target means that nothing is called and result stays as it was.
#define OUTER_DO(call)             \
    if (Object* e = enclosing()) { \
        e->call;                   \
    }

// The link is itself one step outwards, hence level - 1. For example, level 2, index 3 arrives
// here and asks the enclosing instance for level 1, index 3; if that instance has a parent link
// too, its link asks the next one out for level 0. The level must be at least 1 on entry, as it is
// not checked here.
void* Instance::outerGroupMethodCell(int32_t level, int64_t index) {
    OUTER_CELL(groupMethodCell(level - 1, index))
}
void* Instance::outerMethodCell(int32_t level, int64_t index) {
    OUTER_CELL(methodCell(level - 1, index))
}
void Instance::outerSetField(int32_t level, int64_t index, Value* value) {
    OUTER_DO(setField(level - 1, index, value))
}
// The definitions run together here in the same way as setStatic to capturedCell above.
void Instance::outerSetStatic(int32_t level, int64_t index, Value* value){
    OUTER_DO(setStatic(level - 1, index,
                       value))} Value* Instance::outerSecondFieldCell(int32_t level, int64_t index){
    OUTER_CELL(secondFieldCell(level - 1, index))} Value* Instance::outerFieldCell(int32_t level,
                                                                                   int64_t index){
    OUTER_CELL(fieldCell(level - 1, index))} Value* Instance::outerStaticCell(int32_t level,
                                                                              int64_t index){
    OUTER_CELL(staticCell(level - 1, index))} Value* Instance::outerCapturedCell(int32_t level,
                                                                                 int64_t index) {
    OUTER_CELL(capturedCell(level - 1, index))
}
// Level 1 asks the enclosing instance for its thisAtLevel at level 0.
void Instance::outerThisAtLevel(Context* ctx, int32_t level, Value* result) {
    OUTER_DO(thisAtLevel(ctx, level - 1, result))
}
void Instance::outerSetCaptured(int32_t level, int64_t index, Value* value) {
    OUTER_DO(setCaptured(level - 1, index, value))
}
// In the compound forms only the level changes on the way out; index, operand and result are
// handed over untouched.
void Instance::outerFieldXorAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTER_DO(fieldXorAssign(level - 1, index, operand, result))
}
void Instance::outerFieldOrAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTER_DO(fieldOrAssign(level - 1, index, operand, result))
}
void Instance::outerFieldAndAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTER_DO(fieldAndAssign(level - 1, index, operand, result))
}
void Instance::outerFieldRemAssign(Context* ctx, int32_t level, int64_t index, Value* operand,
                                   Value* result) {
    OUTER_DO(fieldRemAssign(ctx, level - 1, index, operand, result))
}
void Instance::outerFieldDivAssign(Context* ctx, int32_t level, int64_t index, Value* operand,
                                   Value* result) {
    OUTER_DO(fieldDivAssign(ctx, level - 1, index, operand, result))
}
void Instance::outerFieldMulAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTER_DO(fieldMulAssign(level - 1, index, operand, result))
}
void Instance::outerFieldSubAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTER_DO(fieldSubAssign(level - 1, index, operand, result))
}
void Instance::outerFieldAddAssign(int32_t level, int64_t index, Value* operand, Value* result) {
    OUTER_DO(fieldAddAssign(level - 1, index, operand, result))
}
void Instance::outerFieldShrAssign(int32_t level, int64_t index, int32_t count, Value* result) {
    OUTER_DO(fieldShrAssign(level - 1, index, count, result))
}
void Instance::outerFieldShlAssign(int32_t level, int64_t index, int32_t count, Value* result) {
    OUTER_DO(fieldShlAssign(level - 1, index, count, result))
}
void Instance::outerFieldAssign(int32_t level, int64_t index, Value* value, Value* result) {
    OUTER_DO(fieldAssign(level - 1, index, value, result))
}
// Whether result receives the old or the new value is decided by the enclosing instance's
// operation, so each of these four must forward to its own namesake.
void Instance::outerFieldPreDecrement(int32_t level, int64_t index, Value* result) {
    OUTER_DO(fieldPreDecrement(level - 1, index, result))
}
void Instance::outerFieldPreIncrement(int32_t level, int64_t index, Value* result) {
    OUTER_DO(fieldPreIncrement(level - 1, index, result))
}
void Instance::outerFieldPostDecrement(int32_t level, int64_t index, Value* result) {
    OUTER_DO(fieldPostDecrement(level - 1, index, result))
}
void Instance::outerFieldPostIncrement(int32_t level, int64_t index, Value* result) {
    OUTER_DO(fieldPostIncrement(level - 1, index, result))
}

#undef OUTER_CELL
#undef OUTER_DO

// Slots 64 to 68 and 70 ask the nested class.

void Instance::bindClosure(Closesure* closure) {
    // These operations act on the nested class itself, so unlike the outer twins they never reach
    // the enclosing instance.
    if (Object* n = nested()) {
        n->bindClosure(closure);
    }
}
// Here n is the attachment number, so the nested class is called cls.
Object* Instance::getAttachment(int64_t n) {
    Object* cls = nested();
    return cls == nullptr ? nullptr : cls->getAttachment(n);
}
void Instance::setAttachment(Context* ctx, int64_t n, Object* object) {
    if (Object* cls = nested()) {
        cls->setAttachment(ctx, n, object);
    }
}
void Instance::bindNativeLibrary(Context* ctx, Value* path) {
    if (Object* cls = nested()) {
        cls->bindNativeLibrary(ctx, path);
    }
}
// A link without a nested class returns silently, whereas Class::unbindNativeLibrary raises an
// exception when the class has no library.
void Instance::unbindNativeLibrary(Context* ctx) {
    if (Object* cls = nested()) {
        cls->unbindNativeLibrary(ctx);
    }
}
// The string belongs to the nested class's answer, not to the link; null means that no nested
// class is held.
const qostl::qoString* Instance::name() {
    Object* cls = nested();
    return cls == nullptr ? nullptr : cls->name();
}

bool Instance::isAssignableTo(Object* cls) {
    Object* n = nested();
    if (n == nullptr) {
        return false;
    }
    // Identity is tested first and settles the match with the nested class itself; only a
    // different class needs the nested class's own test. A null cls cannot match by identity,
    // because n is not null here.
    return n == cls || n->isAssignableTo(cls);
}

}  // namespace vm
