#pragma once
// The machine's class list and class-name map: every class registered by path,
// in registration order, and the path to its position in the list.
//
// The path texts that classes keep (Class::nameRecord) live in blocks of their
// own that stay until the list is destroyed, so a class keeps a valid path while
// the map is emptied and after, until the machine is gone; a path registered
// twice keeps its first text, and the map then names the later class.

#include <cstdint>

#include "foundation/qomap.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace vm {

class Class;

class ClassList {
public:
    ClassList() = default;
    ~ClassList() { destroy(); }
    ClassList(const ClassList&) = delete;
    ClassList& operator=(const ClassList&) = delete;

    // Appends the class and maps the path to its position (overwriting an earlier
    // entry's position). Returns the stored path text, NUL-terminated, or null when
    // no memory could be had (the list is then unchanged).
    const char* registerClassPath(const char* path, uint64_t length, Class* cls);

    // -1 when the path is not registered.
    int64_t positionByName(const char* path, uint64_t length) const;
    // Null when the path is not registered.
    Class* findByName(const char* path, uint64_t length) const;

    uint64_t size() const { return classes_.size; }
    Class* at(uint64_t position) const {
        return position < classes_.size ? *classes_.at(position) : nullptr;
    }
    uint64_t nameCount() const { return positions_.count(); }

    // Empties the class-name map; the classes keep their path texts.
    void clearNames();
    // Releases one direct reference of every class, the last registered first,
    // and empties the list. The classes are taken out before any is released, so
    // what a release runs never finds the list half torn down.
    void releaseAll();
    // Frees the path texts and the containers; the list must hold no class then.
    void destroy();

private:
    struct Entry {
        int64_t position;
        const char* text;
    };

    qostl::qoVector<Class*> classes_;
    qostl::qoMap<qostl::qoString, Entry> positions_;
    qostl::qoVector<char*> texts_;
};

}  // namespace vm
