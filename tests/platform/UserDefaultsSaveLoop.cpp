// Test helper: saves user defaults in a loop until killed. Each state is a dictionary whose
// blob is filled with its generation's low byte, so a reader can tell a complete state from
// a torn one. After every completed save the generation is written to stdout as 8 bytes.
// Started once per test; each run is a child forked on the test's request.
#include <unistd.h>

#include "platform/defaults/UserDefaults.h"
#include "tests/support/ForkingHelper.h"

namespace {

[[noreturn]] void saveInALoop(const char* path) {
    constexpr size_t kBlobSize = 192 * 1024;
    platform::UserDefaults defaults(path);
    int64_t generation = defaults.object("state")["generation"].integerValue();
    for (;;) {
        ++generation;
        platform::Data blob(kBlobSize + static_cast<size_t>(generation % 997),
                            static_cast<uint8_t>(generation));
        const auto size = static_cast<int64_t>(blob.size());
        defaults.setObject(
            "state", platform::Dictionary{
                         {"generation", generation}, {"size", size}, {"blob", std::move(blob)}});
        if (::write(STDOUT_FILENO, &generation, sizeof generation) != sizeof generation)
            ::_exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::serveForksMain(argc, argv, saveInALoop);
}
