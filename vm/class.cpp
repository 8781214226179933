#include "vm/class.h"

#include <new>

#include "foundation/memory.h"
#include "vm/collector.h"
#include "vm/globals.h"
#include "vm/value.h"

namespace vm {

Class::Class()
    : instanceFlag(0),
      parent(nullptr),
      superclassCell(nullptr),
      builtinTypeNumber(0),
      path(nullptr) {
    setKind(KIND_CLASS);
    setTypeCode(TYPE_OBJECT);
}

Class::~Class() {
    className.destroy();
}

Class* Class::create(Collector* collector) {
    void* block = qostl::qoAlloc(sizeof(Class));
    if (block == nullptr) {
        return nullptr;
    }
    Class* cls = ::new (block) Class();
    if (collector != nullptr) {
        collector->registerObject(cls);
    } else {
        cls->directRefs = 1;
    }
    return cls;
}

void Class::freeToPool(VirtualMachine*) {
    this->~Class();
    qostl::qoFree(this);
}

void Class::clear() {
    if (parent != nullptr) {
        Object* old = parent;
        parent = nullptr;
        removeEdge(old, this);
    }
    Object::clear();
}

bool Class::newInstance(Context*, Value* result) {
    if (this == wellKnownClasses().string) {
        result->setStringLiteral(nullptr, 0);
        return true;
    }
    Class* instance = create(collector);
    if (instance == nullptr) {
        return false;
    }
    instance->instanceFlag = 1;
    instance->path = path;
    instance->setParent(this);
    result->setObject(instance);
    releaseRef(instance);
    return true;
}

Object* Class::superclass() const {
    if (superclassCell == nullptr || superclassCell->typeCode() != TYPE_OBJECT) {
        return nullptr;
    }
    return superclassCell->objectPayload();
}

bool Class::isAssignableTo(Object* cls) {
    Object* super = instanceFlag != 0 ? parent : superclass();
    if (super == nullptr) {
        return false;
    }
    if (super == cls) {
        return true;
    }
    return super->isAssignableTo(cls);
}

bool Class::isInstanceTest(Object* cls) {
    return instanceFlag != 0 && isInstanceOf(cls);
}

bool Class::isInstanceOf(Object* cls) {
    if (parent == nullptr) {
        return false;
    }
    if (parent == cls) {
        return true;
    }
    return parent->isAssignableTo(cls);
}

void Class::setParent(Object* object) {
    Object* previous = parent;
    parent = object;
    if (object != nullptr) {
        addEdge(object, this, previous);
    } else if (previous != nullptr) {
        removeEdge(previous, this);
    }
}

}  // namespace vm
