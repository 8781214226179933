// /JsonObject and /JsonArray: each script instance is a thin handle on one node
// of a JSON tree, kept alive by a wrapper (a pujson for /JsonObject, a
// pujsonArray for /JsonArray) whose address is the long in member "object".
// Any number of instances may stand for nodes of one tree at once; a removed or
// replaced member stays usable through the instances that hold it.
//
// Scripts that share a tree between threads serialise their use of it.

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "classlib/json.h"
#include "classlib/json_document.h"
#include "classlib/string_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "vm/class.h"
#include "vm/object.h"
#include "vm/value.h"

namespace classlib {

namespace {

constexpr int64_t WRAPPER_FIELD = 0;
constexpr const char JSON_OBJECT_PATH[] = "/JsonObject";
constexpr const char JSON_ARRAY_PATH[] = "/JsonArray";
constexpr const char TOO_DEEP[] = "JSON nesting too deep";

pujson* wrapperOf(vm::Value* self) {
    return static_cast<pujson*>(peerIn(self, WRAPPER_FIELD));
}

pujsonArray* arrayWrapperOf(vm::Value* self) {
    return static_cast<pujsonArray*>(peerIn(self, WRAPPER_FIELD));
}

JsonItem* nodeOf(vm::Value* self) {
    pujson* wrapper = wrapperOf(self);
    return wrapper == nullptr ? nullptr : wrapper->node;
}

void deleteWrapper(pujsonNode* wrapper) {
    if (wrapper != nullptr) {
        wrapper->~pujsonNode();
        qostl::qoFree(wrapper);
    }
}

// A new wrapper holding the node (one reference added), or null after raising
// /OutOfMemoryException. Instances of both classes get a pujsonArray, a pujson
// with the index operations: whatever native runs on an instance, its wrapper is
// of the type that native uses.
pujson* newWrapper(vm::Context* ctx, JsonItem* node) {
    void* block = qostl::qoAlloc(sizeof(pujsonArray));
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return nullptr;
    }
    return new (block) pujsonArray(node);
}

// The wrapper of an argument that stands for a JSON node: null for a null cell;
// an object of any other class raises /ClassCastException (its member 0 is no
// wrapper), reported through ok.
pujson* argumentWrapper(vm::Context* ctx, vm::Value* cell, bool& ok) {
    ok = true;
    vm::Object* object = objectArg(cell);
    if (object == nullptr) {
        return nullptr;
    }
    vm::Class* objectClass = builtinClass(ctx, JSON_OBJECT_PATH);
    vm::Class* arrayClass = builtinClass(ctx, JSON_ARRAY_PATH);
    auto* instance = object->kind() == vm::KIND_CLASS ? static_cast<vm::Class*>(object) : nullptr;
    if (instance == nullptr || !instance->isInstanceObject() ||
        !(instance->isInstanceOf(objectClass) || instance->isInstanceOf(arrayClass))) {
        ok = false;
        exec::throwClassCast(ctx);
        return nullptr;
    }
    return wrapperOf(cell);
}

// A null argument: /IllegalArgumentException with the text, or
// /NullPointerException without one.
void raiseNullArgument(vm::Context* ctx, const char* nullText) {
    if (nullText != nullptr) {
        exec::throwIllegalArgument(ctx, nullText);
    } else {
        exec::throwNullPointer(ctx);
    }
}

// The wrapper in the cell, which must hold a node to link; null after raising:
// /ClassCastException for another class, and for none /IllegalArgumentException
// with the text, or /NullPointerException without one.
pujson* nodeArgOrRaise(vm::Context* ctx, vm::Value* cell, const char* nullText) {
    bool ok = true;
    pujson* other = argumentWrapper(ctx, cell, ok);
    if (!ok) {
        return nullptr;
    }
    if (other == nullptr || other->node == nullptr) {
        raiseNullArgument(ctx, nullText);
        return nullptr;
    }
    return other;
}

// Whether the other node may be linked under the wrapper's node: not when the
// other holds it, which raises "Circular Reference".
bool linkableOrRaise(vm::Context* ctx, const pujson* wrapper, const pujson* other) {
    if (jsonContains(wrapper->node, other->node)) {
        exec::throwIllegalArgument(ctx, "Circular Reference");
        return false;
    }
    return true;
}

// R0 := a new instance of /JsonArray or /JsonObject whose wrapper holds the node
// (one reference added); false after raising.
bool storeInstance(vm::Context* ctx, bool array, JsonItem* node, vm::Value* result) {
    vm::Class* cls = builtinClass(ctx, array ? JSON_ARRAY_PATH : JSON_OBJECT_PATH);
    if (cls == nullptr) {
        exec::throwNullPointer(ctx);
        return false;
    }
    pujson* wrapper = newWrapper(ctx, node);
    if (wrapper == nullptr) {
        return false;
    }
    vm::Value instance;
    if (!cls->newInstance(ctx, &instance)) {
        deleteWrapper(wrapper);
        instance.clear();
        return false;
    }
    setPeerIn(&instance, WRAPPER_FIELD, wrapper);
    result->assign(instance);
    instance.clear();
    return true;
}

// R0 := the node as a /JsonArray when it is an array, else as a /JsonObject;
// null for no node.
void storeByKind(vm::Context* ctx, JsonItem* node, vm::Value* result) {
    if (node == nullptr) {
        result->clear();
        return;
    }
    storeInstance(ctx, node->type == JSON_ARRAY, node, result);
}

// R0 := the NUL-terminated text as a String, null for none.
void storeText(vm::Context* ctx, const char* text, vm::Value* result) {
    if (text == nullptr) {
        result->clear();
        return;
    }
    result->setString(ctx, text, std::strlen(text));
}

// Raises what a failed print or copy reports.
void raiseStatus(vm::Context* ctx, JsonStatus status) {
    if (status == JsonStatus::TOO_DEEP) {
        exec::throwIllegalArgument(ctx, TOO_DEEP);
    } else {
        exec::throwOutOfMemory(ctx);
    }
}

// R0 := the node's compact or formatted text.
void storePrinted(vm::Context* ctx, const JsonItem* node, bool formatted, vm::Value* result) {
    JsonStatus status = JsonStatus::OK;
    char* text = formatted ? jsonPrint(node, &status) : jsonPrintUnformatted(node, &status);
    if (text == nullptr) {
        raiseStatus(ctx, status);
        return;
    }
    result->setString(ctx, text, std::strlen(text));
    jsonFree(text);
}

void storeClone(vm::Context* ctx, vm::Value* self, bool array, vm::Value* result) {
    pujson* wrapper = wrapperOf(self);
    if (wrapper == nullptr || wrapper->node == nullptr) {
        result->clear();
        return;
    }
    pujsonNode copy;
    JsonStatus status = wrapper->clone(true, copy);
    if (copy.node == nullptr) {
        raiseStatus(ctx, status);
        return;
    }
    storeInstance(ctx, array, copy.node, result);
}

// The receiver's new wrapper over a new empty container, replacing any before.
void construct(vm::Context* ctx, vm::Value* self, bool array, vm::Value* result) {
    JsonItem* node = array ? jsonCreateArray() : jsonCreateObject();
    if (node == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    pujson* wrapper = newWrapper(ctx, node);
    jsonRelease(node);  // the wrapper's reference is the node's only one
    if (wrapper == nullptr) {
        return;
    }
    deleteWrapper(wrapperOf(self));
    setPeerIn(self, WRAPPER_FIELD, wrapper);
    result->assign(*self);
}

// The key argument; null after raising /NullPointerException.
const char* keyOrRaise(vm::Context* ctx, StringArg& key) {
    if (!key.present()) {
        exec::throwNullPointer(ctx);
        return nullptr;
    }
    return key.data();
}

// Runs body(name) with the key in the first argument; raises
// /NullPointerException instead when there is none.
template <typename Body>
void withKey(vm::Context* ctx, vm::Value* args, Body body) {
    StringArg key(&args[0]);
    const char* name = keyOrRaise(ctx, key);
    if (name != nullptr) {
        body(name);
    }
}

// Runs body(wrapper, name) with the receiver's wrapper (null when it has none)
// and the key in the first argument, as withKey does.
template <typename Body>
void withKeyOf(vm::Context* ctx, vm::Value* self, vm::Value* args, Body body) {
    withKey(ctx, args, [&](const char* name) { body(wrapperOf(self), name); });
}

// The receiver's wrapper for a native that needs one; null after raising
// /NullPointerException.
pujson* wrapperOrRaise(vm::Context* ctx, vm::Value* self) {
    pujson* wrapper = wrapperOf(self);
    if (wrapper == nullptr) {
        exec::throwNullPointer(ctx);
    }
    return wrapper;
}

int32_t intArg(vm::Value* cell) {
    int32_t value = 0;
    cell->getInt(value);
    return value;
}

double doubleArg(vm::Value* cell) {
    double value = 0;
    cell->getDouble(value);
    return value;
}

// Whether the index lies within [0, length) (reading) or [0, length]
// (replacing); otherwise raises "index out of size".
bool indexWithin(vm::Context* ctx, const pujsonArray* wrapper, int32_t index, bool replacing) {
    int32_t length = wrapper->size();
    if (index < 0 || index > length || (!replacing && index == length)) {
        exec::throwIllegalArgument(ctx, "index out of size");
        return false;
    }
    return true;
}

// The element at the index of a receiver that must have a wrapper; null after
// raising.
JsonItem* elementOrRaise(vm::Context* ctx, vm::Value* self, vm::Value* args) {
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        exec::throwNullPointer(ctx);
        return nullptr;
    }
    int32_t index = intArg(&args[0]);
    if (!indexWithin(ctx, wrapper, index, false)) {
        return nullptr;
    }
    return jsonArrayItem(wrapper->node, index);
}

// Runs body(element) with the element at the index in the first argument, or
// raises as elementOrRaise does.
template <typename Body>
void withElement(vm::Context* ctx, vm::Value* self, vm::Value* args, Body body) {
    JsonItem* element = elementOrRaise(ctx, self, args);
    if (element != nullptr) {
        body(element);
    }
}

// The shared part of the plain-value puts by key: R0 := a new /JsonObject over the
// new member. make creates the member's node.
template <typename Put>
void putByKey(vm::Context* ctx, vm::Value* self, vm::Value* args, vm::Value* result, Put put) {
    withKey(ctx, args, [&](const char* name) {
        pujson* wrapper = wrapperOrRaise(ctx, self);
        if (wrapper == nullptr) {
            return;
        }
        pujsonNode out;
        if (!put(*wrapper, name, out)) {
            exec::throwOutOfMemory(ctx);
            return;
        }
        storeInstance(ctx, false, out.node, result);
    });
}

// A put by key of one plain value through the wrapper's member function.
template <typename T>
void putValueByKey(vm::Context* ctx, vm::Value* self, vm::Value* args, vm::Value* result,
                   bool (pujson::*put)(const char*, std::type_identity_t<T>, pujsonNode&),
                   T value) {
    putByKey(ctx, self, args, result,
             [put, value](pujson& object, const char* key, pujsonNode& out) {
                 return (object.*put)(key, value, out);
             });
}

// R0 := the member's value by the key through the wrapper's getter, or the
// type's zero without a wrapper.
template <typename T>
void storeByKey(vm::Context* ctx, vm::Value* self, vm::Value* args, vm::Value* result,
                T (pujson::*get)(const char*) const, void (vm::Value::*set)(T)) {
    withKeyOf(ctx, self, args, [&](pujson* wrapper, const char* name) {
        (result->*set)(wrapper == nullptr ? T{} : (wrapper->*get)(name));
    });
}

// The node puts by key: the argument's node is linked under the key (leaving any
// chain it was in); R0 := a new /JsonObject over it.
void putNodeByKey(vm::Context* ctx, vm::Value* self, vm::Value* args, vm::Value* result) {
    StringArg key(&args[0]);
    if (!key.present()) {
        exec::throwIllegalArgument(ctx, "key is nilptr");
        return;
    }
    pujson* wrapper = wrapperOrRaise(ctx, self);
    if (wrapper == nullptr) {
        return;
    }
    pujson* other = nodeArgOrRaise(ctx, &args[1], "Object is nilptr");
    if (other == nullptr) {
        return;
    }
    if (!linkableOrRaise(ctx, wrapper, other)) {
        return;
    }
    if (!wrapper->insertNode(key.data(), *other)) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    storeInstance(ctx, false, other->node, result);
}

// The replacing puts of plain values; an index equal to the length appends.
template <typename Make>
void replaceValue(vm::Context* ctx, vm::Value* self, vm::Value* args, Make make) {
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    int32_t index = intArg(&args[0]);
    if (!indexWithin(ctx, wrapper, index, true)) {
        return;
    }
    JsonItem* made = make(&args[1]);
    if (made == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    bool linked = index == wrapper->size() ? jsonAppend(wrapper->node, made)
                                           : jsonReplaceAt(wrapper->node, index, made);
    if (!linked) {
        jsonRelease(made);
        exec::throwOutOfMemory(ctx);
    }
}

void replaceWithNode(vm::Context* ctx, vm::Value* self, vm::Value* args) {
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    pujson* other = nodeArgOrRaise(ctx, &args[1], nullptr);
    if (other == nullptr) {
        return;
    }
    if (!linkableOrRaise(ctx, wrapper, other)) {
        return;
    }
    int32_t index = intArg(&args[0]);
    if (!indexWithin(ctx, wrapper, index, true)) {
        return;
    }
    bool linked = index == wrapper->size() ? wrapper->appendNode(*other)
                                           : wrapper->replaceNode(index, *other);
    if (!linked) {
        exec::throwOutOfMemory(ctx);
    }
}

template <typename Make>
void appendValue(vm::Context* ctx, vm::Value* self, vm::Value* args, Make make) {
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    JsonItem* made = make(&args[0]);
    if (made == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    if (!jsonAppend(wrapper->node, made)) {
        jsonRelease(made);
        exec::throwOutOfMemory(ctx);
    }
}

void appendNode(vm::Context* ctx, vm::Value* self, vm::Value* args) {
    pujson* other = nodeArgOrRaise(ctx, &args[0], nullptr);
    if (other == nullptr) {
        return;
    }
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    if (!linkableOrRaise(ctx, wrapper, other)) {
        return;
    }
    if (!wrapper->appendNode(*other)) {
        exec::throwOutOfMemory(ctx);
    }
}

JsonItem* makeNumberFromInt(vm::Value* cell) {
    return jsonCreateNumber(intArg(cell));
}
JsonItem* makeNumberFromDouble(vm::Value* cell) {
    return jsonCreateNumber(doubleArg(cell));
}
JsonItem* makeBoolFrom(vm::Value* cell) {
    return jsonCreateBool(boolArg(cell));
}
// A null String stores a JSON null.
JsonItem* makeStringFrom(vm::Value* cell) {
    StringArg text(cell);
    return text.present() ? jsonCreateString(text.data()) : jsonCreateNull();
}

void storeEquals(vm::Value* self, pujson* other, vm::Value* result) {
    pujson* wrapper = wrapperOf(self);
    result->setBool(
        wrapper != nullptr && other != nullptr &&
        (wrapper == other || (wrapper->node != nullptr && wrapper->node == other->node)));
}

// R0 := whether the receiver and the wrapper in the first argument are the
// same; a null argument raises /IllegalArgumentException with the text, or
// /NullPointerException without one.
void storeEqualsArg(vm::Context* ctx, vm::Value* self, vm::Value* args, vm::Value* result,
                    const char* nullText) {
    bool ok = true;
    pujson* other = argumentWrapper(ctx, &args[0], ok);
    if (!ok) {
        return;
    }
    if (objectArg(&args[0]) == nullptr) {
        raiseNullArgument(ctx, nullText);
        return;
    }
    storeEquals(self, other, result);
}

}  // namespace

// ---- Shared by /JsonObject and /JsonArray ----

void jsonIsArray(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    pujson* wrapper = wrapperOf(self);
    result->setBool(wrapper != nullptr && wrapper->isArray());
}

void jsonNext(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    JsonItem* node = nodeOf(self);
    storeByKind(ctx, node == nullptr ? nullptr : node->next, result);
}

void jsonPrev(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    JsonItem* node = nodeOf(self);
    storeByKind(ctx, node == nullptr ? nullptr : node->prev, result);
}

void jsonChild(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    JsonItem* node = nodeOf(self);
    storeByKind(ctx, node == nullptr ? nullptr : node->child, result);
}

void jsonGetName(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    JsonItem* node = nodeOf(self);
    storeText(ctx, node == nullptr ? nullptr : node->name, result);
}

void jsonToString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    JsonItem* node = nodeOf(self);
    if (node == nullptr) {
        result->clear();
        return;
    }
    storePrinted(ctx, node, boolArg(&args[0]), result);
}

void jsonFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    pujson* wrapper = wrapperOf(self);
    if (wrapper != nullptr) {
        setPeerIn(self, WRAPPER_FIELD, nullptr);
        deleteWrapper(wrapper);
    }
}

// ---- /JsonObject ----

void jsonObjectClone(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    storeClone(ctx, self, false, result);
}

void jsonObjectConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    construct(ctx, self, false, result);
}

void jsonObjectConstructText(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                             vm::Value* result) {
    StringArg text(&args[0]);
    if (!text.present()) {
        exec::throwNullPointer(ctx);
        return;
    }
    size_t position = JSON_NO_POSITION;
    JsonItem* root = jsonParse(text.data(), text.length(), &position);
    if (root == nullptr) {
        qostl::qoString message{};
        uint64_t end = text.cLength();
        bool made = message.initFromCString("Parse Error\n");
        if (made && position != JSON_NO_POSITION && position <= end) {
            made = appendExact(message, ":", 1) &&
                   appendExact(message, text.data() + position, end - position);
        }
        if (made) {
            exec::throwIllegalArgumentString(ctx, message);
        } else {
            exec::throwOutOfMemory(ctx);
        }
        message.destroy();
        return;
    }
    pujson* wrapper = newWrapper(ctx, root);
    jsonRelease(root);  // the wrapper is the tree's only holder
    if (wrapper == nullptr) {
        return;
    }
    deleteWrapper(wrapperOf(self));
    setPeerIn(self, WRAPPER_FIELD, wrapper);
    result->assign(*self);
}

void jsonObjectGetIntKey(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                         vm::Value* result) {
    storeByKey(ctx, self, args, result, &pujson::getInt, &vm::Value::setInt);
}

void jsonObjectGetDoubleKey(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                            vm::Value* result) {
    storeByKey(ctx, self, args, result, &pujson::getDouble, &vm::Value::setDouble);
}

void jsonObjectGetBoolKey(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                          vm::Value* result) {
    storeByKey(ctx, self, args, result, &pujson::getBool, &vm::Value::setBool);
}

void jsonObjectGetStringKey(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                            vm::Value* result) {
    withKey(ctx, args, [&](const char* name) {
        pujson* wrapper = wrapperOrRaise(ctx, self);
        if (wrapper == nullptr) {
            return;
        }
        // The member is held while its value is read.
        pujson member;
        wrapper->getNode(name, member);
        JsonItem* node = member.node;
        if (node == nullptr) {
            result->clear();
            return;
        }
        switch (node->type) {
            case JSON_FALSE:
                storeText(ctx, "false", result);
                return;
            case JSON_TRUE:
                storeText(ctx, "true", result);
                return;
            case JSON_NULL:
                storeText(ctx, "<NULL>", result);
                return;
            case JSON_NUMBER: {
                qostl::qoString text = static_cast<double>(node->valueint) == node->valuedouble
                                           ? qostl::formatToString("%d", node->valueint)
                                           : qostl::formatToString("%.15f", node->valuedouble);
                if (text.data == nullptr) {
                    exec::throwOutOfMemory(ctx);
                    return;
                }
                storeString(ctx, result, text);
                return;
            }
            case JSON_STRING:
                storeText(ctx, node->valuestring == nullptr ? "" : node->valuestring, result);
                return;
            default:
                storePrinted(ctx, node, false, result);
                return;
        }
    });
}

void jsonObjectGetInt(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    pujson* wrapper = wrapperOf(self);
    result->setInt(wrapper == nullptr ? 0 : wrapper->intValue());
}

void jsonObjectGetDouble(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    pujson* wrapper = wrapperOf(self);
    result->setDouble(wrapper == nullptr ? 0 : wrapper->doubleValue());
}

void jsonObjectGetBool(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    pujson* wrapper = wrapperOf(self);
    result->setBool(wrapper != nullptr && wrapper->boolValue());
}

void jsonObjectGetString(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    pujson* wrapper = wrapperOf(self);
    storeText(ctx, wrapper == nullptr ? nullptr : wrapper->stringValue(), result);
}

void jsonObjectGetArray(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                        vm::Value* result) {
    withKey(ctx, args, [&](const char* name) {
        JsonItem* member = jsonObjectItem(nodeOf(self), name);
        if (member == nullptr || member->type != JSON_ARRAY) {
            result->clear();
            return;
        }
        storeInstance(ctx, true, member, result);
    });
}

void jsonObjectGet(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    withKey(ctx, args, [&](const char* name) {
        storeByKind(ctx, jsonObjectItem(nodeOf(self), name), result);
    });
}

// True when no member has the key or the member is a JSON null.
void jsonObjectIsNull(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    withKey(ctx, args, [&](const char* name) {
        JsonItem* member = jsonObjectItem(nodeOf(self), name);
        result->setBool(member == nullptr || member->type == JSON_NULL);
    });
}

void jsonObjectHas(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    withKey(ctx, args, [&](const char* name) {
        result->setBool(jsonObjectItem(nodeOf(self), name) != nullptr);
    });
}

void jsonObjectRemove(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    withKeyOf(ctx, self, args, [&](pujson* wrapper, const char* name) {
        result->setBool(wrapper != nullptr && wrapper->remove(name));
    });
}

void jsonObjectPutInt(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    int32_t value = intArg(&args[1]);
    putValueByKey(ctx, self, args, result, &pujson::putInt, value);
}

void jsonObjectPutDouble(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                         vm::Value* result) {
    double value = doubleArg(&args[1]);
    putValueByKey(ctx, self, args, result, &pujson::putDouble, value);
}

void jsonObjectPutBool(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                       vm::Value* result) {
    int32_t flag = boolArg(&args[1]) ? 1 : 0;
    putValueByKey(ctx, self, args, result, &pujson::putBool, flag);
}

void jsonObjectPutString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                         vm::Value* result) {
    StringArg text(&args[1]);
    const char* value = text.present() ? text.data() : nullptr;
    putValueByKey(ctx, self, args, result, &pujson::putString, value);
}

void jsonObjectPutArray(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                        vm::Value* result) {
    putNodeByKey(ctx, self, args, result);
}

void jsonObjectPutObject(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                         vm::Value* result) {
    putNodeByKey(ctx, self, args, result);
}

void jsonObjectEquals(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    storeEqualsArg(ctx, self, args, result, "key is nilptr");
}

// ---- /JsonArray ----

void jsonArrayClone(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    storeClone(ctx, self, true, result);
}

void jsonArrayConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    construct(ctx, self, true, result);
}

void jsonArrayGetInt(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    withElement(ctx, self, args, [&](JsonItem* element) { result->setInt(element->valueint); });
}

void jsonArrayGetDouble(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                        vm::Value* result) {
    withElement(ctx, self, args,
                [&](JsonItem* element) { result->setDouble(element->valuedouble); });
}

void jsonArrayGetBool(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    withElement(ctx, self, args,
                [&](JsonItem* element) { result->setBool(element->type == JSON_TRUE); });
}

void jsonArrayGetString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                        vm::Value* result) {
    withElement(ctx, self, args, [&](JsonItem* element) {
        storeText(ctx, element->type == JSON_STRING ? element->valuestring : nullptr, result);
    });
}

void jsonArrayGetArray(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                       vm::Value* result) {
    if (arrayWrapperOf(self) == nullptr) {
        result->clear();
        return;
    }
    JsonItem* element = elementOrRaise(ctx, self, args);
    if (element == nullptr) {
        return;
    }
    if (element->type != JSON_ARRAY) {
        result->clear();
        return;
    }
    storeInstance(ctx, true, element, result);
}

void jsonArrayGet(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    withElement(ctx, self, args, [&](JsonItem* element) { storeByKind(ctx, element, result); });
}

// Whether no element is at the index: true without a wrapper, false for any index
// within the bound (a JSON null element included).
void jsonArrayIsNull(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        result->setBool(true);
        return;
    }
    if (wrapper->node == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    withElement(ctx, self, args, [&](JsonItem*) { result->setBool(false); });
}

void jsonArrayRemove(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        result->setBool(false);
        return;
    }
    int32_t index = intArg(&args[0]);
    if (!indexWithin(ctx, wrapper, index, false)) {
        return;
    }
    result->setBool(wrapper->removeAt(index));
}

void jsonArraySetInt(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    replaceValue(ctx, self, args, makeNumberFromInt);
}

void jsonArraySetDouble(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    replaceValue(ctx, self, args, makeNumberFromDouble);
}

void jsonArraySetBool(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    replaceValue(ctx, self, args, makeBoolFrom);
}

void jsonArraySetString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    replaceValue(ctx, self, args, makeStringFrom);
}

void jsonArraySetArray(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    replaceWithNode(ctx, self, args);
}

void jsonArraySetNode(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    replaceWithNode(ctx, self, args);
}

void jsonArrayAppendInt(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    appendValue(ctx, self, args, makeNumberFromInt);
}

void jsonArrayAppendDouble(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value*) {
    appendValue(ctx, self, args, makeNumberFromDouble);
}

void jsonArrayAppendBool(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    appendValue(ctx, self, args, makeBoolFrom);
}

void jsonArrayAppendString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value*) {
    appendValue(ctx, self, args, makeStringFrom);
}

void jsonArrayAppendArray(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    appendNode(ctx, self, args);
}

void jsonArrayAppendNode(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value*) {
    appendNode(ctx, self, args);
}

void jsonArrayEquals(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    storeEqualsArg(ctx, self, args, result, nullptr);
}

void jsonArrayLength(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    pujsonArray* wrapper = arrayWrapperOf(self);
    if (wrapper == nullptr) {
        result->clear();
        return;
    }
    result->setInt(wrapper->size());
}

}  // namespace classlib
