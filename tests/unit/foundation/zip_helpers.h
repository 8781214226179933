#pragma once
// Writing and reading whole archives with the zip engine, for its tests.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "foundation/zip.h"
#include "peer_tools.h"

namespace ziptest {

using peer::Bytes;

struct Entry {
    std::string name;
    Bytes data;
    bool directory = false;
    int64_t timeMillis = 0;
};

inline Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline uint16_t le16(const Bytes& b, size_t at) {
    return uint16_t(b.at(at) | b.at(at + 1) << 8);
}

inline uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16;
}

inline void put32(Bytes& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b.at(at + size_t(i)) = uint8_t(value >> (8 * i));
    }
}

// Text that compresses, and bytes that do not.
inline Bytes textData(size_t size) {
    Bytes data;
    for (int line = 0; data.size() < size; ++line) {
        std::string text = "line " + std::to_string(line) + " of the text, value " +
                           std::to_string(line * 7919 % 1000) + "\n";
        data.insert(data.end(), text.begin(), text.end());
    }
    data.resize(size);
    return data;
}

inline Bytes noiseData(size_t size, uint32_t seed) {
    Bytes data(size);
    for (uint8_t& byte : data) {
        seed = seed * 1664525 + 1013904223;
        byte = uint8_t(seed >> 24);
    }
    return data;
}

// Writes the entries into target; false when an entry was refused.
inline bool writeEntries(qostl::qoZipArchive& archive, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        qostl::qoByteStream source(entry.data.data(), entry.data.size(), true);
        qostl::ZipCodec local;
        if (!local.initLocal(entry.name.data(), entry.name.size(),
                             entry.directory ? nullptr : &source, entry.directory,
                             entry.timeMillis) ||
            !archive.writeEntry(local)) {
            return false;
        }
    }
    return true;
}

// The bytes of an archive of the entries, with the archive comment.
inline Bytes writeArchive(const std::vector<Entry>& entries, const std::string& comment = "") {
    qostl::qoByteStream target;
    qostl::qoZipArchive archive;
    archive.beginWrite(&target);
    archive.comment.assignBytes(comment.data(), comment.size());
    bool written = writeEntries(archive, entries);
    if (archive.close() != 0 || !written) {
        return {};
    }
    return Bytes(target.data(), target.data() + target.length());
}

// Reads one entry whole, in requests of chunk bytes: 0 at a clean end, or the
// first negative result.
inline int32_t readEntry(const qostl::ZipRecord& central, Bytes* out, uint32_t chunk = 100000) {
    qostl::ZipCodec codec;
    int32_t opened = central.openLocal(codec);
    if (opened != 0) {
        return opened;
    }
    if (!codec.openRead()) {
        return -100;
    }
    std::vector<uint8_t> buffer(chunk);
    // More rounds than any test entry needs.
    for (int round = 0; round < 1000000; ++round) {
        int32_t n = codec.read(buffer.data(), chunk);
        if (n <= 0) {
            codec.closeRead();
            return n;
        }
        if (uint32_t(n) > chunk) {
            return -101;
        }
        out->insert(out->end(), buffer.begin(), buffer.begin() + n);
    }
    return -102;
}

inline std::string nameOf(const qostl::ZipRecord& record) {
    return std::string(record.name.data, record.name.length);
}

// Sets TZ for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

// Milliseconds of a UTC calendar time.
inline int64_t utcMillis(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return int64_t(timegm(&t)) * 1000;
}

}  // namespace ziptest
