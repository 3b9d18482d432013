// The TLS stream encoder over a reader and writer connected to the scripted server's TLS
// side: the suites it offers, refused handshakes, buffered and direct reads, large
// transfers and close.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <set>

#include "tests/velmora/tls/TlsTestSupport.h"
#include "velmora/auth/VncTLSClientStreamEncoder.h"
#include "velmora/wire/VncPacketLogger.h"

namespace vnc_tls_client_stream_encoder_tests {

using namespace velmora;
using namespace testsupport;
using namespace tlstest;

namespace {

// The byte value repeats every 256 places from the factor 13 alone; adding i / 251 shifts it, so
// neighbouring 256-byte stretches differ and a block dropped or swapped by that much shows up. For
// example, byte 0 is 0, while byte 256 is 3328 + 1 = 3329, which truncates to 1.
Bytes pattern(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 251);
    return bytes;
}

// An encoder that has completed its handshake and is installed on the wire.
std::shared_ptr<VncTLSClientStreamEncoder> connectedEncoder(Wire& wire) {
    auto encoder = std::make_shared<VncTLSClientStreamEncoder>();
    // The handshake runs on the bare reader and writer, and the encoder is installed on both only
    // after it succeeds. A failed handshake gives null, so callers assert on the result before
    // using it.
    if (!encoder->connectBlocking(wire.reader, wire.writer)) return nullptr;
    wire.reader->setEncoder(encoder);
    wire.writer->setEncoder(encoder);
    return encoder;
}

}  // namespace

TEST(VncTLSClientStreamEncoder, OffersTheSevenAnonymousSuitesUpToTls12AndCarriesBytesBothWays) {
    ScriptedServer server;
    auto report = std::make_shared<TlsServerReport>();
    startTls(server, TlsServerVariant::Anonymous, report);
    // The server answers only after it has read "ping", so the client has to write before it
    // reads.
    server.expectBytes(text("ping")).sendBytes(text("pong"));
    server.start();
    Wire wire(server.port());
    auto encoder = connectedEncoder(wire);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->state(), kVncTLSStreamEncoder_Stream);
    ASSERT_TRUE(wire.writer->writeBlocking(text("ping")));
    uint8_t answer[4];
    ASSERT_TRUE(wire.reader->readBlocking(4, answer));
    EXPECT_EQ(Bytes(answer, answer + 4), text("pong"));
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");

    // The report is read after waitFinished, once the server's script has run to its end.
    auto offered = report->offeredSuites();
    EXPECT_EQ(std::set<uint16_t>(offered.begin(), offered.end()),
              (std::set<uint16_t>{0x006C, 0x006D, 0x00A6, 0x00A7, 0x003A, 0xC018, 0xC019}));
    // The set comparison ignores order and would hide a suite offered twice; the count of the raw
    // list catches that.
    EXPECT_EQ(offered.size(), 7u);
    EXPECT_EQ(report->helloVersion(), 0x0303);
    EXPECT_EQ(report->protocol(), "TLSv1.2");
}

// The session's capture holds the TLS records as they came over the wire: every received
// byte, though the encoder takes them from the ring by peeking and skipping. Read back, the
// received bytes are whole records end to end, the last of them carrying the answer.
TEST(VncTLSClientStreamEncoder, TheCaptureHoldsEveryRecordReceived) {
    ScriptedServer server;
    startTls(server, TlsServerVariant::Anonymous, std::make_shared<TlsServerReport>());
    server.expectBytes(text("ping")).sendBytes(text("pong"));
    server.start();
    Wire wire(server.port());
    // The capture goes to an anonymous in-memory file, which leaves nothing on disk and can be
    // read back through the same descriptor.
    const int fd = memfd_create("capture", 0);
    ASSERT_GE(fd, 0);
    auto logger = std::make_shared<VncPacketLogger>(fd);
    // The log is attached before the handshake; attached later, the capture would lack the
    // server's first records and the count at the end would fall short.
    wire.reader->setLog(logger);
    auto encoder = connectedEncoder(wire);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(wire.writer->writeBlocking(text("ping")));
    uint8_t answer[4];
    ASSERT_TRUE(wire.reader->readBlocking(4, answer));
    ASSERT_TRUE(server.waitFinished());
    // Flushing comes before the file is measured and read, so that packets the logger still holds
    // are in it.
    logger->flush();

    // The received records of the capture (direction word 0), one after another.
    Bytes file(size_t(lseek(fd, 0, SEEK_END)));
    ASSERT_EQ(pread(fd, file.data(), file.size(), 0), ssize_t(file.size()));
    ::close(fd);
    Bytes received;
    // The file starts with a 24-byte header. Each packet then has a 16-byte header with its length
    // at offset 8, and that length includes the 4-byte direction word in front of the payload. A
    // first packet at 24 with length 104 has its 100 payload bytes at 44 to 143, and the next
    // packet starts at 144.
    for (size_t at = 24; at + 20 <= file.size();) {
        uint32_t length = 0, direction = 1;
        std::memcpy(&length, &file[at + 8], 4);
        std::memcpy(&direction, &file[at + 16], 4);
        // A packet running past the end of the file stops the test here, before the copy below
        // could read beyond the buffer.
        ASSERT_LE(at + 16 + length, file.size());
        if (direction == 0)
            received.insert(received.end(), file.begin() + long(at + 20),
                            file.begin() + long(at + 16 + length));
        at += 16 + length;
    }
    size_t records = 0;
    uint8_t lastType = 0;
    size_t at = 0;
    // A TLS record has a 5-byte header: type, two version bytes and a big-endian length. Packet
    // boundaries in the capture need not match record boundaries, which is why the payloads were
    // joined first. Length bytes 0x01 0x2C mean 300, so the walk moves on by 305.
    while (at + 5 <= received.size()) {
        const uint8_t type = received[at];
        ASSERT_TRUE(type >= 20 && type <= 23) << "no record at " << at;
        ASSERT_EQ(received[at + 1], 3) << "no record at " << at;
        at += 5 + (size_t(received[at + 3]) << 8 | received[at + 4]);
        lastType = type;
        ++records;
    }
    // A cut-off last record would carry the position past the end, and one to four stray bytes
    // would leave it short; equality rules out both.
    EXPECT_EQ(at, received.size());
    EXPECT_GE(records, 3u);    // the server's hello and the rest of its handshake
    EXPECT_EQ(lastType, 23u);  // application data: the answer
}

TEST(VncTLSClientStreamEncoder, AServerWithoutTls11OrWithoutASharedSuiteFailsTheHandshake) {
    for (auto variant : {TlsServerVariant::Tls10Only, TlsServerVariant::NoSharedSuite}) {
        ScriptedServer server;
        // The script expects the refusal, so the server's own failure text stays empty although
        // the client's handshake fails.
        refuseTls(server, variant);
        server.start();
        Wire wire(server.port());
        auto encoder = std::make_shared<VncTLSClientStreamEncoder>();
        EXPECT_FALSE(encoder->connectBlocking(wire.reader, wire.writer));
        EXPECT_EQ(encoder->state(), kVncTLSStreamEncoder_Error);
        ASSERT_TRUE(server.waitFinished());
        EXPECT_EQ(server.failure(), "");
    }
}

TEST(VncTLSClientStreamEncoder, AServerThatHangsUpFailsTheHandshakeAtOnce) {
    ScriptedServer server;
    // The server closes without sending a byte, so the client meets the end of the stream where
    // the server's hello should come.
    server.closeNow();
    server.start();
    Wire wire(server.port());
    auto encoder = std::make_shared<VncTLSClientStreamEncoder>();
    EXPECT_FALSE(encoder->connectBlocking(wire.reader, wire.writer));
    EXPECT_EQ(encoder->state(), kVncTLSStreamEncoder_Error);
}

TEST(VncTLSClientStreamEncoder, PeeksAndSkipsOnlyWhatIsBufferedAndReadsTheRestStraightThrough) {
    ScriptedServer server;
    startTls(server);
    // The pause keeps the second piece off the wire while the checks on the first five bytes run.
    server.sendBytes(text("hello")).silence(200ms).sendBytes(text("world!!"));
    server.start();
    Wire wire(server.port());
    auto encoder = connectedEncoder(wire);
    ASSERT_TRUE(encoder);

    ASSERT_EQ(wire.reader->awaitBytes(5, 5.0), 5u);
    EXPECT_EQ(wire.reader->bytesAvailable(), 5u);
    // Six bytes are one more than is buffered. Both calls must refuse rather than wait for the
    // next piece or hand out a part.
    EXPECT_EQ(wire.reader->peekBytes(6), nullptr);
    EXPECT_FALSE(wire.reader->skipBytes(6));
    const uint8_t* head = wire.reader->peekBytes(5);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(Bytes(head, head + 5), text("hello")) << "a refused peek or skip consumes nothing";

    uint8_t all[12];
    // This read spans both sources: the five bytes already decrypted and the seven sent after the
    // pause.
    ASSERT_TRUE(wire.reader->readBlocking(12, all, 5.0));
    EXPECT_EQ(Bytes(all, all + 12), text("helloworld!!"));
    EXPECT_EQ(wire.reader->bytesAvailable(), 0u) << "nothing buffered and nothing on the wire";
}

TEST(VncTLSClientStreamEncoder, MegabytesBothWaysInRecordsSplitAnywhere) {
    // Both buffers are declared before the server, so they outlive it; the check below holds the
    // upload by reference.
    const Bytes down = pattern(3 << 20);
    const Bytes up = pattern(1 << 20);
    ScriptedServer server;
    startTls(server);
    // A TLS record carries at most 16384 bytes of plaintext, so each full piece of 100000 needs at
    // least seven records.
    server.trickle(down, 100000, 1ms);
    server.expectLength(up.size(), [&](const Bytes& got) {
        return got == up ? std::string() : std::string("the upload arrived changed");
    });
    server.start();
    Wire wire(server.port());
    auto encoder = connectedEncoder(wire);
    ASSERT_TRUE(encoder);

    // Mixed: small awaited pieces, then large direct reads.
    Bytes got(down.size());
    size_t at = 0;
    for (int i = 0; i < 100; ++i, at += 7) {
        ASSERT_EQ(wire.reader->awaitBytes(7, 5.0), 7u);
        // Peeking consumes nothing, so the bytes are copied out first and then skipped; without
        // the skip each round would see the same seven.
        std::memcpy(got.data() + at, wire.reader->peekBytes(7), 7);
        ASSERT_TRUE(wire.reader->skipBytes(7));
    }
    // The 100 rounds took 700 bytes. The remaining 3145028 are read in one call, which must begin
    // with what the small reads left buffered.
    ASSERT_TRUE(wire.reader->readBlocking(down.size() - at, got.data() + at, 5.0));
    EXPECT_TRUE(got == down);
    // The script reads the upload only after sending the whole download, so the client writes
    // after it has read everything.
    ASSERT_TRUE(wire.writer->writeBlocking(up));
    ASSERT_TRUE(server.waitFinished(30s));
    EXPECT_EQ(server.failure(), "");
}

TEST(VncTLSClientStreamEncoder, AReadFailsOnceTheServerHasGone) {
    ScriptedServer server;
    startTls(server);
    server.sendBytes(text("abc")).closeNow();
    server.start();
    Wire wire(server.port());
    auto encoder = connectedEncoder(wire);
    ASSERT_TRUE(encoder);
    uint8_t bytes[4];
    auto started = std::chrono::steady_clock::now();
    // Three bytes come and four are wanted. The limit of 10 seconds is twice the time allowed
    // below, so a read that merely timed out would fail the test.
    EXPECT_FALSE(wire.reader->readBlocking(4, bytes, 10.0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the end is no time-out";
}

TEST(VncTLSClientStreamEncoder, CloseSendsTheCloseAlertRemovesItselfAndASecondCloseDoesNothing) {
    ScriptedServer server;
    startTls(server);
    server.expectClosed(5s);
    server.start();
    Wire wire(server.port());
    auto encoder = connectedEncoder(wire);
    ASSERT_TRUE(encoder);
    encoder->close();
    // The empty block lets work already waiting on the writer's queue finish before the state and
    // the installed encoders are checked.
    wire.writer->queue()->sync([] {});
    EXPECT_EQ(encoder->state(), kVncTLSStreamEncoder_End);
    EXPECT_EQ(wire.reader->encoder(), nullptr);
    EXPECT_EQ(wire.writer->encoder(), nullptr);
    encoder->close();
    wire.writer->queue()->sync([] {});
    EXPECT_EQ(encoder->state(), kVncTLSStreamEncoder_End);
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "") << "the server saw the close alert";
}

}  // namespace vnc_tls_client_stream_encoder_tests
