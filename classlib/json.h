#pragma once
// The JSON node library: reference-counted node trees, the parser and the two
// printers. It uses no foundation service; every block it makes comes from the
// installed allocation pair and is counted in one process-wide byte figure.
//
// Every block is preceded by an 8-byte header:
//   +0  i32  reference count (1 when made; only nodes use it)
//   +4  u32  size requested, the header not included
// The address handed out is the first byte after it.
//
// A node's count is the number of its holders: its place in a container's chain
// (or the creator of a root) and every wrapper that holds it. A node has at most
// one parent: linking a node that is still in a chain first takes it out of that
// chain, whose membership reference it drops. Nesting is bounded: the parser,
// the printers and the copy refuse more than JSON_MAX_DEPTH levels of containers;
// release and the circular test walk without recursion, so deeper trees built by
// links go away safely.
//
// Nothing here takes a lock. Counts and the byte figure change atomically, so
// holders on several threads may take and drop references to nodes of one tree;
// changes to one tree must be serialised by its users.

#include <cstddef>
#include <cstdint>

namespace classlib {

constexpr int32_t JSON_FALSE = 0;
constexpr int32_t JSON_TRUE = 1;
constexpr int32_t JSON_NULL = 2;
constexpr int32_t JSON_NUMBER = 3;
constexpr int32_t JSON_STRING = 4;
constexpr int32_t JSON_ARRAY = 5;
constexpr int32_t JSON_OBJECT = 6;

// The most levels of nested arrays and objects that a text or a printed or
// copied tree may have.
constexpr int32_t JSON_MAX_DEPTH = 1000;

// An error position that is not known (the heap ran out).
constexpr size_t JSON_NO_POSITION = ~size_t{0};

struct JsonItem {
    JsonItem* next;
    JsonItem* prev;
    JsonItem* child;
    int32_t type;
    char* valuestring;
    int32_t valueint;
    double valuedouble;
    char* name;
    // The container whose chain holds this node; none for a root, a detached
    // node and a chain cut loose from a freed parent.
    JsonItem* parent;
};

// How an operation that can fail for several reasons ended.
enum class JsonStatus {
    OK,
    NO_MEMORY,
    // More than JSON_MAX_DEPTH levels of containers.
    TOO_DEEP,
    // A node whose type code is outside 0 to 6.
    BAD_TYPE,
    SYNTAX,
};

// The allocation pair: alloc(size) gives a block of size bytes behind its header
// (count 1, size) or null; free(block) ignores null. The counting pair is
// installed from the start; registration installs it again at its place.
using JsonAllocHook = void* (*)(size_t size);
using JsonFreeHook = void (*)(void* block);
void jsonInitHooks(JsonAllocHook alloc, JsonFreeHook free);
// The registration step: installs the counting pair; always true.
bool jsonInstallCountingHooks();
// malloc and free around the header, counted in jsonBytesInUse. A size that does
// not fit the header's size field is refused like an exhausted heap.
void* jsonCountingAlloc(size_t size);
void jsonCountingFree(void* block);
// The bytes (headers not included) of all live blocks of the counting pair.
int64_t jsonBytesInUse();

// Frees a block (printed text) through the installed free hook.
void jsonFree(void* block);

JsonItem* jsonNewNode();
void jsonRetain(JsonItem* node);
// Drops one reference of the node and frees what nothing holds any more: its
// children and the siblings after it, each of which loses one reference. A node
// reached on the way that is still held is cut loose (no prev, no parent) and
// keeps the siblings after it.
void jsonRelease(JsonItem* node);
// The node's reference count (for diagnostics and tests).
int32_t jsonRefCount(const JsonItem* node);

// Creators: a new node with count 1, or null when memory ran out.
JsonItem* jsonCreateBool(int32_t flag);
JsonItem* jsonCreateNull();
JsonItem* jsonCreateNumber(double value);
JsonItem* jsonCreateString(const char* text);
JsonItem* jsonCreateArray();
JsonItem* jsonCreateObject();
// A copy of the node with its name (and, deep, of its children); unlinked, count
// 1. Null with the status set when memory ran out or the tree is too deep.
JsonItem* jsonDuplicate(const JsonItem* node, bool deep, JsonStatus* status = nullptr);

// The number's integer view: the value truncated toward zero, -2147483648 for
// NaN and values outside the 32-bit range.
int32_t jsonIntegerView(double value);

// Parses one value from the first length bytes of the text, which end earlier at
// a NUL. Text after the value is not examined. Null on failure, with the error
// position (an offset into the text) stored, or JSON_NO_POSITION when the heap
// ran out; the position belongs to this parse alone.
JsonItem* jsonParse(const char* text, size_t length, size_t* errorPosition = nullptr);

// Formatted and compact text in a new NUL-terminated block that the caller frees
// with jsonFree; null with the status set on failure.
char* jsonPrint(const JsonItem* node, JsonStatus* status = nullptr);
char* jsonPrintUnformatted(const JsonItem* node, JsonStatus* status = nullptr);

// The children of an array or object.
int32_t jsonArraySize(const JsonItem* node);
// The child index steps along the chain (0 or less: the first), or null.
JsonItem* jsonArrayItem(const JsonItem* node, int32_t index);
// The first child whose name equals the key, ASCII letters folded, or null.
JsonItem* jsonObjectItem(const JsonItem* node, const char* key);
// Whether the container is the candidate or lies inside the candidate's subtree,
// so that linking the candidate under it would close a circle.
bool jsonContains(const JsonItem* container, const JsonItem* candidate);

// The links take one reference of the caller's into the container's chain. A
// node still in a chain leaves it first (its old container losing it as a
// removal would); a node that heads a chain cut loose from a freed parent
// releases the siblings after it. False, and nothing changed, when the node or
// container is null, the link would close a circle, or memory ran out.
bool jsonAppend(JsonItem* array, JsonItem* node);
// The node's name becomes a copy of the key; it is appended even when the key
// exists already.
bool jsonAddToObject(JsonItem* object, const char* key, JsonItem* node);
// Takes the child at the index out of the chain and hands its membership
// reference to the caller; null when there is none.
JsonItem* jsonDetachAt(JsonItem* node, int32_t index);
void jsonDeleteAt(JsonItem* node, int32_t index);
JsonItem* jsonDetachByKey(JsonItem* node, const char* key);
void jsonDeleteByKey(JsonItem* node, const char* key);
// newNode takes the place of the child at the index, which is released. True
// when a child was there; replacing a child by itself changes nothing but drops
// the caller's reference. False, newNode untouched, when there is no child.
bool jsonReplaceAt(JsonItem* node, int32_t index, JsonItem* newNode);

}  // namespace classlib
