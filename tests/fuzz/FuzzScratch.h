// A scratch folder of the harness's own in the temporary folder ($TMPDIR), made on first use
// and removed with everything in it when the process exits normally (scripts/fuzz removes
// what a crashed harness left, with the temporary folder it gives each harness).
#pragma once

#include <filesystem>

namespace fuzz {

// The folder "<prefix>-XXXXXX"; the prefix of the first call names it.
const std::filesystem::path& fuzzScratchFolder(const char* prefix);

}  // namespace fuzz
