// Both of the stream's inflaters (ISA-L's, and zlib's over raw data with the wrapper and
// checksum read by the stream) must give what zlib itself gives, byte for byte, and fail
// where it fails: on the zlib-stream fuzz corpus, and on streams made here in every shape
// the servers send (levels, windows, sync-flushed pieces), whole and damaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "velmora/zlib/VncAdler32.h"
#include "velmora/zlib/VncZlibInputStream.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vnc_zlib_inflater_parity_tests {

using namespace velmora;
using Bytes = std::vector<uint8_t>;

namespace {

// What one piece did: whether the stream took it, and what came out, through rooms of
// `buffer`'s size as the codecs give them.
struct Outcome {
    bool ok = true;
    Bytes out;
    bool operator==(const Outcome&) const = default;
};

// zlib as it is, wrapper, checksum and all, called the way the stream calls it: what both
// of the stream's inflaters must match.
class PlainZlib {
  public:
    PlainZlib() { inflateInit(&z_); }
    ~PlainZlib() { inflateEnd(&z_); }
    bool inflate(std::span<const uint8_t> input, std::span<uint8_t> output, uint64_t& consumed,
                 uint64_t& wrote) {
        z_.next_in = const_cast<uint8_t*>(input.data());
        z_.avail_in = uInt(input.size());
        consumed = wrote = 0;
        while (wrote < output.size()) {
            z_.next_out = output.data() + wrote;
            z_.avail_out = uInt(output.size() - wrote);
            const uInt in = z_.avail_in, out = z_.avail_out;
            const int status = ::inflate(&z_, Z_SYNC_FLUSH);
            consumed += in - z_.avail_in;
            wrote += out - z_.avail_out;
            if (status == Z_STREAM_END) return true;
            if (status == Z_BUF_ERROR) return consumed > 0 || wrote > 0;
            if (status != Z_OK) return false;
            if (z_.avail_in == 0 && z_.avail_out > 0) break;
        }
        return true;
    }

  private:
    z_stream z_{};
};

template <typename Stream>
Outcome feed(Stream& stream, std::span<const uint8_t> piece, Bytes& buffer) {
    Outcome outcome;
    const size_t room = buffer.size();
    for (int rounds = 0; rounds < 100000; ++rounds) {
        uint64_t consumed = 0, wrote = 0;
        outcome.ok = stream.inflate(piece, buffer, consumed, wrote);
        outcome.out.insert(outcome.out.end(), buffer.begin(), buffer.begin() + long(wrote));
        piece = piece.subspan(std::min<uint64_t>(consumed, piece.size()));
        if (!outcome.ok || (consumed == 0 && wrote == 0) || (piece.empty() && wrote < room)) break;
    }
    return outcome;
}

void expectSameOutcomes(const std::vector<Bytes>& pieces, size_t room, const std::string& what) {
    PlainZlib plain;
    VncZlibInputStream zlib(VncZlibInputStream::Inflater::zlib);
    VncZlibInputStream isal(VncZlibInputStream::Inflater::isal);
    // One room each for the whole stream, as a codec keeps it: a fresh megabyte a piece
    // under ASan is a new mapping, and faulting it in was most of this test's time.
    Bytes plainRoom(room), zlibRoom(room), isalRoom(room);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Outcome expected = feed(plain, pieces[i], plainRoom);
        const Outcome fromZlib = feed(zlib, pieces[i], zlibRoom);
        const Outcome fromIsal = feed(isal, pieces[i], isalRoom);
        ASSERT_EQ(fromZlib.ok, expected.ok) << what << ", piece " << i << " (zlib)";
        ASSERT_EQ(fromIsal.ok, expected.ok) << what << ", piece " << i << " (igzip)";
        // After a failure the bytes before it do not matter: the rectangle is lost.
        if (!expected.ok) return;
        ASSERT_EQ(fromZlib.out, expected.out) << what << ", piece " << i << " (zlib)";
        ASSERT_EQ(fromIsal.out, expected.out) << what << ", piece " << i << " (igzip)";
    }
}

// A stream of sync-flushed pieces, as a server keeps one per encoding.
std::vector<Bytes> serverPieces(int level, int windowBits, uint32_t seed) {
    std::mt19937 random(seed);
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::vector<Bytes> pieces;
    for (int p = 0; p < 12; ++p) {
        Bytes data(1 + random() % 20000);
        const int kind = int(random() % 3);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = kind == 0   ? uint8_t(random())
                      : kind == 1 ? uint8_t("a remote desktop "[i % 17])
                                  : uint8_t((i / 64) * 7 + (random() % 4 == 0));
        Bytes out(deflateBound(&z, uLong(data.size())) + 64);
        z.next_in = data.data();
        z.avail_in = uInt(data.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, Z_SYNC_FLUSH);
        out.resize(out.size() - z.avail_out);
        pieces.push_back(std::move(out));
    }
    deflateEnd(&z);
    return pieces;
}

}  // namespace

#if defined(__x86_64__)
namespace {
// The processor's record of which register states are in use (XINUSE); bit 2 is the upper
// halves of the vector registers.
__attribute__((target("xsave"))) uint64_t registerStatesInUse() {
    return _xgetbv(1);
}
}  // namespace

// Left in use, they make every later SSE instruction of the process several times slower.
TEST(VncZlibInflaterParity, IgzipLeavesTheUpperVectorHalvesClear) {
    if (!VncZlibInputStream::hasIsal()) GTEST_SKIP() << "built without ISA-L";
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__builtin_cpu_supports("avx") || !__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || !(a & 4))
        GTEST_SKIP() << "the processor does not report the register states in use";
    VncZlibInputStream isal(VncZlibInputStream::Inflater::isal);
    Bytes room(1 << 20);
    for (const Bytes& piece : serverPieces(6, 15, 5)) {
        uint64_t consumed = 0, wrote = 0;
        ASSERT_TRUE(isal.inflate(piece, room, consumed, wrote));
        const uint64_t inUse = registerStatesInUse();
        ASSERT_GT(wrote, 0u);
        EXPECT_EQ(inUse & 4, 0u);
    }
}
#endif

TEST(VncZlibInflaterParity, ServerStreamsWholeAndDamaged) {
    if (!VncZlibInputStream::hasIsal()) GTEST_SKIP() << "built without ISA-L";
    uint32_t seed = 1;
    for (int level : {0, 1, 6, 9})
        for (int windowBits : {9, 12, 15})
            for (size_t room : {size_t(7), size_t(4096), size_t(1 << 20)}) {
                const auto pieces = serverPieces(level, windowBits, seed++);
                const std::string what = "level " + std::to_string(level) + ", window " +
                                         std::to_string(windowBits) + ", room " +
                                         std::to_string(room);
                expectSameOutcomes(pieces, room, what);
                std::mt19937 random(seed);
                for (int damage = 0; damage < 6; ++damage) {
                    auto damaged = pieces;
                    Bytes& piece = damaged[random() % damaged.size()];
                    if (piece.empty()) continue;
                    piece[random() % piece.size()] ^= uint8_t(1 + random() % 255);
                    expectSameOutcomes(damaged, room, what + ", damaged " + std::to_string(damage));
                }
            }
}

TEST(VncZlibInflaterParity, BadWrappersAndEndedStreams) {
    if (!VncZlibInputStream::hasIsal()) GTEST_SKIP() << "built without ISA-L";
    const std::vector<std::vector<Bytes>> cases = {
        {{0x78}},                                                    // half a header
        {{0x78, 0x9C}},                                              // a header alone
        {{0x78, 0x9D, 0x00}},                                        // check bits wrong
        {{0x88, 0x98, 0x03, 0x00}},                                  // window of 64 KiB
        {{0x79, 0x9C}},                                              // method 9
        {{0x78, 0xBB, 0, 0, 0, 1}},                                  // a preset dictionary
        {{0x78, 0xBB}, {0, 0}, {0, 1, 0x03}},                        // its id in pieces
        {{0x08, 0xB8}},                                              // one, without its id
        {{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x01}},  // ended, then more
        {{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02}},          // a wrong Adler-32
    };
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t room : {size_t(1), size_t(4096)})
            expectSameOutcomes(cases[i], room, "case " + std::to_string(i));
}

// A header that gives a window of 256 bytes over data that reaches back 2000: zlib checks
// the size but decodes with its whole window, and so must igzip.
TEST(VncZlibInflaterParity, HeaderWindowSmallerThanTheDistances) {
    if (!VncZlibInputStream::hasIsal()) GTEST_SKIP() << "built without ISA-L";
    Bytes data(4000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = i < 2000 ? uint8_t(i * 7 ^ (i >> 3)) : data[i - 2000];
    Bytes stream(compressBound(uLong(data.size())));
    uLongf length = uLongf(stream.size());
    ASSERT_EQ(compress2(stream.data(), &length, data.data(), uLong(data.size()), 9), Z_OK);
    stream.resize(length);
    stream[0] = 0x08;  // method 8, a window of 2^8
    stream[1] = 0x1D;  // the check bits for it
    for (size_t room : {size_t(7), size_t(65536)}) {
        expectSameOutcomes({stream}, room, "room " + std::to_string(room));
        VncZlibInputStream isal(VncZlibInputStream::Inflater::isal);
        Bytes out(8192);
        uint64_t consumed = 0, wrote = 0;
        ASSERT_TRUE(isal.inflate(stream, out, consumed, wrote));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(wrote)), data);
    }
}

// Lengths about the vector blocks and the reductions, at every alignment, bytes that make
// the sums largest, and a checksum carried over many calls.
TEST(VncZlibInflaterParity, Adler32MatchesZlibs) {
    std::mt19937 random(7);
    Bytes data(300000);
    for (auto& byte : data) byte = uint8_t(random());
    Bytes full(300000, 0xFF);
    for (const Bytes* bytes : {&data, &full})
        for (size_t length :
             {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(5535), size_t(5552),
              size_t(5553), size_t(65536), size_t(299990)})
            for (size_t offset : {size_t(0), size_t(1), size_t(7)}) {
                const uint8_t* start = bytes->data() + offset;
                EXPECT_EQ(VncAdler32(1, start, length), adler32(1, start, uInt(length)))
                    << length << " at " << offset;
            }
    uint32_t ours = 1;
    uLong theirs = 1;
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 7919 + 1) {
        const size_t length = std::min(step, data.size() - at);
        ours = VncAdler32(ours, data.data() + at, length);
        theirs = adler32(theirs, data.data() + at, uInt(length));
        ASSERT_EQ(ours, theirs) << at;
    }
}

// A call without new input after one that left room in the output gives nothing, and is
// answered without asking zlib; one after a full room still gets what zlib held back, so
// that each chunk's output is whole once the calls give nothing more.
TEST(VncZlibInflaterParity, ZlibCallsWithoutInputGiveWhatIsHeldBack) {
    Bytes whole;
    for (const Bytes& piece : serverPieces(6, 15, 99))
        whole.insert(whole.end(), piece.begin(), piece.end());
    // Cut anywhere, as the compressed bytes come off the socket.
    for (size_t cut : {size_t(1), size_t(13), size_t(4096)})
        for (size_t room : {size_t(1), size_t(7), size_t(4096), size_t(1 << 20)}) {
            VncZlibInputStream stream(VncZlibInputStream::Inflater::zlib);
            z_stream plain{};
            inflateInit(&plain);
            Bytes buffer(room), got, expected, plainRoom(1 << 20);
            for (size_t at = 0; at < whole.size(); at += cut) {
                std::span<const uint8_t> rest =
                    std::span(whole).subspan(at, std::min(cut, whole.size() - at));
                plain.next_in = const_cast<uint8_t*>(rest.data());
                plain.avail_in = uInt(rest.size());
                plain.next_out = plainRoom.data();
                plain.avail_out = uInt(plainRoom.size());
                inflate(&plain, Z_SYNC_FLUSH);
                expected.insert(expected.end(), plainRoom.data(), plain.next_out);
                // As a codec does: the chunk into rooms, then more rooms without input until
                // nothing comes.
                uint64_t consumed = 0, wrote = 0;
                do {
                    ASSERT_TRUE(stream.inflate(rest, buffer, consumed, wrote) || wrote == 0);
                    got.insert(got.end(), buffer.begin(), buffer.begin() + long(wrote));
                    rest = rest.subspan(consumed);
                } while (wrote > 0 || !rest.empty());
                ASSERT_EQ(got.size(), expected.size())
                    << "cut " << cut << ", room " << room << ", at " << at;
            }
            inflateEnd(&plain);
            EXPECT_EQ(got, expected) << "cut " << cut << ", room " << room;
        }
    // An ended stream stays ended: calls without input still say so.
    VncZlibInputStream ended(VncZlibInputStream::Inflater::zlib);
    const Bytes empty = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    Bytes buffer(64);
    uint64_t consumed = 0, wrote = 0;
    ASSERT_TRUE(ended.inflate(empty, buffer, consumed, wrote));
    EXPECT_EQ(consumed, empty.size());
    EXPECT_TRUE(ended.inflate({}, buffer, consumed, wrote));
    EXPECT_EQ(wrote, 0u);
}

// The fuzz corpus of the zlib streams: records of an operation byte, a u16 length and that
// many bytes, all of one stream.
TEST(VncZlibInflaterParity, FuzzCorpus) {
    if (!VncZlibInputStream::hasIsal()) GTEST_SKIP() << "built without ISA-L";
    const char* folder = std::getenv("VELMORA_ZLIB_CORPUS");
    ASSERT_TRUE(folder && std::filesystem::is_directory(folder));
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes input{std::istreambuf_iterator<char>(in), {}};
        std::vector<Bytes> pieces;
        for (size_t at = 0; at + 3 <= input.size();) {
            const size_t length =
                std::min<size_t>(input[at + 1] << 8 | input[at + 2], input.size() - at - 3);
            pieces.emplace_back(input.begin() + long(at + 3),
                                input.begin() + long(at + 3 + length));
            at += 3 + length;
        }
        for (size_t room : {size_t(7), size_t(65536)})
            expectSameOutcomes(pieces, room, entry.path().filename().string());
        ++files;
    }
    EXPECT_GT(files, 0);
}

}  // namespace vnc_zlib_inflater_parity_tests
