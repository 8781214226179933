#pragma once
// Class: the object kind of every loaded class and of every instance made from
// one; the two share this record and its operations and are told apart by the
// instance flag.
//
// A class holds two method tables (A: script methods and natives without the
// group flag; B: natives with the group flag), three member tables (instance
// variables, statics, inner-class references), its constructor and finaliser
// code, its superclass cell, its name and path and, when it declares one, the
// item of its native-library record. An instance shares the method tables, the
// statics, the code addresses and the path of its class and owns copies of the
// instance-variable and inner-class tables; its parent link is its class, or the
// Instance link through which it was made, held by an edge.
//
// Members are reached by (level, index): level 0 or below is the object's own
// tables; an instance asked at a level above 0 asks its parent link for the
// outer twin of the operation (slot n + 25). A loaded class has no way outward
// (its superclass is a cell, not an enclosing instance): asked at a level above
// 0 it yields no cell and does nothing.
//
// Class record of the program image (tag 154), little-endian, items of 12 bytes
// (u32 kind, u64 value); offsets in items count from the end of the record, its
// first byte plus item 1:
//   +0   u32 154
//   +4   item 0, kind 17: the image cell that receives the class
//   +16  item 1: length of the whole record
//   +28  item 2, kind 27: StringPoolRecord of the simple name (0: none)
//   +40  item 3: the constructor's code (0: none)
//   +52  item 4: the finaliser's code (0: none)
//   +64  item 5: kind 28 a class number (its ClassTable cell), kind 17 the cell
//        that holds the superclass (-1: none), kind 0 none
//   +76  item 6, kind 27: StringPoolRecord of the class path
//   +88  item 7: the native-library record (0: none); its address once loaded
//   +100 item 8: the library's module handle, 0 until it is bound
//   +112 u32 type number
//   +116 method table A, method table B, then the member tables: instance
//        variables (12), statics (13), inner classes (11)

#include <cstdint>

#include "exec/imagespan.h"
#include "foundation/qostring.h"
#include "vm/object.h"

namespace exec {
class MethodTable;
struct NativeEntry;
struct NativeStubItem;
}  // namespace exec

namespace vm {

class Collector;
struct MemberTable;

class Class : public Object {
public:
    Class();
    ~Class();

    // A registered loaded class holding one direct reference for the caller, in a
    // block from the heap outside the machine's pools (tests of the object model;
    // the machine's classes come from VirtualMachine::newClassObject). Its
    // instances are made the same way. Null when no memory could be had.
    static Class* create(Collector* collector);

    void freeToPool(VirtualMachine* machine) override;
    // Drops the parent link and the captured variables, releases the member
    // tables the object owns and, for a loaded class, its statics and method
    // tables; then the Object part.
    void clear() override;
    // For an instance whose class has a finaliser: runs it as a script method on
    // this object.
    void finalize(Context* ctx) override;

    bool isLoadedClass() override { return instanceFlag == 0; }
    bool isInstanceObject() override { return instanceFlag != 0; }
    // The empty String for the /String class; otherwise a new instance. False,
    // with /NullPointerException raised, when no object could be had.
    bool newInstance(Context* ctx, Value* result) override;

#define OBJECT_MEMBER_OP(slot, name, outer, Result, Params, Default) Result name Params override;
#include "vm/memberops.def"
#undef OBJECT_MEMBER_OP

    // Keeps the Closesure of captured variables, held by an edge.
    void bindClosure(Closesure* closure) override;
    // Loads and unloads the class's native library (the /Library natives).
    void bindNativeLibrary(Context* ctx, Value* path) override;
    void unbindNativeLibrary(Context* ctx) override;
    const char* nameRecord() override {
        return path;
    }
    const qostl::qoString* name() override {
        return &className;
    }
    // The superclass walk: true when a superclass, its superclass and so on is
    // cls. A class is not assignable to itself by this test.
    bool isAssignableTo(Object* cls) override;

    // The instance test: for an instance whether its class is cls or a subclass
    // of it (isInstanceOf); false for a loaded class.
    virtual bool isInstanceTest(Object* cls);
    bool isInstanceOf(Object* cls);

    // The parent link, held by an edge; the edge to the previous one is dropped.
    void setParent(Object* object);
    Object* parentLink() const {
        return parent;
    }
    // A loaded class's superclass: the cell that holds it.
    void setSuperclassCell(Value* cell) {
        superclassCell = cell;
    }
    Value* superclassCellOf() const {
        return superclassCell;
    }
    Object* superclass() const;

    int32_t typeNumber() const {
        return builtinTypeNumber;
    }
    void setTypeNumber(int32_t number) {
        builtinTypeNumber = number;
    }
    void setPath(const char* classPath) {
        path = classPath;
    }
    bool setSimpleName(const char* text, uint64_t length);

    // Registration of built-in classes: member names and natives. The names are
    // kept by address. False when no memory could be had.
    bool setFieldNames(const char* const* names, uint64_t n);
    bool setStaticNames(const char* const* names, uint64_t n);
    // Adds the native to method table B (group flag) or A; with the finaliser
    // flag its stub becomes the class's finaliser. Null when no memory could be had.
    exec::NativeStubItem* addNativeMethod(VirtualMachine* machine, const exec::NativeEntry& entry);

    exec::MethodTable* methodTableA() const {
        return methodsA;
    }
    exec::MethodTable* methodTableB() const {
        return methodsB;
    }
    MemberTable* fieldTable() const {
        return fields;
    }
    MemberTable* staticTable() const {
        return statics;
    }
    MemberTable* innerClassTable() const {
        return innerClasses;
    }
    Closesure* capturedVariables() const {
        return captured;
    }
    const uint8_t* constructorCode() const {
        return constructor;
    }
    const uint8_t* finaliserCode() const {
        return finaliser;
    }
    // The value field of the class record's library item; null when the class
    // declares no native library.
    uint8_t* libraryItem() const {
        return library;
    }

private:
    friend int64_t loadClassRecord(Class* cls, VirtualMachine* machine, uint8_t* record,
                                   uint64_t bytesRemaining, const exec::ImageSpan& image);

    // The parent link to ask for a member at a level above 0: an instance's
    // parent; null for a loaded class, which has none.
    Object* outward() const {
        return instanceFlag != 0 ? parent : nullptr;
    }
    void releaseTables();

    uint8_t instanceFlag;
    // The block came from the heap (create), not from the Class pool.
    uint8_t heapBlock;
    int32_t builtinTypeNumber;
    exec::MethodTable* methodsA;
    exec::MethodTable* methodsB;
    MemberTable* fields;
    MemberTable* statics;
    MemberTable* innerClasses;
    Closesure* captured;
    const uint8_t* constructor;
    const uint8_t* finaliser;
    uint8_t* library;
    // An instance's class or Instance link, held by an edge.
    Object* parent;
    // A loaded class's superclass cell (a ClassTable cell or an image cell).
    Value* superclassCell;
    qostl::qoString className;
    const char* path;
};

static_assert(sizeof(Class) <= 296, "a Class fits its pool block");

// Fills a fresh loaded class from its class record (the image's bytes from the
// record to the end of the link area; the record and every address it names are
// checked against the image first) and stores it in its image cell with a direct
// reference of its own. Returns the bytes the record occupies, or 0 when the
// record is malformed (nothing is changed then) or no memory could be had.
int64_t loadClassRecord(Class* cls, VirtualMachine* machine, uint8_t* record,
                        uint64_t bytesRemaining, const exec::ImageSpan& image);

}  // namespace vm
