// The decode benchmark. Each recording of a real server's stream (a file
// "<content>-<encodings>-<millions|thousands>.rfb" in the recordings folder) is played over
// loopback to the library's session with the real renderer and, side by side, to Debian's
// libvncclient; next to them run the limits on the same bytes: a bare loop of 1 MiB reads of
// the same player, a memcpy of as many frame pixels, a bare single-thread inflate of the
// same compressed pieces, stb's own decoder on the same JPEG images (and beside it the
// library's JPEG adapter alone on them, "jpeg_adapter"). For Zlib recordings the
// codec's own reading and inflation is also measured against a plain single-thread inflate
// of the same rectangles.
//
// The session of a lossless recording must end on the very screen libvncclient ends on, or
// its row is an error.
//
// Every benchmark reports the counters "pixels", "rects" and "wire_bytes" of one playback, so
// that Mpx/s and MB/s follow from its real time, and the playbacks their "reads" and "sleeps"
// (SystemCounts); scripts/bench prints the table.
//
//   velmora_decode_bench --recordings=DIR [--socket_limit_repetitions=N] [benchmark options]
//
// --socket_limit_repetitions gives the Raw and CopyRect recordings' session, libvncclient
// and bare reads N repetitions in place of --benchmark_repetitions: both clients reach the
// socket's limit there, so their ratio sits within a playback's spread of its target and
// needs more playbacks for its median to hold.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/LibVncClientPlayback.h"
#include "bench/TevaloSessionPlayback.h"
#include "bench/VncRecordedStream.h"
#include "platform/dispatch/MainDispatcher.h"
#include "tests/velmora/support/ServerBytes.h"
#include "velmora/codecs/VncCodecZlib.h"
#include "velmora/jpeg/JpegAdapter.h"
#include "velmora/zlib/VncZlibInputStream.h"

// stb's own JPEG loader, the limit of Tight JPEG, built here as the adapter builds it.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 16384
#include "velmora/jpeg/StbImage.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::bench;

namespace {

using Bytes = std::vector<uint8_t>;

struct Recording {
    std::string name;
    uint32_t bitsPerPixel = 32;
    Bytes bytes;
    VncRecordedStream stream;
    // The recording up to its last whole message: both clients end at the same place.
    std::span<const uint8_t> playable;
};

void report(benchmark::State& state, const Recording& recording) {
    state.counters["rects"] = double(recording.stream.rects().size());
    state.counters["pixels"] = double(recording.stream.decodedPixels());
    state.counters["wire_bytes"] = double(recording.playable.size());
    state.counters["Mpx/s"] = benchmark::Counter(double(recording.stream.decodedPixels()) / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// Decoders -------------------------------------------------------------------------------

void session(benchmark::State& state, const Recording* recording) {
    for (auto _ : state) {
        const PlaybackResult result = playWithSession(recording->playable, recording->bitsPerPixel);
        if (!result.ok) {
            state.SkipWithError(("session: " + result.error).c_str());
            return;
        }
        state.SetIterationTime(result.seconds);
        state.counters["reads"] = double(result.reads);
        state.counters["sleeps"] = double(result.sleeps);
        state.counters["cpu_ms"] = result.cpuSeconds * 1e3;
    }
    // Which inflater the session's streams used (VELMORA_INFLATER=zlib picks zlib): the table
    // holds it to the target of that one.
    state.counters["isal"] =
        VncZlibInputStream::defaultInflater() == VncZlibInputStream::Inflater::isal ? 1 : 0;
    // A lossless stream must end on the very screen libvncclient ends on (JPEG decoders may
    // round apart); a session that differs gets no time. Compared once a recording.
    static std::map<const Recording*, bool> sameScreen;
    if (recording->stream.jpegs().empty() && !sameScreen.count(recording)) {
        const auto ours = playWithSession(recording->playable, recording->bitsPerPixel, true);
        const auto theirs =
            playWithLibvncclient(recording->playable, recording->bitsPerPixel, true);
        sameScreen[recording] =
            ours.ok && theirs.ok && !ours.screen.empty() && ours.screen == theirs.screen;
    }
    if (recording->stream.jpegs().empty() && !sameScreen[recording]) {
        state.SkipWithError("the session's last screen differs from libvncclient's");
        return;
    }
    report(state, *recording);
}

void libvncclient(benchmark::State& state, const Recording* recording) {
    for (auto _ : state) {
        const PlaybackResult result =
            playWithLibvncclient(recording->playable, recording->bitsPerPixel);
        if (!result.ok) {
            state.SkipWithError(("libvncclient: " + result.error).c_str());
            return;
        }
        state.SetIterationTime(result.seconds);
        state.counters["reported_pixels"] = double(result.pixels);
        state.counters["reads"] = double(result.reads);
        state.counters["sleeps"] = double(result.sleeps);
        state.counters["cpu_ms"] = result.cpuSeconds * 1e3;
    }
    report(state, *recording);
}

// Limits ---------------------------------------------------------------------------------

void limitRecv(benchmark::State& state, const Recording* recording) {
    for (auto _ : state) {
        const PlaybackResult result = playWithBareReads(recording->playable);
        if (!result.ok) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        state.SetIterationTime(result.seconds);
        state.counters["reads"] = double(result.reads);
        state.counters["cpu_ms"] = result.cpuSeconds * 1e3;
    }
    report(state, *recording);
}

void limitMemcpy(benchmark::State& state, const Recording* recording) {
    const uint64_t frame =
        uint64_t(recording->stream.framebufferWidth()) * recording->stream.framebufferHeight() * 4;
    Bytes from(frame, 0x5A), to(frame);
    const uint64_t total = recording->stream.decodedPixels() * 4;
    for (auto _ : state) {
        for (uint64_t done = 0; done < total; done += frame) {
            std::memcpy(to.data(), from.data(), std::min(frame, total - done));
            benchmark::ClobberMemory();
        }
    }
    report(state, *recording);
}

void limitInflate(benchmark::State& state, const Recording* recording) {
    uint64_t largest = 1 << 18;
    for (const auto& piece : recording->stream.zlibPieces())
        largest = std::max(largest, piece.inflatedLength);
    Bytes out(largest);
    for (auto _ : state) {
        std::map<int, z_stream> streams;
        bool failed = false;
        for (const auto& piece : recording->stream.zlibPieces()) {
            auto [it, added] = streams.try_emplace(piece.stream);
            z_stream& z = it->second;
            if (added) {
                z = {};
                inflateInit(&z);
            } else if (piece.reset) {
                inflateReset(&z);
            }
            z.next_in = const_cast<Bytef*>(piece.bytes.data());
            z.avail_in = uInt(piece.bytes.size());
            int status = Z_OK;
            do {
                z.next_out = out.data();
                z.avail_out = uInt(piece.inflatedLength ? piece.inflatedLength : out.size());
                status = inflate(&z, Z_SYNC_FLUSH);
            } while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
            failed |= status != Z_OK && status != Z_BUF_ERROR;
        }
        for (auto& [id, z] : streams) inflateEnd(&z);
        if (failed) {
            state.SkipWithError("the recording's zlib data does not inflate");
            return;
        }
    }
    report(state, *recording);
}

// The same pieces through the library's zlib-stream interface with ISA-L's inflater, after
// a check that every piece comes out as zlib gives it: the faster inflater is only worth
// having while its bytes are the same.
void limitIsal(benchmark::State& state, const Recording* recording) {
    if (!VncZlibInputStream::hasIsal()) {
        state.SkipWithError("built without ISA-L");
        return;
    }
    uint64_t largest = 1 << 18;
    for (const auto& piece : recording->stream.zlibPieces())
        largest = std::max(largest, piece.inflatedLength);
    Bytes out(largest);
    // Every piece whole, into rooms of its rectangle's size; `kept` collects the output.
    auto inflatePiece = [&](VncZlibInputStream& stream, const VncRecordedStream::ZlibPiece& piece,
                            Bytes* kept) {
        const uint64_t room = piece.inflatedLength ? piece.inflatedLength : out.size();
        std::span<const uint8_t> in = piece.bytes;
        for (;;) {
            uint64_t consumed = 0, wrote = 0;
            if (!stream.inflate(in, std::span(out).first(room), consumed, wrote)) return false;
            if (kept) kept->insert(kept->end(), out.begin(), out.begin() + long(wrote));
            in = in.subspan(std::min<uint64_t>(consumed, in.size()));
            if ((in.empty() && wrote < room) || (consumed == 0 && wrote == 0)) return true;
        }
    };
    using Streams = std::map<int, std::unique_ptr<VncZlibInputStream>>;
    auto streamFor = [](Streams& streams, const VncRecordedStream::ZlibPiece& piece,
                        VncZlibInputStream::Inflater inflater) -> VncZlibInputStream& {
        auto& stream = streams[piece.stream];
        if (!stream || piece.reset) stream = std::make_unique<VncZlibInputStream>(inflater);
        return *stream;
    };
    {
        Streams isal, zlib;
        for (const auto& piece : recording->stream.zlibPieces()) {
            Bytes a, b;
            const bool okA =
                inflatePiece(streamFor(isal, piece, VncZlibInputStream::Inflater::isal), piece, &a);
            const bool okB =
                inflatePiece(streamFor(zlib, piece, VncZlibInputStream::Inflater::zlib), piece, &b);
            if (okA != okB || a != b) {
                state.SkipWithError("ISA-L's output differs from zlib's on this recording");
                return;
            }
        }
    }
    for (auto _ : state) {
        Streams isal;
        for (const auto& piece : recording->stream.zlibPieces())
            inflatePiece(streamFor(isal, piece, VncZlibInputStream::Inflater::isal), piece,
                         nullptr);
    }
    report(state, *recording);
}

void limitStbJpeg(benchmark::State& state, const Recording* recording) {
    for (auto _ : state) {
        for (const auto& jpeg : recording->stream.jpegs()) {
            int w = 0, h = 0, n = 0;
            stbi_uc* pixels = stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &n, 4);
            if (!pixels) {
                state.SkipWithError("stb cannot decode a JPEG of the recording");
                return;
            }
            benchmark::DoNotOptimize(pixels);
            stbi_image_free(pixels);
        }
    }
    report(state, *recording);
}

// The library's JPEG adapter on the same images, into one frame-sized buffer: what Tight JPEG
// costs the session beside stb's own loader.
void jpegAdapter(benchmark::State& state, const Recording* recording) {
    struct Image {
        std::span<const uint8_t> bytes;
        int width, height;
    };
    std::vector<Image> images;
    size_t largest = 0;
    for (const auto& jpeg : recording->stream.jpegs()) {
        int w = 0, h = 0, n = 0;
        if (!stbi_info_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &n)) {
            state.SkipWithError("stb cannot read a JPEG header of the recording");
            return;
        }
        images.push_back({jpeg, w, h});
        largest = std::max(largest, size_t(w) * h * 4);
    }
    Bytes out(largest);
    for (auto _ : state) {
        for (const auto& image : images) {
            if (!stbi_wrap_jpeg_decompress_to_rgb32(image.bytes.data(), image.bytes.size(),
                                                    uint32_t(image.width), uint32_t(image.height),
                                                    out.data(), size_t(image.width) * 4)) {
                state.SkipWithError("the adapter cannot decode a JPEG of the recording");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, *recording);
}

// The Zlib codec ---------------------------------------------------------------------------

// The Zlib rectangles of a recording as the codec reads them, and their sizes.
struct ZlibRects {
    Bytes wire;
    std::vector<vnc_rect_header> headers;
    std::vector<std::span<const uint8_t>> pieces;
};

ZlibRects zlibRects(const Recording& recording) {
    ZlibRects rects;
    size_t piece = 0;
    const auto& pieces = recording.stream.zlibPieces();
    for (const auto& rect : recording.stream.rects()) {
        if (rect.encoding != 6 || piece >= pieces.size()) continue;
        const auto bytes = pieces[piece++].bytes;
        const uint32_t n = uint32_t(bytes.size());
        rects.wire.insert(rects.wire.end(),
                          {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        rects.wire.insert(rects.wire.end(), bytes.begin(), bytes.end());
        rects.headers.push_back({rect.x, rect.y, rect.width, rect.height, 6});
        rects.pieces.push_back(bytes);
    }
    return rects;
}

struct HeapStorage : VncRectBufferStorage {
    explicit HeapStorage(size_t n) : bytes(new uint8_t[n]) {}
    std::unique_ptr<uint8_t[]> bytes;
};

bool heapAllocate(vnc_rect_buffer_descriptor& d, uint32_t w, uint32_t h, int32_t format) {
    const uint32_t bpp = VncBytesPerPixelForOutputFormat(format);
    auto storage = std::make_unique<HeapStorage>(uint64_t(w) * h * bpp);
    d.data = storage->bytes.get();
    d.width = w;
    d.height = h;
    d.bytes_per_pixel = bpp;
    d.bytes_per_row = uint64_t(w) * bpp;
    d.format = format;
    d.renderer_private = std::move(storage);
    return true;
}

void zlibCodec(benchmark::State& state, const Recording* recording) {
    const ZlibRects rects = zlibRects(*recording);
    const auto& format = kVncSupportedPixelFormats[recording->bitsPerPixel == 32 ? 0 : 2];
    uint64_t pixels = 0;
    for (const auto& h : rects.headers) pixels += uint64_t(h.width) * h.height;
    for (auto _ : state) {
        state.PauseTiming();
        auto server = std::make_unique<velmora::testing::ServerBytes>(rects.wire);
        VncCodecZlib codec;
        server->reader().awaitBytes(1);
        state.ResumeTiming();
        for (const auto& header : rects.headers) {
            vnc_rect_buffer_descriptor buffer;
            if (!codec.decode(header, format, server->reader(), heapAllocate, buffer)) {
                state.SkipWithError("the Zlib codec failed on the recording");
                return;
            }
        }
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
    state.counters["pixels"] = double(pixels);
    state.counters["wire_bytes"] = double(rects.wire.size());
}

void zlibPlainInflate(benchmark::State& state, const Recording* recording) {
    const ZlibRects rects = zlibRects(*recording);
    const uint32_t bpp = recording->bitsPerPixel / 8;
    uint64_t pixels = 0;
    for (const auto& h : rects.headers) pixels += uint64_t(h.width) * h.height;
    for (auto _ : state) {
        z_stream z{};
        inflateInit(&z);
        for (size_t i = 0; i < rects.headers.size(); ++i) {
            vnc_rect_buffer_descriptor buffer;
            heapAllocate(buffer, rects.headers[i].width, rects.headers[i].height, bpp == 4 ? 0 : 3);
            z.next_in = const_cast<Bytef*>(rects.pieces[i].data());
            z.avail_in = uInt(rects.pieces[i].size());
            z.next_out = buffer.data;
            z.avail_out = uInt(buffer.byteCount());
            inflate(&z, Z_SYNC_FLUSH);
            benchmark::DoNotOptimize(buffer.data);
        }
        inflateEnd(&z);
    }
    state.counters["pixels"] = double(pixels);
    state.counters["wire_bytes"] = double(rects.wire.size());
}

// Recordings -----------------------------------------------------------------------------

std::vector<std::unique_ptr<Recording>> loadRecordings(const fs::path& folder) {
    std::vector<std::unique_ptr<Recording>> recordings;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".rfb") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        auto recording = std::make_unique<Recording>();
        recording->name = path.stem().string();
        recording->bitsPerPixel = recording->name.ends_with("-thousands") ? 16 : 32;
        std::ifstream in(path, std::ios::binary);
        recording->bytes.assign(std::istreambuf_iterator<char>(in), {});
        std::string error;
        auto stream = VncRecordedStream::parse(recording->bytes, recording->bitsPerPixel, error);
        if (!stream) {
            std::cerr << "velmora_decode_bench: " << path << ": " << error << "\n";
            continue;
        }
        if (!error.empty()) std::cerr << "velmora_decode_bench: " << path << ": " << error << "\n";
        recording->stream = std::move(*stream);
        recording->playable =
            std::span<const uint8_t>(recording->bytes)
                .first(recording->bytes.size() - recording->stream.trailingBytes());
        recordings.push_back(std::move(recording));
    }
    return recordings;
}

// As the table names them: the recordings whose targets are the socket's limit.
bool atSocketLimit(const Recording& r) {
    return r.name.find("-raw-") != std::string::npos ||
           r.name.find("-copyrect-") != std::string::npos;
}

void registerRecording(const Recording* r, int socketLimitRepetitions) {
    auto add = [&](const std::string& kind, void (*run)(benchmark::State&, const Recording*),
                   bool manualTime) {
        auto* b = benchmark::RegisterBenchmark((kind + "/" + r->name).c_str(), run, r);
        b->Unit(benchmark::kMillisecond);
        if (manualTime) {
            b->UseManualTime();
        } else {
            b->UseRealTime();
        }
        return b;
    };
    for (auto* b : {add("session", session, true), add("libvncclient", libvncclient, true),
                    add("limit_recv", limitRecv, true)})
        if (socketLimitRepetitions > 0 && atSocketLimit(*r)) b->Repetitions(socketLimitRepetitions);
    add("limit_memcpy", limitMemcpy, false);
    if (!r->stream.zlibPieces().empty()) {
        add("limit_inflate", limitInflate, false);
        add("limit_isal", limitIsal, false);
    }
    if (!r->stream.jpegs().empty()) {
        add("limit_stb_jpeg", limitStbJpeg, false);
        add("jpeg_adapter", jpegAdapter, false);
    }
    if (r->stream.pixelsByEncoding().count(6)) {
        add("zlib_codec", zlibCodec, false);
        add("zlib_plain_inflate", zlibPlainInflate, false);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    int socketLimitRepetitions = 0;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--recordings=")) {
            folder = arg.substr(13);
        } else if (arg.starts_with("--socket_limit_repetitions=")) {
            socketLimitRepetitions = std::atoi(arg.c_str() + 27);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (folder.empty() || !fs::is_directory(folder)) {
        std::cerr << "usage: velmora_decode_bench --recordings=DIR "
                     "[--socket_limit_repetitions=N] [benchmark options]\n";
        return 2;
    }
    platform::installMainDispatcher(std::make_shared<platform::ThreadDispatcher>());
    const auto recordings = loadRecordings(folder);
    for (const auto& recording : recordings) {
        const auto& s = recording->stream;
        std::cerr << recording->name << ": " << s.framebufferWidth() << "x" << s.framebufferHeight()
                  << ", " << s.updateCount() << " updates, " << s.rects().size() << " rects, "
                  << s.decodedPixels() / 1e6 << " Mpx, " << recording->playable.size() / 1e6
                  << " MB\n";
        registerRecording(recording.get(), socketLimitRepetitions);
    }
    // One bare playback first, unmeasured: the process's first loopback stream costs the
    // sending side many times a later one (the kernel's first touch of its socket memory,
    // about 0.5 s for 200 MB on a virtual machine), which would otherwise fall on whichever
    // benchmark runs first.
    if (!recordings.empty()) playWithBareReads(recordings.front()->playable);
    int count = int(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
