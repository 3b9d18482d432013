// Runs the harness it is named once over each seed file of the folders (or files) it is
// given, without libFuzzer: the ordinary builds (the ASan+UBSan one above all) check every
// seed corpus this way, so a regression shows in the test suite without a clang build.
//   fuzz_seeds HARNESS SEED-FOLDER|SEED…
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/FuzzSeedHarnesses.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const FuzzSeedHarness* harness = kFuzzSeedHarnesses;
    while (harness->name && (argc < 2 || std::strcmp(harness->name, argv[1]) != 0)) ++harness;
    if (!harness->name) {
        std::fprintf(stderr, "usage: %s HARNESS SEED-FOLDER|SEED…; harnesses:", argv[0]);
        for (const FuzzSeedHarness* h = kFuzzSeedHarnesses; h->name; ++h)
            std::fprintf(stderr, " %s", h->name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::vector<fs::path> seeds;
    for (int i = 2; i < argc; ++i) {
        const fs::path path = argv[i];
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) seeds.push_back(entry.path());
        } else {
            seeds.push_back(path);
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "usage: %s %s SEED-FOLDER|SEED…: no seeds given\n", argv[0],
                     harness->name);
        return 2;
    }
    for (const auto& seed : seeds) {
        std::ifstream in(seed, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "cannot read %s\n", seed.c_str());
            return 1;
        }
        harness->run(bytes.data(), bytes.size());
    }
    std::printf("%zu seeds clean\n", seeds.size());
    return 0;
}
