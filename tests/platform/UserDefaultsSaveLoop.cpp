// Test helper: saves user defaults in a loop until killed. Each state is a dictionary whose
// blob is filled with its generation's low byte, so a reader can tell a complete state from
// a torn one. After every completed save the generation is written to stdout as 8 bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/defaults/UserDefaults.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <defaults file>\n", argv[0]);
        return 2;
    }
    constexpr size_t kBlobSize = 192 * 1024;
    platform::UserDefaults defaults(argv[1]);
    int64_t generation = defaults.object("state")["generation"].integerValue();
    for (;;) {
        ++generation;
        platform::Data blob(kBlobSize + static_cast<size_t>(generation % 997),
                            static_cast<uint8_t>(generation));
        const auto size = static_cast<int64_t>(blob.size());
        defaults.setObject(
            "state", platform::Dictionary{
                         {"generation", generation}, {"size", size}, {"blob", std::move(blob)}});
        if (::write(STDOUT_FILENO, &generation, sizeof generation) != sizeof generation) return 1;
    }
}
