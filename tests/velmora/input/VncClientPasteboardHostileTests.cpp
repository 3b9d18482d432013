// Hostile Apple pasteboards: counts the data cannot hold, a zlib bomb, a damaged stream,
// and a compressed size of 4 GiB. Each ends with an empty pasteboard (counts over data keep
// only what the data holds; the size the server never sends ends in a read error), the
// session goes on where it can, and neither memory nor the temporary folder grows with what
// the server claims. A process of its own, so its
// peak memory is the client's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <filesystem>

#include "tests/velmora/input/InputSessionSupport.h"
#include "tests/velmora/input/InputTestEnvironment.h"
#include "velmora/clipboard/VncPasteboardStream.h"

using namespace velmora;
using namespace inputtest;
using namespace testsupport;

INPUT_TEST_ENVIRONMENT;

namespace {

// A pasteboard of one type whose data claims 4 GiB and inflates to `inflatedSize` zeros,
// compressed without ever holding the zeros.
Bytes bombMessage(uint64_t inflatedSize) {
    const Bytes head = cat({be32(1), be32(4), text("blob"), be32(0), be32(0), be32(0xFFFFFFFF)});
    z_stream z{};
    deflateInit(&z, 9);
    Bytes out;
    Bytes window(1 << 16);
    Bytes zeros(1 << 20);
    auto pump = [&](const uint8_t* data, size_t length, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(length);
        do {
            z.next_out = window.data();
            z.avail_out = static_cast<uInt>(window.size());
            deflate(&z, flush);
            out.insert(out.end(), window.data(), window.data() + (window.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    pump(head.data(), head.size(), Z_NO_FLUSH);
    for (uint64_t left = inflatedSize; left > 0;) {
        size_t piece = std::min<uint64_t>(left, zeros.size());
        pump(zeros.data(), piece, Z_NO_FLUSH);
        left -= piece;
    }
    pump(nullptr, 0, Z_SYNC_FLUSH);
    deflateEnd(&z);
    return applePasteboardMessageWithBody(out, 0xFFFFFFFF);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(TEVALO_UNDER_TSAN)
long peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}
#endif

struct HostileCase {
    std::string name;
    std::function<void(ScriptedServer&)> send;
    // The lines that end the case, in order.
    std::vector<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) {
    return out << c.name;
}

class HostilePasteboard : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

TEST_P(HostilePasteboard, EndWithBoundedMemoryAndDiskAndTheSessionGoesOn) {
    const HostileCase& c = GetParam();
    Session s;
    appleNoneHandshake(s.server, 1ull << 32);
    c.send(s.server);
    s.start([](VncClient& client) { client.setUseAppleSessionSelection(true); });
    int at = -1;
    for (const auto& line : c.expected) {
        ASSERT_TRUE(s.delegate->waitFor(line, 120s)) << line << "\n" << s.delegate->transcript();
        EXPECT_GT(s.delegate->indexOf(line), at) << line << "\n" << s.delegate->transcript();
        at = s.delegate->indexOf(line);
    }
    for (const auto& pasteboard : s.delegate->pasteboards()) {
        for (const auto& [type, representation] : pasteboard) {
            EXPECT_LE(type.size(), kVncPasteboardMaxTextLength);
            for (const auto& [key, value] : representation.attributes)
                EXPECT_LE(key.size() + value.size(), 2 * kVncPasteboardMaxTextLength);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(getenv("TMPDIR"))) << "nothing left behind";
#if !defined(__SANITIZE_ADDRESS__) && !defined(TEVALO_UNDER_TSAN)
    EXPECT_LT(peakRssMiB(), 200) << "peak resident memory of the whole test process";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Pasteboards, HostilePasteboard,
    ::testing::Values(
        HostileCase{"HugeTypeCount",
                    [](ScriptedServer& s) {
                        s.sendBytes(applePasteboardMessage(be32(0xFFFFFFFF))).sendBytes({2});
                    },
                    {"pasteboard 0", "bell"}},
        // The counts and the length stop where the data ends: one type whose attribute
        // key is the junk, cut to the longest text kept.
        HostileCase{
            "HugeAttributeCountOverJunk",
            [](ScriptedServer& s) {
                Bytes stream = cat({be32(1), be32(4), text("text"), be32(0), be32(0xFFFFFFFF)});
                stream.resize(1 << 20, 0xFF);
                s.sendBytes(applePasteboardMessage(stream)).sendBytes({2});
            },
            {"pasteboard 1", "bell"}},
        HostileCase{"InflateBomb",
                    [](ScriptedServer& s) {
                        s.sendBytes(bombMessage(VncClient::kMaxPasteboardSize + (64 << 20)));
                        s.sendBytes({2});
                    },
                    {"pasteboard 0", "bell"}},
        HostileCase{"DamagedStream",
                    [](ScriptedServer& s) {
                        Bytes junk(100000, 0x5A);
                        s.sendBytes(applePasteboardMessageWithBody(junk, 100)).sendBytes({2});
                    },
                    {"pasteboard 0", "bell"}},
        HostileCase{"CompressedSizeNeverSent",
                    [](ScriptedServer& s) {
                        s.sendBytes(applePasteboardMessageWithBody({}, 0));
                        s.step("claim 4 GiB, send 64 MiB", [](ScriptedConnection& c, std::string&) {
                            Bytes header = cat({{31, 0, 0, 0}, be32(0), be32(0), be32(0xFFFFFFFF)});
                            c.write(header);
                            Bytes chunk(1 << 20, 'x');
                            for (int i = 0; i < 64; ++i)
                                if (!c.write(chunk)) break;
                            return true;
                        });
                        s.closeNow();
                    },
                    {"pasteboard 0", "will-start 4294967295", "error 1"}}),
    [](const auto& info) { return info.param.name; });
