/*
 * Damages encoded messages on purpose and describes the damage. mutate works on a copy: field
 * damage is spliced into the bit streams, which are framed afterwards so that length and data
 * offset match again, while byte damage is applied to the finished body or frame. A case that does
 * not suit the message breaks out of the switch and ends in the bit flips, with the reported
 * mutation changed to match.
 */
#include "tests/support/adaptive/AdaptiveMutator.h"

#include "tests/support/adaptive/AdaptiveCodeWriter.h"

namespace adaptivetest {

namespace {

// The length is the caller's claim and is not compared with the body, unlike in frameMessage.
std::vector<uint8_t> framedWithLength(const std::vector<uint8_t>& body, uint32_t length) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(length >> 24),
                                static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> ones(size_t n) {
    return std::vector<uint8_t>(n, 1);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One element per bit, most significant first: bitsOf(5, 4) gives 0, 1, 0, 1.
std::vector<uint8_t> bitsOf(uint32_t v, unsigned n) {
    std::vector<uint8_t> out;
    for (unsigned i = n; i-- > 0;) out.push_back((v >> i) & 1);
    return out;
}

}  // namespace

std::vector<uint8_t> AdaptiveMutator::randomBits(size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = random_.coin();
    return out;
}

// Gathers the marks of the wanted kinds from one stream, or from each stream when `stream` is
// SIZE_MAX, and replaces one picked at random. A replacement of another length shifts the bits
// behind it. With no match it returns false and leaves m and `where` untouched, which lets mutate
// fall back on an unchanged message.
bool AdaptiveMutator::spliceField(EncodedMessage& m, std::initializer_list<FieldKind> kinds,
                                  const std::vector<uint8_t>& replacement, size_t stream,
                                  std::string* where) {
    struct Hit {
        size_t stream;
        FieldMark mark;
    };
    std::vector<Hit> hits;
    for (size_t s = 0; s < m.streams.size(); ++s) {
        if (stream != SIZE_MAX && s != stream) continue;
        for (const FieldMark& f : m.streams[s].marks()) {
            for (FieldKind k : kinds) {
                if (f.kind == k) hits.push_back({s, f});
            }
        }
    }
    if (hits.empty()) return false;
    const Hit h =
        hits[static_cast<size_t>(random_.range(0, static_cast<int64_t>(hits.size()) - 1))];
    m.streams[h.stream].replace(h.mark.begin, h.mark.length, replacement);
    if (where)
        *where = "stream " + std::to_string(h.stream) + " bit " + std::to_string(h.mark.begin);
    return true;
}

MutatedMessage AdaptiveMutator::mutate(const EncodedMessage& message) {
    // The cast relies on the Mutation values running from 0 to kMutationCount - 1 without gaps.
    return mutate(message, static_cast<Mutation>(random_.range(0, kMutationCount - 1)));
}

MutatedMessage AdaptiveMutator::mutate(const EncodedMessage& message, Mutation mutation) {
    EncodedMessage m = message;
    const bool kind0 = m.kind0;
    // The encoder gives kind-2 and raw messages no streams, so a raw body that happens to begin
    // with 1 does not pass for kind 1.
    const bool kind1 = !m.kind0 && !m.head.empty() && m.head[0] == 1 && m.streams.size() == 1;
    MutatedMessage out;
    out.mutation = mutation;
    std::string where;
    auto done = [&](const std::string& what) {
        out.framed = m.framed();
        out.description = what + (where.empty() ? "" : " at " + where);
        return out;
    };

    switch (mutation) {
        case Mutation::BitFlips:
            break;
        case Mutation::RandomBytes: {
            std::vector<uint8_t> body = m.body();
            if (body.empty()) break;
            const size_t at =
                static_cast<size_t>(random_.range(0, static_cast<int64_t>(body.size()) - 1));
            // Clipped at the body's end: from offset 8 of 10 bytes, a draw of 5 overwrites 2.
            const size_t n =
                std::min<size_t>(body.size() - at, static_cast<size_t>(random_.range(1, 8)));
            for (size_t i = 0; i < n; ++i) body[at + i] = static_cast<uint8_t>(random_.next());
            out.framed = frameMessage(body);
            out.description = std::to_string(n) + " random bytes at " + std::to_string(at);
            return out;
        }
        case Mutation::Truncate: {
            std::vector<uint8_t> body = m.body();
            if (body.empty()) break;
            // At least one byte goes, and the new length matches what is left; ShortStream keeps
            // the old length instead.
            body.resize(
                static_cast<size_t>(random_.range(0, static_cast<int64_t>(body.size()) - 1)));
            out.framed = frameMessage(body);
            out.description = "body cut to " + std::to_string(body.size()) + " bytes";
            return out;
        }
        case Mutation::ShortStream: {
            out.framed = m.framed();
            // The frame is 4 bytes longer than the body, so at least 3 bytes remain. With an empty
            // body, one byte of the length field itself goes missing.
            const size_t drop = static_cast<size_t>(random_.range(
                1, std::min<int64_t>(16, static_cast<int64_t>(out.framed.size()) - 3)));
            out.framed.resize(out.framed.size() - drop);
            out.description = std::to_string(drop) + " announced bytes missing";
            return out;
        }
        case Mutation::BadLength: {
            const std::vector<uint8_t> body = m.body();
            const uint32_t size = static_cast<uint32_t>(body.size());
            // The test for 0 keeps size - 1 from wrapping when the body is empty.
            const uint32_t choices[] = {
                0,          size ? size - 1 : 0, size + 1, kMaxMessageLength, kMaxMessageLength + 1,
                0xFFFFFFFFu};
            const uint32_t length = choices[random_.range(0, 5)];
            out.framed = framedWithLength(body, length);
            out.description =
                "length " + std::to_string(length) + " for " + std::to_string(size) + " bytes";
            return out;
        }
        case Mutation::UnknownKind: {
            std::vector<uint8_t> body = m.body();
            if (body.empty()) body.push_back(0);
            body[0] = static_cast<uint8_t>(random_.range(3, 255));
            out.framed = frameMessage(body);
            out.description = "kind " + std::to_string(body[0]);
            return out;
        }
        case Mutation::BadDataOffset: {
            if (!kind0) break;
            std::vector<uint8_t> body = m.body();
            const uint32_t size = static_cast<uint32_t>(body.size());
            // 0, 3 and 5 point into the 6 bytes ahead of the command stream, 6 leaves that stream
            // empty, `size` leaves the data stream empty and size + 1 lies past the end.
            const uint32_t choices[] = {0, 3, 5, 6, size, size + 1, 0xFFFFFF};
            const uint32_t d = choices[random_.range(0, 6)];
            body[3] = static_cast<uint8_t>(d >> 16);
            body[4] = static_cast<uint8_t>(d >> 8);
            body[5] = static_cast<uint8_t>(d);
            out.framed = frameMessage(body);
            out.description = "data offset " + std::to_string(d) + " of " + std::to_string(size);
            return out;
        }
        case Mutation::HugeRun: {
            if (!kind0) break;
            AdaptiveBitWriter run;
            const uint32_t n = static_cast<uint32_t>(
                random_.chance(50) ? AdaptiveCodeWriter::kMaxRun
                                   : random_.range(145, AdaptiveCodeWriter::kMaxRun));
            // Written to a scratch stream first, so the splice puts in a well-formed code whose
            // length alone is out of place.
            AdaptiveCodeWriter(run).runLength(n);
            if (!spliceField(m, {FieldKind::RunLength}, run.bits(), 0, &where)) break;
            return done("run of " + std::to_string(n));
        }
        case Mutation::LongUnary:
            // 45 is beyond 38, the largest unary count given with the code writer's limits. Random
            // bits follow where the rest of the code would be.
            if (!spliceField(m, {FieldKind::DcValue, FieldKind::LumaLevel},
                             concat(ones(45), randomBits(8)), SIZE_MAX, &where))
                break;
            return done("45-bit unary prefix");
        case Mutation::LongSkip: {
            if (!kind0) break;
            // 69 zeros are more than the 63 AC positions of a block, so the skip overshoots from
            // any of them.
            std::vector<uint8_t> skip = {0, 0, 1, 1, 1, 1};
            for (int i = 0; i < 9; ++i) skip = concat(skip, {1, 1, 1});
            skip = concat(skip, {0, 0, 0});
            if (!spliceField(m, {FieldKind::ZeroRun, FieldKind::EndOfBlock, FieldKind::LumaSmall},
                             skip, 1, &where))
                break;
            return done("skip of 69 zeros");
        }
        case Mutation::BadCacheIndex: {
            const uint32_t index =
                random_.coin() ? 0 : static_cast<uint32_t>(random_.range(kTileCacheSize, 0xFFFF));
            if (!spliceField(m, {FieldKind::CacheIndex}, bitsOf(index, 16), SIZE_MAX, &where))
                break;
            return done("cache index " + std::to_string(index));
        }
        case Mutation::BadCounts:
            if (!kind1) break;
            // Byte 1 is the Cr count and byte 2 the Cb count. Only the head changes; the stream
            // still holds the symbols written for the old counts.
            m.head[1] = static_cast<uint8_t>(random_.range(16, 255));
            m.head[2] = static_cast<uint8_t>(random_.range(21, 255));
            return done("counts " + std::to_string(m.head[1]) + ", " + std::to_string(m.head[2]));
        case Mutation::RefineUncoded: {
            if (!kind1) break;
            // Only boxes coded 00 or 10: the refinement reads the map entry of a box that may
            // never have had a DCT tile.
            std::vector<FieldMark> plain;
            for (const FieldMark& f : m.streams[0].marks()) {
                if (f.kind == FieldKind::Kind1Code && m.streams[0].bits()[f.begin + 1] == 0)
                    plain.push_back(f);
            }
            if (plain.empty()) break;
            const FieldMark f = plain[static_cast<size_t>(
                random_.range(0, static_cast<int64_t>(plain.size()) - 1))];
            // The code 01 takes the old one's place and random bits stand in for the refinement's
            // fields, pushing back whatever followed.
            m.streams[0].replace(
                f.begin, f.length,
                concat({0, 1}, randomBits(static_cast<size_t>(random_.range(6, 200)))));
            where = "bit " + std::to_string(f.begin);
            return done("refinement of a box coded 00 or 10");
        }
        case Mutation::BadHuffman:
            if (!kind1) break;
            // JPEG Huffman codes have at most 16 bits and are never all ones, so sixteen 1 bits
            // match no symbol.
            if (!spliceField(m, {FieldKind::HuffmanSymbol}, concat(ones(16), randomBits(6)), 0,
                             &where))
                break;
            return done("sixteen 1 bits for a Huffman code");
    }

    // Bit flips, also the fall-back.
    std::vector<uint8_t> body = m.body();
    // Cases that broke out have left m as it was, since spliceField changes it only on success, so
    // the flips start from the message as encoded.
    out.mutation = Mutation::BitFlips;
    if (body.empty()) {
        out.framed = frameMessage(body);
        out.description = "empty body";
        return out;
    }
    const int flips = static_cast<int>(random_.range(1, 8));
    for (int i = 0; i < flips; ++i) {
        const size_t bit =
            static_cast<size_t>(random_.range(0, static_cast<int64_t>(body.size()) * 8 - 1));
        // Bits count from the top of each byte: bit 10 is mask 0x20 of byte 1.
        body[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    out.framed = frameMessage(body);
    out.description = std::to_string(flips) + " bit flips";
    return out;
}

}  // namespace adaptivetest
