#pragma once
// A growable table of plain values on the C runtime heap, for the memory manager and
// the pools: they cannot take their own bookkeeping from qoAlloc, which is built on them.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace qostl {

template <typename T>
class HeapTable {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HeapTable() = default;
    ~HeapTable() { std::free(data_); }
    HeapTable(const HeapTable&) = delete;
    HeapTable& operator=(const HeapTable&) = delete;

    // False when the C runtime refuses; the table is unchanged then.
    bool reserve(size_t capacity) {
        if (capacity <= capacity_) {
            return true;
        }
        if (capacity > SIZE_MAX / sizeof(T)) {
            return false;
        }
        T* grown = static_cast<T*>(std::realloc(data_, capacity * sizeof(T)));
        if (grown == nullptr) {
            return false;
        }
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    bool push(const T& value) {
        if (size_ == capacity_ && !reserve(capacity_ == 0 ? 16 : capacity_ * 2)) {
            return false;
        }
        data_[size_++] = value;
        return true;
    }

    T pop() { return data_[--size_]; }

    // Removes the first count elements, moving the rest to the front.
    void dropFront(size_t count) {
        std::memmove(static_cast<void*>(data_), data_ + count, (size_ - count) * sizeof(T));
        size_ -= count;
    }

    void clear() { size_ = 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace qostl
