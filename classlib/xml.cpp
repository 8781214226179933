// The natives of /XDomNode: XML documents parsed from a private copy of their
// text or built node by node, walked, edited and printed back as XML.
//
// Every instance has a peer that names its document and, but for the instance
// that made the document, one node or attribute of it. Each peer holds one
// count on its document, and the last peer to go frees it, so a document lives
// as long as any instance of it, whatever order they are finalised in. Nodes and
// texts come from the document's pool, which goes only with the document.

#include "classlib/xml.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <rapidxml.hpp>
#include <rapidxml_print.hpp>

#include "classlib/builtinclasses.h"
#include "classlib/pattern_support.h"
#include "classlib/string_support.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "vm/value.h"

namespace classlib {

namespace {

using Node = rapidxml::xml_node<char>;
using Attribute = rapidxml::xml_attribute<char>;

struct XmlDocument {
    rapidxml::xml_document<char> tree;
    std::atomic<int64_t> peers{1};
    char* text = nullptr;  // the parsed copy, which the nodes point into
};

struct XDomPeer {
    XmlDocument* document;
    uint8_t ownsDocument;
    uint8_t isAttribute;
    void* node;  // a Node or an Attribute; none in the owning instance
};

// The pool's blocks come from the runtime's memory; a refusal unwinds the
// pool operation, and the native that started it catches it.
void* poolAllocate(std::size_t size) {
    void* block = qostl::qoAlloc(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void poolFree(void* block) {
    qostl::qoFree(block);
}

XmlDocument* newDocument() {
    void* block = qostl::qoAlloc(sizeof(XmlDocument));
    if (block == nullptr) {
        return nullptr;
    }
    auto* document = new (block) XmlDocument();
    document->tree.set_allocator(poolAllocate, poolFree);
    return document;
}

void destroyDocument(XmlDocument* document) {
    document->tree.clear();
    qostl::qoFree(document->text);
    document->~XmlDocument();
    qostl::qoFree(document);
}

XDomPeer* newPeer(XmlDocument* document, bool owns, bool isAttribute, void* node) {
    auto* peer = static_cast<XDomPeer*>(qostl::qoAlloc(sizeof(XDomPeer)));
    if (peer != nullptr) {
        *peer =
            XDomPeer{document, static_cast<uint8_t>(owns), static_cast<uint8_t>(isAttribute), node};
    }
    return peer;
}

// Drops the peer and its count on the document; the last count frees it.
void releasePeer(XDomPeer* peer) {
    if (peer->document->peers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroyDocument(peer->document);
    }
    qostl::qoFree(peer);
}

XDomPeer* peerIn(vm::Value* self) {
    return static_cast<XDomPeer*>(peerOf(self));
}

// The receiver's peer; raises /NullPointerException when it has none.
XDomPeer* receiverPeer(vm::Context* ctx, vm::Value* self) {
    XDomPeer* peer = peerIn(self);
    if (peer == nullptr) {
        exec::throwNullPointer(ctx);
    }
    return peer;
}

// The node structural operations work on: the document for the owning
// instance, none for an attribute.
Node* currentNode(const XDomPeer* peer) {
    if (peer->ownsDocument != 0) {
        return &peer->document->tree;
    }
    return peer->isAttribute != 0 ? nullptr : static_cast<Node*>(peer->node);
}

// Replaces the receiver's peer by the new one; an earlier peer of the same
// instance is released.
void installPeer(vm::Value* self, XDomPeer* peer) {
    XDomPeer* old = peerIn(self);
    setPeer(self, peer);
    if (old != nullptr) {
        releasePeer(old);
    }
}

// R0 := a new /XDomNode for the node or attribute of the receiver's document.
void storeDerived(vm::Context* ctx, const XDomPeer* from, void* node, bool isAttribute,
                  vm::Value* result) {
    XDomPeer* peer = newPeer(from->document, false, isAttribute, node);
    if (peer == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    from->document->peers.fetch_add(1, std::memory_order_relaxed);
    vm::Value instance;
    if (!newInstanceOf(ctx, XDomNodeClass, instance)) {
        instance.clear();
        releasePeer(peer);
        exec::throwIllegalArgument(ctx, "can't alloc class XDomNode");
        return;
    }
    setPeer(&instance, peer);
    result->moveFrom(instance);
}

// R0 := a new node object over the node or attribute of the peer's document, or
// null when there is none.
void storeDerivedOrNull(vm::Context* ctx, const XDomPeer* from, void* node, bool isAttribute,
                        vm::Value* result) {
    if (node == nullptr) {
        result->clear();
        return;
    }
    storeDerived(ctx, from, node, isAttribute, result);
}

// Whether the argument holds a String; raises with the text when it does not.
bool presentOrRaise(vm::Context* ctx, const StringArg& arg, const char* text) {
    if (!arg.present()) {
        exec::throwIllegalArgument(ctx, text);
        return false;
    }
    return true;
}

// Whether both the name and the value hold a String; raises naming the first
// that does not.
bool nameAndValueOrRaise(vm::Context* ctx, const StringArg& name, const StringArg& value) {
    return presentOrRaise(ctx, name, "name is null") && presentOrRaise(ctx, value, "value is null");
}

// R0 := the name or the value of the receiver's node or attribute.
void storeNameOrValue(vm::Context* ctx, vm::Value* self, bool name, vm::Value* result) {
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    const rapidxml::xml_base<char>* item = nullptr;
    if (peer->isAttribute != 0) {
        item = static_cast<Attribute*>(peer->node);
    } else {
        item = currentNode(peer);
    }
    if (name) {
        storeBytes(ctx, result, item->name(), item->name_size());
    } else {
        storeBytes(ctx, result, item->value(), item->value_size());
    }
}

void raiseParseError(vm::Context* ctx, const char* message, int64_t offset) {
    qostl::qoString text =
        qostl::formatToString("%s at position:%d", message, static_cast<int32_t>(offset));
    exec::throwIllegalArgumentString(ctx, text);
    text.destroy();
}

// A copy of the String's bytes in the pool, as RapidXML keeps names and values.
char* poolCopy(XmlDocument* document, const StringArg& text) {
    return document->tree.allocate_string(text.length() == 0 ? "" : text.data(), text.length());
}

// Makes a node of the type and appends it to the receiver's current node (an
// attribute receiver links it nowhere); R0 := a new instance for it.
void createNode(vm::Context* ctx, vm::Value* self, rapidxml::node_type type, const StringArg* name,
                const StringArg* value, vm::Value* result) {
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    Node* parent = currentNode(peer);
    if (type == rapidxml::node_element && value != nullptr && parent == nullptr) {
        result->clear();
        return;
    }
    Node* node = nullptr;
    try {
        rapidxml::memory_pool<char>& pool = peer->document->tree;
        node = pool.allocate_node(type);
        if (name != nullptr) {
            node->name(poolCopy(peer->document, *name), name->length());
        }
        if (value != nullptr) {
            node->value(poolCopy(peer->document, *value), value->length());
        }
    } catch (const std::bad_alloc&) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    if (parent != nullptr) {
        parent->append_node(node);
    }
    storeDerived(ctx, peer, node, false, result);
}

// The text of a name argument, or its length 0 meaning any name to RapidXML's
// lookups when the argument is null.
struct NameFilter {
    const char* name = nullptr;
    std::size_t size = 0;
    explicit NameFilter(const StringArg& arg) {
        if (arg.present()) {
            name = arg.length() == 0 ? "" : arg.data();
            size = arg.length();
        }
    }
};

// The deepest level of nodes below the node, counted up to one past the cap.
uint32_t depthBelow(const Node* top) {
    uint32_t depth = 0;
    uint32_t deepest = 0;
    const Node* node = top;
    while (true) {
        const Node* child = node->first_node();
        if (child != nullptr) {
            node = child;
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > XML_MAX_DEPTH) {
                    return deepest;
                }
            }
            continue;
        }
        while (node != top && node->next_sibling() == nullptr) {
            node = node->parent();
            --depth;
        }
        if (node == top) {
            return deepest;
        }
        node = node->next_sibling();
    }
}

// The first NUL inside a value of the node or of a node or attribute below it,
// or null. The parser decodes a character reference to code 0 ("&#0;", "&#x;")
// into a NUL, which would cut the value short wherever it is read as text.
const char* nulInValues(const Node* top) {
    const Node* node = top;
    while (true) {
        const char* nul =
            static_cast<const char*>(std::memchr(node->value(), 0, node->value_size()));
        for (const Attribute* a = node->first_attribute(); nul == nullptr && a != nullptr;
             a = a->next_attribute()) {
            nul = static_cast<const char*>(std::memchr(a->value(), 0, a->value_size()));
        }
        if (nul != nullptr) {
            return nul;
        }
        if (const Node* child = node->first_node()) {
            node = child;
            continue;
        }
        while (node != top && node->next_sibling() == nullptr) {
            node = node->parent();
        }
        if (node == top) {
            return nullptr;
        }
        node = node->next_sibling();
    }
}

// An output iterator that collects printed bytes in chunks into a string; a
// string that cannot grow throws std::bad_alloc.
class PrintSink {
public:
    PrintSink() { text_.initEmpty(); }
    ~PrintSink() { text_.destroy(); }
    PrintSink(const PrintSink&) = delete;
    PrintSink& operator=(const PrintSink&) = delete;

    void put(char c) {
        if (used_ == sizeof chunk_) {
            flush();
        }
        chunk_[used_++] = c;
    }
    void flush() {
        if (used_ != 0 && (text_.data == nullptr || !appendExact(text_, chunk_, used_))) {
            throw std::bad_alloc();
        }
        used_ = 0;
    }
    qostl::qoString& text() { return text_; }

    struct Iterator {
        PrintSink* sink;
        Iterator& operator*() { return *this; }
        Iterator& operator=(char c) {
            sink->put(c);
            return *this;
        }
        Iterator& operator++() { return *this; }
        Iterator operator++(int) { return *this; }
    };

private:
    qostl::qoString text_;
    char chunk_[8192];
    uint64_t used_ = 0;
};

}  // namespace

int64_t xmlNestingOverflow(const char* text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto skipPast = [](const char* p, const char* end) {
        const char* found = std::strstr(p, end);
        return found == nullptr ? p + std::strlen(p) : found + std::strlen(end);
    };
    uint32_t depth = 0;
    const char* p = text;
    while (*p != 0) {
        if (*p != '<') {
            ++p;
            continue;
        }
        const char* tag = p;
        if (p[1] == '?') {
            p = skipPast(p + 2, "?>");
        } else if (std::strncmp(p, "<!--", 4) == 0) {
            p = skipPast(p + 4, "-->");
        } else if (std::strncmp(p, "<![CDATA[", 9) == 0) {
            p = skipPast(p + 9, "]]>");
        } else if (std::strncmp(p, "<!DOCTYPE", 9) == 0 && isBlank(p[9])) {
            // Brackets hold the internal subset, whose '>' do not end it.
            int32_t brackets = 0;
            for (p += 10; *p != 0 && (*p != '>' || brackets > 0); ++p) {
                brackets += *p == '[' ? 1 : *p == ']' && brackets > 0 ? -1 : 0;
            }
            p += *p != 0 ? 1 : 0;
        } else if (p[1] == '!') {
            p = skipPast(p + 2, ">");
        } else if (p[1] == '/') {
            depth -= depth > 0 ? 1 : 0;
            p = skipPast(p + 2, ">");
        } else {
            char quote = 0;
            const char* q = p + 1;
            for (; *q != 0 && (quote != 0 || *q != '>'); ++q) {
                if (quote != 0) {
                    quote = *q == quote ? 0 : quote;
                } else if (*q == '"' || *q == '\'') {
                    quote = *q;
                }
            }
            bool empty = *q == '>' && q[-1] == '/';
            if (!empty && ++depth > XML_MAX_DEPTH) {
                return tag - text;
            }
            p = *q != 0 ? q + 1 : q;
        }
    }
    return -1;
}

void xDomNodeConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    XmlDocument* document = newDocument();
    XDomPeer* peer = document != nullptr ? newPeer(document, true, false, nullptr) : nullptr;
    if (peer == nullptr) {
        if (document != nullptr) {
            destroyDocument(document);
        }
        exec::throwOutOfMemory(ctx);
        return;
    }
    installPeer(self, peer);
}

void xDomNodeConstructText(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                           vm::Value*) {
    StringArg source(argumentAt(args, argc, 0));
    if (!source.present()) {
        exec::throwIllegalArgument(ctx, "text is null");
        return;
    }
    XmlDocument* document = newDocument();
    XDomPeer* peer = document != nullptr ? newPeer(document, true, false, nullptr) : nullptr;
    // The parser reads up to a NUL, which the copy gets after its bytes.
    char* copy =
        peer != nullptr ? static_cast<char*>(qostl::qoAlloc(source.length() + 1)) : nullptr;
    if (copy == nullptr) {
        if (peer != nullptr) {
            qostl::qoFree(peer);
        }
        if (document != nullptr) {
            destroyDocument(document);
        }
        exec::throwOutOfMemory(ctx);
        return;
    }
    std::memcpy(copy, source.length() == 0 ? "" : source.data(), source.length());
    copy[source.length()] = 0;
    document->text = copy;
    auto fail = [&]() {
        qostl::qoFree(peer);
        destroyDocument(document);
    };
    uint64_t nul = source.cLength();
    if (nul < source.length()) {
        fail();
        raiseParseError(ctx, "NUL character in text", static_cast<int64_t>(nul));
        return;
    }
    int64_t tooDeep = xmlNestingOverflow(copy);
    if (tooDeep >= 0) {
        fail();
        raiseParseError(ctx, "elements nested too deeply", tooDeep);
        return;
    }
    try {
        document->tree.parse<0>(copy);
    } catch (const rapidxml::parse_error& error) {
        int64_t offset = error.where<char>() - copy;
        const char* message = error.what();
        fail();
        raiseParseError(ctx, message, offset);
        return;
    } catch (const std::bad_alloc&) {
        fail();
        exec::throwOutOfMemory(ctx);
        return;
    }
    if (const char* nul = nulInValues(&document->tree)) {
        int64_t offset = nul - copy;
        fail();
        raiseParseError(ctx, "NUL character in text", offset);
        return;
    }
    installPeer(self, peer);
}

void xDomNodeCreatePINode(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    if (presentOrRaise(ctx, name, "name is null")) {
        createNode(ctx, self, rapidxml::node_pi, &name, nullptr, result);
    }
}

void xDomNodeCreateNode(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    if (presentOrRaise(ctx, name, "name is null")) {
        createNode(ctx, self, rapidxml::node_element, &name, nullptr, result);
    }
}

void xDomNodeCreateCommentNode(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                               vm::Value* result) {
    StringArg content(argumentAt(args, argc, 0));
    if (presentOrRaise(ctx, content, "content is null")) {
        createNode(ctx, self, rapidxml::node_comment, nullptr, &content, result);
    }
}

void xDomNodePut(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                 vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    StringArg value(argumentAt(args, argc, 1));
    if (!nameAndValueOrRaise(ctx, name, value)) {
        return;
    }
    createNode(ctx, self, rapidxml::node_element, &name, &value, result);
}

void xDomNodePutAttribute(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    StringArg value(argumentAt(args, argc, 1));
    if (!nameAndValueOrRaise(ctx, name, value)) {
        return;
    }
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    Node* node = currentNode(peer);
    if (node == nullptr) {
        result->setBool(false);
        return;
    }
    try {
        Attribute* attribute = peer->document->tree.allocate_attribute(
            poolCopy(peer->document, name), poolCopy(peer->document, value), name.length(),
            value.length());
        node->append_attribute(attribute);
    } catch (const std::bad_alloc&) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    result->setBool(true);
}

void xDomNodeChild(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                   vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    Node* node = currentNode(peer);
    NameFilter filter(name);
    Node* child = node != nullptr ? node->first_node(filter.name, filter.size) : nullptr;
    storeDerivedOrNull(ctx, peer, child, false, result);
}

void xDomNodeNext(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result) {
    StringArg name(argumentAt(args, argc, 0));
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    NameFilter filter(name);
    void* next = nullptr;
    // A node or attribute that was removed, or never linked, has no siblings.
    if (peer->ownsDocument != 0) {
        next = nullptr;
    } else if (peer->isAttribute != 0) {
        auto* attribute = static_cast<Attribute*>(peer->node);
        next = attribute->parent() != nullptr ? attribute->next_attribute(filter.name, filter.size)
                                              : nullptr;
    } else {
        auto* node = static_cast<Node*>(peer->node);
        next = node->parent() != nullptr ? node->next_sibling(filter.name, filter.size) : nullptr;
    }
    storeDerivedOrNull(ctx, peer, next, peer->isAttribute != 0, result);
}

void xDomNodeRemoveNode(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    vm::Value* argument = argumentAt(args, argc, 0);
    XDomPeer* removed = argument->typeCode() == vm::TYPE_OBJECT ? peerIn(argument) : nullptr;
    if (removed == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    if (removed->document != peer->document) {
        exec::throwIllegalArgument(ctx, "these nodes not in same document");
        return;
    }
    Node* node = currentNode(peer);
    bool done = false;
    if (node != nullptr && removed->ownsDocument == 0) {
        if (removed->isAttribute != 0) {
            auto* attribute = static_cast<Attribute*>(removed->node);
            if (attribute->parent() == node) {
                node->remove_attribute(attribute);
                done = true;
            }
        } else {
            auto* child = static_cast<Node*>(removed->node);
            if (child->parent() == node) {
                node->remove_node(child);
                done = true;
            }
        }
    }
    result->setBool(done);
}

void xDomNodeGetValue(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    storeNameOrValue(ctx, self, false, result);
}

void xDomNodeGetName(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    storeNameOrValue(ctx, self, true, result);
}

void xDomNodeAttribute(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    Node* node = currentNode(peer);
    Attribute* attribute = node != nullptr ? node->first_attribute() : nullptr;
    storeDerivedOrNull(ctx, peer, attribute, true, result);
}

void xDomNodeToString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    XDomPeer* peer = receiverPeer(ctx, self);
    if (peer == nullptr) {
        return;
    }
    Node* node = currentNode(peer);
    if (node == nullptr) {
        result->clear();
        return;
    }
    // The printer recurses once per level, as the parser does.
    if (depthBelow(node) > XML_MAX_DEPTH) {
        exec::throwIllegalArgument(ctx, "nodes nested too deeply to print");
        return;
    }
    bool indented = boolArg(argumentAt(args, argc, 0));
    PrintSink sink;
    try {
        rapidxml::print(PrintSink::Iterator{&sink}, *node,
                        indented ? 0 : rapidxml::print_no_indenting);
        sink.flush();
    } catch (const std::bad_alloc&) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    result->setQoString(ctx, sink.text());
}

void xDomNodeFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    XDomPeer* peer = peerIn(self);
    if (peer != nullptr) {
        setPeer(self, nullptr);
        releasePeer(peer);
    }
}

}  // namespace classlib
