/*
 * Keeps classes in a list in registration order, with a map from path text to list position and a
 * second list that owns the path texts. A lookup by name goes through the map to a position and
 * from there to the class. Registering a new path changes all three containers, and a step that
 * fails undoes the ones before it. At teardown releaseAll must run before destroy, which frees the
 * texts but drops class pointers without releasing them.
 */
#include "vm/classlist.h"

#include <cstring>

#include "foundation/memory.h"
#include "vm/class.h"
#include "vm/symboltable.h"

namespace vm {

const char* ClassList::registerClassPath(const char* path, uint64_t length, Class* cls) {
    BorrowedText key(path, length);
    auto* node = positions_.findNode(key.key());
    if (node != nullptr) {
        if (classes_.pushBack(cls) == 0) {
            return nullptr;
        }
        // The earlier class stays in the list, so releaseAll still releases it; only the name now
        // leads to the new one.
        node->value.position = static_cast<int64_t>(classes_.size - 1);
        return node->value.text;
    }
    if (length >= UINT32_MAX) {
        return nullptr;
    }
    auto* text = static_cast<char*>(qostl::qoAlloc(length + 1));
    if (text == nullptr) {
        return nullptr;
    }
    if (length != 0) {
        std::memcpy(text, path, length);
    }
    text[length] = 0;
    if (texts_.pushBack(text) == 0) {
        qostl::qoFree(text);
        return nullptr;
    }
    if (classes_.pushBack(cls) == 0) {
        texts_.popBack();
        qostl::qoFree(text);
        return nullptr;
    }
    Entry entry{static_cast<int64_t>(classes_.size - 1), text};
    if (positions_.insertUnique(key.key(), entry, false) == nullptr) {
        classes_.popBack();
        texts_.popBack();
        qostl::qoFree(text);
        return nullptr;
    }
    return text;
}

int64_t ClassList::positionByName(const char* path, uint64_t length) const {
    BorrowedText key(path, length);
    auto* node = positions_.findNode(key.key());
    return node == nullptr ? -1 : node->value.position;
}

Class* ClassList::findByName(const char* path, uint64_t length) const {
    int64_t position = positionByName(path, length);
    return position < 0 ? nullptr : at(static_cast<uint64_t>(position));
}

void ClassList::clearNames() {
    positions_.clear();
}

void ClassList::releaseAll() {
    qostl::qoVector<Class*> taken(std::move(classes_));
    for (uint64_t i = taken.size; i-- > 0;) {
        releaseRef(*taken.at(i));
    }
    taken.destroy();
}

void ClassList::destroy() {
    positions_.clear();
    classes_.destroy();
    for (char* text : texts_) {
        qostl::qoFree(text);
    }
    texts_.destroy();
}

}  // namespace vm
