// Ground truth on real servers: velmora-probe decodes a server's screen with one encoding and
// dumps its frame buffer; the server's own screen (xwd of its display) must match it. ZRLE
// and Tight lossless come from TigerVNC's Xvnc, Zlib from x11vnc on Xvfb, in millions and
// thousands of colours; Tight JPEG at quality 9 comes close. The JPEG images Xvnc sends in
// its three subsamplings decode through the adapter exactly as through stb's own loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bench/VncRecordedStream.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/Ppm.h"
#include "velmora/jpeg/JpegAdapter.h"

// The reference: stb's public loader, compiled privately for the test.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include "velmora/jpeg/StbImage.h"

using namespace testsupport;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kWidth = 640, kHeight = 480;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A picture with work for every subencoding: noise, gradients, runs of a few colours,
// solid areas and fine one-pixel lines.
void writeTestPicture(const std::string& path) {
    Bytes rgb(size_t(kWidth) * kHeight * 3);
    std::mt19937 random(2024);
    const uint8_t few[5][3] = {
        {255, 32, 16}, {16, 48, 192}, {250, 250, 250}, {0, 0, 0}, {32, 192, 64}};
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
            if (x < 160) {
                for (int c = 0; c < 3; ++c) p[c] = uint8_t(random());
            } else if (x < 320) {
                p[0] = uint8_t(x + y), p[1] = uint8_t(y * 2), p[2] = uint8_t(255 - x);
            } else if (x < 480) {
                const auto& c = few[((x / 7) + (y / 5) * 3) % 5];
                p[0] = c[0], p[1] = c[1], p[2] = c[2];
            } else if (y < 240) {
                p[0] = 40, p[1] = 80, p[2] = 120;
            } else {
                const bool line = x % 3 == 0 || y % 4 == 0;
                p[0] = line ? 10 : 230, p[1] = line ? 10 : 220, p[2] = line ? 10 : 200;
            }
        }
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
}

// Xvfb with x11vnc in front of it, the cursor kept out of the frame buffer.
class X11vncPeer {
  public:
    X11vncPeer()
        : xvfb_({.screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                 .windowManager = false}) {
        problem_ = xvfb_.problem();
        if (!problem_.empty()) return;
        display_ = xvfb_.display();
        const std::string log = xvfb_.folder() + "/x11vnc.log";
        for (int attempt = 0; attempt < 2 && port_ == 0; ++attempt) {
            const uint16_t port = freeLoopbackPort();
            x11vnc_ = std::make_unique<PeerProcess>(
                std::vector<std::string>{"/usr/bin/x11vnc", "-display", xvfb_.name(), "-rfbport",
                                         std::to_string(port), "-localhost", "-nopw", "-forever",
                                         "-quiet", "-nocursor"},
                std::map<std::string, std::string>{{"HOME", xvfb_.folder()}}, log);
            problem_ = waitForPeer(
                "x11vnc on port " + std::to_string(port), x11vnc_.get(),
                [port] { return waitForListener(port, 0ms); }, log);
            if (problem_.empty()) port_ = port;
        }
    }
    uint16_t port() const { return port_; }
    int display() const { return display_; }
    const std::string& problem() const { return problem_; }

  private:
    XvfbPeer xvfb_;
    std::unique_ptr<PeerProcess> x11vnc_;
    int display_ = -1;
    uint16_t port_ = 0;
    std::string problem_;
};

// One probe session: the screen decoded with `encodings` in `color`, dumped at the end; or
// the server's bytes recorded.
bool runProbe(uint16_t port, const std::string& encodings, const std::string& color,
              const std::string& jpeg, const std::string& option, const std::string& path) {
    PeerProcess probe({probePath(), "--host", "127.0.0.1", "--port", std::to_string(port),
                       "--encodings", encodings, "--color", color, "--jpeg", jpeg, "--seconds", "3",
                       option, path});
    const int status = probe.waitExit(60s);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string lines;
        for (const auto& line : probe.lines()) lines += line + "\n";
        ADD_FAILURE() << "velmora-probe " << encodings << " " << color << " failed:\n" << lines;
        return false;
    }
    return true;
}

// Pixels whose channels differ by more than `tolerance`.
uint64_t differingPixels(const Ppm& a, const Ppm& b, int tolerance, std::string& first) {
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) {
        first = "sizes differ: " + std::to_string(a.width) + "x" + std::to_string(a.height) +
                " and " + std::to_string(b.width) + "x" + std::to_string(b.height);
        return UINT64_MAX;
    }
    uint64_t differing = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        bool differs = false;
        for (int c = 0; c < 3; ++c) differs |= std::abs(a.rgb[i + c] - b.rgb[i + c]) > tolerance;
        if (differs && differing++ == 0)
            first = "first at " + std::to_string(i / 3 % a.width) + "," +
                    std::to_string(i / 3 / a.width) + ": " + std::to_string(a.rgb[i]) + "," +
                    std::to_string(a.rgb[i + 1]) + "," + std::to_string(a.rgb[i + 2]) + " and " +
                    std::to_string(b.rgb[i]) + "," + std::to_string(b.rgb[i + 1]) + "," +
                    std::to_string(b.rgb[i + 2]);
    }
    return differing;
}

// Thousands of colours: the frame buffer widens each 5-bit channel c to c << 3 | c >> 2, so
// its top five bits are what the server sent. The servers reduce 8-bit channels by rounding
// v × 31 / 255, TigerVNC with halves up ((v × 31 + 128) / 255), LibVNCServer with halves
// down ((v × 31 + 127) / 255).
enum class Rounding { halvesUp = 128, halvesDown = 127 };
Ppm decodedFiveBits(Ppm ppm) {
    for (auto& v : ppm.rgb) v >>= 3;
    return ppm;
}
Ppm serverFiveBits(Ppm ppm, Rounding rounding) {
    for (auto& v : ppm.rgb) v = uint8_t((v * 31 + int(rounding)) / 255);
    return ppm;
}

// ImageMagick's display answers 1 even when it did set the root window; the picture on
// the screen is checked instead.
void showOnRoot(const std::string& picture, int display) {
    runShellOnDisplay(display, "display -window root '" + picture + "'");
}

struct Case {
    const char* encodings;
    const char* color;
    const char* jpeg;
    int tolerance;  // per channel, 0 for exact
};

// Decodes the server's screen once per case and compares it with xwd's picture of it.
void expectScreensMatch(uint16_t port, int display, const std::string& dir, Rounding rounding,
                        std::initializer_list<Case> cases) {
    const std::string picture = dir + "/picture.ppm", truth = dir + "/truth.ppm";
    writeTestPicture(picture);
    showOnRoot(picture, display);
    ASSERT_EQ(runShellOnDisplay(display,
                                "xwd -root -silent | convert xwd:- -depth 8 'ppm:" + truth + "'"),
              0);
    const Ppm expected = readPpm(truth).value_or(Ppm{});
    std::string first;
    ASSERT_EQ(differingPixels(expected, readPpm(picture).value_or(Ppm{}), 0, first), 0u)
        << "the server does not show the picture: " << first;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encodings) + " " + c.color + " jpeg " + c.jpeg);
        const std::string dump = dir + "/dump-" + c.encodings + "-" + c.color + ".ppm";
        if (!runProbe(port, c.encodings, c.color, c.jpeg, "--dump-fb", dump)) continue;
        const bool thousands = std::string(c.color) == "thousands";
        const Ppm decoded = readPpm(dump).value_or(Ppm{});
        const uint64_t differing =
            thousands ? differingPixels(decodedFiveBits(decoded),
                                        serverFiveBits(expected, rounding), 0, first)
                      : differingPixels(decoded, expected, c.tolerance, first);
        EXPECT_EQ(differing, 0u) << first;
    }
}

// The sampling of a JPEG's first component, as "4:4:4", "4:2:2" or "4:2:0".
std::string subsampling(std::span<const uint8_t> jpeg) {
    for (size_t i = 0; i + 11 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF || (jpeg[i + 1] != 0xC0 && jpeg[i + 1] != 0xC2)) continue;
        const uint8_t factors = jpeg[i + 11];
        if (factors == 0x11) return "4:4:4";
        if (factors == 0x21) return "4:2:2";
        if (factors == 0x22) return "4:2:0";
        return "other";
    }
    return "none";
}

}  // namespace

TEST(VncCodecGroundTruth, XvncZrleAndTightLosslessAreExactAndJpegIsClose) {
    XvncPeer server("None", {}, std::to_string(kWidth) + "x" + std::to_string(kHeight));
    ASSERT_TRUE(server.problem().empty()) << server.problem();
    TemporaryFolder folder;
    expectScreensMatch(server.port(), server.display(), folder.path(), Rounding::halvesUp,
                       {{"zrle", "millions", "off", 0},
                        {"zrle", "thousands", "off", 0},
                        {"tight", "millions", "off", 0},
                        {"tight", "thousands", "off", 0},
                        {"tight", "millions", "9", 8}});
}

TEST(VncCodecGroundTruth, X11vncZlibIsExact) {
    X11vncPeer server;
    ASSERT_TRUE(server.problem().empty()) << server.problem();
    TemporaryFolder folder;
    expectScreensMatch(server.port(), server.display(), folder.path(), Rounding::halvesDown,
                       {{"zlib", "millions", "off", 0}, {"zlib", "thousands", "off", 0}});
}

// Xvnc's quality levels pick the subsampling: 9 gives 4:4:4, 4 gives 4:2:2, 1 gives 4:2:0.
TEST(VncCodecGroundTruth, XvncJpegImagesDecodeAsStbDecodesThem) {
    XvncPeer server("None", {}, std::to_string(kWidth) + "x" + std::to_string(kHeight));
    ASSERT_TRUE(server.problem().empty()) << server.problem();
    TemporaryFolder folder;
    const std::string picture = folder.path() + "/picture.ppm";
    writeTestPicture(picture);
    showOnRoot(picture, server.display());
    std::set<std::string> seen;
    for (const char* quality : {"9", "4", "1"}) {
        SCOPED_TRACE(std::string("quality ") + quality);
        const std::string path = folder.path() + "/jpeg" + quality + ".rfb";
        // Each session gets the whole screen anew.
        ASSERT_TRUE(runProbe(server.port(), "tight", "millions", quality, "--record", path));
        const Bytes bytes = readFile(path);
        std::string error;
        auto stream = velmora::bench::VncRecordedStream::parse(bytes, 32, error);
        ASSERT_TRUE(stream) << error;
        ASSERT_FALSE(stream->jpegs().empty());
        for (const auto& jpeg : stream->jpegs()) {
            seen.insert(subsampling(jpeg));
            int w = 0, h = 0, n = 0;
            stbi_uc* expected = stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &n, 4);
            ASSERT_NE(expected, nullptr);
            Bytes bgrx(size_t(w) * h * 4);
            ASSERT_EQ(velmora::stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), w, h,
                                                                  bgrx.data(), size_t(w) * 4),
                      1);
            for (size_t i = 0; i < size_t(w) * h; ++i) {
                const uint8_t* want = expected + i * 4;
                const uint8_t* got = &bgrx[i * 4];
                ASSERT_TRUE(got[0] == want[2] && got[1] == want[1] && got[2] == want[0])
                    << "pixel " << i % w << "," << i / w << " of a " << w << "x" << h << " image";
            }
            stbi_image_free(expected);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"4:4:4", "4:2:2", "4:2:0"}));
}
