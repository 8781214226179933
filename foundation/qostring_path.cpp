// Path operations on Windows-form byte strings: parts, joins, normalisation and
// relative or absolute forms. '\' and '/' both separate; nothing here touches
// the file system.

#include <cstdint>
#include <cstring>

#include "foundation/qostring.h"

namespace qostl {

namespace {

constexpr uint64_t ALL = ~uint64_t{0};

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// Whether the n bytes at p lie in the string's block, so that growing the
// string could move them.
bool liesIn(const char* p, uint64_t n, const qoString& s) {
    if (p == nullptr || s.data == nullptr || n == 0) {
        return false;
    }
    uint64_t end = s.size > s.length ? s.size : s.length + 1;
    auto a = reinterpret_cast<uintptr_t>(p);
    auto first = reinterpret_cast<uintptr_t>(s.data);
    return a < first + end && a + n > first;
}

// Appends a prefix byte (0 for none) and then a C string as one step: either
// both are appended or the string is left as it was. A text inside the string's
// own block is copied first, since the first append may move the block.
bool appendJoined(qoString& s, char prefix, const char* text) {
    uint64_t n = cStringLength(text);
    qoString copy;
    if (liesIn(text, n + 1, s)) {
        if (!copy.initFromBytes(text, n)) {
            return false;
        }
        text = copy.data;
    }
    uint64_t before = s.length;
    bool ok = true;
    if (prefix != 0) {
        ok = s.appendChar(prefix) == before + 1;
    }
    if (ok && n != 0) {
        ok = s.appendCString(text) == before + (prefix != 0 ? 1 : 0) + n;
        if (!ok && prefix != 0) {
            s.eraseRange(before, 1);
        }
    }
    copy.destroy();
    return ok;
}

// Replaces count bytes at the position by a C string; false, with the string
// unchanged, when it could not grow. A borrowed block is never grown.
bool replacePart(qoString& s, uint64_t position, uint64_t count, const char* text) {
    uint64_t n = cStringLength(text);
    if (s.capacity == qoString::BORROWED && n > count) {
        return false;
    }
    uint64_t expected = s.length - count + n;
    s.replaceRange(position, count, text, n);
    return s.length == expected;
}

// Appends bytes one by one into a string that has its room reserved, and
// remembers whether any append failed.
struct Builder {
    qoString& s;
    bool ok = true;

    void add(char c) {
        if (ok) {
            uint64_t before = s.length;
            ok = s.appendChar(c) == before + 1;
        }
    }
    void add(const char* text) {
        for (; *text != 0; ++text) {
            add(*text);
        }
    }
};

// Starts a result with room for n bytes and its NUL.
bool startResult(qoString& result, uint64_t n) {
    if (!result.initEmpty()) {
        return false;
    }
    result.bytes().reserveMore(n + 2);
    return true;
}

qoString failed(qoString& result) {
    result.destroy();
    return qoString();
}

}  // namespace

// ---- Pointer functions ----

const char* fileNamePart(const char* text, uint64_t n) {
    if (text == nullptr || n == 0) {
        return nullptr;
    }
    for (uint64_t i = n + 1; i-- > 0;) {
        if (isSeparator(text[i])) {
            return text + i + 1;
        }
    }
    return text;
}

const char* lastDotIn(const char* text, uint64_t n) {
    if (text == nullptr || n == 0) {
        return nullptr;
    }
    for (uint64_t i = n + 1; i-- > 0;) {
        if (text[i] == '.') {
            return text + i;
        }
    }
    return nullptr;
}

const char* baseNamePart(const char* text, uint64_t n, uint64_t* baseLength) {
    *baseLength = 0;
    const char* name = fileNamePart(text, n);
    if (name == nullptr) {
        return nullptr;
    }
    const char* end = text + n;
    for (const char* p = name; p <= end; ++p) {
        if (*p == '.') {
            *baseLength = static_cast<uint64_t>(p - name);
            return name;
        }
    }
    return nullptr;
}

const char* volumeEnd(const char* text, uint64_t n) {
    if (text == nullptr || n == 0) {
        return nullptr;
    }
    for (uint64_t i = 0; i < n && text[i] != 0; ++i) {
        if (text[i] == ':') {
            return text + i + 1;
        }
        if (text[i] == '\\' && i + 1 < n && text[i + 1] == '\\') {
            return text + i + 2;
        }
    }
    return nullptr;
}

// ---- Parts ----

const char* qoString::fileName() const {
    return fileNamePart(data, length);
}

const char* qoString::lastDot() const {
    return length == 0 ? nullptr : lastDotIn(data, length);
}

qoString qoString::volumePart() const {
    qoString part;
    const char* end = volumeEnd(data, length);
    if (end == nullptr) {
        part.initEmpty();
    } else {
        uint64_t mark = end[-1] == ':' ? 1 : 2;
        part.initFromBytes(data, static_cast<uint64_t>(end - data) - mark);
    }
    return part;
}

qoString qoString::directoryPart() const {
    qoString part;
    if (length == 0) {
        part.initEmpty();
        return part;
    }
    uint64_t count = ALL;
    for (uint64_t i = length; i > 0; --i) {
        if (isSeparator(data[i - 1])) {
            count = i - 1;
            break;
        }
    }
    part.initFromBytes(data, count);
    return part;
}

// ---- Replacing and cutting parts ----

qoString* qoString::cutExtension() {
    const char* dot = lastDot();
    if (dot == nullptr) {
        return nullptr;
    }
    length = static_cast<uint64_t>(dot - data);
    data[length] = 0;
    return this;
}

qoString* qoString::replaceExtension(const char* extension) {
    const char* dot = lastDot();
    if (dot == nullptr) {
        return nullptr;
    }
    auto at = static_cast<uint64_t>(dot - data);
    return replacePart(*this, at, length - at, extension) ? this : nullptr;
}

qoString* qoString::replaceBaseName(const char* baseName) {
    uint64_t baseLength = 0;
    const char* base = baseNamePart(data, length, &baseLength);
    if (base == nullptr) {
        return nullptr;
    }
    return replacePart(*this, static_cast<uint64_t>(base - data), baseLength, baseName) ? this
                                                                                        : nullptr;
}

qoString* qoString::replaceNameAndExtension(const char* name) {
    const char* file = fileName();
    if (file == nullptr) {
        return nullptr;
    }
    auto at = static_cast<uint64_t>(file - data);
    return replacePart(*this, at, length - at, name) ? this : nullptr;
}

// ---- Joining ----

bool qoString::appendPath(const char* segment) {
    if (length == 0) {
        return appendJoined(*this, 0, segment);
    }
    if (!isSeparator(data[length - 1])) {
        bool joined = segment != nullptr && isSeparator(segment[0]);
        return appendJoined(*this, joined ? 0 : '\\', segment);
    }
    while (segment != nullptr && isSeparator(*segment)) {
        ++segment;
    }
    return appendJoined(*this, 0, segment);
}

bool qoString::appendExtension(const char* extension) {
    if (length == 0) {
        return appendJoined(*this, 0, extension);
    }
    if (data[length - 1] == '.') {
        while (extension != nullptr && *extension == '.') {
            ++extension;
        }
        return appendJoined(*this, 0, extension);
    }
    bool dotted = extension != nullptr && extension[0] == '.';
    return appendJoined(*this, dotted ? 0 : '.', extension);
}

// ---- Normalising ----

uint64_t qoString::normalizePath(bool forward) {
    if (data == nullptr) {
        return 0;
    }
    const char s = forward ? '/' : '\\';
    const char o = forward ? '\\' : '/';
    uint64_t r = 0;
    uint64_t w = 0;
    while (r < length && data[r] != 0) {
        if (data[r] == o) {
            data[r] = s;
        }
        char c = data[r];
        if (c == s && w > 0 && data[w - 1] == s) {
            ++r;
            continue;
        }
        if (c == '.' && w > 0 && data[w - 1] == s && r + 2 <= length) {
            char next = data[r + 1];
            char after = r + 2 < length ? data[r + 2] : 0;
            if (next == '.' && (isSeparator(after) || after == 0)) {
                // A ".." segment drops the segment written before it; at the
                // first segment the writer goes back to the first byte.
                --w;
                while (w > 0) {
                    --w;
                    if (data[w] == s) {
                        break;
                    }
                }
                r += 2;
                continue;
            }
            if (isSeparator(next)) {
                r += 2;
                continue;
            }
        }
        data[w++] = data[r++];
    }
    data[w] = 0;
    length = w;
    return length;
}

bool qoString::isDotName() const {
    return (length == 1 && data[0] == '.') || (length == 2 && data[0] == '.' && data[1] == '.');
}

// ---- Relative and absolute forms ----

qoString qoString::toAbsolutePath(const qoString& reference) const {
    qoString result;
    if (reference.length == 0) {
        result.initEmpty();
        return result;
    }
    const char* ref = reference.data;
    uint64_t e = reference.length - 1;
    const char* t = data;
    uint64_t n = data == nullptr ? 0 : length;
    uint64_t r = 0;
    // Leading "./", "../", dots and separators of the relative path are used up;
    // each "../" moves e back to the separator before it.
    while (r < n) {
        char c = t[r];
        char c1 = r + 1 < n ? t[r + 1] : 0;
        char c2 = r + 2 < n ? t[r + 2] : 0;
        if (c == '.' && isSeparator(c1)) {
            r += 2;
        } else if (c == '.' && c1 == '.' && isSeparator(c2)) {
            if (e > 0) {
                --e;
                while (e > 0 && !isSeparator(ref[e])) {
                    --e;
                }
            }
            r += 2;
        } else if (c == '.') {
            while (r < n && (t[r] == '.' || isSeparator(t[r]))) {
                ++r;
            }
            break;
        } else if (isSeparator(c)) {
            ++r;
        } else {
            break;
        }
    }
    if (!startResult(result, reference.length + n) || !result.assignBytes(ref, e + 1)) {
        return failed(result);
    }
    if (!result.appendPath(n == 0 ? "" : t + r)) {
        return failed(result);
    }
    return result;
}

qoString qoString::toRelativePath(const qoString& reference, bool backslash) const {
    qoString result;
    uint64_t targetLength = data == nullptr ? 0 : length;
    uint64_t refLength = reference.data == nullptr ? 0 : reference.length;
    if (!startResult(result, refLength * 3 + targetLength)) {
        return failed(result);
    }
    const char* ref = reference.data;
    uint64_t i = 0;
    uint64_t boundary = 0;
    while (i < refLength && i < targetLength) {
        char a = data[i];
        char b = ref[i];
        if (a != b && !(isSeparator(a) && isSeparator(b))) {
            break;
        }
        if (isSeparator(b)) {
            boundary = i + 1;
        }
        ++i;
    }
    Builder out{result};
    bool appended = false;
    if (i < refLength) {
        // One level up for every separator left in the reference, and one for
        // its last segment when it does not end with a separator.
        for (uint64_t j = i; j < refLength; ++j) {
            if (isSeparator(ref[j])) {
                out.add("..\\");
                appended = true;
            }
        }
        if (!isSeparator(ref[refLength - 1])) {
            out.add("..\\");
            appended = true;
        }
    } else if (refLength != 0 && refLength < targetLength && !isSeparator(ref[refLength - 1]) &&
               !isSeparator(data[refLength])) {
        // The reference's last segment is only the start of a longer name in
        // the target ('C:\a\bc' against 'C:\a\b'): that segment is left too.
        out.add("..\\");
        appended = true;
    } else {
        boundary = refLength;
    }
    if (!appended && boundary < targetLength && isSeparator(data[boundary])) {
        out.add('.');
    }
    for (uint64_t j = boundary; j < targetLength; ++j) {
        out.add(backslash && isSeparator(data[j]) ? '\\' : data[j]);
    }
    if (!out.ok) {
        return failed(result);
    }
    return result;
}

}  // namespace qostl
