#pragma once
// qoSharedPtr: a shared pointer whose reference count lives in a small block of
// its own (from qoAlloc), with the object and the deleter that the last holder
// calls on it. A 16-bit spin lock guards the pointer's own fields while it is
// copied or replaced, so two threads may copy one shared pointer at once.

#include <cstdint>
#include <new>
#include <utility>

#include "foundation/locks.h"
#include "foundation/memory.h"

namespace qostl {

template <class T>
class qoSharedPtr {
public:
    using Deleter = void (*)(T*);

    qoSharedPtr() = default;
    ~qoSharedPtr() { reset(); }

    qoSharedPtr(const qoSharedPtr& other) { other.copyInto(*this); }
    qoSharedPtr& operator=(const qoSharedPtr& other) {
        if (this != &other) {
            qoSharedPtr copy(other);
            swapFields(copy);
        }
        return *this;
    }

    // Takes the object with its deleter. False when no count block could be had;
    // the caller then still owns the object and this pointer is empty.
    bool own(T* object, Deleter deleter) {
        auto* count = static_cast<int32_t*>(qoAlloc(sizeof(int32_t)));
        if (count == nullptr) {
            reset();
            return false;
        }
        *count = 1;
        qoSharedPtr fresh;
        fresh.count_ = count;
        fresh.object_ = object;
        fresh.deleter_ = deleter;
        swapFields(fresh);
        return true;
    }

    // Drops this holder's reference; the last one deletes the object.
    void reset() {
        lock_.acquire();
        int32_t* count = count_;
        T* object = object_;
        Deleter deleter = deleter_;
        count_ = nullptr;
        object_ = nullptr;
        deleter_ = nullptr;
        lock_.release();
        if (count != nullptr && atomicDecrementIsZero(*count)) {
            deleter(object);
            qoFree(count);
        }
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    void copyInto(qoSharedPtr& target) const {
        lock_.acquire();
        if (count_ != nullptr) {
            atomicIncrement(*count_);
        }
        target.count_ = count_;
        target.object_ = object_;
        target.deleter_ = deleter_;
        lock_.release();
    }

    void swapFields(qoSharedPtr& other) {
        lock_.acquire();
        std::swap(count_, other.count_);
        std::swap(object_, other.object_);
        std::swap(deleter_, other.deleter_);
        lock_.release();
    }

    int32_t* count_ = nullptr;
    T* object_ = nullptr;
    Deleter deleter_ = nullptr;
    mutable qoSpinLock lock_;
};

}  // namespace qostl
