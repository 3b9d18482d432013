// velmora-probe: connects one VncClient to a VNC server and prints what happens, one event
// per line on stdout:
//   state <old> <new> | error <code> <name> [reason=<text>] | bell | resolution <w>x<h> |
//   fullscreen | cursor <w>x<h> hot <x>,<y> | cuttext <text> |
//   pasteboard <type,type,…|-> <bytes> | paste sent|unsupported | mac <hex> |
//   displays <n> [<id>:<w>x<h>[@<x>,<y>]]…
// Input options (--move, --click, --keysym, --type, --paste) run in the order given, once
// the server's initialisation has arrived. It closes the session --seconds after it got
// connected, or when it has not got connected within --connect-seconds (default 30: a
// loaded machine may take a while to start a server, and a session cut short by that would
// say nothing about the server). It exits 0 only when the session got connected and its
// first whole screen arrived, and then ran to the deadline (or, for a replay, to the end of its
// file; with --show, until the window closed); otherwise 1, with the reason on stderr. Bad options
// (and --show without a display) exit 2. The password comes from VELMORA_PASSWORD or
// --password-file, never from the command line. The library's debug lines reach stderr only with
// --verbose; --host takes a name, an IPv4 address or an IPv6 address (bare or in brackets).
//
// The screen is decoded by the library's renderer; --dump-fb writes it as a PPM file when
// the session ends. --record writes the server's bytes to a file that --replay plays back
// in place of a server (use the same --color, --encodings and --auth for both).
// --show opens a window with the library's screen view on the session; closing the window
// ends the session (exit 0), and --seconds is then a limit only when given.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProbeWindow.h"
#include "StreamRecorder.h"
#include "StreamReplayer.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/syslog/SystemLog.h"
#include "velmora/clipboard/VncLocalPasteboard.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncText.h"

using namespace velmora;

namespace {

// Printed on stdout by --help and on stderr by fail(). The defaults it names for --seconds,
// --connect-seconds and --locale are set in Options, so the two must change together.
constexpr const char* kUsage =
    "usage: velmora-probe (--host H [--port P] | --replay FILE) [--auth none|vnc|apple]\n"
    "                     [--user U] [--password-file F] [--seconds N] [--connect-seconds N]\n"
    "                     [--encodings LIST]\n"
    "                     [--show]\n"
    "                     [--color millions|thousands|hundreds] [--capture FILE]\n"
    "                     [--mac AA:BB:CC:DD:EE:FF] [--no-extras] [--select share|own]\n"
    "                     [--dump-fb FILE.ppm] [--record FILE] [--jpeg off|0-9]\n"
    "                     [--move X,Y] [--click MASK] [--keysym 0xNN] [--type TEXT]\n"
    "                     [--locale ll_CC] [--paste TEXT] [--verbose]\n"
    "The password is read from VELMORA_PASSWORD or from the first line of --password-file.\n"
    "--seconds: how long the session runs once connected (default 10); --connect-seconds:\n"
    "how long getting connected may take (default 30).\n"
    "--show shows the screen in a window until the window is closed (or --seconds pass).\n"
    "LIST: comma-separated raw, copyrect, zlib, tight, zrle, adaptive or encoding numbers,\n"
    "in order of preference; the pseudo-encodings (cursor, desktop size, last rectangle,\n"
    "displays) are offered after them unless named.\n"
    "--dump-fb writes the screen when the session ends (deadline or server's end).\n"
    "--record writes the server's bytes, from its version string on, to FILE;\n"
    "--replay plays such a file back in place of a server (the client's writes go nowhere).\n"
    "--jpeg turns Tight JPEG off or asks for that quality (default: on, quality 5).\n"
    "--type types TEXT as keystrokes for the remote keyboard --locale (en_US unless given);\n"
    "--paste sends TEXT as an Apple pasteboard (only Apple servers take one).\n"
    "--verbose lets the library's debug lines through to stderr.\n"
    "H is a host name or an IPv4 or IPv6 address (::1 or [::1]).\n"
    "Exit status: 0 when the session got connected and its first screen arrived, and it\n"
    "ran until --seconds passed (a replay: its file ended; --show: the window closed);\n"
    "1 otherwise (the reason on stderr); 2 for bad options.\n";

// One input step, run against the connected session.
struct Action {
    // Move reads x and y, Click and Keysym read number, Type and Paste read text; the fields a
    // kind does not use stay zero or empty.
    enum class Kind { Move, Click, Keysym, Type, Paste } kind;
    double x = 0, y = 0;
    long long number = 0;
    std::string text;
};

// Filled once by parseOptions() and only read after that. Probe keeps a reference to it, so it has
// to outlive the probe. An empty optional means that the option was not given.
struct Options {
    std::string host;
    uint16_t port = kVncDefaultTcpPort;
    std::string auth = "none";
    std::optional<std::string> user;
    std::optional<std::string> password;
    double seconds = 10;
    // Tells a given --seconds from the default of 10: a window is limited only by a given one.
    bool secondsGiven = false;
    double connectSeconds = 30;
    std::optional<std::vector<int32_t>> encodings;
    std::optional<std::string> colorMode;
    std::optional<int> jpegQuality;  // -1: off
    int captureFd = -1;
    std::vector<uint8_t> mac;
    bool noExtras = false;
    // True for share, false for own. Giving either one also turns on the Apple session selection
    // in main().
    std::optional<bool> shareSession;
    std::optional<std::string> dumpPath;
    int recordFd = -1;
    int replayFd = -1;
    std::vector<Action> actions;
    std::string locale = "en_US";
    bool show = false;
    bool verbose = false;
};

// Status 2 keeps bad options apart from a session that failed, which is 1. As this never returns,
// callers use the parsed value right after their check.
[[noreturn]] void fail(const std::string& why) {
    std::cerr << "velmora-probe: " << why << "\n" << kUsage;
    std::exit(2);
}

// Accepts decimal text from low to high, both included. "80" passes; "80x" fails because the parse
// stops at the x, and an empty text fails too. strtoll skips leading blanks and takes a sign, so
// "+5" is 5. The value in out may have changed even when the answer is false.
bool parseNumber(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll reports an overflow through errno and does not clear it on success, so an older
    // error would otherwise look like one of this call.
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out >= low && out <= high;
}

// "X,Y" in client points, each 0-65535.
Action parseMove(const std::string& text) {
    size_t comma = text.find(',');
    long long x, y;
    // The test for a missing comma comes first, as comma + 1 would otherwise wrap round to 0. The
    // split is at the first comma, so "1,2,3" is refused: "2,3" is not a number.
    if (comma == std::string::npos || !parseNumber(text.substr(0, comma), 0, 65535, x) ||
        !parseNumber(text.substr(comma + 1), 0, 65535, y))
        fail("--move needs X,Y with each 0-65535");
    return {Action::Kind::Move, double(x), double(y), 0, {}};
}

// Decimal, or hexadecimal with 0x.
bool parseKeysym(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: 0xff0d gives 65293, and so does plain 65293. A
    // leading 0 alone means octal, so 010 is 8.
    out = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out >= 0 && out <= 0xFFFFFFFFLL;
}

// The characters of UTF-8 `text`, one string each.
std::vector<std::string> utf8Characters(const std::string& text) {
    std::vector<std::string> characters;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length: below 0x80 one byte, 110xxxxx two (lead
        // >> 5 is 6), 1110xxxx three (lead >> 4 is 14), and otherwise four. For "é", the bytes C3
        // A9, 0xC3 >> 5 is 6, so both go into one string. The text is expected to be valid UTF-8.
        size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : 4;
        // substr() stops at the end of the text, so a sequence that is cut short gives a shorter
        // last string.
        characters.push_back(text.substr(i, length));
        i += length;
    }
    return characters;
}

// The probe's clipboard: one item of plain text.
class TextPasteboard : public VncLocalPasteboard {
  public:
    explicit TextPasteboard(std::string text) : text_(std::move(text)) {}
    size_t itemCount() const override { return 1; }
    std::vector<std::string> typesOfItem(size_t) const override {
        return {kVncPasteboardTypeUtf8PlainText};
    }
    std::optional<platform::Data> dataOfItem(size_t, const std::string& type) const override {
        // Only the one type that typesOfItem() lists has data behind it.
        if (type != kVncPasteboardTypeUtf8PlainText) return std::nullopt;
        return platform::dataFromString(text_);
    }

  private:
    std::string text_;
};

// Keeps the order of the list, which is the order of preference. Names are matched exactly, in
// lower case; whatever is not a name must be a number in the 32-bit range, so an encoding without
// a name here can still be asked for.
std::vector<int32_t> parseEncodings(const std::string& list) {
    static const std::map<std::string, int32_t> names = {
        {"raw", kVncEncodingRaw},   {"copyrect", kVncEncodingCopyRect},
        {"zlib", kVncEncodingZlib}, {"tight", kVncEncodingTight},
        {"zrle", kVncEncodingZRLE}, {"adaptive", kVncEncodingAppleAdaptiveDCT}};
    std::vector<int32_t> out;
    size_t start = 0;
    // With <= the item after a last comma is looked at too: for "raw," start becomes 4, the size
    // of the list, and the empty item is refused. An empty list is refused in the same way.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long long number;
        if (auto named = names.find(item); named != names.end())
            out.push_back(named->second);
        else if (parseNumber(item, INT32_MIN, INT32_MAX, number))
            out.push_back(static_cast<int32_t>(number));
        else
            fail("unknown encoding \"" + item + "\"");
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The pseudo-encodings are the session's own business (cursor, size, displays), not a
    // choice of decoder: they stay on offer.
    static const std::vector<int32_t> codecs = {kVncEncodingRaw,  kVncEncodingCopyRect,
                                                kVncEncodingZlib, kVncEncodingTight,
                                                kVncEncodingZRLE, kVncEncodingAppleAdaptiveDCT};
    // A codec the user left out stays out, since it is in the list above. Other supported
    // encodings are appended, except those already named, which keep the place the user gave them.
    for (int32_t encoding : VncClient::supportedCodecs()) {
        const bool isCodec = std::find(codecs.begin(), codecs.end(), encoding) != codecs.end();
        if (!isCodec && std::find(out.begin(), out.end(), encoding) == out.end())
            out.push_back(encoding);
    }
    return out;
}

// Six hexadecimal pairs separated by ':' (or '-').
std::vector<uint8_t> parseMac(const std::string& text) {
    std::vector<uint8_t> mac;
    // Six pairs and five separators make 17 characters. With the length settled first, the
    // indexing below stays inside the text.
    if (text.size() != 17) fail("--mac needs six hexadecimal pairs, as AA:BB:CC:DD:EE:FF");
    // i takes the values 0, 3, 6, 9, 12 and 15, the starts of the pairs, and the separator follows
    // at i + 2. For the last pair that would be 17, past the text, hence the bound in the first
    // test.
    for (size_t i = 0; i < 17; i += 3) {
        if (i + 2 < 17 && text[i + 2] != ':' && text[i + 2] != '-')
            fail("--mac needs six hexadecimal pairs, as AA:BB:CC:DD:EE:FF");
        if (!isxdigit(static_cast<unsigned char>(text[i])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 1])))
            fail("--mac needs six hexadecimal pairs, as AA:BB:CC:DD:EE:FF");
        // Both characters are known to be hexadecimal digits here, so stoi() has no reason to
        // throw: "AA" gives 170.
        mac.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return mac;
}

// A new or truncated regular file, never followed through a symbolic link.
int openOutputFile(const std::string& path, const std::string& what) {
    // The mode 0600 lets only the owner read a newly created file; one that exists already keeps
    // its mode and loses its contents.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open " + what + " " + path + ": " + std::strerror(errno));
    struct stat st {};
    // The test is made on the open descriptor, so it is about the very file that will be written.
    // It refuses a device such as /dev/null.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(what + " is not a regular file: " + path);
    return fd;
}

int openInputFile(const std::string& path) {
    // A regular file is not required here: the replayer only reads forward.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open replay file " + path + ": " + std::strerror(errno));
    return fd;
}

std::string readPasswordFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) fail("cannot read password file " + path);
    std::string line;
    std::getline(file, line);
    // A file with CRLF line ends leaves the carriage return on the line, where it would become
    // part of the password. An empty file gives an empty password, which still counts as given.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Goes through the arguments from left to right. For a plain setting the last one given counts,
// while the input steps add up in their order. Capture, record and replay files are opened as
// their option is met, so a path that cannot be opened ends the run before any connection. Rules
// that join several options are checked after the loop, which makes their order on the command
// line irrelevant.
Options parseOptions(int argc, char** argv) {
    Options o;
    std::optional<std::string> passwordFile;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Takes the next argument and moves i past it, so it may be called just once per option.
        // The argument is not looked at: "--type --show" types the text "--show".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(option + " needs a value");
            return argv[++i];
        };
        long long number;
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (option == "--host") {
            o.host = value();
            // "[::1]", as an address is written in a URL.
            if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
                o.host = o.host.substr(1, o.host.size() - 2);
        } else if (option == "--port") {
            if (!parseNumber(value(), 1, 65535, number)) fail("--port needs 1-65535");
            o.port = static_cast<uint16_t>(number);
        } else if (option == "--auth") {
            o.auth = value();
            if (o.auth != "none" && o.auth != "vnc" && o.auth != "apple")
                fail("--auth is none, vnc or apple");
        } else if (option == "--user") {
            o.user = value();
        } else if (option == "--password-file") {
            passwordFile = value();
        } else if (option == "--password") {
            fail(
                "the password is never taken from the command line; use VELMORA_PASSWORD or "
                "--password-file");
        } else if (option == "--seconds") {
            // The limit is a week, 7 * 24 * 3600 = 604800 seconds; the message spells the number
            // out and has to follow any change.
            if (!parseNumber(value(), 0, 7 * 24 * 3600, number)) fail("--seconds needs 0-604800");
            o.seconds = static_cast<double>(number);
            o.secondsGiven = true;
        } else if (option == "--connect-seconds") {
            if (!parseNumber(value(), 0, 7 * 24 * 3600, number))
                fail("--connect-seconds needs 0-604800");
            o.connectSeconds = static_cast<double>(number);
        } else if (option == "--encodings") {
            o.encodings = parseEncodings(value());
        } else if (option == "--color") {
            std::string color = value();
            if (color == "millions")
                o.colorMode = kVncColorModeMillionsOfColor;
            else if (color == "thousands")
                o.colorMode = kVncColorModeThousandsOfColor;
            else if (color == "hundreds")
                o.colorMode = kVncColorModeHundredsOfColor;
            else
                fail("--color is millions, thousands or hundreds");
        } else if (option == "--jpeg") {
            const std::string jpeg = value();
            // -1 is outside the 0-9 that parseNumber() lets through, so it can stand for off.
            if (jpeg == "off")
                o.jpegQuality = -1;
            else if (parseNumber(jpeg, 0, 9, number))
                o.jpegQuality = static_cast<int>(number);
            else
                fail("--jpeg is off or a quality of 0-9");
        } else if (option == "--capture") {
            o.captureFd = openOutputFile(value(), "capture file");
        } else if (option == "--mac") {
            o.mac = parseMac(value());
        } else if (option == "--no-extras") {
            o.noExtras = true;
        } else if (option == "--move") {
            o.actions.push_back(parseMove(value()));
        } else if (option == "--click") {
            if (!parseNumber(value(), 0, 255, number)) fail("--click needs a button mask 0-255");
            o.actions.push_back({Action::Kind::Click, 0, 0, number, {}});
        } else if (option == "--keysym") {
            if (!parseKeysym(value(), number)) fail("--keysym needs a keysym 0-0xFFFFFFFF");
            o.actions.push_back({Action::Kind::Keysym, 0, 0, number, {}});
        } else if (option == "--type") {
            o.actions.push_back({Action::Kind::Type, 0, 0, 0, value()});
        } else if (option == "--locale") {
            o.locale = value();
            if (o.locale.empty()) fail("--locale needs a locale such as de_DE");
        } else if (option == "--paste") {
            o.actions.push_back({Action::Kind::Paste, 0, 0, 0, value()});
        } else if (option == "--select") {
            std::string how = value();
            if (how != "share" && how != "own") fail("--select is share or own");
            o.shareSession = how == "share";
        } else if (option == "--dump-fb") {
            // Only the path is kept. Unlike the capture and record files this one is opened at the
            // end of the run, so a path that cannot be written shows only then.
            o.dumpPath = value();
        } else if (option == "--record") {
            o.recordFd = openOutputFile(value(), "record file");
        } else if (option == "--replay") {
            o.replayFd = openInputFile(value());
        } else if (option == "--show") {
            o.show = true;
        } else if (option == "--verbose") {
            o.verbose = true;
        } else {
            fail("unknown option " + option);
        }
    }
    if (o.replayFd >= 0) {
        if (!o.host.empty() || o.recordFd >= 0 || !o.mac.empty())
            fail("--replay takes no --host, --record or --mac");
    } else if (o.host.empty()) {
        fail("--host is needed");
    }
    // The recorder makes the TCP connection itself and gives the client a descriptor, while the
    // address is only passed along with the client's own connectToHost(). Together the address
    // would have no effect.
    if (o.recordFd >= 0 && !o.mac.empty()) fail("--record takes no --mac");
    // An empty variable counts as unset, as scripts/run treats it.
    if (const char* fromEnvironment = std::getenv("VELMORA_PASSWORD");
        fromEnvironment && *fromEnvironment)
        o.password = fromEnvironment;
    // Read after the environment variable, so the file wins when both are there.
    if (passwordFile) o.password = readPasswordFile(*passwordFile);
    // Probe::authenticate() dereferences the password for vnc without a test of its own and relies
    // on this check.
    if (o.auth != "none" && !o.password) fail("--auth " + o.auth + " needs a password");
    if (o.auth == "apple" && !o.user) fail("--auth apple needs --user");
    return o;
}

// Text and line break go out in one call, and stdio locks the stream for each call, so lines from
// the main queue and from the input thread do not mix. The flush lets a reader at the other end of
// a pipe see the event at once.
void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A code without a name prints "unknown" in its place, which keeps the fields in position. The
// reason is free text, so it comes last and is escaped, as one event has to stay on one line.
std::string errorLine(int64_t code, const std::string& reason) {
    std::string line =
        "error " + std::to_string(code) + " " + VncErrorStringFromCode(code).value_or("unknown");
    if (!reason.empty()) line += " reason=" + VncEscapedForLine(reason);
    return line;
}

// Looks in three places, in this order: a string in the user info, raw bytes there (read as
// Latin-1), then the description of the underlying error. With none of them the answer is empty,
// and errorLine() leaves the reason field out.
std::string reasonOf(const platform::Error& error) {
    const platform::Value& reason = error.userInfo()[kVncErrorReasonKey];
    if (reason.isString()) return reason.asString();
    if (reason.isData()) return VncStringFromLatin1(reason.asData());
    if (error.underlyingError()) return error.underlyingError()->localizedDescription();
    return {};
}

// Prints the client's events and keeps the few facts that main() needs for its waits and its exit
// status. done_ is guarded by mutex_, and ended_ wakes the waiting threads when the session
// connects or ends; despite its name it serves both. The other flags are atomic, so they can be
// read without the lock.
class Probe : public VncClientDelegate {
  public:
    explicit Probe(const Options& options) : options_(options) {}

    void vncClientStateChangedFromState(VncClient& client, uint64_t oldState,
                                        uint64_t newState) override {
        printLine("state " + std::to_string(oldState) + " " + std::to_string(newState));
        // The replayer asks for this flag before it lets the stream end. States numbered above
        // Connected count as well, so the feeder is not left waiting for a connection that has
        // already come and gone.
        if (newState >= kVncStateConnected) connectedOrEnded_ = true;
        if (newState == kVncStateConnected) {
            // connected_ is atomic, yet it is set under the mutex: otherwise the change could fall
            // between a waiter's check and its sleep, and the wake-up would be lost.
            std::lock_guard lock(mutex_);
            connected_ = true;
            ended_.notify_all();
        }
        if (newState > kVncStateReserved) endState_ = newState;
        if (newState == kVncStateAwaitingAuthentication) authenticate(client);
        // Without --select the answer is to share the user's session.
        if (newState == kVncStateSelectingSession)
            client.requestToShareExistingUserSession(options_.shareSession.value_or(true));
        // Stays last: finish() wakes main(), which goes on to read endState_, so that must be
        // stored by then.
        if (newState >= kVncStateClosed) finish();
    }
    void vncClientErrorOccured(VncClient&, const platform::Error& error) override {
        printLine(errorLine(error.code(), reasonOf(error)));
    }
    void vncClientBellSignalReceived(VncClient&) override { printLine("bell"); }
    void vncClientDesktopResolutionChanged(VncClient&, VncSize size) override {
        printLine("resolution " + std::to_string(static_cast<long long>(size.width)) + "x" +
                  std::to_string(static_cast<long long>(size.height)));
    }
    void vncClientFullScreenIsDrawn(VncClient&) override {
        // The exit status depends on this: a session that was connected but never got here ends
        // with 1.
        firstScreen_ = true;
        printLine("fullscreen");
    }
    void vncClientClipboardReceived(VncClient&, const std::string& text) override {
        printLine("cuttext " + VncEscapedForLine(text));
    }
    void vncClientScreenSharingClipboardReceived(
        VncClient&, const VncPasteboardDictionary& pasteboard) override {
        // The types are joined with commas and the sizes of all representations are added up:
        // types a and b with 5 and 7 bytes print "pasteboard a,b 12". An empty pasteboard prints
        // "pasteboard - 0".
        std::string types;
        uint64_t bytes = 0;
        for (const auto& [type, representation] : pasteboard) {
            types += (types.empty() ? "" : ",") + VncEscapedForLine(type);
            bytes += representation.data.size();
        }
        printLine("pasteboard " + (types.empty() ? std::string("-") : types) + " " +
                  std::to_string(bytes));
    }
    void vncClientReceivedMacAddress(VncClient&, const WolMacAddress& address) override {
        // Six bytes of two digits each and the closing null make 13.
        char hex[13];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", address[0], address[1], address[2],
                 address[3], address[4], address[5]);
        printLine(std::string("mac ") + hex);
    }

    // Called by the observer that main() installs, on the main queue. The position is added only
    // when the display has bounds that are not empty: display 1 prints "1:1920x1080@0,0" with them
    // and "1:1920x1080" without.
    void displaysChanged(const std::vector<VncDisplay>& displays) {
        std::string line = "displays " + std::to_string(displays.size());
        for (const auto& display : displays) {
            line += " " + std::to_string(display.displayId()) + ":" +
                    std::to_string(static_cast<long long>(display.resolution().width)) + "x" +
                    std::to_string(static_cast<long long>(display.resolution().height));
            const VncRect bounds = display.relativeBounds();
            if (bounds.width != 0 || bounds.height != 0)
                line += "@" + std::to_string(static_cast<long long>(bounds.x)) + "," +
                        std::to_string(static_cast<long long>(bounds.y));
        }
        // A full layout is announced twice; once is enough here.
        if (line == lastDisplaysLine_) return;
        // Only the line before is compared, so a layout that returns after a different one is
        // printed again.
        lastDisplaysLine_ = line;
        printLine(line);
    }
    bool connectedOrEnded() const { return connectedOrEnded_; }
    bool wasConnected() const { return connected_; }
    bool firstScreenArrived() const { return firstScreen_; }
    uint64_t endState() const { return endState_; }

    // done_ is a plain bool, so even this short look takes the mutex. The window's run() asks
    // every 20 ms.
    bool hasEnded() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // Waits (at most `seconds`) until the session is connected or has ended.
    void waitForConnection(double seconds) {
        // The predicate is tested before sleeping, so a connection made before this call returns
        // at once. Running out of time is not reported; main() asks wasConnected() afterwards.
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [this] { return done_ || connected_; });
    }
    // True when the session ended by itself within `seconds`.
    bool waitForEnd(double seconds) {
        // With 0 seconds this just answers whether the session has ended already.
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [this] { return done_; });
    }
    // Waits (at most `seconds`) until the session is connected and the server's
    // initialisation has arrived: a screen size, or an Apple server's feature bits.
    bool waitForInitialisation(VncClient& client, double seconds) {
        using Clock = std::chrono::steady_clock;
        // The steady clock does not move when the system time is set. The cast is needed because
        // the seconds are a double and the clock counts in whole ticks.
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
        std::unique_lock lock(mutex_);
        // ended_ is not notified when a screen size or the feature bits arrive, so the client is
        // asked again every 20 ms. The end of the session still wakes the wait at once.
        while (!done_) {
            VncSize size = client.screenSize();
            if (client.state() == kVncStateConnected &&
                ((size.width > 0 && size.height > 0) || client.appleServerFeatureBits() != 0))
                return true;
            // min() keeps the last sleep from running past the deadline: with 5 ms left it waits 5
            // ms, not 20.
            if (ended_.wait_until(lock,
                                  std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(20)),
                                  [this] { return done_; }))
                return false;
            // Tested after the look at the client, so even a limit of 0 gives one check.
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }

  private:
    // Picks the credentials by --auth. parseOptions() has already made sure that vnc and apple
    // come with a password, and apple with a user.
    void authenticate(VncClient& client) {
        int status;
        if (options_.auth == "none")
            status = client.authenticate(kVncSecurityTypeNone, platform::Dictionary{});
        else if (options_.auth == "vnc")
            status = client.authenticate(kVncSecurityTypeVncPassword, *options_.password);
        else
            status = client.authenticate(kVncSecurityTypeAppleDH, options_.user, options_.password);
        // A failure returned by the call itself is printed here, and the session is closed rather
        // than left waiting for credentials.
        if (status == kVncErrorCodeNoError) return;
        printLine(errorLine(status, ""));
        client.close();
    }
    void finish() {
        // done_ is set under the lock for the same reason as connected_. It never goes back to
        // false, so a second call changes nothing.
        std::lock_guard lock(mutex_);
        done_ = true;
        ended_.notify_all();
    }

    const Options& options_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::atomic<bool> connectedOrEnded_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> firstScreen_{false};
    std::atomic<uint64_t> endState_{0};
    std::string lastDisplaysLine_;  // main queue
};

// Serves as the window's cursor handler and is also called by the headless renderer host, so the
// line looks the same with and without --show.
void printCursorLine(const VncImage& image, const VncPixelPoint& hotSpot) {
    printLine("cursor " + std::to_string(image.width()) + "x" + std::to_string(image.height()) +
              " hot " + std::to_string(hotSpot.x) + "," + std::to_string(hotSpot.y));
}

// The renderer's host: reports new cursors. It puts no screen together: --dump-fb asks the
// renderer for its own, and nothing else here looks at one.
class ProbeRendererHost : public VncHeadlessRendererHost {
  public:
    ProbeRendererHost() : VncHeadlessRendererHost(false) {}

    void rendererUpdatedCursorImage(VncQuartzTiledLayerRenderer& renderer,
                                    const std::shared_ptr<const VncImage>& image,
                                    const VncPixelPoint& centerOffset) override {
        VncHeadlessRendererHost::rendererUpdatedCursorImage(renderer, image, centerOffset);
        // Without an image there is no size to print, so nothing is reported.
        if (image) printCursorLine(*image, centerOffset);
    }
};

// Binary PPM (P6) of an RGB32 image.
bool writePpm(const std::string& path, const VncImage& image) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // The header gives width, height and the largest channel value. The rows follow from the top,
    // three bytes per pixel and without padding.
    std::fprintf(file, "P6\n%u %u\n255\n", image.width(), image.height());
    // The product is made in 64 bits, so three times a large width cannot wrap round.
    std::vector<uint8_t> row(uint64_t(image.width()) * 3);
    for (uint32_t y = 0; y < image.height(); ++y) {
        const uint32_t* pixels = image.scanLine(y);
        for (uint32_t x = 0; x < image.width(); ++x) {
            // Red is in bits 16-23, green in 8-15 and blue in 0-7, and the cast drops the bits
            // above. The pixel 0x00FF8000 becomes the bytes 255, 128, 0.
            row[x * 3] = uint8_t(pixels[x] >> 16);
            row[x * 3 + 1] = uint8_t(pixels[x] >> 8);
            row[x * 3 + 2] = uint8_t(pixels[x]);
        }
        std::fwrite(row.data(), 1, row.size(), file);
    }
    // The results of fwrite() are not checked one by one, as a failure stays in the stream's error
    // flag. fclose() writes out the last buffer and can fail too, for example on a full disk; it
    // stands first in the && so that the file is closed in either case.
    const bool written = !std::ferror(file);
    return std::fclose(file) == 0 && written;
}

// Runs on the main thread, or on the input thread when there is a window. A step that has no
// effect does not stop the ones after it.
void runActions(VncClient& client, const Options& options) {
    for (const Action& action : options.actions) {
        switch (action.kind) {
            // Pointer events go out through their own queue: wait for them, so that keys
            // typed next reach the window under the new position.
            case Action::Kind::Move:
                client.moveMousePointerTo({action.x, action.y});
                // Gives up after 200 rounds of 10 ms, about 2 seconds, and goes on with the next
                // step. Comparing doubles for equality is fine here, since parseMove() only lets
                // whole numbers through.
                for (int i = 0; i < 200; ++i) {
                    VncPoint at = client.mousePosition();
                    if (at.x == action.x && at.y == action.y) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                break;
            case Action::Kind::Click:
                client.mouseClickWithButtons(static_cast<int32_t>(action.number));
                // There is no position to compare after a click, so a fixed pause separates it
                // from the next step.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                break;
            case Action::Kind::Keysym:
                // Down and up are sent as a pair, so that the key is not left held on the remote
                // computer.
                client.sendKeyDown(action.number);
                client.sendKeyUp(action.number);
                break;
            case Action::Kind::Type:
                // The text goes out one whole character at a time, so the bytes of one UTF-8
                // sequence are never split between two calls.
                for (const auto& character : utf8Characters(action.text))
                    client.sendKeyString(character, options.locale);
                break;
            case Action::Kind::Paste:
                // The answer only chooses the line to print; the exit status does not depend on
                // it.
                printLine(client.sendNSPasteboard(TextPasteboard(action.text))
                              ? "paste sent"
                              : "paste unsupported");
                break;
        }
    }
}

// Waits until the main queue has delivered everything queued so far.
// The group is shared with the task, which may run after the wait has given up.
void drainMainQueue() {
    auto group = std::make_shared<platform::DispatchGroup>();
    // Entered before the task is queued: wait() on a group that nobody has entered would return at
    // once.
    group->enter();
    platform::DispatchQueue::main()->async([group] { group->leave(); });
    group->wait(std::chrono::seconds(5));
}

}  // namespace

// Runs one session from start to end: read the options, prepare the client, connect it (to a
// replay file, through the recorder, or to a host with or without a hardware address), feed in the
// input steps, wait, close, and let the main queue empty. Only then are the probe's flags read for
// the exit status and the screen dumped, because the last events may still be on the queue when
// the session closes.
int main(int argc, char** argv) {
    // A replay's or a relay's peer may go first; its end is an error return, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parseOptions(argc, argv);
    // In syslog a larger number is less urgent, so a maximum of LOG_INFO (6) drops only LOG_DEBUG
    // (7).
    if (!options.verbose) platform::SystemLog::setMaximumPriority(LOG_INFO);
    // The window's event loop becomes the main queue, so it comes before anything else.
    std::unique_ptr<ProbeWindow> window;
    if (options.show) {
        // An IPv6 address gets brackets here, since parseOptions() has removed any that were
        // given: ::1 with port 5900 shows as [::1]:5900.
        const std::string title =
            "velmora-probe: " +
            (options.replayFd >= 0
                 ? std::string("replay")
                 : (options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                                : options.host) +
                       ":" + std::to_string(options.port));
        std::string problem;
        window = ProbeWindow::create(argc, argv, title, printCursorLine, problem);
        if (!window) {
            std::fprintf(stderr, "velmora-probe: %s\n", problem.c_str());
            // The status of a bad option, as no session was tried.
            return 2;
        }
    }
    auto probe = std::make_shared<Probe>(options);
    auto host = std::make_shared<ProbeRendererHost>();
    // With a window the picture is drawn by its view's renderer, and cursors arrive through the
    // handler given to create(). host only matters for the renderer made here.
    auto renderer = window ? window->renderer() : VncQuartzTiledLayerRenderer::create(host);
    auto client = VncClient::create(probe);
    client->setRenderingDelegate(renderer);
    if (window) window->setClient(client);
    // Only what was given on the command line is passed on, and all of it before the connect calls
    // below, so the settings are in place when the session starts.
    if (options.encodings) client->setPreferredCodecs(*options.encodings);
    if (options.colorMode) client->setColorMode(*options.colorMode);
    if (options.jpegQuality) {
        // 0 is a real quality, so the test is >= 0; the -1 for off must not reach the quality
        // setter.
        client->setUseTightVncJPEGEncoding(*options.jpegQuality >= 0);
        if (*options.jpegQuality >= 0) client->setTightVncJPEGEncodingQuality(*options.jpegQuality);
    }
    if (options.noExtras) client->setUseScreenSharingExtra(false);
    if (options.shareSession) client->setUseAppleSessionSelection(true);
    client->setNetworkTrafficLogFile(options.captureFd);
    // The observer and the task it queues hold the probe weakly, so neither keeps it alive; a task
    // that runs after it has gone prints nothing.
    std::weak_ptr<Probe> weakProbe = probe;
    client->attachedDisplaysObservable().addObserver(
        [weakProbe](const auto&, const std::vector<VncDisplay>& displays) {
            // Moves the work to the main queue, the only place where lastDisplaysLine_ is touched.
            // The list is copied into the task, which runs after the observer has returned.
            platform::DispatchQueue::main()->async([weakProbe, displays] {
                if (auto p = weakProbe.lock()) p->displaysChanged(displays);
            });
        });

    std::unique_ptr<StreamRecorder> recorder;
    std::unique_ptr<StreamReplayer> replayer;
    // Stays as it is when the replayer or the recorder cannot start; problem then holds the reason
    // that goes into the error line.
    int status = kVncErrorCodeCouldNotReadFromSocket;
    std::string problem;
    if (options.replayFd >= 0) {
        replayer = StreamReplayer::start(
            options.replayFd, [probe] { return probe->connectedOrEnded(); }, problem);
        // The pipe carries bytes one way only, so -1 is passed where the descriptor for the
        // client's writes would go.
        if (replayer) status = client->connectWithInputStream(replayer->takeClientFd(), -1);
    } else if (options.recordFd >= 0) {
        recorder = StreamRecorder::start(options.host, options.port, options.recordFd, problem);
        if (recorder) {
            // A socket pair works in both directions, so the one descriptor serves for reading and
            // for writing.
            int fd = recorder->takeClientFd();
            status = client->connectWithInputStream(fd, fd);
        }
    } else if (options.mac.empty()) {
        status = client->connectToHost(options.host, options.port);
    } else {
        status = client->connectToHost(options.host, options.port, options.mac);
    }
    // On this way out the destructors of the recorder and the replayer stop their tasks and close
    // what they still own.
    if (status != kVncErrorCodeNoError) {
        printLine(errorLine(status, problem));
        return 1;
    }
    // The session's time counts from its connection (a window's from its opening).
    if (!window) probe->waitForConnection(options.connectSeconds);
    // Taken before the input steps, so the time they need counts towards --seconds.
    auto start = std::chrono::steady_clock::now();
    // With a window the main thread runs its loop (and the main queue), so the input
    // actions wait for the server on a thread of their own.
    auto act = [&] {
        // With a window this starts before the session is connected, so it allows for both times:
        // 30 + 10 = 40 seconds with the defaults. If the server's initialisation does not come,
        // the steps are skipped.
        if (probe->waitForInitialisation(*client, options.connectSeconds + options.seconds))
            runActions(*client, options);
    };
    std::thread actor;
    if (!options.actions.empty()) {
        if (window)
            actor = std::thread(act);
        else
            act();
    }
    bool endedByItself;
    if (window) {
        endedByItself =
            window->run(options.secondsGiven ? std::optional(options.seconds) : std::nullopt,
                        [probe] { return probe->hasEnded(); });
    } else if (!probe->wasConnected()) {
        // The session either ended early or did not connect in time. There is nothing more to wait
        // for; this only notes which of the two it was.
        endedByItself = probe->hasEnded();
    } else {
        // If typing took 3 of 10 seconds, 7 are left to wait. Steps that took longer than the
        // limit would give a negative rest; max() makes it 0, and the wait becomes a single check.
        double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        endedByItself = probe->waitForEnd(std::max(0.0, options.seconds - spent));
    }
    // close() is called only for a session that has not ended yet. True means that the probe ended
    // it, at the deadline or because the window was closed, which is the normal end.
    bool closedAtDeadline = !endedByItself && client->close() == kVncErrorCodeNoError;
    // Lets the events queued so far, such as those of the close, be printed and noted. With a
    // window the main thread itself has to run the loop for that: blocking it on a group would
    // hold up the very queue it waits for.
    if (window)
        window->drain();
    else
        drainMainQueue();
    if (actor.joinable()) actor.join();  // the session's end has reached it by now
    if (replayer) replayer->finish();
    // Closes the record file. An error in doing so is printed but does not change the exit status.
    if (recorder) recorder->finish();

    int exitCode = closedAtDeadline ? 0 : 1;
    // The end of the replay file reaches the client as a server that has hung up, which is how a
    // replay normally finishes.
    if (replayer && probe->endState() == kVncStateServerDisconnected) exitCode = 0;
    // A session that never got as far as a screen is no success, however it ended.
    if (exitCode == 0 && !probe->wasConnected()) {
        std::fprintf(stderr, "velmora-probe: the session never got connected\n");
        exitCode = 1;
    } else if (exitCode == 0 && !probe->firstScreenArrived()) {
        std::fprintf(stderr, "velmora-probe: the first screen never arrived\n");
        exitCode = 1;
    }
    if (options.dumpPath) {
        // The renderer is still held here, so the screen can be asked for after the session has
        // closed. This happens for a failed session too, which may have a partial screen worth
        // seeing.
        auto image = renderer->screenImage();
        if (!image) {
            std::fprintf(stderr, "velmora-probe: no screen to dump\n");
            // A dump that was asked for and not written turns a success into a failure.
            exitCode = 1;
        } else if (!writePpm(*options.dumpPath, *image)) {
            std::fprintf(stderr, "velmora-probe: cannot write %s\n", options.dumpPath->c_str());
            exitCode = 1;
        }
    }
    // The client was given the capture descriptor, so main() lets go of the client before closing
    // it.
    client.reset();
    if (options.captureFd >= 0) ::close(options.captureFd);
    return exitCode;
}
