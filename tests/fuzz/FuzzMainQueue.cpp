#include "tests/fuzz/FuzzMainQueue.h"

#include <memory>

namespace fuzz {

platform::ManualDispatcher& fuzzMainQueue() {
    static auto* dispatcher = [] {
        auto installed = std::make_shared<platform::ManualDispatcher>();
        platform::installMainDispatcher(installed);
        return new std::shared_ptr<platform::ManualDispatcher>(installed);
    }();
    return **dispatcher;
}

}  // namespace fuzz
