#pragma once
// The program image travels inside the executable as an ELF section, standing in
// for the system's resource of type VMDATA, id 666. Reading finds the section
// through the file's section headers and copies it into a block of its own;
// attaching adds the section to a copy of an executable with objcopy.

#include <cstdint>

namespace platform {

// The section that carries the program image.
constexpr const char* PROGRAM_IMAGE_SECTION = ".vmdata.666";

// A block of bytes read from a section. The block is 32-byte aligned, writable,
// and belongs to the caller until freeResourceBlock.
struct ResourceBlock {
    uint8_t* data = nullptr;
    uint64_t size = 0;
};

// Reads the named section of the ELF file at path (the running executable,
// /proc/self/exe, when path is null) into a new block. Every offset and size of
// the file's headers is checked against the file's size. False, with the block
// left empty, when the file cannot be read, is not a 64-bit little-endian ELF
// file, has no such section, the section is empty or holds no file bytes, or a
// header points outside the file: "no resource".
bool readResourceSection(const char* path, const char* sectionName, ResourceBlock* block);

void freeResourceBlock(ResourceBlock* block);

// Writes output as a copy of executable with the file at imagePath added as the
// named read-only section, by running objcopy (found on PATH) with an argument
// vector, never through a shell. On failure returns false and, when errorText is
// given, writes a NUL-terminated reason into it (at most errorSize bytes).
bool attachResourceSection(const char* executable, const char* imagePath, const char* output,
                           const char* sectionName, char* errorText, uint32_t errorSize);

}  // namespace platform
