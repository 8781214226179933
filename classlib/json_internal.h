#pragma once
// What the parts of the JSON node library share: the block header and
// allocation through the installed hooks.

#include <cstddef>
#include <cstdint>

#include "classlib/json.h"

namespace classlib {

struct JsonBlockHeader {
    int32_t count;
    uint32_t size;
};
static_assert(sizeof(JsonBlockHeader) == 8);

inline JsonBlockHeader* jsonHeaderOf(void* block) {
    return reinterpret_cast<JsonBlockHeader*>(static_cast<char*>(block) - sizeof(JsonBlockHeader));
}

inline bool jsonIsContainer(const JsonItem* node) {
    return node->type == JSON_ARRAY || node->type == JSON_OBJECT;
}

// A block from the installed alloc hook, or null.
void* jsonAllocate(size_t size);
// A copy of the NUL-terminated text in a new block, or null.
char* jsonCopyText(const char* text);

}  // namespace classlib
