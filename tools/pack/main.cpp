// tmv-pack IMAGE.xb -o PROGRAM [--runtime PATH]: writes PROGRAM as a copy of the
// runtime that carries the image as its resource, one executable for the program.
// The runtime is the tmv beside tmv-pack unless --runtime names another.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "exec/image_format.h"
#include "platform/resource.h"
#include "tools/common/files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE = "usage: tmv-pack IMAGE.xb -o PROGRAM [--runtime PATH]\n";

constexpr const char* HELP =
    "Writes PROGRAM, a copy of the runtime that carries the program image IMAGE.xb\n"
    "(written by tmv-asm) and runs it when started.\n"
    "\n"
    "options:\n"
    "  -o PROGRAM      the executable to write; a regular file is replaced only when\n"
    "                  the whole program was written, a device or FIFO is written as\n"
    "                  it is, a symbolic link is written through\n"
    "  --runtime PATH  the runtime to copy (default: the tmv beside tmv-pack)\n"
    "  --help          print this text\n"
    "\n"
    "exit codes:\n"
    "  0  the program was written\n"
    "  1  the image is no program image, the runtime is missing, the output cannot\n"
    "     be written, or objcopy failed; the reason is printed\n"
    "  2  the command line is not understood\n";

int usage() {
    std::cerr << USAGE;
    return 2;
}

int fail(const std::string& message) {
    std::cerr << "tmv-pack: " << message << "\n";
    return 1;
}

// A folder of the tool's own under the system's temporary folder, open to its
// owner alone and removed with everything in it.
class WorkFolder {
public:
    ~WorkFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }

    bool create(std::string* error) {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) {
            *error = ec.message();
            return false;
        }
        std::random_device device;
        std::mt19937_64 random(
            device() ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[40];
            std::snprintf(name, sizeof name, "tmv-pack-%016llx",
                          static_cast<unsigned long long>(random()));
            fs::path candidate = base / name;
            if (fs::create_directory(candidate, ec)) {
                path_ = candidate;
                fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ec);
                if (ec) {
                    *error = ec.message();
                    return false;
                }
                return true;
            }
            if (ec) {
                *error = ec.message();
                return false;
            }
        }
        *error = "no free name for a temporary folder";
        return false;
    }

    fs::path file(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes bytes as a new file that must not exist yet.
bool writeNewFile(const fs::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
    tmvtools::OutputFile out;
    return out.open(path.string(), error) && out.write(bytes.data(), bytes.size(), error) &&
           out.commit(false, error);
}

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    std::string output;
    std::string runtime;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << USAGE << "\n" << HELP;
            return 0;
        } else if (arg == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--runtime" && i + 1 < argc) {
            runtime = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (image.empty()) {
            image = arg;
        } else {
            return usage();
        }
    }
    if (image.empty() || output.empty()) {
        return usage();
    }

    std::error_code ec;
    if (runtime.empty()) {
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) {
            return fail("cannot find its own directory; name the runtime with --runtime");
        }
        runtime = (self.parent_path() / "tmv").string();
    }
    if (!fs::is_regular_file(runtime, ec)) {
        return fail("runtime not found: " + runtime);
    }

    // The image is read once and checked; objcopy is given this copy of it, so an
    // image read from a pipe is the image attached.
    std::vector<uint8_t> bytes;
    std::string error;
    if (!tmvtools::readWholeFile(image, &bytes, &error)) {
        return fail("cannot read " + image + ": " + error);
    }
    if (bytes.empty()) {
        return fail(image + " is not a program image: it is empty");
    }
    if (bytes.size() < 4 || exec::loadU32(bytes.data()) != exec::IMAGE_MAGIC) {
        return fail(image + " is not a program image: it does not begin with \"XB! \"");
    }
    if (fs::exists(output, ec) &&
        (fs::equivalent(output, runtime, ec) || fs::equivalent(output, image, ec))) {
        return fail("the output must not replace the runtime or the image");
    }

    tmvtools::OutputFile out;
    if (!out.open(output, &error)) {
        return fail("cannot write " + output + ": " + error);
    }
    WorkFolder work;
    if (!work.create(&error)) {
        return fail("cannot make a temporary folder: " + error);
    }
    fs::path imageCopy = work.file("image.xb");
    fs::path program = work.file("program");
    if (!writeNewFile(imageCopy, bytes, &error)) {
        return fail("cannot write a temporary copy of the image: " + error);
    }

    char reason[256] = {0};
    if (!platform::attachResourceSection(runtime.c_str(), imageCopy.c_str(), program.c_str(),
                                         platform::PROGRAM_IMAGE_SECTION, reason, sizeof reason)) {
        return fail(reason);
    }
    if (!tmvtools::readWholeFile(program.string(), &bytes, &error)) {
        return fail("cannot read what objcopy wrote: " + error);
    }
    // The program must be executable whatever mode objcopy gave its copy; only a
    // regular file written here gets the run bits, never a device or FIFO.
    if (!out.write(bytes.data(), bytes.size(), &error) || !out.commit(true, &error)) {
        return fail("cannot write " + output + ": " + error);
    }
    return 0;
}
