#pragma once
// Instance: the link that ties an instance of a nested (inner or anonymous) class
// to the instance of the enclosing class in which it was made. It holds two
// Values, both owned by the link: the enclosing instance and the nested class.
//
// Every instance of a class whose member tables refer to a nested class gets one
// link per such cell in its own copy of the table. An object made through the
// link is an instance of the nested class whose parent link is the link; member
// access on it at level k > 0 goes out through the link: the instance asks the
// link for the outer twin of the operation (slot n + 25), and the link asks the
// enclosing instance for the operation itself at level k - 1.
//
// The link answers the operations of the nested class itself (method entries,
// statics and members of the nested class, slots 7 to 37 and 64 to 68) by asking
// the nested class; it has no instance test of its own.

#include <cstdint>

#include "vm/object.h"
#include "vm/value.h"

namespace vm {

class Collector;

class Instance : public Object {
public:
    Instance();
    ~Instance();

    // A registered link holding one direct reference for the caller: from the
    // machine's pool, or from the heap for a collector without a machine. Null
    // when no memory could be had.
    static Instance* create(VirtualMachine* machine, Collector* collector);

    void freeToPool(VirtualMachine* machine) override;
    // Empties both Values, dropping their edges.
    void clear() override;

    bool isInstanceLink() override { return true; }
    int64_t reserved7() override;
    void* reserved8() override;
    void* reserved9() override;
    void* dataPointer() override;
    void* pointerPayload() override;
    // An instance of the nested class whose parent link is this link; false when
    // the nested-class Value holds no object or the nested class makes none.
    bool newInstance(Context* ctx, Value* result) override;

#define OBJECT_MEMBER_OP(slot, name, outer, Result, Params, Default) Result name Params override;
#include "vm/memberops.def"
#undef OBJECT_MEMBER_OP
#define OBJECT_MEMBER_OP(slot, name, outer, Result, Params, Default) Result outer Params override;
#include "vm/memberops.def"
#undef OBJECT_MEMBER_OP

    void bindClosure(Closesure* closure) override;
    Object* getAttachment(int64_t n) override;
    void setAttachment(Context* ctx, int64_t n, Object* object) override;
    void bindNativeLibrary(Context* ctx, Value* path) override;
    void unbindNativeLibrary(Context* ctx) override;
    const char* nameRecord() override {
        return nullptr;
    }
    const qostl::qoString* name() override;
    // True for the nested class itself; otherwise the nested class's superclass walk.
    bool isAssignableTo(Object* cls) override;

    void setEnclosing(Context* ctx, Value& value);
    void setNested(Context* ctx, Value& value);

    Object* enclosing() const;
    Object* nested() const;

    Value enclosingInstance;
    Value nestedClass;
};

static_assert(sizeof(Instance) <= 248, "an Instance fits its pool block");

}  // namespace vm
