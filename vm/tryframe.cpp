#include "vm/tryframe.h"

#include <new>

#include "foundation/memory.h"
#include "vm/gcobject.h"
#include "vm/object.h"

namespace vm {

TryFrame* TryFrame::create() {
    void* block = qostl::qoAlloc(sizeof(TryFrame));
    return block == nullptr ? nullptr : ::new (block) TryFrame();
}

void TryFrame::destroy(TryFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    frame->clear();
    frame->catchMap.destroy();
    frame->~TryFrame();
    qostl::qoFree(frame);
}

void TryFrame::clear() {
    // The classes are collected first and released after the map is empty, since
    // a release may destroy a class and run code that must not find the entries.
    qostl::qoVector<Object*> classes;
    for (auto it = catchMap.begin(); !it.atEnd; ++it) {
        classes.pushBack(it.key());
    }
    catchMap.clear();
    for (Object* cls : classes) {
        releaseRef(cls);
    }
    classes.destroy();
    savedThis.clear();
}

}  // namespace vm
