// Benchmarks of a live session against a server on 127.0.0.1 that streams full-screen Raw
// updates of 3840x2160 back to back, so that the session is always decoding one:
//   input_while_decoding: a key event queued at a random moment reaches the server's socket
//     within (target) 1 ms at the 99th percentile; counters p50_ms, p99_ms and max_ms, from
//     the kernel's receive time of the event's bytes (so the server thread's own wake-up is
//     not counted), and read_p99_ms, until the server's thread read them;
//   input_while_bare_reads: the same for a plain thread that only reads the stream, and key
//     events written straight onto its socket: what the kernel itself allows on this machine;
//   peak_rss: the process's peak resident memory while the session streams, against (target)
//     two frame buffers and 64 MiB; counters peak_mib and limit_mib.
// And of the renderer alone at that size:
//   tile_snapshots/0 and /1: a new tile grid (a new screen, or a new scale over pixels already
//     drawn) has every tile's snapshot taken on the rendering queue, which decoding needs
//     too; counter hold_ms, the longest a task queued there meanwhile waited; the iteration
//     time runs until the host has every tile.
// The targets are reported, never enforced.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/MainDispatcher.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/session/VncTypes.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kWidth = 3840;
constexpr uint16_t kHeight = 2160;

bool sendAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool readAll(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, data, length, 0);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// A server of None security that streams Raw updates of the whole screen until the client
// hangs up, and notes when each key event arrives.
class StreamingServer {
  public:
    StreamingServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        update_.resize(4 + 12 + size_t(kWidth) * kHeight * 4);
        const uint8_t head[16] = {
            0, 0, 0, 1, 0, 0, 0, 0, kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF,
            0, 0, 0, 0};
        std::memcpy(update_.data(), head, sizeof head);
        for (size_t i = sizeof head; i < update_.size(); ++i) update_[i] = uint8_t(i * 31);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (reader_.joinable()) reader_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    uint64_t updatesSent() const { return updates_.load(); }
    struct Arrival {
        std::chrono::system_clock::time_point received;  // by the kernel, into the socket
        Clock::time_point read;                          // by the server's thread
    };
    // When the key event with `keysym` arrived; waits up to a second.
    std::optional<Arrival> arrival(uint32_t keysym) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(1),
                               [&] { return arrivals_.count(keysym) > 0; }))
            return std::nullopt;
        return arrivals_[keysym];
    }

  private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 30000) != 1) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t buffer[64];
        const uint8_t init[] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0,   255, 0,   255, 16,
                                8, 0, 0, 0, 0,  0,  0, 0, 5, 'b', 'e', 'n', 'c', 'h'};
        uint8_t size[4] = {kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF};
        bool ok = sendAll(fd, (const uint8_t*)"RFB 003.008\n", 12) && readAll(fd, buffer, 12) &&
                  sendAll(fd, (const uint8_t*)"\x01\x01", 2) && readAll(fd, buffer, 1) &&
                  sendAll(fd, (const uint8_t*)"\0\0\0\0", 4) && readAll(fd, buffer, 1) &&
                  sendAll(fd, size, 4) && sendAll(fd, init + 4, sizeof init - 4);
        if (ok) {
            reader_ = std::thread([this, fd] { readClient(fd); });
            while (!stop_ && sendAll(fd, update_.data(), update_.size())) ++updates_;
        }
        shutdown(fd, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd);
    }

    // The client's messages, walked by their lengths; key events are noted.
    void readClient(int fd) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        std::vector<uint8_t> pending;
        uint8_t buffer[4096];
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
        for (;;) {
            iovec io{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &message, 0);
            if (n <= 0) return;
            Arrival now{std::chrono::system_clock::now(), Clock::now()};
            // The kernel's time for the last segment this read took: the bytes were in the
            // socket then, whenever this thread got to run.
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec at;
                std::memcpy(&at, CMSG_DATA(c), sizeof at);
                now.received = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
            }
            pending.insert(pending.end(), buffer, buffer + n);
            size_t at = 0;
            for (;;) {
                const size_t left = pending.size() - at;
                if (left < 1) break;
                const uint8_t* m = pending.data() + at;
                size_t length = 0;
                switch (m[0]) {
                    case 0:
                        length = 20;
                        break;
                    case 2:
                        length = left >= 4 ? 4 + 4 * size_t(m[2] << 8 | m[3]) : 0;
                        break;
                    case 3:
                        length = 10;
                        break;
                    case 4:
                        length = 8;
                        break;
                    case 5:
                        length = 6;
                        break;
                    case 6:
                        length = left >= 8
                                     ? 8 + (size_t(m[4]) << 24 | m[5] << 16 | m[6] << 8 | m[7])
                                     : 0;
                        break;
                    default:
                        return;  // a message this server does not know
                }
                if (length == 0 || left < length) break;
                if (m[0] == 4) {
                    const uint32_t keysym = uint32_t(m[4]) << 24 | m[5] << 16 | m[6] << 8 | m[7];
                    std::lock_guard lock(mutex_);
                    arrivals_[keysym] = now;
                    changed_.notify_all();
                }
                at += length;
            }
            pending.erase(pending.begin(), pending.begin() + long(at));
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<uint8_t> update_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> updates_{0};
    std::thread thread_, reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, Arrival> arrivals_;
};

class Watcher : public VncClientDelegate {
  public:
    void vncClientStateChangedFromState(VncClient& client, uint64_t, uint64_t state) override {
        if (state == kVncStateAwaitingAuthentication)
            client.authenticate(kVncSecurityTypeNone, platform::Dictionary{});
        std::lock_guard lock(mutex_);
        state_ = state;
        changed_.notify_all();
    }
    bool waitFor(uint64_t state) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return state_ >= state; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t state_ = 0;
};

struct Session {
    StreamingServer server;
    std::shared_ptr<VncHeadlessRendererHost> host = std::make_shared<VncHeadlessRendererHost>();
    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer =
        VncQuartzTiledLayerRenderer::create(host);
    std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
    std::shared_ptr<VncClient> client = VncClient::create(watcher);

    bool start() {
        client->setRenderingDelegate(renderer);
        client->setColorMode(kVncColorModeMillionsOfColor);
        client->setPreferredCodecs({kVncEncodingRaw});
        client->connectToHost("127.0.0.1", server.port());
        if (!watcher->waitFor(kVncStateConnected)) return false;
        // Streaming under way: the first updates have gone out.
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (server.updatesSent() < 2 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server.updatesSent() >= 2;
    }
    ~Session() { client->close(); }
};

uint64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

// Queues key events at random moments through `sendKey` and records when each reached the
// server.
void measureKeyLatency(benchmark::State& state, StreamingServer& server,
                       const std::function<void(uint32_t)>& sendKey) {
    std::vector<double> latencies, reads;
    std::mt19937 random(17);
    uint32_t keysym = 0x10000;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
        const uint32_t key = keysym++;
        const auto queued = Clock::now();
        const auto queuedWall = std::chrono::system_clock::now();
        sendKey(key);
        const auto arrived = server.arrival(key);
        if (!arrived) {
            state.SkipWithError("a key event never reached the server");
            return;
        }
        const double seconds =
            std::max(0.0, std::chrono::duration<double>(arrived->received - queuedWall).count());
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e3);
        reads.push_back(std::chrono::duration<double>(arrived->read - queued).count() * 1e3);
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(reads.begin(), reads.end());
    auto at = [](const std::vector<double>& sorted, double q) {
        return sorted[size_t(q * double(sorted.size() - 1))];
    };
    state.counters["p50_ms"] = at(latencies, 0.5);
    state.counters["p99_ms"] = at(latencies, 0.99);
    state.counters["max_ms"] = latencies.back();
    state.counters["read_p99_ms"] = at(reads, 0.99);
    state.counters["updates"] = double(server.updatesSent());
}

void inputWhileDecoding(benchmark::State& state) {
    Session session;
    if (!session.start()) {
        state.SkipWithError("the session did not start streaming");
        return;
    }
    measureKeyLatency(state, session.server,
                      [&](uint32_t key) { session.client->sendKeyDown(key); });
}

// The limit the kernel sets: the same stream taken by a plain reader thread in 1 MiB reads,
// with key events sent from another thread straight onto its socket.
void inputWhileBareReads(benchmark::State& state) {
    StreamingServer server;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    const int one = 1;
    uint8_t greeting[12];
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        !readAll(fd, greeting, sizeof greeting) ||
        !sendAll(fd, reinterpret_cast<const uint8_t*>("RFB 003.008\n\x01\x01"), 14)) {
        if (fd >= 0) ::close(fd);
        state.SkipWithError("could not connect to the server");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 20);
        while (!stop) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 100) < 0) return;
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n == 0) return;
                if (n < 0) break;
            }
        }
    });
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (server.updatesSent() < 2 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server.updatesSent() < 2) {
        state.SkipWithError("the server did not start streaming");
    } else {
        measureKeyLatency(state, server, [&](uint32_t key) {
            const uint8_t event[8] = {4, 1, 0, 0, uint8_t(key >> 24), uint8_t(key >> 16),
                                      uint8_t(key >> 8), uint8_t(key)};
            sendAll(fd, event, sizeof event);
        });
    }
    stop = true;
    shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
}

void peakRss(benchmark::State& state) {
    for (auto _ : state) {
        {
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        }
        Session session;
        if (!session.start()) {
            state.SkipWithError("the session did not start streaming");
            return;
        }
        const uint64_t first = session.server.updatesSent();
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (session.server.updatesSent() < first + 20 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state.counters["updates"] = double(session.server.updatesSent() - first);
    }
    const double frame = double(kWidth) * kHeight * 4 / (1 << 20);
    state.counters["peak_mib"] = double(statusKiB("VmHWM:")) / 1024;
    state.counters["limit_mib"] = 2 * frame + 64;
}

bool hasEveryTile(const VncHeadlessRendererHost& host, uint64_t grids) {
    if (host.gridCount() < grids || host.grid().tileCount() == 0) return false;
    for (uint32_t i = 0; i < host.grid().tileCount(); ++i)
        if (host.snapshotCount(i) == 0) return false;
    return true;
}

void tileSnapshots(benchmark::State& state) {
    const bool drawn = state.range(0) == 1;
    double hold = 0;
    for (auto _ : state) {
        auto host = std::make_shared<VncHeadlessRendererHost>();
        auto renderer = VncQuartzTiledLayerRenderer::create(host);
        const auto limit = Clock::now() + std::chrono::seconds(60);
        double scale = 1.0;
        if (drawn) {
            renderer->setScreenSize({kWidth, kHeight}, 1.0, {0});
            renderer->queue()->sync([&] {
                auto path = renderer->directPathForRect({0, 0, kWidth, kHeight}, 0);
                for (auto rows = path ? path->nextScreenData() : std::span<uint8_t>{};
                     !rows.empty(); rows = path->nextScreenData())
                    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7);
                renderer->commitDirectPathForRect({0, 0, kWidth, kHeight});
            });
            while (!hasEveryTile(*host, 1) && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            scale = 2.0;
        }
        const uint64_t grids = host->gridCount() + 1;
        const auto start = Clock::now();
        renderer->setScreenSize({kWidth, kHeight}, scale, {0});
        // A decoding slice's sync every few hundred microseconds, as a busy session's.
        while (!hasEveryTile(*host, grids) && Clock::now() < limit) {
            const auto asked = Clock::now();
            renderer->queue()->sync([] {});
            hold = std::max(
                hold, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!hasEveryTile(*host, grids)) {
            state.SkipWithError("the host did not get every tile");
            return;
        }
    }
    state.counters["hold_ms"] = hold;
}

}  // namespace

BENCHMARK(tileSnapshots)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(inputWhileDecoding)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(inputWhileBareReads)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(peakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    platform::installMainDispatcher(std::make_shared<platform::ThreadDispatcher>());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
