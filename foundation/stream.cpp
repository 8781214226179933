#include "foundation/stream.h"

#include <cstring>

#include "foundation/memory.h"

namespace qostl {

namespace {

// The 32-bit results cannot report more than this many bytes at once.
constexpr uint32_t MAX_TRANSFER = 0x7fffffff;

inline uint32_t transferCount(uint32_t count) {
    return count > MAX_TRANSFER ? MAX_TRANSFER : count;
}

}  // namespace

// The base stream: every operation answers false, 0 or nothing.

qoistream::~qoistream() = default;
bool qoistream::open() {
    return false;
}
bool qoistream::isOpen() {
    return false;
}
int32_t qoistream::read(void*, uint32_t) {
    return 0;
}
int32_t qoistream::write(const void*, uint32_t) {
    return 0;
}
int64_t qoistream::seek(int32_t, int64_t) {
    return 0;
}
int64_t qoistream::position() {
    return 0;
}
int64_t qoistream::length() {
    return 0;
}
int64_t qoistream::available() {
    return 0;
}
bool qoistream::close() {
    return false;
}
void qoistream::dispose() {}

void* qoistream::operator new(size_t size) noexcept {
    return qoAlloc(size);
}
void qoistream::operator delete(void* block) noexcept {
    qoFree(block);
}

// qoByteStream

qoByteStream::qoByteStream(const void* bytes, uint64_t count, bool borrow) {
    if (bytes == nullptr || count == 0) {
        return;
    }
    if (borrow) {
        // The vector points at the caller's buffer; close forgets it instead of
        // freeing it, and a write first moves the bytes into an own block.
        bytes_.attach(static_cast<uint8_t*>(const_cast<void*>(bytes)), count, count);
        borrowed_ = true;
    } else {
        bytes_.append(static_cast<const uint8_t*>(bytes), count);
    }
}

qoByteStream::~qoByteStream() {
    qoByteStream::close();
    bytes_.destroy();
}

bool qoByteStream::ownContent(uint64_t extra) {
    uint64_t size = bytes_.size;
    qoVector<uint8_t> own;
    if (!own.reserveMore(extra + 2 * size)) {
        return false;
    }
    if (size != 0) {
        own.append(bytes_.data, size);  // fits: the block was reserved above
    }
    bytes_.resetFields();
    bytes_.swap(own);
    borrowed_ = false;
    return true;
}

bool qoByteStream::open() {
    if (source_ == nullptr) {
        return true;
    }
    uint8_t chunk[64];
    bool kept = true;
    for (;;) {
        int32_t n = source_->read(chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        // A source that claims more than it was asked for is not trusted further.
        uint32_t got = n > int32_t(sizeof(chunk)) ? uint32_t(sizeof(chunk)) : uint32_t(n);
        if ((borrowed_ && !ownContent(got)) || bytes_.append(chunk, got) == 0) {
            kept = false;
            break;
        }
    }
    source_ = nullptr;
    return kept;
}

bool qoByteStream::isOpen() {
    return source_ == nullptr;
}

int32_t qoByteStream::read(void* destination, uint32_t count) {
    // Only bytes inside the content are copied: a position before the start,
    // or at or past the end, reads nothing.
    int64_t size = length();
    if (destination == nullptr || position_ < 0 || position_ >= size) {
        return 0;
    }
    uint64_t n = transferCount(count);
    if (n > uint64_t(size - position_)) {
        n = uint64_t(size - position_);
    }
    if (n != 0) {
        memcpy(destination, bytes_.data + position_, n);
    }
    position_ += int64_t(n);
    return int32_t(n);
}

int32_t qoByteStream::write(const void* source, uint32_t count) {
    if (source == nullptr || count == 0) {
        return 0;
    }
    uint32_t n = transferCount(count);
    // The caller's buffer is never grown or freed: its bytes move to an own block first.
    if (borrowed_ && !ownContent(n)) {
        return 0;
    }
    if (bytes_.append(static_cast<const uint8_t*>(source), n) == 0) {
        return 0;
    }
    return int32_t(n);
}

int64_t qoByteStream::seek(int32_t origin, int64_t offset) {
    // Positions wrap instead of overflowing; they are not clamped.
    switch (origin) {
        case 0:
            position_ = offset;
            break;
        case 1:
            position_ = int64_t(uint64_t(position_) + uint64_t(offset));
            break;
        case 2:
            position_ = int64_t(uint64_t(length()) - uint64_t(offset));
            break;
        default:
            break;
    }
    return position_;
}

bool qoByteStream::close() {
    if (borrowed_) {
        bytes_.resetFields();
        borrowed_ = false;
    } else {
        bytes_.destroy();
    }
    return true;
}

// qoFileInputStream

qoFileInputStream::qoFileInputStream(const char16_t* path) {
    // A path that cannot be copied leaves the stream without one: open then fails.
    path_.initFromWideCString(path != nullptr ? path : u"");
}

qoFileInputStream::~qoFileInputStream() {
    qoFileInputStream::close();
    path_.destroy();
}

bool qoFileInputStream::open() {
    // Opening again starts afresh; the earlier descriptor is not left behind.
    close();
    if (path_.data == nullptr) {
        return false;
    }
    handle_ = platform::openFileWide(path_.data, platform::FILE_ACCESS_READ,
                                     platform::FileDisposition::OPEN_EXISTING);
    return handle_ != platform::NO_FILE;
}

int32_t qoFileInputStream::read(void* destination, uint32_t count) {
    if (handle_ == platform::NO_FILE) {
        return 0;
    }
    int64_t n = platform::readFile(handle_, destination, transferCount(count));
    return n < 0 ? 0 : int32_t(n);
}

int64_t qoFileInputStream::seek(int32_t origin, int64_t offset) {
    if (handle_ == platform::NO_FILE) {
        return 0;
    }
    int64_t at = 0;
    if (origin >= 0 && origin <= 2 && platform::seekFile(handle_, offset, origin, &at)) {
        return at;
    }
    return position();
}

int64_t qoFileInputStream::position() {
    int64_t at = 0;
    if (handle_ == platform::NO_FILE ||
        !platform::seekFile(handle_, 0, platform::SEEK_FROM_CURRENT, &at)) {
        return 0;
    }
    return at;
}

int64_t qoFileInputStream::length() {
    if (handle_ == platform::NO_FILE) {
        return -1;
    }
    int64_t size = 0;
    return platform::fileSize(handle_, &size) ? size : 0;
}

bool qoFileInputStream::close() {
    if (handle_ == platform::NO_FILE) {
        return false;
    }
    platform::closeFile(handle_);
    handle_ = platform::NO_FILE;
    return true;
}

}  // namespace qostl
