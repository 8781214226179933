#pragma once
// qoVector: the foundation's growable array, one instance per element type.
//
// Layout, shared by every instance and embedded in other records:
//   +0  T*   data      element block from qoAlloc, null when there is none
//   +8  u64  size      constructed elements at the start of the block
//   +16 u64  capacity  elements the block holds; all ones marks a block the
//                      vector does not own (clearing only resets the fields)
//
// Growth: a single append to a full vector of n elements makes the capacity
// 2n + 1; an append or insert of count elements that lacks room makes it
// count + 2n; copies allocate exactly the source's size. A growth step that
// cannot get its block leaves the vector exactly as it was and reports 0 or
// false. Indexes and counts are not checked against the size: callers check.
//
// The vector is a plain record: it frees nothing on its own and is destroyed
// explicitly by its holder with destroy(). It cannot be copied by C++
// assignment (a shallow copy would free the block twice); initCopy and assign
// copy deeply, and a C++ move hands the block over and leaves the source empty.

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/memory.h"

namespace qostl {

// A record element that is copied by its own initCopy and released by its own
// destroy, such as qoString. Such a record holds no pointer into itself, so the
// vector moves it between slots by copying its bytes, which cannot fail.
template <typename T>
concept qoDeepCopiedRecord = requires(T& a, const T& b) {
    a.initCopy(b);
    a.destroy();
};

// How the vector copies, destroys and moves one element. Plain elements are
// byte copies; records with initCopy/destroy are deep-copied; any other type
// uses its C++ copy constructor and destructor. An element type may specialise
// this template to choose otherwise.
template <typename T>
struct qoVectorElement {
    static constexpr bool kBitwiseMove = std::is_trivially_copyable_v<T> || qoDeepCopiedRecord<T>;

    // Constructs a copy in raw storage; false when a deep copy got no block,
    // and then the target holds nothing that needs destroying.
    static bool copy(T* target, const T& source) {
        if constexpr (qoDeepCopiedRecord<T>) {
            T* made = ::new (static_cast<void*>(target)) T();
            if constexpr (std::is_same_v<decltype(made->initCopy(source)), bool>) {
                if (!made->initCopy(source)) {
                    made->~T();
                    return false;
                }
            } else {
                made->initCopy(source);
            }
            return true;
        } else if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void*>(target), &source, sizeof(T));
            return true;
        } else {
            ::new (static_cast<void*>(target)) T(source);
            return true;
        }
    }

    static void destroy(T* element) {
        if constexpr (qoDeepCopiedRecord<T>) {
            element->destroy();
            element->~T();
        } else if constexpr (!std::is_trivially_destructible_v<T>) {
            element->~T();
        }
    }

    // Moves count elements from source to raw target with memmove semantics;
    // the source slots are raw afterwards.
    static void move(T* target, T* source, uint64_t count) {
        if (count == 0 || target == source) {
            return;
        }
        if constexpr (kBitwiseMove) {
            std::memmove(static_cast<void*>(target), static_cast<const void*>(source),
                         count * sizeof(T));
        } else if (target < source) {
            for (uint64_t i = 0; i < count; ++i) {
                ::new (static_cast<void*>(target + i)) T(source[i]);
                source[i].~T();
            }
        } else {
            for (uint64_t i = count; i-- > 0;) {
                ::new (static_cast<void*>(target + i)) T(source[i]);
                source[i].~T();
            }
        }
    }
};

template <typename T>
struct qoVector {
    static_assert(alignof(T) <= 8, "qoAlloc blocks are aligned to 8 bytes");

    using Element = qoVectorElement<T>;
    using Iterator = T*;

    // The capacity of a block the vector does not own.
    static constexpr uint64_t BORROWED = ~uint64_t{0};

    T* data = nullptr;
    uint64_t size = 0;
    uint64_t capacity = 0;

    qoVector() = default;
    qoVector(const qoVector&) = delete;
    qoVector& operator=(const qoVector&) = delete;
    qoVector(qoVector&& other) noexcept
        : data(other.data), size(other.size), capacity(other.capacity) {
        other.resetFields();
    }
    qoVector& operator=(qoVector&& other) noexcept {
        if (this != &other) {
            destroy();
            swap(other);
        }
        return *this;
    }

    // No block, no elements. Treats the record as raw: nothing is freed.
    void init() { resetFields(); }

    // Forgets the block without destroying or freeing anything.
    void resetFields() {
        data = nullptr;
        size = 0;
        capacity = 0;
    }

    T* at(uint64_t index) const { return data + index; }
    Iterator begin() const { return data; }
    Iterator end() const { return data + size; }

    // Appends a copy of the element (which may be an element of this vector);
    // returns the new size, or 0 when the vector could not grow.
    uint64_t pushBack(const T& element) {
        if (size + 1 > capacity) {
            if (size > (BORROWED - 1) / 2) {
                return 0;
            }
            return growInsert(2 * size + 1, size, &element, 1);
        }
        if (!Element::copy(data + size, element)) {
            return 0;
        }
        return ++size;
    }

    // Appends count elements; returns the new size, or 0 when the vector could
    // not grow (it is then unchanged).
    uint64_t append(const T* elements, uint64_t count) { return insert(size, elements, count); }

    // Inserts count elements at the position; the source may lie inside this
    // vector. Returns the new size, or 0 when the vector could not grow.
    uint64_t insert(uint64_t position, const T* elements, uint64_t count) {
        if (count == 0) {
            return size;
        }
        if (count > BORROWED - size) {
            return 0;
        }
        if (size + count > capacity) {
            if (size > (BORROWED - count) / 2) {
                return 0;
            }
            return growInsert(count + 2 * size, position, elements, count);
        }
        // Room enough: open a gap, then copy in. Source elements that lay in
        // the tail that moved up are read from their new place.
        T* gap = data + position;
        auto from = reinterpret_cast<uintptr_t>(elements);
        auto gapStart = reinterpret_cast<uintptr_t>(gap);
        auto tailEnd = reinterpret_cast<uintptr_t>(data + size);
        uint64_t inPlace = count;
        if (from < tailEnd && from + count * sizeof(T) > gapStart) {
            inPlace = from < gapStart ? (gapStart - from) / sizeof(T) : 0;
        }
        Element::move(gap + count, gap, size - position);
        if (!copyIn(gap, elements, inPlace)) {
            Element::move(gap, gap + count, size - position);
            return 0;
        }
        if (!copyIn(gap + inPlace, elements + inPlace + count, count - inPlace)) {
            releaseBuffer(gap, inPlace, false);
            Element::move(gap, gap + count, size - position);
            return 0;
        }
        size += count;
        return size;
    }

    // Destroys count elements at the position and moves the rest down.
    uint64_t eraseRange(uint64_t position, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            Element::destroy(data + position + i);
        }
        Element::move(data + position, data + position + count, size - position - count);
        size -= count;
        return size;
    }

    void popBack() {
        if (size == 0) {
            return;
        }
        --size;
        Element::destroy(data + size);
    }

    // Destroys the elements; with the flag the block is freed too, otherwise it
    // is kept for reuse. A borrowed block is only forgotten.
    void clear(bool freeBlock) {
        if (capacity == BORROWED) {
            resetFields();
            return;
        }
        uint64_t count = size;
        size = 0;
        for (uint64_t i = 0; i < count; ++i) {
            Element::destroy(data + i);
        }
        if (freeBlock) {
            qoFree(data);
            data = nullptr;
            capacity = 0;
        }
    }

    void destroy() { clear(true); }

    // Frees what the vector holds, then takes over the caller's block, whose
    // first size elements are constructed.
    void attach(T* block, uint64_t blockSize, uint64_t blockCapacity) {
        clear(true);
        data = block;
        size = blockSize;
        capacity = blockCapacity;
    }

    // Makes this raw record a copy of other with capacity other.size (no block
    // when that is 0). False when no block could be had; this is then empty.
    bool initCopy(const qoVector& other) {
        resetFields();
        if (other.size == 0) {
            return true;
        }
        T* block = allocateElements(other.size);
        if (block == nullptr) {
            return false;
        }
        if (!copyIn(block, other.data, other.size)) {
            qoFree(block);
            return false;
        }
        data = block;
        size = other.size;
        capacity = other.size;
        return true;
    }

    // Replaces the contents by a copy of other (capacity other.size). On
    // failure this vector keeps what it held.
    bool assign(const qoVector& other) {
        if (this == &other) {
            return true;
        }
        qoVector copy;
        if (!copy.initCopy(other)) {
            return false;
        }
        destroy();
        swap(copy);
        return true;
    }

    // Raises the capacity by n and reallocates to exactly that, room or not.
    bool reserveMore(uint64_t n) {
        if (capacity == BORROWED || n > BORROWED - 1 - capacity) {
            return false;
        }
        return reallocate(capacity + n, size);
    }

    // Makes size and capacity exactly n; new elements are value-initialised
    // (zero bytes, null Values).
    bool resize(uint64_t n) {
        if (n == capacity && size == capacity) {
            return true;
        }
        if (capacity == BORROWED) {
            return false;
        }
        uint64_t kept = size < n ? size : n;
        T* block = nullptr;
        if (n != 0) {
            block = allocateElements(n);
            if (block == nullptr) {
                return false;
            }
        }
        for (uint64_t i = kept; i < size; ++i) {
            Element::destroy(data + i);
        }
        Element::move(block, data, kept);
        for (uint64_t i = kept; i < n; ++i) {
            ::new (static_cast<void*>(block + i)) T();
        }
        swapData(block);
        qoFree(block);
        size = n;
        capacity = n;
        return true;
    }

    void swapData(T*& other) { std::swap(data, other); }

    void swap(qoVector& other) {
        std::swap(data, other.data);
        std::swap(size, other.size);
        std::swap(capacity, other.capacity);
    }

    // Copy-constructs count elements into raw target slots with memmove
    // semantics. False when a deep copy failed; the copies made are destroyed.
    static bool copyElements(T* target, const T* source, uint64_t count) {
        if constexpr (std::is_trivially_copyable_v<T> && !qoDeepCopiedRecord<T>) {
            if (count != 0) {
                std::memmove(static_cast<void*>(target), source, count * sizeof(T));
            }
            return true;
        } else {
            bool forwards = target < source;
            for (uint64_t k = 0; k < count; ++k) {
                uint64_t i = forwards ? k : count - 1 - k;
                if (!Element::copy(target + i, source[i])) {
                    for (uint64_t d = 0; d < k; ++d) {
                        Element::destroy(target + (forwards ? d : count - 1 - d));
                    }
                    return false;
                }
            }
            return true;
        }
    }

    // Destroys count elements of a block and frees it when the flag is set.
    static void releaseBuffer(T* block, uint64_t count, bool freeBlock) {
        for (uint64_t i = 0; i < count; ++i) {
            Element::destroy(block + i);
        }
        if (freeBlock) {
            qoFree(block);
        }
    }

private:
    // No block can be larger than the address space; refusing such requests
    // here keeps the size arithmetic from overflowing.
    static constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 47;

    static T* allocateElements(uint64_t count) {
        if (count == 0 || count > kMaxBlockBytes / sizeof(T)) {
            return nullptr;
        }
        return static_cast<T*>(qoAlloc(count * sizeof(T)));
    }

    // Copy-constructs count elements into raw, non-overlapping slots; when a
    // deep copy fails, the copies made so far are destroyed.
    static bool copyIn(T* target, const T* source, uint64_t count) {
        if constexpr (std::is_trivially_copyable_v<T> && !qoDeepCopiedRecord<T>) {
            if (count != 0) {
                std::memcpy(static_cast<void*>(target), source, count * sizeof(T));
            }
            return true;
        } else {
            for (uint64_t i = 0; i < count; ++i) {
                if (!Element::copy(target + i, source[i])) {
                    releaseBuffer(target, i, false);
                    return false;
                }
            }
            return true;
        }
    }

    // Moves the elements into a new block of newCapacity with count copies of
    // the source at the position. The copies are made first, while a source
    // inside the old block is still there; nothing changes when that fails.
    uint64_t growInsert(uint64_t newCapacity, uint64_t position, const T* elements,
                        uint64_t count) {
        T* block = allocateElements(newCapacity);
        if (block == nullptr) {
            return 0;
        }
        if (!copyIn(block + position, elements, count)) {
            qoFree(block);
            return 0;
        }
        Element::move(block, data, position);
        Element::move(block + position + count, data + position, size - position);
        swapData(block);
        qoFree(block);
        capacity = newCapacity;
        size += count;
        return size;
    }

    // Moves the first kept elements into a block of exactly newCapacity.
    bool reallocate(uint64_t newCapacity, uint64_t kept) {
        T* block = nullptr;
        if (newCapacity != 0) {
            block = allocateElements(newCapacity);
            if (block == nullptr) {
                return false;
            }
        }
        Element::move(block, data, kept);
        swapData(block);
        qoFree(block);
        capacity = newCapacity;
        return true;
    }
};

static_assert(sizeof(qoVector<char>) == 24);

}  // namespace qostl
