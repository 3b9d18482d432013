// Test helper: saves the saved-vederir list in a loop until killed. Each iteration adds a
// screen whose blob is filled with its generation's low byte (so a torn entry shows) and
// drops the oldest beyond four; after both commits the generation goes to stdout (8 bytes).
#include <unistd.h>

#include <cstdio>

#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/dispatch/MainDispatcher.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <defaults file>\n", argv[0]);
        return 2;
    }
    auto dispatcher = std::make_shared<platform::ManualDispatcher>();
    platform::installMainDispatcher(dispatcher);
    dispatcher->runPending();
    platform::UserDefaults defaults(argv[1]);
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
        if (::write(STDOUT_FILENO, &generation, sizeof generation) != sizeof generation) return 1;
    }
}
