// The keyboard tables: table files from the fuzzer, shipped or per-user overrides, loaded,
// layered and merged by VncKeyboardMapping, and characters typed through them by a client
// the way the host types text (characters that map to characters, nested sequences).
//
// Input: records of a kind byte, a u16 big-endian length and that many bytes.
//   kind bit 7 clear: a table file; bits 0-2 name it (en_US, shared, numpad, base_mac,
//     base_win, de, de_DE, de_DE_mac), bit 3 puts it in the per-user folder instead of the
//     shipped one.
//   kind bit 7 set: characters or key names to type, separated by NUL bytes; bits 0-1 the
//     locale ("de_DE", "en_US", "de_DE.UTF-8", "de-DE"), bit 2 a Windows server, not a Mac.
// Tables come first in effect: the lookups run after every table of the input is written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzMainQueue.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/VncClientTestAccess.h"
#include "velmora/session/VncClientDelegate.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

struct Folders {
    fs::path root, shipped, user;
};

const Folders& folders() {
    static const Folders made = [] {
        const fs::path root = fuzz::fuzzScratchFolder("fuzz-keyboards");
        Folders f{root, root / "shipped", root / "data"};
        // The per-user folder is $XDG_DATA_HOME/<the shipped folder's name>.
        fs::create_directories(f.shipped);
        fs::create_directories(f.user / "shipped");
        setenv("XDG_DATA_HOME", f.user.c_str(), 1);
        return f;
    }();
    return made;
}

class NoHost : public VncClientDelegate {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr const char* kTables[] = {"en_US",    "shared", "numpad", "base_mac",
                                              "base_win", "de",     "de_DE",  "de_DE_mac"};
    static constexpr const char* kLocales[] = {"de_DE", "en_US", "de_DE.UTF-8", "de-DE"};
    static fuzz::FuzzMainQueue& main = fuzz::fuzzMainQueue();
    static auto host = std::make_shared<NoHost>();
    static auto client = VncClient::create(host);
    const Folders& f = folders();

    struct Typing {
        uint8_t kind;
        std::string text;
    };
    std::vector<Typing> typing;
    // The files this input writes, removed at its end (cheaper than listing the folders).
    std::vector<fs::path> written;
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= 3) {
        const uint8_t kind = rest[0];
        const size_t length = std::min<size_t>(rest[1] << 8 | rest[2], rest.size() - 3);
        const auto bytes = rest.subspan(3, length);
        rest = rest.subspan(3 + length);
        if (kind & 0x80) {
            typing.push_back({kind, std::string(bytes.begin(), bytes.end())});
            continue;
        }
        const fs::path folder = (kind & 0x08) ? f.user / "shipped" : f.shipped;
        written.push_back(folder / (std::string(kTables[kind & 7]) + ".plist"));
        // A plain write: an ofstream's buffer was a fresh 8 KiB allocation for every file.
        const int fd = open(written.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += size_t(n);
        }
        close(fd);
    }

    VncClientTestAccess::setKeyboardMapping(*client,
                                            VncKeyboardMapping::create(f.shipped.string()));
    for (const Typing& t : typing) {
        platform::Array sequence;
        for (size_t at = 0; at <= t.text.size();) {
            size_t end = t.text.find('\0', at);
            if (end == std::string::npos) end = t.text.size();
            if (end > at) sequence.push_back(platform::Value(t.text.substr(at, end - at)));
            at = end + 1;
        }
        VncClientTestAccess::sendKeySequence(
            *client, sequence, kLocales[t.kind & 3],
            (t.kind & 4) ? kVncKeyboardMappingPlatformWindows : kVncKeyboardMappingPlatformMac);
    }
    // The key events go nowhere (no connection); wait until they have. The tables go with
    // the input, so that it frees all it allocated (else libFuzzer runs it again to look
    // for a leak).
    VncClientTestAccess::sendQueue(*client)->sync([] {});
    VncClientTestAccess::setKeyboardMapping(*client, nullptr);
    main.runPending();
    std::error_code ignored;
    for (const fs::path& file : written) fs::remove(file, ignored);
    return 0;
}
