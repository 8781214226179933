// The JSON printers. A first pass measures the text (and refuses bad types and
// nesting beyond the bound), the block is allocated once at its exact size, and
// a second pass fills it; no buffer grows.
//
// Numbers take the C library's conversions ("%d", "%.0f", "%e", "%f"), so that the
// texts are the ones the format's readers expect ("1.000000e-07"). A number that
// is not finite prints as null, keeping the text JSON.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "classlib/json.h"
#include "classlib/json_internal.h"

namespace classlib {

namespace {

constexpr double DOUBLE_EPSILON = 2.220446049250313e-16;

// The longest number text: "%.0f" of a value below 1e60 in magnitude.
constexpr size_t NUMBER_TEXT = 96;

// The conversions are std::to_chars with the precision that "%d", "%.0f", "%e"
// and "%f" have, which gives the C library's bytes in the C locale, faster.
size_t formatNumber(const JsonItem* item, char (&buffer)[NUMBER_TEXT]) {
    double v = item->valuedouble;
    if (!std::isfinite(v)) {
        std::memcpy(buffer, "null", 4);
        return 4;
    }
    if (v == 0) {
        buffer[0] = '0';
        return 1;
    }
    char* end = buffer + NUMBER_TEXT;
    std::to_chars_result done;
    if (std::fabs(static_cast<double>(item->valueint) - v) <= DOUBLE_EPSILON &&
        v >= -2147483648.0 && v <= 2147483647.0) {
        done = std::to_chars(buffer, end, item->valueint);
    } else if (std::fabs(std::floor(v) - v) <= DOUBLE_EPSILON && std::fabs(v) < 1e60) {
        done = std::to_chars(buffer, end, v, std::chars_format::fixed, 0);
    } else if (std::fabs(v) < 1e-6 || std::fabs(v) > 1e9) {
        done = std::to_chars(buffer, end, v, std::chars_format::scientific, 6);
    } else {
        done = std::to_chars(buffer, end, v, std::chars_format::fixed, 6);
    }
    return done.ec == std::errc() ? static_cast<size_t>(done.ptr - buffer) : 0;
}

// Counts the bytes of the text (64-bit sums).
struct MeasureSink {
    uint64_t length = 0;
    void put(char) { ++length; }
    void put(const char*, size_t n) { length += n; }
    void tabs(int32_t n) {
        if (n > 0) {
            length += static_cast<uint64_t>(n);
        }
    }
};

// Writes into a block measured before.
struct WriteSink {
    char* out;
    void put(char c) { *out++ = c; }
    void put(const char* bytes, size_t n) {
        std::memcpy(out, bytes, n);
        out += n;
    }
    void tabs(int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            *out++ = '\t';
        }
    }
};

template <typename Sink>
void printString(Sink& sink, const char* text) {
    sink.put('"');
    if (text != nullptr) {
        const char* run = text;
        const char* p = text;
        for (;; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == 0) {
                break;
            }
            if (c >= 32 && c != '"' && c != '\\') {
                continue;
            }
            sink.put(run, static_cast<size_t>(p - run));
            run = p + 1;
            sink.put('\\');
            switch (c) {
                case '"':
                    sink.put('"');
                    break;
                case '\\':
                    sink.put('\\');
                    break;
                case '\b':
                    sink.put('b');
                    break;
                case '\f':
                    sink.put('f');
                    break;
                case '\n':
                    sink.put('n');
                    break;
                case '\r':
                    sink.put('r');
                    break;
                case '\t':
                    sink.put('t');
                    break;
                default: {
                    static const char HEX[] = "0123456789abcdef";
                    char escape[5] = {'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                    sink.put(escape, 5);
                    break;
                }
            }
        }
        sink.put(run, static_cast<size_t>(p - run));
    }
    sink.put('"');
}

template <typename Sink>
JsonStatus printValue(Sink& sink, const JsonItem* item, int32_t depth, bool formatted) {
    switch (item->type) {
        case JSON_FALSE:
            sink.put("false", 5);
            return JsonStatus::OK;
        case JSON_TRUE:
            sink.put("true", 4);
            return JsonStatus::OK;
        case JSON_NULL:
            sink.put("null", 4);
            return JsonStatus::OK;
        case JSON_NUMBER: {
            char buffer[NUMBER_TEXT];
            size_t n = formatNumber(item, buffer);
            sink.put(buffer, n);
            return JsonStatus::OK;
        }
        case JSON_STRING:
            printString(sink, item->valuestring);
            return JsonStatus::OK;
        case JSON_ARRAY:
        case JSON_OBJECT:
            break;
        default:
            return JsonStatus::BAD_TYPE;
    }
    // The root container is at depth 0 and nesting level 1.
    if (depth >= JSON_MAX_DEPTH) {
        return JsonStatus::TOO_DEEP;
    }
    if (item->type == JSON_ARRAY) {
        sink.put('[');
        for (const JsonItem* child = item->child; child != nullptr; child = child->next) {
            JsonStatus status = printValue(sink, child, depth + 1, formatted);
            if (status != JsonStatus::OK) {
                return status;
            }
            if (child->next != nullptr) {
                if (formatted) {
                    sink.put(", ", 2);
                } else {
                    sink.put(',');
                }
            }
        }
        sink.put(']');
        return JsonStatus::OK;
    }
    if (item->child == nullptr) {
        if (formatted) {
            sink.put("{\n", 2);
            sink.tabs(depth - 1);
            sink.put('}');
        } else {
            sink.put("{}", 2);
        }
        return JsonStatus::OK;
    }
    sink.put('{');
    if (formatted) {
        sink.put('\n');
    }
    for (const JsonItem* child = item->child; child != nullptr; child = child->next) {
        if (formatted) {
            sink.tabs(depth + 1);
        }
        printString(sink, child->name);
        if (formatted) {
            sink.put(":\t", 2);
        } else {
            sink.put(':');
        }
        JsonStatus status = printValue(sink, child, depth + 1, formatted);
        if (status != JsonStatus::OK) {
            return status;
        }
        if (child->next != nullptr) {
            sink.put(',');
        }
        if (formatted) {
            sink.put('\n');
        }
    }
    if (formatted) {
        sink.tabs(depth);
    }
    sink.put('}');
    return JsonStatus::OK;
}

char* print(const JsonItem* node, bool formatted, JsonStatus* status) {
    JsonStatus local = JsonStatus::OK;
    char* block = nullptr;
    if (node == nullptr) {
        local = JsonStatus::BAD_TYPE;
    } else {
        MeasureSink measure;
        local = printValue(measure, node, 0, formatted);
        if (local == JsonStatus::OK) {
            // The block's size must fit the header's 32-bit size field.
            if (measure.length >= UINT32_MAX) {
                local = JsonStatus::NO_MEMORY;
            } else {
                block = static_cast<char*>(jsonAllocate(static_cast<size_t>(measure.length) + 1));
                if (block == nullptr) {
                    local = JsonStatus::NO_MEMORY;
                } else {
                    WriteSink write{block};
                    printValue(write, node, 0, formatted);
                    *write.out = 0;
                }
            }
        }
    }
    if (status != nullptr) {
        *status = local;
    }
    return block;
}

}  // namespace

char* jsonPrint(const JsonItem* node, JsonStatus* status) {
    return print(node, true, status);
}

char* jsonPrintUnformatted(const JsonItem* node, JsonStatus* status) {
    return print(node, false, status);
}

}  // namespace classlib
