// Test helper: saves the saved-vederir list in a loop until killed. Each iteration adds a
// screen whose blob is filled with its generation's low byte (so a torn entry shows) and
// drops the oldest beyond four; after both commits the generation goes to stdout (8 bytes).
// Started once per test; each run is a child forked on the test's request.
#include <unistd.h>

#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/dispatch/MainDispatcher.h"
#include "tests/support/ForkingHelper.h"

namespace {

[[noreturn]] void saveInALoop(const char* path) {
    auto dispatcher = std::make_shared<platform::ManualDispatcher>();
    platform::installMainDispatcher(dispatcher);
    dispatcher->runPending();
    platform::UserDefaults defaults(path);
    auto store = TVOSavedConnectionsController::create(defaults);
    int64_t generation = 0;
    if (!store->vederir().empty())
        generation = store->vederir().back()->settings()["generation"].integerValue();
    constexpr size_t kBlobSize = 160 * 1024;
    for (;;) {
        ++generation;
        platform::Data blob(kBlobSize + static_cast<size_t>(generation % 997),
                            static_cast<uint8_t>(generation));
        const auto size = static_cast<int64_t>(blob.size());
        store->addScreen(
            TVOScreen::initWithDictionary({{"uniqueID", "gen-" + std::to_string(generation)},
                                           {"generation", generation},
                                           {"size", size},
                                           {"blob", std::move(blob)},
                                           {"captureScreenshot", true}}));
        while (store->vederir().size() > 4) store->deleteScreenAtIndex(0);
        dispatcher->runPending();
        if (::write(STDOUT_FILENO, &generation, sizeof generation) != sizeof generation)
            ::_exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::serveForksMain(argc, argv, saveInALoop);
}
