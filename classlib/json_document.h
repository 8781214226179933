#pragma once
// The holders of JSON nodes. The wrappers (pujsonNode, pujson, pujsonArray) each
// hold one node with one reference on it; they serve the natives of /JsonObject
// and /JsonArray and the debugger's message builders. JsonHandle is a plain view
// of a node without counting; the debugger parses request payloads with it, and
// only the handle that parsed or made the tree releases it.
//
// Reference discipline: a wrapper that holds a node accounts for exactly one
// reference on it. Nodes made by a put, append or replace start with count 1,
// which becomes their membership; an out-wrapper adds one of its own. Linking
// an existing node adds one reference for the membership; a node that was a
// member elsewhere leaves that chain, which drops the old membership.

#include <cstdint>

#include "classlib/json.h"
#include "foundation/qostring.h"

namespace classlib {

class pujsonNode {
public:
    pujsonNode() = default;
    // Holds the node (null allowed) and adds one reference.
    explicit pujsonNode(JsonItem* held);
    virtual ~pujsonNode();
    pujsonNode(const pujsonNode&) = delete;
    pujsonNode& operator=(const pujsonNode&) = delete;

    // Releases the held node, then holds a new empty object (or array) whose
    // creation reference becomes the wrapper's; false, holding nothing, when
    // memory ran out.
    bool resetToObject();
    bool resetToArray();
    bool isNull() const { return node == nullptr; }
    // Releases a node already held, then holds this one (null: nothing) with one
    // reference added.
    void hold(JsonItem* held);
    // As hold, but takes over a reference the caller owns.
    void adopt(JsonItem* held);
    // Releases the held node; holds nothing afterwards.
    void letGo();

    JsonItem* node = nullptr;
};

class pujson : public pujsonNode {
public:
    using pujsonNode::pujsonNode;

    bool isArray() const;
    int32_t intValue() const;
    double doubleValue() const;
    bool boolValue() const;
    const char* stringValue() const;
    const char* getName() const;

    // The member is the first child whose name equals the key, ASCII letters
    // folded; absent members give 0, false or nothing.
    int32_t getInt(const char* key) const;
    double getDouble(const char* key) const;
    bool getBool(const char* key) const;
    void getNode(const char* key, pujsonNode& out) const;
    bool has(const char* key) const;
    // Unlinks the first matching member and releases its membership; whether one
    // was there.
    bool remove(const char* key);

    // Each makes a node and appends it under the key (after any member with the
    // same key); out then holds it. False when memory ran out (nothing linked).
    bool putInt(const char* key, int32_t value, pujsonNode& out);
    bool putInt(const char* key, int32_t value);
    bool putDouble(const char* key, double value, pujsonNode& out);
    // True when the flag's low byte is non-zero.
    bool putBool(const char* key, int32_t flag, pujsonNode& out);
    bool putBool(const char* key, int32_t flag);
    // A null text stores a JSON null.
    bool putString(const char* key, const char* text, pujsonNode& out);
    bool putString(const char* key, const char* text);
    bool putLong(const char* key, int64_t value);
    // Adds other's node under the key with one reference for the membership.
    // insertNode leaves the circular test to its caller; putNode refuses, changing
    // nothing, when the link would close a circle. False when nothing was linked.
    bool insertNode(const char* key, const pujsonNode& other);
    bool putNode(const char* key, const pujsonNode& other);

    // out := the held node's text, formatted or compact. On failure out is
    // unchanged and the status says why.
    JsonStatus toText(qostl::qoString& out, bool formatted) const;
    // out holds a copy of the held node (deep: with its children); out holds
    // nothing when the copy failed.
    JsonStatus clone(bool deep, pujsonNode& out) const;
};

class pujsonArray : public pujson {
public:
    using pujson::getBool;
    using pujson::getDouble;
    using pujson::getInt;
    using pujson::getNode;
    using pujson::pujson;

    int32_t size() const;
    // The element index steps along the chain; absent elements give 0, false or
    // nothing.
    int32_t getInt(int32_t index) const;
    double getDouble(int32_t index) const;
    bool getBool(int32_t index) const;
    const char* getString(int32_t index) const;
    void getNode(int32_t index, pujsonNode& out) const;
    bool removeAt(int32_t index);

    bool appendInt(int32_t value, pujsonNode& out);
    bool appendDouble(double value, pujsonNode& out);
    bool appendBool(int32_t flag, pujsonNode& out);
    bool appendString(const char* text, pujsonNode& out);
    bool appendNode(const pujsonNode& other);
    bool addNode(const pujsonNode& other);

    // The new node takes the place of the element at the index; with no element
    // there it stays unlinked and out is its only holder. False when nothing was
    // replaced.
    bool replaceInt(int32_t index, int32_t value, pujsonNode& out);
    bool replaceDouble(int32_t index, double value, pujsonNode& out);
    bool replaceBool(int32_t index, int32_t flag, pujsonNode& out);
    bool replaceString(int32_t index, const char* text, pujsonNode& out);
    bool replaceNode(int32_t index, const pujsonNode& other);
};

class JsonHandle {
public:
    JsonHandle() = default;
    explicit JsonHandle(JsonItem* viewed) : node(viewed) {}
    JsonHandle(const JsonHandle&) = default;
    JsonHandle& operator=(const JsonHandle&) = default;
    void assign(const JsonHandle& other) { node = other.node; }

    // Holds the parsed tree; a tree already held is released first. False on
    // failure, with the error position of this parse stored.
    bool parse(const char* text, size_t length, size_t* errorPosition = nullptr);
    // Holds a new empty object; out becomes a view of it.
    bool makeObject(JsonHandle& out);
    // For the owning handle: releases the tree.
    void release();

    int32_t size() const;
    JsonHandle item(int32_t index) const;
    JsonHandle get(const char* key) const;
    int32_t intValue() const;
    const char* stringValue() const;
    int32_t getInt(const char* key) const;
    const char* getString(const char* key) const;

    bool putString(const char* key, const char* text);
    bool putInt(const char* key, int32_t value);

    // out := the text; out unchanged on failure.
    JsonStatus print(qostl::qoString& out, bool formatted) const;

    JsonItem* node = nullptr;
};

}  // namespace classlib
