#pragma once
// /Map and /Map/Iterator: an ordered map of Values on the foundation's red-black
// tree steps, with reference-counted nodes as in /List (list.h). Key and value
// cells are owned by the /Map object, so objects kept in a map are edges of it
// and cycles through a map can be collected. A removal relinks nodes instead of
// copying them, so iterators on other entries stay where they are.
//
// Keys order by value: numbers at the left key's width, NaN after every other
// double and never equal, less or greater than another NaN; bools false before
// true; type markers by number; Strings shorter first, then by signed bytes;
// keys of different kinds, where one is not a number, by TypeCode. Object keys
// ask the key class's comparison methods, whose indices the image passes to the
// constructor; a method that leaves an exception pending ends the native with
// the map unchanged.

#include <cstdint>

#include "classlib/vector.h"
#include "foundation/qomaptree.h"
#include "vm/value.h"

namespace classlib {

struct MapNode {
    qostl::qoMapLinks links;
    // Changed only atomically (an iterator's finaliser takes no lock).
    int32_t refs;
    // Written under the map's lock, before the map's reference goes.
    uint8_t alive;
    vm::Value key;
    vm::Value value;
};

inline MapNode* mapNodeOf(qostl::qoMapLinks* links) {
    return reinterpret_cast<MapNode*>(links);
}

// The peer of a /Map (member "object").
struct MapData {
    uint64_t count;
    ContainerLock lock;
    int32_t lessIndex;
    int32_t greaterIndex;
    int32_t equalIndex;
    // Passed by the image with the others; nothing reads it.
    int32_t fourthIndex;
    qostl::qoMapLinks* root;
};

// The peer of a /Map/Iterator (member "object"): the node it stands on, or the
// end flag and no node.
struct MapIterator {
    MapNode* node;
    uint8_t atEnd;
};

}  // namespace classlib
