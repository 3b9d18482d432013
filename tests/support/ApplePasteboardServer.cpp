#include "tests/support/ApplePasteboardServer.h"

#include <zlib.h>

#include <climits>

namespace testsupport {

namespace {

void appendText(Bytes& out, const std::string& text) {
    Bytes length = be32(static_cast<uint32_t>(text.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), text.begin(), text.end());
}

// Inflates a whole sync-flushed piece; false on a zlib error.
bool inflateAll(const uint8_t* data, size_t length, Bytes& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(length);
    uint8_t buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_SYNC_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
}

class StreamCursor {
  public:
    explicit StreamCursor(const Bytes& bytes) : bytes_(bytes) {}
    bool u32(uint32_t& value) {
        if (bytes_.size() - at_ < 4) return false;
        value = readBe32(bytes_, at_);
        at_ += 4;
        return true;
    }
    bool take(uint32_t length, Bytes& out) {
        if (bytes_.size() - at_ < length) return false;
        out.assign(bytes_.begin() + at_, bytes_.begin() + at_ + length);
        at_ += length;
        return true;
    }
    bool text(std::string& out) {
        uint32_t length;
        Bytes bytes;
        if (!u32(length) || !take(length, bytes)) return false;
        out.assign(bytes.begin(), bytes.end());
        return true;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

  private:
    const Bytes& bytes_;
    size_t at_ = 0;
};

}  // namespace

Bytes pasteboardStream(const FakePasteboard& pasteboard, bool preview) {
    Bytes out = be32(static_cast<uint32_t>(pasteboard.size()));
    for (const auto& representation : pasteboard) {
        appendText(out, representation.type);
        Bytes counts = cat({zeros(4), be32(uint32_t(representation.attributes.size()))});
        out.insert(out.end(), counts.begin(), counts.end());
        for (const auto& [key, value] : representation.attributes) {
            appendText(out, key);
            appendText(out, value);
        }
        if (preview) {
            Bytes none = be32(0);
            out.insert(out.end(), none.begin(), none.end());
            continue;
        }
        Bytes length = be32(static_cast<uint32_t>(representation.data.size()));
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), representation.data.begin(), representation.data.end());
    }
    return out;
}

Bytes deflateSyncFlushed(const Bytes& bytes) {
    z_stream z{};
    deflateInit(&z, 6);
    Bytes out(deflateBound(&z, bytes.size()) + 64);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.erase(out.end() - z.avail_out, out.end());
    deflateEnd(&z);
    return out;
}

Bytes applePasteboardMessageWithBody(const Bytes& compressed, uint32_t uncompressedSize,
                                     bool preview) {
    return cat({{31, 0, uint8_t(preview ? 1 : 0), 0},
                be32(0),
                be32(uncompressedSize),
                be32(static_cast<uint32_t>(compressed.size())),
                compressed});
}

Bytes applePasteboardMessage(const Bytes& stream, bool preview) {
    return applePasteboardMessageWithBody(deflateSyncFlushed(stream),
                                          static_cast<uint32_t>(stream.size()), preview);
}

ReceivedPasteboard decodeClientPasteboard(const Bytes& message) {
    ReceivedPasteboard r;
    if (message.size() < 16 || message[0] != 31) {
        r.problem = "not a pasteboard message";
        return r;
    }
    if (message[1] != 0 || message[3] != 0 || readBe32(message, 4) != 0 || message[2] > 1)
        r.problem = "header bytes 1-7 are not 0, flag, 0";
    r.preview = message[2] == 1;
    r.uncompressedSize = readBe32(message, 8);
    r.compressedSize = readBe32(message, 12);
    if (message.size() != 16 + size_t(r.compressedSize)) {
        r.problem = "the message length does not match its compressed size";
        return r;
    }
    Bytes stream;
    if (!inflateAll(message.data() + 16, r.compressedSize, stream)) {
        r.problem = "the stream does not inflate";
        return r;
    }
    if (stream.size() != r.uncompressedSize) {
        r.problem = "uncompressed size " + std::to_string(r.uncompressedSize) + ", stream has " +
                    std::to_string(stream.size());
        return r;
    }
    StreamCursor cursor(stream);
    uint32_t types = 0;
    if (!cursor.u32(types)) r.problem = "no type count";
    for (uint32_t i = 0; i < types && r.problem.empty(); ++i) {
        FakeRepresentation representation;
        uint32_t reserved = 0, attributes = 0, dataLength = 0;
        if (!cursor.text(representation.type) || !cursor.u32(reserved) || !cursor.u32(attributes)) {
            r.problem = "type " + std::to_string(i) + " cut short";
            break;
        }
        if (reserved != 0) r.problem = "reserved field is not 0";
        for (uint32_t a = 0; a < attributes; ++a) {
            std::string key, value;
            if (!cursor.text(key) || !cursor.text(value)) {
                r.problem = "attribute cut short";
                break;
            }
            representation.attributes.emplace_back(key, value);
        }
        if (!cursor.u32(dataLength) || !cursor.take(dataLength, representation.data))
            r.problem = "data cut short";
        r.pasteboard.push_back(std::move(representation));
    }
    if (r.problem.empty() && !cursor.atEnd()) r.problem = "bytes after the last type";
    return r;
}

Bytes appleNoticeClipboardAvailable() {
    return {0x14, 0, 0, 4, 0, 1, 0, 2};
}

Bytes appleNoticeSendPasteboard() {
    return {0x14, 0, 0, 4, 0, 1, 0, 3};
}

void appleNoneHandshake(ScriptedServer& s, uint64_t featureBits, uint16_t width, uint16_t height) {
    s.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({1}).expectBytes({1});
    s.securityResult(0).expectBytes({0xC1});
    s.appleServerInit(width, height, 2, featureBits, 0, "Mac");
    if (featureBits >> 30 & 1) s.expectMessage(33);
    s.expectMessage(2).expectMessage(0);
    if (featureBits >> 42 & 1) s.expectMessage(21);
    s.mark("set-up");
}

bool readClientMessage(ScriptedConnection& c, Bytes& message, std::chrono::milliseconds timeout,
                       std::string& failure) {
    message.clear();
    size_t need = 1;
    for (;;) {
        auto length = ScriptedServer::clientMessageLength(message, need);
        if (!length) {
            failure = "message type " + std::to_string(message[0]) + " is not a client message";
            return false;
        }
        if (*length != 0) need = *length;
        if (message.size() >= need && *length != 0) return true;
        size_t at = message.size();
        message.resize(need);
        if (!c.readExact(message.data() + at, need - at, timeout)) {
            failure = "a client message ended after " + std::to_string(at) + " bytes";
            return false;
        }
    }
}

ScriptedServer& collectMessages(ScriptedServer& s,
                                std::function<bool(const Bytes&, std::string&)> take,
                                std::chrono::milliseconds timeout) {
    return s.step("collectMessages", [take, timeout](ScriptedConnection& c, std::string& f) {
        Bytes message;
        for (;;) {
            if (!readClientMessage(c, message, timeout, f)) return false;
            if (take(message, f)) return f.empty();
            if (!f.empty()) return false;
        }
    });
}

ScriptedServer& expectApplePasteboard(ScriptedServer& s,
                                      std::function<std::string(const ReceivedPasteboard&)> check,
                                      std::chrono::milliseconds timeout) {
    return s.step("expectApplePasteboard", [check, timeout](ScriptedConnection& c, std::string& f) {
        Bytes message;
        if (!readClientMessage(c, message, timeout, f)) return false;
        if (message[0] != 31) {
            f = "expected message 31, got " + std::to_string(message[0]);
            return false;
        }
        ReceivedPasteboard received = decodeClientPasteboard(message);
        f = received.problem.empty() ? check(received) : received.problem;
        return f.empty();
    });
}

}  // namespace testsupport
