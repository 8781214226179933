#pragma once
// /ReentrantLock, /UnreentrantLock and /ReadWriteLock: explicit locks for
// scripts. Each object's peer (its address in member "object") is a lock that
// records its holders by OS thread, so a misuse raises /IllegalArgumentException
// with one of the texts below and leaves the lock as it was, instead of waiting
// for ever or corrupting it. A native on an object without a peer (its
// allocation failed, or it was finalised) raises the preallocated
// /OutOfMemoryException.

#include <cstdint>

namespace classlib {

constexpr uint32_t REENTRANT_LOCK_CLASS = 61;
constexpr uint32_t UNREENTRANT_LOCK_CLASS = 62;
constexpr uint32_t READ_WRITE_LOCK_CLASS = 63;
constexpr int64_t LOCK_PEER_FIELD = 0;

constexpr const char LOCK_NOT_HELD[] = "lock is not held by this thread";
constexpr const char LOCK_HELD_BY_CALLER[] = "lock is already held by this thread";
constexpr const char READ_LOCK_NOT_HELD[] = "read lock is not held by this thread";
constexpr const char WRITE_LOCK_NOT_HELD[] = "write lock is not held by this thread";
constexpr const char WRITE_LOCK_HELD_BY_CALLER[] = "write lock is already held by this thread";
constexpr const char READ_LOCK_UPGRADE[] = "read lock held by this thread cannot be upgraded";

}  // namespace classlib
