// The JSON node library: blocks and counts, creators, release, lookups, links
// and the copy. The parser and the printers are in json_parse.cpp and
// json_print.cpp.

#include "classlib/json.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "classlib/json_internal.h"

namespace classlib {

namespace {

// Keeps JSON values as reference-counted nodes, with siblings in a doubly linked chain under their
// parent. The count sits in a header in front of the block, and membership in a container is worth
// one reference. Creators return a node with one reference; linking it hands that reference to the
// container, and detaching hands it back. A release that reaches zero walks on through the
// children and following siblings, so a node's links must be right before its count is dropped.
// Counts and hooks are atomic, but the links are plain pointers, so changes to one tree need
// outside ordering between threads.
std::atomic<int64_t> bytesInUse{0};
std::atomic<JsonAllocHook> allocHook{&jsonCountingAlloc};
std::atomic<JsonFreeHook> freeHook{&jsonCountingFree};

// The texts go first because their pointers live in the node. Either may be null, so a replacement
// free hook has to accept null as jsonCountingFree does.
void freeNode(JsonItem* node) {
    jsonFree(node->valuestring);
    jsonFree(node->name);
    jsonFree(node);
}

// A node the walk of a release reached that is still held: it and the siblings
// after it lose their parent, and its prev (freed, or about to be) is cleared.
void cutLoose(JsonItem* node) {
    node->prev = nullptr;
    // The next links stay, so the held node keeps the later siblings reachable. With children A,
    // B, C and B held elsewhere, releasing the parent frees A and leaves B followed by C; the last
    // release of B then frees C too.
    for (JsonItem* sibling = node; sibling != nullptr; sibling = sibling->next) {
        sibling->parent = nullptr;
    }
}

// Returns the count that remains; 0 makes the caller responsible for freeing. The acquire-release
// order makes writes done by other holders before their release visible to the thread that frees.
int32_t dropReference(JsonItem* node) {
    return std::atomic_ref<int32_t>(jsonHeaderOf(node)->count)
               .fetch_sub(1, std::memory_order_acq_rel) -
           1;
}

// Takes the node out of its chain without touching counts.
void unlinkFromChain(JsonItem* node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else if (node->parent != nullptr && node->parent->child == node) {
        node->parent->child = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    // A stale next would be followed by a later jsonRelease of this node, which would drop
    // references of its former siblings.
    node->next = nullptr;
    node->prev = nullptr;
    node->parent = nullptr;
}

// Makes a node that the caller holds free to be linked: a member leaves its chain
// and drops the membership reference; the head of a chain cut loose from a freed
// parent releases the siblings after it, whose holder is gone.
void takeOutOfChain(JsonItem* node) {
    if (node->parent != nullptr || node->prev != nullptr) {
        unlinkFromChain(node);
        // The caller's own reference keeps the node alive through this, so the count goes from 2
        // to 1 for a member with no other holders.
        jsonRelease(node);
    } else if (node->next != nullptr) {
        JsonItem* rest = node->next;
        node->next = nullptr;
        // Cleared before the release because rest may survive it if held elsewhere, and would then
        // point back at a node it no longer follows.
        rest->prev = nullptr;
        jsonRelease(rest);
    }
}

// Takes over the caller's reference without changing the count, and expects a node already out of
// its old chain. No tail is stored, so one append costs a walk over the children.
void linkLast(JsonItem* container, JsonItem* node) {
    node->parent = container;
    node->next = nullptr;
    JsonItem* last = container->child;
    if (last == nullptr) {
        node->prev = nullptr;
        container->child = node;
        return;
    }
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = node;
    node->prev = last;
}

// Ignores case for ASCII letters, while other bytes must match exactly: "Key" equals "kEY". For
// "ab" against "abc" the third step compares 0 with 'c' and stops, so neither text is read past
// its end.
bool keysEqual(const char* name, const char* key) {
    for (;; ++name, ++key) {
        unsigned char a = static_cast<unsigned char>(*name);
        unsigned char b = static_cast<unsigned char>(*key);
        if (a >= 'A' && a <= 'Z') {
            a = static_cast<unsigned char>(a - 'A' + 'a');
        }
        if (b >= 'A' && b <= 'Z') {
            b = static_cast<unsigned char>(b - 'A' + 'a');
        }
        if (a != b) {
            return false;
        }
        if (a == 0) {
            return true;
        }
    }
}

JsonItem* createTyped(int32_t type) {
    JsonItem* node = jsonNewNode();
    if (node != nullptr) {
        node->type = type;
    }
    return node;
}

// level is the node's nesting level when it is a container (the root's is 1).
JsonItem* duplicate(const JsonItem* node, bool deep, int32_t level, JsonStatus& status) {
    // The limit applies to containers, so a plain value inside the deepest permitted container can
    // still be copied. It also bounds the recursion below.
    if (deep && jsonIsContainer(node) && level > JSON_MAX_DEPTH) {
        status = JsonStatus::TOO_DEEP;
        return nullptr;
    }
    JsonItem* copy = jsonNewNode();
    if (copy == nullptr) {
        status = JsonStatus::NO_MEMORY;
        return nullptr;
    }
    copy->type = node->type;
    copy->valueint = node->valueint;
    copy->valuedouble = node->valuedouble;
    if ((node->valuestring != nullptr &&
         (copy->valuestring = jsonCopyText(node->valuestring)) == nullptr) ||
        (node->name != nullptr && (copy->name = jsonCopyText(node->name)) == nullptr)) {
        // jsonNewNode zeroed the fields, so a half-filled copy can be released whatever text is
        // missing.
        jsonRelease(copy);
        status = JsonStatus::NO_MEMORY;
        return nullptr;
    }
    if (!deep || node->child == nullptr) {
        return copy;
    }
    for (const JsonItem* child = node->child; child != nullptr; child = child->next) {
        JsonItem* childCopy = duplicate(child, true, level + 1, status);
        if (childCopy == nullptr) {
            // Copies linked so far are children of copy and go with it. The nested call has
            // already set status.
            jsonRelease(copy);
            return nullptr;
        }
        linkLast(copy, childCopy);
    }
    return copy;
}

}  // namespace

// Needs a non-null text. The extra byte takes the terminator along, so "abc" occupies 4 bytes.
char* jsonCopyText(const char* text) {
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(jsonAllocate(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

void* jsonAllocate(size_t size) {
    return allocHook.load(std::memory_order_relaxed)(size);
}

// Freeing uses whichever hook is installed at that moment, so both must change together and while
// no block from the former pair is in use. A replacement allocator must also put a JsonBlockHeader
// with a count of 1 before node blocks, since retain and release read it there.
void jsonInitHooks(JsonAllocHook alloc, JsonFreeHook free) {
    allocHook.store(alloc, std::memory_order_relaxed);
    freeHook.store(free, std::memory_order_relaxed);
}

bool jsonInstallCountingHooks() {
    jsonInitHooks(&jsonCountingAlloc, &jsonCountingFree);
    return true;
}

void* jsonCountingAlloc(size_t size) {
    // The header stores the size in 32 bits. A larger request would be recorded cut short and
    // spoil the running total when freed.
    if (size > UINT32_MAX) {
        return nullptr;
    }
    auto* block = static_cast<char*>(std::malloc(size + sizeof(JsonBlockHeader)));
    if (block == nullptr) {
        return nullptr;
    }
    JsonBlockHeader header{1, static_cast<uint32_t>(size)};
    std::memcpy(block, &header, sizeof header);
    // The total covers the requested bytes without the header; jsonCountingFree takes the same
    // stored size off again.
    bytesInUse.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    return block + sizeof(JsonBlockHeader);
}

void jsonCountingFree(void* block) {
    if (block == nullptr) {
        return;
    }
    JsonBlockHeader* header = jsonHeaderOf(block);
    bytesInUse.fetch_sub(static_cast<int64_t>(header->size), std::memory_order_relaxed);
    std::free(header);
}

int64_t jsonBytesInUse() {
    return bytesInUse.load(std::memory_order_relaxed);
}

void jsonFree(void* block) {
    freeHook.load(std::memory_order_relaxed)(block);
}

// Zeroing gives null links and texts. The count is outside this area and keeps the 1 set by the
// allocator.
JsonItem* jsonNewNode() {
    auto* node = static_cast<JsonItem*>(jsonAllocate(sizeof(JsonItem)));
    if (node != nullptr) {
        std::memset(static_cast<void*>(node), 0, sizeof(JsonItem));
    }
    return node;
}

// Relaxed order is enough because the caller must already hold a reference, so the node can't be
// freed meanwhile.
void jsonRetain(JsonItem* node) {
    if (node != nullptr) {
        std::atomic_ref<int32_t>(jsonHeaderOf(node)->count).fetch_add(1, std::memory_order_relaxed);
    }
}

// A snapshot: other threads may change the count before the caller acts on it.
int32_t jsonRefCount(const JsonItem* node) {
    if (node == nullptr) {
        return 0;
    }
    return std::atomic_ref<int32_t>(jsonHeaderOf(const_cast<JsonItem*>(node))->count)
        .load(std::memory_order_relaxed);
}

void jsonRelease(JsonItem* node) {
    // Nodes being freed whose children are released first stack up through their
    // prev links (no longer needed), so any depth costs no call stack.
    JsonItem* pending = nullptr;
    JsonItem* current = node;
    bool first = true;
    for (;;) {
        while (current != nullptr) {
            if (dropReference(current) > 0) {
                // The node the caller passed in stays where it is when still held. One reached
                // later has lost its parent or earlier siblings, so its links to them must go.
                if (!first) {
                    cutLoose(current);
                }
                break;
            }
            first = false;
            if (current->child != nullptr) {
                current->prev = pending;
                pending = current;
                current = current->child;
                continue;
            }
            // Read before the node is freed. The walk then drops the chain's reference on the next
            // sibling.
            JsonItem* next = current->next;
            freeNode(current);
            current = next;
        }
        if (pending == nullptr) {
            return;
        }
        // The children are finished, so the parent can be freed and the walk continues with the
        // sibling after it.
        JsonItem* done = pending;
        pending = done->prev;
        current = done->next;
        freeNode(done);
    }
}

JsonItem* jsonCreateBool(int32_t flag) {
    return createTyped(flag != 0 ? JSON_TRUE : JSON_FALSE);
}

JsonItem* jsonCreateNull() {
    return createTyped(JSON_NULL);
}

// Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. The open bounds admit values that
// still fit after that, such as 2147483647.5. NaN fails both comparisons and, like values out of
// range, gives INT32_MIN.
int32_t jsonIntegerView(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

JsonItem* jsonCreateNumber(double value) {
    JsonItem* node = createTyped(JSON_NUMBER);
    if (node != nullptr) {
        node->valuedouble = value;
        node->valueint = jsonIntegerView(value);
    }
    return node;
}

JsonItem* jsonCreateString(const char* text) {
    JsonItem* node = createTyped(JSON_STRING);
    if (node == nullptr) {
        return nullptr;
    }
    node->valuestring = jsonCopyText(text == nullptr ? "" : text);
    if (node->valuestring == nullptr) {
        jsonRelease(node);
        return nullptr;
    }
    return node;
}

JsonItem* jsonCreateArray() {
    return createTyped(JSON_ARRAY);
}

JsonItem* jsonCreateObject() {
    return createTyped(JSON_OBJECT);
}

// A null node gives null with status OK, so the result alone does not show a failure. A copy that
// isn't deep leaves the children out but keeps the node's name and value.
JsonItem* jsonDuplicate(const JsonItem* node, bool deep, JsonStatus* status) {
    JsonStatus local = JsonStatus::OK;
    JsonItem* copy = node == nullptr ? nullptr : duplicate(node, deep, 1, local);
    if (status != nullptr) {
        *status = local;
    }
    return copy;
}

int32_t jsonArraySize(const JsonItem* node) {
    if (node == nullptr) {
        return 0;
    }
    int32_t count = 0;
    for (const JsonItem* child = node->child; child != nullptr; child = child->next) {
        ++count;
    }
    return count;
}

// Returns a borrowed pointer, null past the end. Indexes of 0 and below give the first child.
JsonItem* jsonArrayItem(const JsonItem* node, int32_t index) {
    if (node == nullptr) {
        return nullptr;
    }
    JsonItem* child = node->child;
    while (child != nullptr && index > 0) {
        --index;
        child = child->next;
    }
    return child;
}

// The first match in chain order wins when names repeat; children without a name are passed over.
JsonItem* jsonObjectItem(const JsonItem* node, const char* key) {
    if (node == nullptr || key == nullptr) {
        return nullptr;
    }
    for (JsonItem* child = node->child; child != nullptr; child = child->next) {
        if (child->name != nullptr && keysEqual(child->name, key)) {
            return child;
        }
    }
    return nullptr;
}

// Linking candidate under container when this is true would close a loop, which the release and
// copy walks could not finish.
bool jsonContains(const JsonItem* container, const JsonItem* candidate) {
    if (candidate == nullptr || container == nullptr) {
        return false;
    }
    // Two walks in step, the answer coming from whichever ends first: up from the
    // container through its parents, and down through the candidate's subtree
    // (its siblings are not part of it). Each is iterative, and the pair costs the
    // smaller of the container's depth and the candidate's size.
    const JsonItem* up = container;
    const JsonItem* down = candidate;
    for (;;) {
        if (up == candidate || down == container) {
            return true;
        }
        up = up->parent;
        if (up == nullptr) {
            return false;
        }
        if (down->child != nullptr) {
            down = down->child;
            continue;
        }
        // At a leaf, climb until a node has a next sibling. With candidate X over Y and Z, Y leads
        // to Z, and Z climbs back to X, which ends the search.
        while (down != candidate && down->next == nullptr) {
            down = down->parent;
        }
        if (down == candidate) {
            return false;
        }
        down = down->next;
    }
}

// On success the caller's reference passes to the array; on false the caller still owns it. A held
// member may be appended again: adding a to [a, b, c] moves it and gives [b, c, a].
bool jsonAppend(JsonItem* array, JsonItem* node) {
    if (array == nullptr || node == nullptr || jsonContains(array, node)) {
        return false;
    }
    takeOutOfChain(node);
    linkLast(array, node);
    return true;
}

bool jsonAddToObject(JsonItem* object, const char* key, JsonItem* node) {
    if (object == nullptr || node == nullptr || key == nullptr || jsonContains(object, node)) {
        return false;
    }
    // Copied before anything changes, so a failed allocation leaves node in its old place. This
    // also lets key be the node's own name, which is freed further down. An existing member with
    // the same key is kept.
    char* name = jsonCopyText(key);
    if (name == nullptr) {
        return false;
    }
    takeOutOfChain(node);
    jsonFree(node->name);
    node->name = name;
    linkLast(object, node);
    return true;
}

// The membership reference passes to the caller without a count change, so the caller must release
// the node or link it again.
JsonItem* jsonDetachAt(JsonItem* node, int32_t index) {
    JsonItem* child = jsonArrayItem(node, index);
    if (child != nullptr) {
        unlinkFromChain(child);
    }
    return child;
}

// An index past the end detaches null, which jsonRelease ignores.
void jsonDeleteAt(JsonItem* node, int32_t index) {
    jsonRelease(jsonDetachAt(node, index));
}

JsonItem* jsonDetachByKey(JsonItem* node, const char* key) {
    JsonItem* child = jsonObjectItem(node, key);
    if (child != nullptr) {
        unlinkFromChain(child);
    }
    return child;
}

void jsonDeleteByKey(JsonItem* node, const char* key) {
    jsonRelease(jsonDetachByKey(node, key));
}

// Gives old's position and newNode's reference to the container on success; on false the caller
// keeps newNode. The name is left alone, so a replacement in an object needs its own beforehand.
bool jsonReplaceAt(JsonItem* node, int32_t index, JsonItem* newNode) {
    JsonItem* old = jsonArrayItem(node, index);
    if (old == nullptr || newNode == nullptr || jsonContains(node, newNode)) {
        return false;
    }
    if (old == newNode) {
        // The chain already has its reference to this node, so the one the caller hands in is
        // surplus.
        jsonRelease(newNode);
        return true;
    }
    // Taking newNode out of this same chain moves old's neighbours, so they are
    // read afterwards.
    takeOutOfChain(newNode);
    newNode->parent = node;
    // For [a, b, c] with index 2 replaced by a, taking a out first leaves b before c, and the
    // result is [b, a].
    newNode->prev = old->prev;
    newNode->next = old->next;
    if (old->prev != nullptr) {
        old->prev->next = newNode;
    } else {
        node->child = newNode;
    }
    if (old->next != nullptr) {
        old->next->prev = newNode;
    }
    // Cleared before the release, which would otherwise run on into siblings that are still
    // members.
    old->next = nullptr;
    old->prev = nullptr;
    old->parent = nullptr;
    jsonRelease(old);
    return true;
}

}  // namespace classlib
