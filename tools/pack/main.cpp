// tmv-pack IMAGE.xb -o PROGRAM [--runtime PATH]: writes PROGRAM as a copy of the
// runtime that carries the image as its resource, one executable for the program.
// The runtime is the tmv beside tmv-pack unless --runtime names another.

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "platform/resource.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: tmv-pack IMAGE.xb -o PROGRAM [--runtime PATH]\n";
    return 2;
}

int fail(const std::string& message) {
    std::cerr << "tmv-pack: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    std::string output;
    std::string runtime;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o" && i + 1 < argc) {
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
    if (!fs::is_regular_file(image, ec)) {
        return fail("image not found: " + image);
    }
    if (fs::file_size(image, ec) == 0 || ec) {
        return fail("image is empty: " + image);
    }
    if (fs::exists(output, ec) &&
        (fs::equivalent(output, runtime, ec) || fs::equivalent(output, image, ec))) {
        return fail("the output must not replace the runtime or the image");
    }

    char error[256] = {0};
    if (!platform::attachResourceSection(runtime.c_str(), image.c_str(), output.c_str(),
                                         platform::PROGRAM_IMAGE_SECTION, error, sizeof error)) {
        fs::remove(output, ec);
        return fail(error);
    }
    // The program must be executable whatever mode objcopy gave the copy.
    fs::permissions(output, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) {
        return fail("cannot make " + output + " executable: " + ec.message());
    }
    return 0;
}
