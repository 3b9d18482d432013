#include "tests/fuzz/FuzzTransport.h"

#include <algorithm>
#include <atomic>

#include "tests/fuzz/FuzzClientAccess.h"
#include "tests/fuzz/FuzzMainQueue.h"
#include "velmora/session/VncReader.h"
#include "velmora/session/VncStreams.h"
#include "velmora/session/VncWriter.h"

namespace fuzz {

using namespace velmora;

namespace {

// The server's bytes. No descriptor: only the producer (the fuzzing thread) reads it, as
// a transport's I/O thread does a stream it cannot hand over.
class MemoryInputStream final : public VncInputStream {
  public:
    explicit MemoryInputStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool hasBytesAvailable() override { return left() > 0; }
    ssize_t read(uint8_t* buffer, size_t length) override {
        const size_t at = at_.load();
        const size_t n = std::min(length, bytes_.size() - at);
        std::copy_n(bytes_.begin() + at, n, buffer);
        at_ = at + n;
        return ssize_t(n);
    }
    bool atEnd() override { return left() == 0; }
    size_t left() const { return bytes_.size() - at_.load(); }

  private:
    const std::span<const uint8_t> bytes_;
    std::atomic<size_t> at_{0};
};

// Everything written goes nowhere, at once (as a session over recorded bytes).
class DiscardOutputStream final : public VncOutputStream {
  public:
    ssize_t write(const uint8_t*, size_t length) override { return ssize_t(length); }
    void close() override {}
};

}  // namespace

struct FuzzTransport::State : std::enable_shared_from_this<State> {
    explicit State(std::span<const uint8_t> bytes)
        : input(std::make_shared<MemoryInputStream>(bytes)) {}

    // What the I/O thread does when the stream is readable: the reader pulls, and the
    // session hears of new bytes.
    void deliver() {
        if (ended) return;
        reader->signalDataAvailable();
        if (auto c = client.lock()) VncClientTestAccess::transportHasBytes(*c);
    }

    std::shared_ptr<MemoryInputStream> input;
    std::shared_ptr<VncReader> reader;
    std::shared_ptr<VncWriter> writer;
    std::weak_ptr<VncClient> client;
    bool ended = false;
};

FuzzTransport::FuzzTransport(std::span<const uint8_t> serverBytes)
    : state_(std::make_shared<State>(serverBytes)) {}

FuzzTransport::~FuzzTransport() = default;

bool FuzzTransport::connect(VncClient& client) {
    auto endpoints = VncClientTestAccess::connectOverStreams(
        client, state_->input, std::make_shared<DiscardOutputStream>());
    if (!endpoints) return false;
    state_->reader = std::move(endpoints->first);
    state_->writer = std::move(endpoints->second);
    state_->client = client.weak_from_this();
    // The session made room in a full ring: the rest comes on the main queue (the reader
    // asks under its lock, so not here).
    std::weak_ptr<State> weak = state_;
    state_->reader->setPullRequestHandler([weak] {
        fuzzMainQueue().post([weak] {
            if (auto state = weak.lock()) state->deliver();
        });
    });
    return true;
}

void FuzzTransport::open() {
    auto client = state_->client.lock();
    if (!client) return;
    VncClientTestAccess::transportOpened(*client);
    state_->writer->signalSpaceAvailable();
    state_->deliver();
}

bool FuzzTransport::delivered() const {
    return state_->input->left() == 0;
}

void FuzzTransport::end() {
    if (state_->ended) return;
    state_->ended = true;
    state_->reader->signalEndOfStream();
    if (auto client = state_->client.lock()) VncClientTestAccess::transportEnded(*client);
}

bool FuzzTransport::ended() const {
    return state_->ended;
}

}  // namespace fuzz
