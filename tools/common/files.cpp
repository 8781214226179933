/*
 * Reads whole files into memory and writes outputs, either straight to their name or through a
 * temporary that is renamed at the end. The calls go open, write as often as needed, then commit.
 * What open finds out about the name is kept in file_, temporary_ and target_, and an empty
 * temporary_ tells the later steps that the output is direct. Failures and the destructor share
 * discard, which closes and removes whatever is still pending.
 */
#include "tools/common/files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace tmvtools {

namespace {

// Links followed before a name counts as a loop, as the system counts them.
constexpr int MAX_LINK_HOPS = 40;

std::string reason(int code) {
    return std::strerror(code);
}

// A name under /proc stands for an open descriptor (/dev/stdout leads there): it
// is written as it stands, never replaced.
bool namesDescriptor(const fs::path& path) {
    std::string text = path.string();
    // Searching at position 0 alone makes this a prefix test: /proc/self/fd/1 matches,
    // /data/proc/x does not.
    return text.rfind("/proc/", 0) == 0;
}

}  // namespace

bool readWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    bytes->clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = reason(errno);
        return false;
    }
    uint8_t chunk[65536];
    for (;;) {
        size_t count = std::fread(chunk, 1, sizeof chunk, file);
        bytes->insert(bytes->end(), chunk, chunk + count);
        // A short count means the end or an error, told apart below. A file of exactly 65536 bytes
        // takes a second round that reads 0.
        if (count < sizeof chunk) {
            break;
        }
    }
    // errno is saved before fclose, which may overwrite it.
    int failure = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (failure != 0) {
        bytes->clear();
        *error = reason(failure);
        return false;
    }
    return true;
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // A direct output has no temporary name, so its device or file is never removed here.
    if (!temporary_.empty()) {
        std::error_code ec;
        fs::remove(temporary_, ec);
        temporary_.clear();
    }
}

bool OutputFile::open(const std::string& path, std::string* error) {
    discard();
    std::error_code ec;
    // What the name finally stands for, links followed.
    fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::directory) {
        *error = reason(EISDIR);
        return false;
    }
    // A missing name, or a link to one, is not direct and gets a temporary.
    bool direct = fs::exists(status) && !fs::is_regular_file(status);

    // Follow the links to the name that is replaced, so the link itself stays.
    fs::path target = path;
    for (int hops = 0; !direct; ++hops) {
        fs::file_status own = fs::symlink_status(target, ec);
        if (own.type() != fs::file_type::symlink) {
            break;
        }
        // Forty links are followed; a forty-first is refused.
        if (hops == MAX_LINK_HOPS) {
            *error = reason(ELOOP);
            return false;
        }
        fs::path next = fs::read_symlink(target, ec);
        if (ec) {
            *error = ec.message();
            return false;
        }
        // A relative link counts from its own folder: /a/link leading to b/c gives /a/b/c.
        target = next.is_absolute() ? next : target.parent_path() / next;
        // When /dev/stdout is redirected to a regular file, the status above says regular file,
        // and only this test keeps that file from being replaced.
        direct = namesDescriptor(target);
    }

    if (direct) {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            *error = reason(errno);
            return false;
        }
        return true;
    }

    // The same folder keeps the rename within one file system.
    fs::path folder = target.parent_path();
    // A hidden name beside the target: ".NAME.<16 hex digits>.tmp".
    std::string stem(1, '.');
    stem += target.filename().string();
    stem += '.';
    std::random_device device;
    std::mt19937_64 random(
        device() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx.tmp",
                      static_cast<unsigned long long>(random()));
        fs::path candidate = folder / (stem + suffix);
        // "x" creates the file or fails when the name is taken.
        file_ = std::fopen(candidate.c_str(), "wbx");
        if (file_ != nullptr) {
            temporary_ = candidate.string();
            target_ = target.string();
            return true;
        }
        // Only a taken name is worth another try.
        if (errno != EEXIST) {
            *error = reason(errno);
            return false;
        }
    }
    *error = reason(EEXIST);
    return false;
}

bool OutputFile::write(const void* data, size_t size, std::string* error) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        *error = reason(errno);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit(bool executable, std::string* error) {
    if (file_ == nullptr) {
        *error = reason(EBADF);
        return false;
    }
    // Buffered bytes may fail to reach the file only now, so flush and close are both checked and
    // the first failure is reported.
    int failure = std::fflush(file_) != 0 ? errno : 0;
    if (std::fclose(file_) != 0 && failure == 0) {
        failure = errno;
    }
    // The stream is gone even when fclose fails; discard must not close it twice.
    file_ = nullptr;
    if (failure != 0) {
        *error = reason(failure);
        discard();
        return false;
    }
    if (temporary_.empty()) {
        return true;
    }
    std::error_code ec;
    // The run bits come before the rename, so the final name never shows a program without them.
    if (executable) {
        fs::permissions(temporary_,
                        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        if (ec) {
            *error = ec.message();
            discard();
            return false;
        }
    }
    fs::rename(temporary_, target_, ec);
    if (ec) {
        *error = ec.message();
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

}  // namespace tmvtools
