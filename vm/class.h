#pragma once
// Class: the object kind of every loaded class and of every instance made from
// one, told apart by the instance flag. This first step holds what the Value
// casts and the raisers need (the built-in type number, the superclass link, the
// instance's class link, the instance test and a bare newInstance); the method
// and member tables, the image loader and the native libraries complete it.

#include <cstdint>

#include "foundation/qostring.h"
#include "vm/object.h"

namespace vm {

class Collector;

class Class : public Object {
public:
    Class();
    ~Class();

    // A registered loaded class holding one direct reference for the caller; null
    // when no memory could be had.
    static Class* create(Collector* collector);

    void freeToPool(VirtualMachine* machine) override;
    void clear() override;

    bool isLoadedClass() override { return instanceFlag == 0; }
    bool isInstanceObject() override { return instanceFlag != 0; }
    // The empty String for the /String class; otherwise an instance whose class
    // link is this class.
    bool newInstance(Context* ctx, Value* result) override;
    const char* nameRecord() override { return path; }
    const qostl::qoString* name() override { return &className; }
    // The superclass walk; a class is not assignable to itself by this test.
    bool isAssignableTo(Object* cls) override;

    // For an instance whether its class is cls or a subclass of it; false for a
    // loaded class.
    virtual bool isInstanceTest(Object* cls);
    bool isInstanceOf(Object* cls);

    // An instance's class link, held by an edge; the previous one's edge is dropped.
    void setParent(Object* object);
    // A loaded class's superclass: the cell that holds it.
    void setSuperclassCell(Value* cell) { superclassCell = cell; }
    int32_t typeNumber() const { return builtinTypeNumber; }
    void setTypeNumber(int32_t number) { builtinTypeNumber = number; }
    void setPath(const char* classPath) { path = classPath; }
    Object* parentLink() const { return parent; }

private:
    Object* superclass() const;

    uint8_t instanceFlag;
    Object* parent;
    Value* superclassCell;
    int32_t builtinTypeNumber;
    qostl::qoString className;
    const char* path;
};

static_assert(sizeof(Class) <= 296, "a Class fits its pool block");

}  // namespace vm
