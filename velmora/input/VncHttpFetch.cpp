/*
 * Fetches one URL into memory through libcurl functions that are bound at the first call.
 * VncHttpGet takes the bound functions from curl(), sets up a fresh handle and runs the transfer,
 * during which collect() appends each chunk to a Body under the byte limit. The function table is
 * shared by all calls, while the handle and the Body belong to one. Each failure ends as nullopt.
 */
#include "velmora/input/VncHttpFetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/library/DynamicLibrary.h"
#include "velmora/wire/VncLog.h"

namespace velmora {

namespace {

// libcurl and the thirty libraries it brings are loaded at the first fetch, not with the
// library: they made every process that opens a session start several milliseconds later,
// and a session seldom fetches anything.
struct Curl {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    void (*easyCleanup)(CURL*);
};

// The static is initialised once, with other threads waiting for it, so curl_global_init runs
// before the first handle is made. A failure is remembered too: later fetches get null without
// another attempt.
const Curl* curl() {
    static const Curl* loaded = []() -> const Curl* {
        platform::DynamicLibrary library("libcurl.so.4");
        if (!library.isOpen()) {
            VncLog(4, "libcurl could not be loaded: %s", library.error().c_str());
            return nullptr;
        }
        static Curl functions;
        library.bind(functions.globalInit, "curl_global_init");
        library.bind(functions.easyInit, "curl_easy_init");
        library.bind(functions.easySetopt, "curl_easy_setopt");
        library.bind(functions.easyPerform, "curl_easy_perform");
        library.bind(functions.easyGetinfo, "curl_easy_getinfo");
        library.bind(functions.easyCleanup, "curl_easy_cleanup");
        if (!library.allBound()) {
            VncLog(4, "libcurl lacks a function the fetch needs");
            return nullptr;  // the library stays loaded: nothing refers to it
        }
        functions.globalInit(CURL_GLOBAL_DEFAULT);
        return &functions;
    }();
    return loaded;
}

struct Body {
    std::vector<uint8_t> bytes;
    size_t maxBytes = 0;
    bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* context) {
    auto* body = static_cast<Body*>(context);
    const size_t length = size * count;
    // The stored size never exceeds maxBytes, so the subtraction cannot wrap. With maxBytes 10 and
    // 8 bytes held, a chunk of 3 is refused and one of 2 still fits.
    if (length > body->maxBytes - body->bytes.size()) {
        body->tooLarge = true;
        return 0;  // aborts the transfer
    }
    body->bytes.insert(body->bytes.end(), data, data + length);
    return length;
}

}  // namespace

std::optional<std::vector<uint8_t>> VncHttpGet(const std::string& url, size_t maxBytes,
                                               long timeoutSeconds) {
    const Curl* lib = curl();
    if (!lib) return std::nullopt;
    std::unique_ptr<CURL, void (*)(CURL*)> handle(lib->easyInit(), lib->easyCleanup);
    if (!handle) return std::nullopt;
    Body body;
    body.maxBytes = maxBytes;
    CURL* c = handle.get();
    lib->easySetopt(c, CURLOPT_URL, url.c_str());
    lib->easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib->easySetopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib->easySetopt(c, CURLOPT_MAXREDIRS, 3L);
    lib->easySetopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, as a process with several threads needs.
    lib->easySetopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easySetopt(c, CURLOPT_CONNECTTIMEOUT, std::min(timeoutSeconds, 10L));
    lib->easySetopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
    // This turns down a body whose declared length is too large; collect() also covers answers
    // that declare none.
    lib->easySetopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    lib->easySetopt(c, CURLOPT_WRITEFUNCTION, collect);
    lib->easySetopt(c, CURLOPT_WRITEDATA, &body);
    if (lib->easyPerform(c) != CURLE_OK || body.tooLarge) return std::nullopt;
    long status = 0;
    lib->easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // FAILONERROR deals with 400 and above; this refuses what else lies outside 2xx, such as a
    // 304.
    if (status < 200 || status > 299) return std::nullopt;
    return std::move(body.bytes);
}

}  // namespace velmora
