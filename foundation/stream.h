#pragma once
// qoistream, the foundation's one byte-stream interface, and its memory and
// file implementations.
//
// The interface has eleven virtual operations in this slot order: the deleting
// destructor, open, isOpen, read, write, seek, position, length, available,
// close and dispose. The base class answers false, 0 or nothing to each. Seek
// origins: 0 from the start, 1 from the current position, 2 from the end.
// Streams live on qoAlloc memory when made with new, and delete gives them back
// with qoFree; a new that gets no memory yields null. A stream belongs to one
// thread at a time.

#include <cstddef>
#include <cstdint>

#include "foundation/qostring.h"
#include "foundation/qovector.h"
#include "platform/file.h"

namespace qostl {

class qoistream {
public:
    qoistream() = default;
    qoistream(const qoistream&) = delete;
    qoistream& operator=(const qoistream&) = delete;

    virtual ~qoistream();
    virtual bool open();
    virtual bool isOpen();
    // Bytes read into destination, at most count.
    virtual int32_t read(void* destination, uint32_t count);
    // Bytes taken from source, at most count.
    virtual int32_t write(const void* source, uint32_t count);
    // The new position.
    virtual int64_t seek(int32_t origin, int64_t offset);
    virtual int64_t position();
    virtual int64_t length();
    virtual int64_t available();
    virtual bool close();
    virtual void dispose();

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;
};

// A stream over a growable byte vector. Reads start at the read position;
// writes always append at the end. The position is never clamped: a seek may
// put it before the start or past the end, and reads there copy nothing.
class qoByteStream : public qoistream {
public:
    // An empty stream, the sink a filter writes into.
    qoByteStream() = default;
    // With borrow set the stream reads the caller's buffer in place and never
    // frees it; otherwise the bytes are copied into the stream's own block.
    qoByteStream(const void* bytes, uint64_t count, bool borrow);
    ~qoByteStream() override;

    // Attaches a stream whose bytes the next open appends to the content; the
    // source is neither closed nor freed by this stream.
    void attachSource(qoistream* source) { source_ = source; }

    // Drains an attached source in chunks of up to 64 bytes until a read
    // delivers none, then forgets it. False only when the bytes could not be kept.
    bool open() override;
    // True when no source is pending.
    bool isOpen() override;
    int32_t read(void* destination, uint32_t count) override;
    int32_t write(const void* source, uint32_t count) override;
    // Origin 2 counts the offset back from the end: length - offset.
    int64_t seek(int32_t origin, int64_t offset) override;
    int64_t position() override { return position_; }
    int64_t length() override { return int64_t(bytes_.size); }
    int64_t available() override { return int64_t(uint64_t(length()) - uint64_t(position_)); }
    // Forgets a borrowed buffer or frees the own block; the stream stays usable
    // and keeps its position.
    bool close() override;
    void dispose() override {}

    // The content, for users that take the bytes a filter wrote.
    const uint8_t* data() const { return bytes_.data; }

private:
    // Moves a borrowed content into an own block with room for extra more bytes.
    bool ownContent(uint64_t extra);

    qoVector<uint8_t> bytes_;
    int64_t position_ = 0;
    qoistream* source_ = nullptr;
    bool borrowed_ = false;
};

// A read-only stream over a file named by a UTF-16 path. Closed after
// construction; open may be called again after close.
class qoFileInputStream : public qoistream {
public:
    explicit qoFileInputStream(const char16_t* path);
    ~qoFileInputStream() override;

    // Opens the existing file for reading; false when it cannot be opened.
    bool open() override;
    bool isOpen() override { return handle_ != platform::NO_FILE; }
    // The bytes read, 0 at the end, on failure or while closed.
    int32_t read(void* destination, uint32_t count) override;
    int32_t write(const void*, uint32_t) override { return 0; }
    // Origin 2 is end + offset. 0 while closed; a failed move or another origin
    // leaves the position and returns it.
    int64_t seek(int32_t origin, int64_t offset) override;
    // 0 while closed or when it cannot be had.
    int64_t position() override;
    // -1 while closed; 0 when the size cannot be had.
    int64_t length() override;
    int64_t available() override { return length() - position(); }
    // False while closed.
    bool close() override;
    void dispose() override { close(); }

private:
    platform::FileHandle handle_ = platform::NO_FILE;
    qoWString path_;
};

// The interface of foundation objects that own an OS handle: the handle and a
// kind number (3 for a stream socket).
class qoNativeObject {
public:
    virtual uint64_t nativeHandle() = 0;
    virtual int32_t nativeKind() = 0;

protected:
    ~qoNativeObject() = default;
};

}  // namespace qostl
