/*
 * Reads a named section of an ELF file into an aligned heap block, and adds such a section by
 * running objcopy. Reading goes from the ELF header to the section table, then to the table of
 * names, and last to the bytes of the matching section. Ranges taken from the headers are checked
 * against the file size before they lead to an allocation or a further read. The two directions
 * share no state.
 */
#include "platform/resource.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace platform {
namespace {

// Reads exactly count bytes at offset; false on a short read or an error.
bool readAt(int fd, uint64_t offset, void* destination, uint64_t count) {
    uint8_t* out = static_cast<uint8_t*>(destination);
    while (count > 0) {
        // Pieces of at most 1 GiB stay within what a single pread can transfer; a 3 GiB range
        // takes at least three calls.
        size_t chunk = count > (1u << 30) ? (1u << 30) : static_cast<size_t>(count);
        ssize_t n = pread(fd, out, chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

// Whether [offset, offset + count) lies inside a file of fileSize bytes.
bool insideFile(uint64_t offset, uint64_t count, uint64_t fileSize) {
    // Subtracting after the first test avoids the wrap that offset + count could suffer. With
    // fileSize 100, offset 90 and count 20, the second test is 20 <= 10 and fails.
    return offset <= fileSize && count <= fileSize - offset;
}

// Steps by the file's own entry size, which may exceed Elf64_Shdr, and reads only the part known
// here. The caller must already have checked that the entry lies inside the file.
bool readSectionHeader(int fd, uint64_t tableOffset, uint64_t entrySize, uint64_t index,
                       Elf64_Shdr* header) {
    return readAt(fd, tableOffset + index * entrySize, header, sizeof *header);
}

// Finds the section's file range; false when it is missing, empty or outside the file.
bool findSection(int fd, uint64_t fileSize, const char* name, uint64_t* offset, uint64_t* size) {
    Elf64_Ehdr elf;
    if (fileSize < sizeof elf || !readAt(fd, 0, &elf, sizeof elf)) {
        return false;
    }
    if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.e_ident[EI_DATA] != ELFDATA2LSB) {
        return false;
    }
    uint64_t tableOffset = elf.e_shoff;
    uint64_t entrySize = elf.e_shentsize;
    if (tableOffset == 0 || entrySize < sizeof(Elf64_Shdr)) {
        return false;
    }
    // Section 0 carries the real count and string-table index when they do not
    // fit the header's 16-bit fields.
    Elf64_Shdr first;
    if (!insideFile(tableOffset, entrySize, fileSize) ||
        !readSectionHeader(fd, tableOffset, entrySize, 0, &first)) {
        return false;
    }
    uint64_t count = elf.e_shnum != 0 ? elf.e_shnum : first.sh_size;
    uint64_t namesIndex = elf.e_shstrndx != SHN_XINDEX ? elf.e_shstrndx : first.sh_link;
    // The division bounds count first, so that count * entrySize cannot overflow. With fileSize
    // 1000 and entrySize 64, a count above 15 is refused before the product is formed.
    if (count == 0 || count > fileSize / entrySize ||
        !insideFile(tableOffset, count * entrySize, fileSize) || namesIndex >= count) {
        return false;
    }
    Elf64_Shdr namesHeader;
    if (!readSectionHeader(fd, tableOffset, entrySize, namesIndex, &namesHeader) ||
        namesHeader.sh_type == SHT_NOBITS ||
        !insideFile(namesHeader.sh_offset, namesHeader.sh_size, fileSize) ||
        namesHeader.sh_size == 0) {
        return false;
    }
    uint64_t namesSize = namesHeader.sh_size;
    char* names = static_cast<char*>(std::malloc(namesSize));
    if (names == nullptr || !readAt(fd, namesHeader.sh_offset, names, namesSize)) {
        std::free(names);
        return false;
    }
    size_t nameLength = std::strlen(name);
    bool found = false;
    // Entry 0 is the reserved null section, so the search starts at 1.
    for (uint64_t i = 1; i < count; ++i) {
        Elf64_Shdr section;
        if (!readSectionHeader(fd, tableOffset, entrySize, i, &section)) {
            break;
        }
        // For the 11-character name .vmdata.666, 12 bytes must remain: with namesSize 100, at 88
        // passes and at 89 is skipped. Comparing the NUL as well keeps a longer name with the same
        // beginning from matching.
        uint64_t at = section.sh_name;
        // The name must end with its NUL inside the string table.
        if (at >= namesSize || namesSize - at <= nameLength ||
            std::memcmp(names + at, name, nameLength + 1) != 0) {
            continue;
        }
        if (section.sh_type != SHT_NOBITS && section.sh_size != 0 &&
            insideFile(section.sh_offset, section.sh_size, fileSize)) {
            *offset = section.sh_offset;
            *size = section.sh_size;
            found = true;
        }
        // The first section with the name decides. When it is empty, has no file bytes or lies
        // outside the file, the search ends without a result even if a later section has the same
        // name.
        break;
    }
    std::free(names);
    return found;
}

// A text longer than the buffer is cut and still ends with a NUL; a null buffer or a size of 0
// discards it.
void writeError(char* errorText, uint32_t errorSize, const std::string& text) {
    if (errorText != nullptr && errorSize > 0) {
        std::snprintf(errorText, errorSize, "%s", text.c_str());
    }
}

// objcopy takes an argument that begins with '-' as an option.
std::string asFileArgument(const char* path) {
    return path[0] == '-' ? std::string("./") + path : std::string(path);
}

}  // namespace

// The block is emptied before anything can fail, without freeing what it held, so a block that
// still owns data must go through freeResourceBlock first.
bool readResourceSection(const char* path, const char* sectionName, ResourceBlock* block) {
    block->data = nullptr;
    block->size = 0;
    if (sectionName == nullptr || sectionName[0] == '\0') {
        return false;
    }
    int fd = open(path != nullptr ? path : "/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    struct stat info;
    uint64_t offset = 0;
    uint64_t size = 0;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        findSection(fd, static_cast<uint64_t>(info.st_size), sectionName, &offset, &size)) {
        // aligned_alloc is given a multiple of the alignment. A size of 33 is rounded to 64 and
        // the 31 bytes behind the data are zeroed, while block->size still says 33.
        uint64_t rounded = (size + 31) & ~uint64_t{31};
        uint8_t* data = static_cast<uint8_t*>(std::aligned_alloc(32, rounded));
        if (data != nullptr && readAt(fd, offset, data, size)) {
            std::memset(data + size, 0, rounded - size);
            block->data = data;
            block->size = size;
            ok = true;
        } else {
            std::free(data);
        }
    }
    close(fd);
    return ok;
}

void freeResourceBlock(ResourceBlock* block) {
    std::free(block->data);
    block->data = nullptr;
    block->size = 0;
}

bool attachResourceSection(const char* executable, const char* imagePath, const char* output,
                           const char* sectionName, char* errorText, uint32_t errorSize) {
    // The image path is part of the value of --add-section, so a leading '-' cannot make it an
    // option and it needs no asFileArgument.
    std::string add = std::string(sectionName) + "=" + imagePath;
    std::string flags = std::string(sectionName) + "=readonly,contents";
    std::string input = asFileArgument(executable);
    std::string target = asFileArgument(output);
    // The vector points into the strings above, which must therefore live, unchanged, until the
    // spawn has returned.
    char* argv[] = {const_cast<char*>("objcopy"),
                    const_cast<char*>("--add-section"),
                    add.data(),
                    const_cast<char*>("--set-section-flags"),
                    flags.data(),
                    input.data(),
                    target.data(),
                    nullptr};
    pid_t child = 0;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc). After a
    // success the child must be waited for, or it would remain as a zombie.
    int rc = posix_spawnp(&child, "objcopy", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        writeError(errorText, errorSize, std::string("cannot run objcopy: ") + std::strerror(rc));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            writeError(errorText, errorSize,
                       std::string("cannot wait for objcopy: ") + std::strerror(errno));
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    if (WIFEXITED(status)) {
        writeError(errorText, errorSize,
                   "objcopy failed with exit code " + std::to_string(WEXITSTATUS(status)));
    } else {
        writeError(errorText, errorSize,
                   "objcopy ended by signal " + std::to_string(WTERMSIG(status)));
    }
    return false;
}

}  // namespace platform
