#include "bench/LibVncClientPlayback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "bench/SystemCounts.h"
#include "bench/VncLoopbackPlayer.h"

namespace velmora::bench {

namespace {

void quiet(const char*, ...) {}

struct Counts {
    uint64_t pixels = 0;
    uint64_t rects = 0;
    // When libvncclient first sized its frame buffer: ServerInit read, the handshake over.
    std::optional<std::chrono::steady_clock::time_point> firstSize;
    MallocFrameBufferProc sizeFrameBuffer = nullptr;
};

const int kCountsTag = 0;

void gotUpdate(rfbClient* client, int, int, int w, int h) {
    auto* counts = static_cast<Counts*>(rfbClientGetClientData(client, (void*)&kCountsTag));
    counts->pixels += uint64_t(w) * h;
    ++counts->rects;
}

rfbBool sizeFrameBuffer(rfbClient* client) {
    auto* counts = static_cast<Counts*>(rfbClientGetClientData(client, (void*)&kCountsTag));
    if (!counts->firstSize) counts->firstSize = std::chrono::steady_clock::now();
    return counts->sizeFrameBuffer(client);
}

}  // namespace

PlaybackResult playWithLibvncclient(std::span<const uint8_t> recording, uint32_t bitsPerPixel,
                                    bool keepScreen) {
    PlaybackResult result;
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    VncLoopbackPlayer player(recording);
    const bool millions = bitsPerPixel == 32;
    rfbClient* client = millions ? rfbGetClient(8, 3, 4) : rfbGetClient(5, 3, 2);
    if (!client) {
        result.error = "rfbGetClient failed";
        return result;
    }
    // The recording's client asked for these formats (little-endian words).
    client->format.bitsPerPixel = millions ? 32 : 16;
    client->format.depth = millions ? 24 : 15;
    client->format.bigEndian = 0;
    client->format.trueColour = 1;
    client->format.redMax = millions ? 255 : 31;
    client->format.greenMax = millions ? 255 : 31;
    client->format.blueMax = millions ? 255 : 31;
    client->format.redShift = millions ? 16 : 10;
    client->format.greenShift = millions ? 8 : 5;
    client->format.blueShift = 0;
    client->appData.encodingsString = "tight zrle zlib copyrect raw";
    client->appData.useRemoteCursor = TRUE;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = player.port();
    Counts counts;
    rfbClientSetClientData(client, (void*)&kCountsTag, &counts);
    client->GotFrameBufferUpdate = gotUpdate;
    counts.sizeFrameBuffer = client->MallocFrameBuffer;
    client->MallocFrameBuffer = sizeFrameBuffer;

    const SystemCounts before = systemCountsNow();
    int argc = 0;
    if (!rfbInitClient(client, &argc, nullptr)) {  // frees the client on failure
        result.error = "rfbInitClient failed";
        return result;
    }
    for (;;) {
        const int waiting = WaitForMessage(client, 5000000);
        if (waiting < 0) break;
        if (waiting == 0) {
            result.error = "the stream stalled";
            break;
        }
        if (!HandleRFBServerMessage(client)) break;
    }
    // From the end of the handshake, as the session's time runs.
    if (counts.firstSize)
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *counts.firstSize)
                .count();
    else if (result.error.empty())
        result.error = "libvncclient never read ServerInit";
    result.pixels = counts.pixels;
    result.rects = counts.rects;
    result.ok = result.error.empty();
    if (keepScreen && client->frameBuffer) {
        const size_t count = size_t(client->width) * client->height;
        result.screen.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            if (millions) {
                uint32_t p;
                std::memcpy(&p, client->frameBuffer + i * 4, 4);
                result.screen.push_back(p & 0xFFFFFF);
            } else {
                uint16_t p;
                std::memcpy(&p, client->frameBuffer + i * 2, 2);
                result.screen.push_back(uint32_t(p >> 10 & 31) << 16 | uint32_t(p >> 5 & 31) << 8 |
                                        (p & 31));
            }
        }
    }
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    player.join();
    const SystemCounts after = systemCountsNow();
    result.reads = after.reads - before.reads;
    result.sleeps = after.sleeps - before.sleeps;
    result.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    return result;
}

PlaybackResult playWithBareReads(std::span<const uint8_t> recording) {
    PlaybackResult result;
    VncLoopbackPlayer player(recording);
    std::vector<uint8_t> buffer(1 << 20);
    const SystemCounts before = systemCountsNow();
    const auto start = std::chrono::steady_clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(player.port());
    uint64_t received = 0;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received += uint64_t(n);
        }
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fd >= 0) ::close(fd);
    player.join();
    const SystemCounts after = systemCountsNow();
    result.reads = after.reads - before.reads;
    result.sleeps = after.sleeps - before.sleeps;
    result.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    if (received != recording.size()) result.error = "the bare reads got a short stream";
    result.ok = result.error.empty();
    return result;
}

}  // namespace velmora::bench
