#include "tests/fuzz/FuzzTransport.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "tests/fuzz/FuzzMainQueue.h"
#include "tests/support/VncClientTestAccess.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncStreams.h"
#include "velmora/wire/VncWriter.h"

namespace fuzz {

using namespace velmora;

namespace {

// A descriptor that always polls readable, as a socket with bytes (or its end) waiting.
int alwaysReadable() {
    static const int fd = [] {
        int made = eventfd(1, EFD_CLOEXEC);
        if (made < 0) std::abort();
        return made;
    }();
    return fd;
}

// The server's bytes; read by the reader, on the fuzzing thread either way.
class MemoryInputStream final : public VncInputStream {
  public:
    explicit MemoryInputStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool hasBytesAvailable() override { return left() > 0; }
    ssize_t read(uint8_t* buffer, size_t length) override {
        const size_t n = std::min(length, left());
        std::copy_n(bytes_.begin() + at_, n, buffer);
        at_ += n;
        return ssize_t(n);
    }
    int pollDescriptor() override { return alwaysReadable(); }
    bool atEnd() override { return left() == 0; }
    size_t left() const { return bytes_.size() - at_; }

  private:
    const std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Everything written goes nowhere, at once (as a session over recorded bytes).
class DiscardOutputStream final : public VncOutputStream {
  public:
    ssize_t write(const uint8_t*, size_t length) override { return ssize_t(length); }
    void close() override {}
};

}  // namespace

struct FuzzTransport::State {
    explicit State(std::span<const uint8_t> bytes)
        : input(std::make_shared<MemoryInputStream>(bytes)) {}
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
    // The fuzzing thread looks for a pull to make whenever it is free; a request (made
    // under the reader's lock) only wakes it.
    state_->reader->setPullRequestHandler([] { fuzzMainQueue().wake(); });
    return true;
}

void FuzzTransport::open() {
    auto client = state_->client.lock();
    if (!client) return;
    VncClientTestAccess::transportOpened(*client);
    state_->writer->signalSpaceAvailable();
    deliver();
}

// The stream is always readable (bytes, or its end), so the I/O thread would deliver
// whenever the reader wants: the reader then takes what is there and hands the stream to
// the session, which reads on by itself. Only bytes bring a message-loop pass; the end
// waits for end().
bool FuzzTransport::wantsDelivery() const {
    return !state_->ended && state_->reader->wantsData();
}

void FuzzTransport::deliver() {
    if (state_->ended) return;
    const bool bytes = state_->input->left() > 0;
    state_->reader->signalDataAvailable();
    if (!bytes) return;
    if (auto client = state_->client.lock()) VncClientTestAccess::transportHasBytes(*client);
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
