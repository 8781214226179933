/*
 * Packs a small assembled program into a copy of the running test executable, then checks that the
 * section reader returns the same bytes, or reports no resource when the file is missing, empty or
 * damaged. The suite setup builds the packed file once in a temporary directory, and the tests
 * share that directory, the executable's path and the expected image. Damage cases edit an
 * in-memory copy through small ELF field helpers and write it under another name, so the shared
 * packed file stays intact.
 */
#include "platform/resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/asm/assembler.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return Bytes(text.begin(), text.end());
}

void writeAll(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Copying with memcpy avoids misaligned reads, since ELF fields are addressed here as plain byte
// offsets. There is no bounds check: the caller must keep at + sizeof(T) within the buffer. Values
// are taken in the host's byte order.
template <typename T>
T field(const Bytes& b, uint64_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

template <typename T>
void setField(Bytes& b, uint64_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// The ELF64 header fields and section-header fields the cases damage.
constexpr uint64_t E_SHOFF = 0x28, E_SHENTSIZE = 0x3A, E_SHNUM = 0x3C, E_SHSTRNDX = 0x3E;
constexpr uint64_t SH_OFFSET = 24, SH_SIZE = 32;

// The file offset of the section header named name.
uint64_t sectionHeader(const Bytes& elf, const std::string& name) {
    uint64_t table = field<uint64_t>(elf, E_SHOFF);
    uint64_t entry = field<uint16_t>(elf, E_SHENTSIZE);
    uint64_t count = field<uint16_t>(elf, E_SHNUM);
    // The names index in the ELF header picks one entry of the section table, and that entry's
    // offset field tells where the name strings begin in the file.
    uint64_t names =
        field<uint64_t>(elf, table + entry * field<uint16_t>(elf, E_SHSTRNDX) + SH_OFFSET);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t header = table + entry * i;
        // A section header starts with a 32-bit offset into the name strings, so adding it to
        // names gives a null-terminated name.
        const char* n =
            reinterpret_cast<const char*>(elf.data() + names + field<uint32_t>(elf, header));
        if (name == n) {
            return header;
        }
    }
    // Offset 0 holds the ELF header itself, so it can't be a real section header and is free to
    // mean "not found".
    return 0;
}

class ResourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::random_device rd;
        // Two random numbers in the name keep parallel runs from sharing a directory.
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("tmv-resource-" + std::to_string(rd()) + std::to_string(rd())));
        fs::create_directories(*dir_);
        self_ = new fs::path(fs::read_symlink("/proc/self/exe"));
        tmvasm::Assembly a = tmvasm::assemble(".code\nassign r0, 7\nendOfCode\n");
        ASSERT_TRUE(a.ok());
        image_ = new Bytes(a.image);
        writeAll(*dir_ / "program.xb", *image_);
        char error[256] = {0};
        ASSERT_TRUE(attachResourceSection(self_->c_str(), (*dir_ / "program.xb").c_str(),
                                          (*dir_ / "packed").c_str(), PROGRAM_IMAGE_SECTION, error,
                                          sizeof error))
            << error;
    }
    static void TearDownTestSuite() {
        // With an error_code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
        delete self_;
        delete image_;
    }

    static fs::path* dir_;
    static fs::path* self_;
    static Bytes* image_;
};

fs::path* ResourceTest::dir_ = nullptr;
fs::path* ResourceTest::self_ = nullptr;
Bytes* ResourceTest::image_ = nullptr;

TEST_F(ResourceTest, PackedImageReadsBackByteForByte) {
    ResourceBlock block;
    ASSERT_TRUE(readResourceSection((*dir_ / "packed").c_str(), PROGRAM_IMAGE_SECTION, &block));
    ASSERT_EQ(block.size, image_->size());
    EXPECT_EQ(std::memcmp(block.data, image_->data(), block.size), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data) % 32, 0u);
    // The block is the caller's own, writable copy.
    block.data[0] ^= 0xFF;
    freeResourceBlock(&block);
    EXPECT_EQ(block.data, nullptr);
    EXPECT_EQ(block.size, 0u);
}

TEST_F(ResourceTest, MissingEmptyOrDamagedSectionIsNoResource) {
    Bytes packed = readAll(*dir_ / "packed");
    uint64_t header = sectionHeader(packed, PROGRAM_IMAGE_SECTION);
    // With a header offset of 0, the later cases would overwrite the ELF header and fail for the
    // wrong reason.
    ASSERT_NE(header, 0u);
    writeAll(*dir_ / "empty.xb", {});
    char error[256] = {0};
    ASSERT_TRUE(attachResourceSection(self_->c_str(), (*dir_ / "empty.xb").c_str(),
                                      (*dir_ / "empty-section").c_str(), PROGRAM_IMAGE_SECTION,
                                      error, sizeof error))
        << error;

    // Byte 4 of an ELF file gives its class (1 is 32-bit) and byte 5 its byte order (2 is
    // big-endian). The names index is set to the section count, one past the last entry. The
    // overflowing size is 2^64 - 3: added to an offset of 1000 it wraps to 997, so a plain check
    // of offset + size against the file length would let it through.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;  // null: read the named file as it is
        const char* file;
    } cases[] = {
        {"the running test has no image", nullptr, nullptr},
        {"a missing file", nullptr, "does-not-exist"},
        {"a directory", nullptr, "."},
        {"an empty section", nullptr, "empty-section"},
        {"not an ELF file", [](Bytes& b) { b[1] = 'X'; }, nullptr},
        {"a 32-bit ELF file", [](Bytes& b) { b[4] = 1; }, nullptr},
        {"a big-endian ELF file", [](Bytes& b) { b[5] = 2; }, nullptr},
        {"cut before the section headers",
         [](Bytes& b) { b.resize(field<uint64_t>(b, E_SHOFF) + 10); }, nullptr},
        {"section header table past the end",
         [](Bytes& b) { setField<uint64_t>(b, E_SHOFF, b.size() - 8); }, nullptr},
        {"names index out of range",
         [](Bytes& b) { setField<uint16_t>(b, E_SHSTRNDX, field<uint16_t>(b, E_SHNUM)); }, nullptr},
        {"section data past the end",
         [header](Bytes& b) { setField<uint64_t>(b, header + SH_OFFSET, b.size() - 4); }, nullptr},
        {"section size overflowing the offset",
         [header](Bytes& b) { setField<uint64_t>(b, header + SH_SIZE, ~uint64_t{0} - 2); },
         nullptr},
        {"a zero-sized section", [header](Bytes& b) { setField<uint64_t>(b, header + SH_SIZE, 0); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        if (c.damage) {
            // A fresh copy for each case keeps one kind of damage from hiding another.
            Bytes copy = packed;
            c.damage(copy);
            path = (*dir_ / "damaged").string();
            writeAll(path, copy);
        } else if (c.file != nullptr) {
            path = (*dir_ / c.file).string();
        }
        ResourceBlock block;
        // A case with neither damage nor a file leaves path empty and passes null, which stands
        // for the running executable.
        EXPECT_FALSE(readResourceSection(path.empty() ? nullptr : path.c_str(),
                                         PROGRAM_IMAGE_SECTION, &block));
        // A failed read must leave the block empty, so a caller can't mistake it for data.
        EXPECT_EQ(block.data, nullptr);
        EXPECT_EQ(block.size, 0u);
    }
}

TEST_F(ResourceTest, AttachingToAFileThatIsNotAnExecutableFails) {
    writeAll(*dir_ / "not-elf", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    char error[256] = {0};
    EXPECT_FALSE(attachResourceSection((*dir_ / "not-elf").c_str(), (*dir_ / "program.xb").c_str(),
                                       (*dir_ / "out").c_str(), PROGRAM_IMAGE_SECTION, error,
                                       sizeof error));
    // The message has to name the failing tool, not just report failure.
    EXPECT_NE(std::string(error).find("objcopy failed"), std::string::npos) << error;
}

}  // namespace
}  // namespace platform
