#include "tests/fuzz/FuzzScratch.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace fuzz {

namespace fs = std::filesystem;

const fs::path& fuzzScratchFolder(const char* prefix) {
    // On the heap and never destroyed: exit handlers run after the statics made since their
    // registration are gone, so a function-local path would be destroyed before the handler
    // that removes the folder could read it.
    static const fs::path* folder = [prefix] {
        std::string pattern =
            (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) std::abort();
        auto* made = new fs::path(pattern);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        });
        return made;
    }();
    return *folder;
}

}  // namespace fuzz
