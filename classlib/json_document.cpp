// The JSON wrappers and JsonHandle (json_document.h).

#include "classlib/json_document.h"

#include <cstring>

namespace classlib {

namespace {

// Links a new node under the key and lets out hold it; the node goes when it
// could not be linked.
bool linkNewMember(JsonItem* object, const char* key, JsonItem* made, pujsonNode* out) {
    if (made == nullptr) {
        return false;
    }
    // The creation reference, count 1, becomes the membership when the link succeeds. On failure
    // it still belongs to this function, so the release frees the node and its value.
    if (!jsonAddToObject(object, key, made)) {
        jsonRelease(made);
        return false;
    }
    if (out != nullptr) {
        // The second reference, so the count is now 2: one for the chain and one for out. Without
        // an out-wrapper, the chain is the only holder.
        out->hold(made);
    }
    return true;
}

// The array counterpart of linkNewMember. A null made means that the creator ran out of memory;
// out then keeps what it held before, as it does when the link fails.
bool linkNewElement(JsonItem* array, JsonItem* made, pujsonNode& out) {
    if (made == nullptr) {
        return false;
    }
    if (!jsonAppend(array, made)) {
        jsonRelease(made);
        return false;
    }
    out.hold(made);
    return true;
}

// out takes the new node's creation reference; linked, it becomes the
// membership and out adds its own.
bool replaceWithNew(JsonItem* array, int32_t index, JsonItem* made, pujsonNode& out) {
    if (made == nullptr) {
        return false;
    }
    // The counts run as follows: out takes the creation reference (1), the retain adds one for the
    // chain (2), and a successful replace consumes that one as the membership. When no child is at
    // the index, the release brings the count back to 1, and out alone keeps the node alive.
    out.adopt(made);
    jsonRetain(made);
    if (!jsonReplaceAt(array, index, made)) {
        jsonRelease(made);
        return false;
    }
    return true;
}

// Only the low byte decides: 256 (0x100) gives false, 257 (0x101) gives true.
JsonItem* makeBool(int32_t flag) {
    return jsonCreateBool((flag & 0xFF) != 0);
}

// A null text is a valid value here, so a null result means only that the creator ran out of
// memory.
JsonItem* makeString(const char* text) {
    return text == nullptr ? jsonCreateNull() : jsonCreateString(text);
}

JsonStatus printInto(const JsonItem* node, qostl::qoString& out, bool formatted) {
    JsonStatus status = JsonStatus::OK;
    char* text = formatted ? jsonPrint(node, &status) : jsonPrintUnformatted(node, &status);
    if (text == nullptr) {
        return status;
    }
    uint64_t length = std::strlen(text);
    // A string without a buffer has to be initialised first, while one that has a buffer gets its
    // content replaced. The printed block is freed on both outcomes, since out is given the bytes
    // and not the block.
    bool stored =
        out.data == nullptr ? out.initFromBytes(text, length) : out.assignBytes(text, length);
    jsonFree(text);
    return stored ? JsonStatus::OK : JsonStatus::NO_MEMORY;
}

}  // namespace

pujsonNode::pujsonNode(JsonItem* held) : node(held) {
    jsonRetain(held);
}

pujsonNode::~pujsonNode() {
    letGo();
}

// The field is cleared before the release, so the wrapper never points at a node that the release
// may have freed. A second call finds null and does nothing, which lets the destructor follow an
// explicit letGo.
void pujsonNode::letGo() {
    if (node != nullptr) {
        JsonItem* held = node;
        node = nullptr;
        jsonRelease(held);
    }
}

// The old node is let go before the new one is made, so it is lost to this wrapper even when
// creation fails. No retain follows, because the new node's count of 1 is already this wrapper's
// reference.
bool pujsonNode::resetToObject() {
    letGo();
    node = jsonCreateObject();
    return node != nullptr;
}

bool pujsonNode::resetToArray() {
    letGo();
    node = jsonCreateArray();
    return node != nullptr;
}

void pujsonNode::hold(JsonItem* held) {
    // The retain must come first: if the wrapper already holds this node as its only holder, the
    // count goes 1, 2, 1. Letting go first would free the node before it is held again.
    jsonRetain(held);
    letGo();
    node = held;
}

void pujsonNode::adopt(JsonItem* held) {
    letGo();
    node = held;
}

bool pujson::isArray() const {
    return node != nullptr && node->type == JSON_ARRAY;
}

// The integer field is read whatever the node's type; only a missing node is replaced by 0.
int32_t pujson::intValue() const {
    return node == nullptr ? 0 : node->valueint;
}

double pujson::doubleValue() const {
    return node == nullptr ? 0 : node->valuedouble;
}

bool pujson::boolValue() const {
    return node != nullptr && node->type == JSON_TRUE;
}

// The text belongs to the node, so the pointer is good only while something holds the node and its
// value stays in place. Nodes of other types give null.
const char* pujson::stringValue() const {
    return node == nullptr || node->type != JSON_STRING ? nullptr : node->valuestring;
}

const char* pujson::getName() const {
    return node == nullptr ? nullptr : node->name;
}

// With duplicate keys the oldest member wins: after putInt("a", 1) and putInt("a", 2), getInt("A")
// gives 1, because puts append and the lookup stops at the first match.
int32_t pujson::getInt(const char* key) const {
    JsonItem* member = jsonObjectItem(node, key);
    return member == nullptr ? 0 : member->valueint;
}

double pujson::getDouble(const char* key) const {
    JsonItem* member = jsonObjectItem(node, key);
    return member == nullptr ? 0 : member->valuedouble;
}

bool pujson::getBool(const char* key) const {
    JsonItem* member = jsonObjectItem(node, key);
    return member != nullptr && member->type == JSON_TRUE;
}

// An absent member leaves out as it was, still holding any earlier node. A caller that tests out
// afterwards to learn whether the member exists must pass in an empty wrapper.
void pujson::getNode(const char* key, pujsonNode& out) const {
    JsonItem* member = jsonObjectItem(node, key);
    if (member != nullptr) {
        out.hold(member);
    }
}

bool pujson::has(const char* key) const {
    return jsonObjectItem(node, key) != nullptr;
}

bool pujson::remove(const char* key) {
    JsonItem* member = jsonDetachByKey(node, key);
    jsonRelease(member);
    // The release may have freed the node, so the pointer is only compared with null here and must
    // not be followed.
    return member != nullptr;
}

bool pujson::putInt(const char* key, int32_t value, pujsonNode& out) {
    return linkNewMember(node, key, jsonCreateNumber(value), &out);
}

bool pujson::putInt(const char* key, int32_t value) {
    return linkNewMember(node, key, jsonCreateNumber(value), nullptr);
}

bool pujson::putDouble(const char* key, double value, pujsonNode& out) {
    return linkNewMember(node, key, jsonCreateNumber(value), &out);
}

bool pujson::putBool(const char* key, int32_t flag, pujsonNode& out) {
    return linkNewMember(node, key, makeBool(flag), &out);
}

bool pujson::putBool(const char* key, int32_t flag) {
    return linkNewMember(node, key, makeBool(flag), nullptr);
}

bool pujson::putString(const char* key, const char* text, pujsonNode& out) {
    return linkNewMember(node, key, makeString(text), &out);
}

bool pujson::putString(const char* key, const char* text) {
    return linkNewMember(node, key, makeString(text), nullptr);
}

// JSON numbers are stored as doubles, which are exact for integers up to 2^53 in magnitude. Beyond
// that the value is rounded: 9007199254740993 is stored as 9007199254740992.
bool pujson::putLong(const char* key, int64_t value) {
    return linkNewMember(node, key, jsonCreateNumber(static_cast<double>(value)), nullptr);
}

bool pujson::insertNode(const char* key, const pujsonNode& other) {
    if (other.node == nullptr) {
        return false;
    }
    // The link consumes one reference, and other must keep its own. For a node that is a member
    // elsewhere and held by this one wrapper, the count goes from 2 to 3, then back to 2 as the
    // old chain drops its membership. A failed link leaves the extra reference here to be
    // returned.
    jsonRetain(other.node);
    if (!jsonAddToObject(node, key, other.node)) {
        jsonRelease(other.node);
        return false;
    }
    return true;
}

bool pujson::putNode(const char* key, const pujsonNode& other) {
    // The test also covers the node itself, so an object cannot be put under itself through a
    // second wrapper.
    if (jsonContains(node, other.node)) {
        return false;
    }
    return insertNode(key, other);
}

JsonStatus pujson::toText(qostl::qoString& out, bool formatted) const {
    return printInto(node, out, formatted);
}

JsonStatus pujson::clone(bool deep, pujsonNode& out) const {
    JsonStatus status = JsonStatus::OK;
    // The copy is finished before adopt lets go of out's old node, so out may be this same
    // wrapper. A failed copy passes null, which leaves out empty.
    out.adopt(jsonDuplicate(node, deep, &status));
    return status;
}

int32_t pujsonArray::size() const {
    return jsonArraySize(node);
}

// An index below 0 reads the first element, as the chain walk takes no step; an index past the end
// gives 0. Callers that want a bounds error must check against size first.
int32_t pujsonArray::getInt(int32_t index) const {
    JsonItem* element = jsonArrayItem(node, index);
    return element == nullptr ? 0 : element->valueint;
}

double pujsonArray::getDouble(int32_t index) const {
    JsonItem* element = jsonArrayItem(node, index);
    return element == nullptr ? 0 : element->valuedouble;
}

bool pujsonArray::getBool(int32_t index) const {
    JsonItem* element = jsonArrayItem(node, index);
    return element != nullptr && element->type == JSON_TRUE;
}

const char* pujsonArray::getString(int32_t index) const {
    JsonItem* element = jsonArrayItem(node, index);
    return element == nullptr || element->type != JSON_STRING ? nullptr : element->valuestring;
}

void pujsonArray::getNode(int32_t index, pujsonNode& out) const {
    JsonItem* element = jsonArrayItem(node, index);
    if (element != nullptr) {
        out.hold(element);
    }
}

bool pujsonArray::removeAt(int32_t index) {
    JsonItem* element = jsonDetachAt(node, index);
    jsonRelease(element);
    return element != nullptr;
}

bool pujsonArray::appendInt(int32_t value, pujsonNode& out) {
    return linkNewElement(node, jsonCreateNumber(value), out);
}

bool pujsonArray::appendDouble(double value, pujsonNode& out) {
    return linkNewElement(node, jsonCreateNumber(value), out);
}

bool pujsonArray::appendBool(int32_t flag, pujsonNode& out) {
    return linkNewElement(node, makeBool(flag), out);
}

bool pujsonArray::appendString(const char* text, pujsonNode& out) {
    return linkNewElement(node, makeString(text), out);
}

bool pujsonArray::appendNode(const pujsonNode& other) {
    if (other.node == nullptr) {
        return false;
    }
    // As in insertNode, the added reference pays for the membership. Appending an element that is
    // already in this array moves it to the end: [a, b] becomes [b, a] after appending a.
    jsonRetain(other.node);
    if (!jsonAppend(node, other.node)) {
        jsonRelease(other.node);
        return false;
    }
    return true;
}

bool pujsonArray::addNode(const pujsonNode& other) {
    if (jsonContains(node, other.node)) {
        return false;
    }
    return appendNode(other);
}

bool pujsonArray::replaceInt(int32_t index, int32_t value, pujsonNode& out) {
    return replaceWithNew(node, index, jsonCreateNumber(value), out);
}

bool pujsonArray::replaceDouble(int32_t index, double value, pujsonNode& out) {
    return replaceWithNew(node, index, jsonCreateNumber(value), out);
}

bool pujsonArray::replaceBool(int32_t index, int32_t flag, pujsonNode& out) {
    return replaceWithNew(node, index, makeBool(flag), out);
}

bool pujsonArray::replaceString(int32_t index, const char* text, pujsonNode& out) {
    return replaceWithNew(node, index, makeString(text), out);
}

bool pujsonArray::replaceNode(int32_t index, const pujsonNode& other) {
    if (other.node == nullptr) {
        return false;
    }
    // Replacing an element by itself stays balanced: the reference added here is the one that
    // jsonReplaceAt drops, so the count ends where it began.
    jsonRetain(other.node);
    if (!jsonReplaceAt(node, index, other.node)) {
        jsonRelease(other.node);
        return false;
    }
    return true;
}

// The old tree is released before the text is read, so the text must not point into that tree. A
// failed parse leaves the handle empty.
bool JsonHandle::parse(const char* text, size_t length, size_t* errorPosition) {
    release();
    node = jsonParse(text, length, errorPosition);
    return node != nullptr;
}

bool JsonHandle::makeObject(JsonHandle& out) {
    release();
    node = jsonCreateObject();
    // Both handles now share the single creation reference, so only one of them may release the
    // tree. Whatever out viewed before is dropped without a release.
    out.node = node;
    return node != nullptr;
}

// Only this handle is cleared. Copies of it, and views obtained through item or get, keep their
// addresses and must not be used once the tree is gone.
void JsonHandle::release() {
    if (node != nullptr) {
        JsonItem* held = node;
        node = nullptr;
        jsonRelease(held);
    }
}

int32_t JsonHandle::size() const {
    return jsonArraySize(node);
}

// The result carries no reference and is valid only while the tree holds the node. An index of 0
// or less views the first child; one past the end gives an empty handle.
JsonHandle JsonHandle::item(int32_t index) const {
    return JsonHandle(jsonArrayItem(node, index));
}

JsonHandle JsonHandle::get(const char* key) const {
    return JsonHandle(jsonObjectItem(node, key));
}

int32_t JsonHandle::intValue() const {
    return node == nullptr ? 0 : node->valueint;
}

// Unlike pujson::stringValue, this does not test the type and hands out the field as it stands.
const char* JsonHandle::stringValue() const {
    return node == nullptr ? nullptr : node->valuestring;
}

int32_t JsonHandle::getInt(const char* key) const {
    JsonItem* member = jsonObjectItem(node, key);
    return member == nullptr ? 0 : member->valueint;
}

const char* JsonHandle::getString(const char* key) const {
    JsonItem* member = jsonObjectItem(node, key);
    return member == nullptr ? nullptr : member->valuestring;
}

// The new member belongs to the tree alone, so releasing the owning handle also frees it unless a
// wrapper holds it.
bool JsonHandle::putString(const char* key, const char* text) {
    return linkNewMember(node, key, makeString(text), nullptr);
}

bool JsonHandle::putInt(const char* key, int32_t value) {
    return linkNewMember(node, key, jsonCreateNumber(value), nullptr);
}

JsonStatus JsonHandle::print(qostl::qoString& out, bool formatted) const {
    return printInto(node, out, formatted);
}

}  // namespace classlib
