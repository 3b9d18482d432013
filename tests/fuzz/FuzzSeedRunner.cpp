// Runs a harness once over each seed file of the folders (or files) it is given, without
// libFuzzer: the ordinary builds (the ASan+UBSan one above all) check every seed corpus
// this way, so a regression shows in the test suite without a clang build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> seeds;
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) seeds.push_back(entry.path());
        } else {
            seeds.push_back(path);
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "usage: %s SEED-FOLDER|SEED…: no seeds given\n", argv[0]);
        return 2;
    }
    for (const auto& seed : seeds) {
        std::ifstream in(seed, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "cannot read %s\n", seed.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%zu seeds clean\n", seeds.size());
    return 0;
}
