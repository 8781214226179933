// The replay program: runs a harness's LLVMFuzzerTestOneInput over files and
// folders (each folder's files in name order), as CTest does over the seed
// corpus and the regression inputs in every build. A folder that does not exist
// holds no inputs. A finding ends the process as it would under the fuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Runs the input from a block of exactly its size (never null, as the fuzzer
// hands it over), so that a read past its end is caught.
void runInput(const uint8_t* bytes, size_t size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    if (size != 0) {
        std::memcpy(block.get(), bytes, size);
    }
    LLVMFuzzerTestOneInput(block.get(), size);
}

bool runFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
    runInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 0;
    bool ok = true;
    // The fuzzer always starts with the empty input; so does the replay.
    runInput(nullptr, 0);
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
                if (entry.is_regular_file(error)) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                ok = runFile(file) && ok;
                ++count;
            }
        } else if (std::filesystem::exists(path, error)) {
            ok = runFile(path) && ok;
            ++count;
        }
    }
    std::printf("replay: %zu inputs\n", count);
    return ok ? 0 : 1;
}
