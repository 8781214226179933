// Remote-call messages: the input is what a peer sends, a run of messages parsed
// one after another as the engine parses its receive buffer. Every item of each
// message is read (by index and by position), the items are decoded into script
// values as a server end decodes the arguments of an incoming call, and the
// message is cloned and answered. The short form parses the input as well.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net/rcpmessage.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

// What the reads add up to, kept so that they are made.
uint64_t fuzzSink;

namespace {

[[noreturn]] void wrong(const char* what, uint64_t value) {
    // The value is printed unsigned, so a negative result cast by the caller shows up huge: -1
    // prints as 18446744073709551615.
    std::fprintf(stderr, "fuzz rcp: %s (%llu)\n", what, static_cast<unsigned long long>(value));
    std::abort();
}

// The ids both ends of a pipe with a few functions accept.
const net::RcpMethodRegistry& registry() {
    // Built at the first call and kept to the end. The harness asks for it before it parses
    // anything, so it already exists when the first counts are taken.
    static const net::RcpMethodRegistry* made = [] {
        auto* ids = new net::RcpMethodRegistry();
        for (uint32_t function = 0; function < 4; ++function) {
            // Functions 0 and 2 get true toward the server and false toward the client, 1 and 3
            // the reverse, so each direction has ids with both settings.
            ids->add(net::RCP_TO_SERVER | function, function % 2 == 0);
            ids->add(net::RCP_TO_CLIENT | function, function % 2 != 0);
        }
        return ids;
    }();
    return *made;
}

// The script type and the byte size of an array element of the item kind; 0 for
// kinds that are no scalar.
struct Element {
    uint8_t type;
    uint32_t size;
};
Element elementOf(uint8_t kind) {
    switch (kind) {
        case net::RCP_KIND_BYTE:
            return {vm::TYPE_BYTE, 1};
        case net::RCP_KIND_CHAR:
            return {vm::TYPE_CHAR, 2};
        case net::RCP_KIND_SHORT:
            return {vm::TYPE_SHORT, 2};
        case net::RCP_KIND_INT:
            return {vm::TYPE_INT, 4};
        case net::RCP_KIND_LONG:
            return {vm::TYPE_LONG, 8};
        case net::RCP_KIND_BOOL:
            return {vm::TYPE_BOOL, 1};
        case net::RCP_KIND_DOUBLE:
            return {vm::TYPE_DOUBLE, 8};
        default:
            // Size 0 tells decodeArgument to leave the array alone; it divides by this size
            // otherwise.
            return {0, 0};
    }
}

void checkInside(const net::qoRCPMessage& message, const net::RcpItem& item, const char* what) {
    const uint8_t* begin = message.data();
    const uint8_t* end = begin + message.size();
    // The end is an offset from the start of the message, not a pointer, and is negative when
    // there is no item.
    if (item.end < 0 || static_cast<uint32_t>(item.end) > message.size()) {
        wrong(what, static_cast<uint64_t>(item.end));
    }
    uint8_t kind = item.kind & 0x0F;
    if (kind == net::RCP_KIND_BYTES || kind == net::RCP_KIND_STRING) {
        // The pointer is placed between begin and end before the room behind it is measured. In a
        // 20-byte message a payload at 12 with size 9 fails, since 20 - 12 = 8. With size 7 it
        // fits the message but still fails if the item ends at 18, because 12 + 7 = 19. An empty
        // payload may point anywhere.
        if (item.size != 0 && (item.payload < begin || item.payload > end ||
                               static_cast<uint64_t>(end - item.payload) < item.size ||
                               item.payload + item.size > begin + item.end)) {
            wrong(what, item.size);
        }
        if (item.size != 0) {
            // Reading the last byte makes the access real, so a memory checker can notice a
            // payload whose storage is gone or too short.
            fuzzSink += item.payload[item.size - 1];
        }
    } else if (item.size != 1 && item.size != 2 && item.size != 4 && item.size != 8) {
        wrong(what, item.size);
    }
}

// The elements of a String-array payload read here apart from the message code:
// false when the count or a length runs past the payload or bytes are left
// after the last element.
bool referenceElements(const uint8_t* payload, uint32_t size,
                       std::vector<std::pair<uint64_t, uint32_t>>& out) {
    if (size < 4) {
        return false;
    }
    uint32_t count;
    std::memcpy(&count, payload, 4);
    uint64_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap, because at moves only after a check that the bytes are
        // there. Each element takes at least 4 bytes, so a huge count soon runs out of payload.
        if (size - at < 4) {
            return false;
        }
        uint32_t length;
        std::memcpy(&length, payload + at, 4);
        at += 4;
        if (size - at < length) {
            return false;
        }
        // For a 10-byte payload with count 1 and length 2, the element is recorded as (8, 2) and
        // at ends on 10, which is accepted. Length 3 would fail, as only 2 bytes remain. On false,
        // out may keep the elements found so far.
        out.emplace_back(at, length);
        at += length;
    }
    return at == size;
}

// A String array's elements as a server end turns them into texts: uppercase
// hexadecimal, two digits per byte. The split must agree with the reference.
bool stringElements(const net::RcpItem& item, std::vector<std::string>& out) {
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    bool valid = referenceElements(item.payload, item.size, expected);
    qostl::qoVector<net::RcpSpan> spans;
    bool split = net::rcpStringArrayElements(item, spans);
    // Both sides must agree on refusal too. The element counts are compared only after a
    // successful split, since a refused payload can leave a partial list.
    if (split != valid || (split && spans.size != expected.size())) {
        wrong("the String-array split disagrees with the payload", spans.size);
    }
    for (uint64_t i = 0; split && i < spans.size; ++i) {
        const net::RcpSpan& span = *spans.at(i);
        // An empty element is held to its length only; its pointer is not compared.
        if (span.length != expected[i].second ||
            (span.length != 0 && span.bytes != item.payload + expected[i].first)) {
            wrong("a String-array element lies elsewhere", i);
        }
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (uint32_t b = 0; b < span.length; ++b) {
            // The high half of the byte comes first: 0xAF becomes "AF" and 0x05 becomes "05".
            hex += digits[span.bytes[b] >> 4];
            hex += digits[span.bytes[b] & 15];
        }
        out.push_back(std::move(hex));
    }
    spans.destroy();
    return split;
}

// The Value a server end makes of an incoming argument item.
void decodeArgument(fuzz::ScriptMachine& script, const net::RcpItem& item) {
    vm::Context* ctx = script.context();
    vm::VirtualMachine& machine = script.machine();
    vm::Value value;
    uint8_t kind = item.kind & 0x0F;
    switch (kind) {
        case net::RCP_KIND_BYTES: {
            vm::Array* array = machine.newArray();
            if (array == nullptr) {
                break;
            }
            if (item.elementKind == net::RCP_KIND_STRING) {
                std::vector<std::string> texts;
                if (stringElements(item, texts)) {
                    // The views point into texts, which must stay unchanged and alive until
                    // initStrings returns.
                    std::vector<vm::ArrayText> views;
                    for (const std::string& text : texts) {
                        views.push_back(vm::ArrayText{text.data(), text.size()});
                    }
                    array->initStrings(ctx, views.data(), static_cast<int64_t>(views.size()));
                }
            } else {
                // Element kinds 0 and 1 are read as bytes. Other kinds go through elementOf, and
                // one that is no scalar leaves the array as newArray made it.
                Element element =
                    item.elementKind <= 1 ? Element{vm::TYPE_BYTE, 1} : elementOf(item.elementKind);
                if (element.size != 0) {
                    // Whole elements only: a partial one at the end is dropped.
                    uint64_t bytes = item.size / element.size * element.size;
                    // For INT elements and 11 payload bytes, bytes is 11 / 4 * 4 = 8, so two
                    // elements are passed on.
                    array->initFromBytes(ctx, element.type, item.payload, bytes);
                }
            }
            value.setObject(array);
            // The reference from newArray is given up only after the cell has the array; released
            // earlier, the array could be gone before setObject sees it.
            vm::releaseRef(array);
            break;
        }
        case net::RCP_KIND_STRING:
            script.setText(
                value, std::string_view(reinterpret_cast<const char*>(item.payload), item.size));
            break;
        case net::RCP_KIND_BYTE:
            // Narrowing to the kind's width first restores the sign: 0xFF becomes -1. CHAR goes
            // through an unsigned type instead, so 0xFFFF becomes 65535.
            value.setInt(static_cast<int8_t>(item.value));
            break;
        case net::RCP_KIND_SHORT:
            value.setInt(static_cast<int16_t>(item.value));
            break;
        case net::RCP_KIND_INT:
            value.setInt(static_cast<int32_t>(item.value));
            break;
        case net::RCP_KIND_LONG:
            value.setLong(static_cast<int64_t>(item.value));
            break;
        case net::RCP_KIND_BOOL:
            value.setBool(item.value != 0);
            break;
        case net::RCP_KIND_DOUBLE: {
            double d;
            // The item carries the bits of the double, so they are copied as they are; a numeric
            // conversion would give another value.
            std::memcpy(&d, &item.value, sizeof d);
            value.setDouble(d);
            break;
        }
        case net::RCP_KIND_CHAR:
            value.setInt(static_cast<uint16_t>(item.value));
            break;
        default:
            wrong("an item of an invalid kind was parsed", item.kind);
    }
    // A raise while the value was made is allowed and dropped, so the next item starts with a
    // clear context. Clearing the value then lets go of what the cell holds before the counts are
    // taken.
    ctx->pendingException.clear();
    ctx->exceptionPending = 0;
    value.clear();
}

// Every read of a parsed message.
void readMessage(fuzz::ScriptMachine& script, net::qoRCPMessage& message, const uint8_t* bytes,
                 int32_t consumed, bool shortForm) {
    uint32_t header = shortForm ? 3 : net::RCP_HEADER_BYTES;
    // The sizes are compared before the bytes, so memcmp stays inside the message. The caller has
    // already checked that consumed is positive and fits the input.
    if (static_cast<uint32_t>(consumed) < header || message.size() != uint32_t(consumed) ||
        std::memcmp(message.data(), bytes, static_cast<size_t>(consumed)) != 0) {
        wrong("the message's bytes are not the bytes parsed", static_cast<uint64_t>(consumed));
    }
    uint32_t count = message.count();
    if (count > net::RCP_MAX_ITEMS) {
        wrong("more items than a message holds", count);
    }
    // Items lie back to back: the first begins right after the header and each later one where the
    // previous ended.
    int64_t start = header;
    for (uint32_t i = 0; i < count; ++i) {
        const net::RcpItem* item = message.getItem(i);
        if (item == nullptr) {
            wrong("an item below the count is missing", i);
        }
        checkInside(message, *item, "an item lies outside the message");
        // Every item must move the position forward, so even an empty payload takes up some bytes.
        if (item->end <= start) {
            wrong("an item ends before it begins", static_cast<uint64_t>(item->end));
        }
        net::RcpItem again = message.readItemAt(start);
        // Only the low four bits of the kind have to agree, as these are what the checks and the
        // decoding use.
        if (again.end != item->end || (again.kind & 0x0F) != (item->kind & 0x0F) ||
            again.size != item->size) {
            wrong("the item read by position differs from the parsed one", i);
        }
        decodeArgument(script, *item);
        start = item->end;
    }
    // A message without items must therefore be exactly as long as its header.
    if (start != consumed) {
        wrong("the items do not end at the message's length", static_cast<uint64_t>(start));
    }
    // The read past the count has to come first, since the error flag tested after it is expected
    // to be set by that failed read.
    if (message.getItem(count) != nullptr || !message.readError()) {
        wrong("an item past the count was handed out", count);
    }
    // Every position, also those inside items and past the end.
    for (int64_t at = -1; at <= consumed + 1; ++at) {
        net::RcpItem item = message.readItemAt(at);
        // An end of -1 means that no item could be read there. A position inside an item may still
        // read as some item, which then only has to lie within the message.
        if (item.end != -1) {
            checkInside(message, item, "an item read by position lies outside the message");
        }
    }
    fuzzSink += message.methodId() + message.callId() + message.flags() + message.time();
    // The registry, clone and reply checks are made only for messages in the long form.
    if (!shortForm) {
        fuzzSink += message.isRegistered(registry()) ? 1 : 0;
        net::qoRCPMessage* copy = message.clone();
        if (copy != nullptr) {
            if (copy->size() != message.size() || copy->count() != count ||
                std::memcmp(copy->data(), message.data(), message.size()) != 0) {
                wrong("the clone differs", copy->size());
            }
            for (uint32_t i = 0; i < count; ++i) {
                // The bounds are those of the clone's own bytes, so a cloned payload that still
                // pointed into the original message would fail here.
                checkInside(*copy, *copy->getItem(i), "a cloned item lies outside the clone");
            }
            copy->release();
        }
        net::qoRCPMessage* reply = message.createReply();
        if (reply != nullptr) {
            if (!reply->isReply()) {
                wrong("a reply without the reply flag", reply->flags());
            }
            reply->putInt(0);
            reply->finishHeader();
            reply->release();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The machine is kept from input to input, so each one must leave its context without a
    // pending raise.
    fuzz::ScriptMachine& script = fuzz::sharedMachine();
    const net::RcpMethodRegistry& ids = registry();
    // A receive buffer holds messages back to back.
    uint64_t pos = 0;
    while (pos < size) {
        net::qoRCPMessage* message = net::qoRCPMessage::newMessage();
        if (message == nullptr) {
            break;
        }
        int32_t consumed = message->parse(data + pos, size - pos, ids);
        // Zero is refused because pos would stand still and the loop would never end. The upper
        // bound keeps the reads in readMessage inside the input.
        if (consumed == 0 || (consumed > 0 && static_cast<uint64_t>(consumed) > size - pos)) {
            wrong("a parse consumed more than it had", static_cast<uint64_t>(consumed));
        }
        if (consumed > 0) {
            readMessage(script, *message, data + pos, consumed, false);
        } else if (consumed != net::RCP_PARSE_INVALID && consumed != net::RCP_PARSE_MORE) {
            wrong("a parse gave an unknown result", static_cast<uint64_t>(consumed));
        }
        message->release();
        // An invalid or incomplete message ends the run, as there is no length by which to find
        // the next one. With 50 bytes and a first message of 20, the second parse gets the
        // remaining 30.
        if (consumed <= 0) {
            break;
        }
        pos += static_cast<uint64_t>(consumed);
    }
    net::qoRCPMessage* shortMessage = net::qoRCPMessage::newMessage();
    if (shortMessage != nullptr) {
        // The short form is tried once, from the start of the whole input, whatever the loop above
        // made of it. A result of zero or less is accepted without further checks.
        int32_t consumed = shortMessage->parseShort(data, size);
        if (consumed > 0) {
            if (static_cast<uint64_t>(consumed) > size) {
                wrong("a short parse consumed more than it had", static_cast<uint64_t>(consumed));
            }
            readMessage(script, *shortMessage, data, consumed, true);
        }
        shortMessage->release();
    }
    // By now every message of this input has been released. Passing the machine has its garbage
    // collected and its pools compared as well.
    fuzz::checkNothingGrew("rcp", &script.machine());
    return 0;
}
