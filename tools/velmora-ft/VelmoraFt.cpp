// velmora-ft: downloads and uploads files over Apple's file-transfer messages.
//
//   velmora-ft --host H [--port P] [--auth none|vnc|apple] [--user U] [--password-file F]
//              [--cancel-after-bytes N] [--seconds N] COMMAND ARGUMENTS…
//   download REMOTE_PATH… DEST     the remote items into the local folder DEST
//   upload LOCAL_PATH… REMOTE_DIR  the local items into the remote folder REMOTE_DIR
//   dragout DEST                   what the server's drag-out names, into DEST
//   dragin FILE…                   offers the files, then uploads them where the server asks
//
// One JSON object per line on stdout: {"event":"progress",…}, {"event":"error","url":…} (once
// per item), {"event":"dragout",…}, {"event":"dragin",…}, {"event":"session-error",…} and
// finally {"event":"complete",…}. Exit status: 0 when the batch completed without errors, 1
// when it completed with errors (a cancel is one), 2 for bad options, 3 when the session
// failed or ended first, or the server does not offer what the command needs. The password
// comes from VELMORA_PASSWORD or --password-file, never from the command line.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "velmora/filetransfer/VncFileDownloader.h"
#include "velmora/filetransfer/VncFileUploader.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncText.h"

using namespace velmora;

namespace {

constexpr int kExitDone = 0;
constexpr int kExitErrors = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSession = 3;

constexpr const char* kUsage =
    "usage: velmora-ft --host H [--port P] [--auth none|vnc|apple] [--user U]\n"
    "                  [--password-file F] [--cancel-after-bytes N] [--seconds N] COMMAND\n"
    "  download REMOTE_PATH... DEST\n"
    "  upload LOCAL_PATH... REMOTE_DEST_DIR\n"
    "  dragout DEST\n"
    "  dragin FILE...\n"
    "The password is read from VELMORA_PASSWORD or from the first line of --password-file.\n";

struct Options {
    std::string host;
    uint16_t port = kVncDefaultTcpPort;
    std::string auth = "none";
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<uint64_t> cancelAfterBytes;
    double seconds = 0;  // no limit
    std::string command;
    std::vector<std::string> arguments;
};

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "velmora-ft: " << why << "\n" << kUsage;
    std::exit(kExitUsage);
}

bool parseNumber(const std::string& text, unsigned long long high, unsigned long long& out) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out <= high;
}

std::string readPasswordFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) fail("cannot read password file " + path);
    std::string line;
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    std::optional<std::string> passwordFile;
    int i = 1;
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option.rfind("--", 0) != 0 && option != "-h") break;
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(option + " needs a value");
            return argv[++i];
        };
        unsigned long long number;
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            std::exit(kExitDone);
        } else if (option == "--host") {
            o.host = value();
        } else if (option == "--port") {
            if (!parseNumber(value(), 65535, number) || number == 0) fail("--port needs 1-65535");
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
            fail("the password is never taken from the command line");
        } else if (option == "--cancel-after-bytes") {
            if (!parseNumber(value(), UINT64_MAX, number))
                fail("--cancel-after-bytes needs a count");
            o.cancelAfterBytes = number;
        } else if (option == "--seconds") {
            if (!parseNumber(value(), 7 * 24 * 3600, number)) fail("--seconds needs 0-604800");
            o.seconds = static_cast<double>(number);
        } else {
            fail("unknown option " + option);
        }
    }
    if (o.host.empty()) fail("--host is needed");
    if (i >= argc) fail("a command is needed");
    o.command = argv[i++];
    for (; i < argc; ++i) o.arguments.push_back(argv[i]);
    if (o.command == "download" || o.command == "upload") {
        if (o.arguments.size() < 2) fail(o.command + " needs at least one item and a destination");
    } else if (o.command == "dragout") {
        if (o.arguments.size() != 1) fail("dragout needs one destination folder");
    } else if (o.command == "dragin") {
        if (o.arguments.empty()) fail("dragin needs at least one file");
    } else {
        fail("unknown command " + o.command);
    }
    if (const char* fromEnvironment = std::getenv("VELMORA_PASSWORD");
        fromEnvironment && *fromEnvironment)
        o.password = fromEnvironment;
    if (passwordFile) o.password = readPasswordFile(*passwordFile);
    if (o.auth != "none" && !o.password) fail("--auth " + o.auth + " needs a password");
    if (o.auth == "apple" && !o.user) fail("--auth apple needs --user");
    return o;
}

// JSON ------------------------------------------------------------------------------------

std::string jsonString(const std::string& text) {
    const bool utf8 =
        VncIsValidUtf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::string out = "\"";
    char escaped[8];
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || (c >= 0x80 && !utf8) || c == 0x7F) {
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonNumber(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string urlOf(const std::string& path) {
    return VncFileURL::fileURLWithPath(path).absoluteString();
}

std::mutex printMutex;

void printLine(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The tool ----------------------------------------------------------------------------------

class Tool : public VncClientDelegate,
             public VncFileDownloaderDelegate,
             public VncFileUploaderDelegate {
  public:
    explicit Tool(const Options& options) : options_(options) {}

    std::shared_ptr<VncClient> client;
    std::shared_ptr<VncFileDownloader> downloader;
    std::vector<std::shared_ptr<VncFileDownload>> downloads;
    std::shared_ptr<VncFileUploader> uploader;
    std::vector<std::shared_ptr<VncFileUpload>> uploads;

    // Session.
    void vncClientStateChangedFromState(VncClient& c, uint64_t, uint64_t newState) override {
        if (newState == kVncStateAwaitingAuthentication) authenticate(c);
        if (newState == kVncStateSelectingSession) c.requestToShareExistingUserSession(true);
        if (newState == kVncStateServerDisconnected)
            printLine("{\"event\":\"session-error\",\"reason\":\"the server closed the session\"}");
        std::lock_guard lock(mutex_);
        if (newState == kVncStateConnected) connected_ = true;
        if (newState >= kVncStateClosed) ended_ = true;
        changed_.notify_all();
    }
    void vncClientErrorOccured(VncClient&, const platform::Error& error) override {
        std::string line =
            "{\"event\":\"session-error\",\"code\":" + std::to_string(error.code()) +
            ",\"name\":" + jsonString(VncErrorStringFromCode(error.code()).value_or("unknown"));
        const platform::Value& reason = error.userInfo()[kVncErrorReasonKey];
        if (reason.isString()) line += ",\"reason\":" + jsonString(reason.asString());
        printLine(line + "}");
    }

    // Downloads.
    void fileDownloaderDidProgress(VncFileDownloader&, double fraction,
                                   const std::map<std::string, platform::Dictionary>&,
                                   uint32_t completed, uint32_t of,
                                   const VncFileTransferErrors& errors) override {
        printLine("{\"event\":\"progress\",\"fraction\":" + jsonNumber(fraction) +
                  ",\"completedFiles\":" + std::to_string(completed) +
                  ",\"totalFiles\":" + std::to_string(of) + "}");
        printErrors(errors);
        uint64_t bytes = 0;
        for (const auto& d : downloads) bytes += d->receivedTotalBytes();
        if (shouldCancel(bytes) && downloader) downloader->cancelDownloads();
    }
    void fileDownloaderCompletedDownloadsWithTopLevelURLs(
        VncFileDownloader&, const std::vector<std::string>& urls,
        const VncFileTransferErrors& errors) override {
        complete(urls, errors);
    }

    // Uploads.
    void fileUploaderDidProgress(VncFileUploader&, double fraction,
                                 const std::map<std::string, double>&,
                                 const std::map<std::string, platform::Error>& errors) override {
        printLine("{\"event\":\"progress\",\"fraction\":" + jsonNumber(fraction) + "}");
        printErrors(errors);
        uint64_t bytes = 0;
        for (const auto& u : uploads) bytes += u->sentBytes();
        if (shouldCancel(bytes) && uploader) uploader->cancelUploads();
    }
    void fileUploaderCompletedUploadOfFiles(
        VncFileUploader&, const std::vector<std::string>& files, const std::vector<std::string>&,
        const std::map<std::string, platform::Error>& errors) override {
        complete(files, errors);
    }

    // Waits until `done` holds, the session ends or the deadline passes; false unless done.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return done() || ended_ || timedOut(); };
        while (!ready()) changed_.wait_for(lock, std::chrono::milliseconds(100));
        return done();
    }
    // Connected, and ServerInit read: the session reaches state 7 before it sends ClientInit
    // and reads ServerInit, which carries the feature bits. A server that names itself or
    // sends feature bits shows that; otherwise a short wait stands in.
    bool connected() {
        if (!waitFor([this] { return connected_; })) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (client->screenName().empty() && client->appleServerFeatureBits() == 0 &&
               std::chrono::steady_clock::now() < end && !ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !ended();
    }
    // The end of the session ends running transfers with an error: their completion follows.
    bool completed() {
        std::unique_lock lock(mutex_);
        std::optional<std::chrono::steady_clock::time_point> endSeen;
        for (;;) {
            if (completed_) return true;
            if (timedOut()) return false;
            if (ended_ && !endSeen) endSeen = std::chrono::steady_clock::now();
            if (endSeen && std::chrono::steady_clock::now() - *endSeen > std::chrono::seconds(5))
                return false;
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    bool completedWithoutErrors() {
        std::lock_guard lock(mutex_);
        return completed_ && errorCount_ == 0;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    void notify() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    std::mutex& mutex() { return mutex_; }
    std::condition_variable& changed() { return changed_; }

  private:
    void authenticate(VncClient& c) {
        int status;
        if (options_.auth == "none")
            status = c.authenticate(kVncSecurityTypeNone, platform::Dictionary{});
        else if (options_.auth == "vnc")
            status = c.authenticate(kVncSecurityTypeVncPassword, *options_.password);
        else
            status = c.authenticate(kVncSecurityTypeAppleDH, options_.user, options_.password);
        if (status == kVncErrorCodeNoError) return;
        printLine("{\"event\":\"session-error\",\"code\":" + std::to_string(status) + "}");
        c.close();
    }

    bool shouldCancel(uint64_t bytes) {
        if (!options_.cancelAfterBytes || bytes < *options_.cancelAfterBytes) return false;
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        cancelled_ = true;
        return true;
    }

    template <typename Errors>
    void printErrors(const Errors& errors) {
        for (const auto& [path, error] : errors) {
            {
                std::lock_guard lock(mutex_);
                if (!printedErrors_.insert(path).second) continue;
            }
            printLine("{\"event\":\"error\",\"url\":" + jsonString(urlOf(path)) + ",\"domain\":" +
                      jsonString(error.domain()) + ",\"code\":" + std::to_string(error.code()) +
                      ",\"message\":" + jsonString(error.localizedDescription()) + "}");
        }
    }

    template <typename Errors>
    void complete(const std::vector<std::string>& paths, const Errors& errors) {
        printErrors(errors);
        std::string urls;
        for (const auto& p : paths) urls += (urls.empty() ? "" : ",") + jsonString(urlOf(p));
        printLine("{\"event\":\"complete\",\"urls\":[" + urls +
                  "],\"errors\":" + std::to_string(errors.size()) + "}");
        std::lock_guard lock(mutex_);
        completed_ = true;
        errorCount_ = errors.size();
        changed_.notify_all();
    }

    bool timedOut() const {
        return options_.seconds > 0 && std::chrono::steady_clock::now() - start_ >
                                           std::chrono::duration<double>(options_.seconds);
    }

    const Options& options_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool ended_ = false;
    bool completed_ = false;
    bool cancelled_ = false;
    size_t errorCount_ = 0;
    std::set<std::string> printedErrors_;
};

void download(Tool& tool, const std::vector<VncFileURL>& remote) {
    std::vector<std::weak_ptr<VncFileDownloadDelegate>> delegates(remote.size(), tool.downloader);
    tool.downloads = tool.client->requestDownloadOfRemoteFiles(remote, delegates);
    tool.downloader->setDownloads(tool.downloads);
}

void upload(Tool& tool, const std::vector<std::string>& local, const std::string& remote,
            const std::shared_ptr<Tool>& delegate) {
    std::vector<std::string> paths;
    for (const auto& p : local) paths.push_back(absolute(p));
    tool.uploads = tool.client->beginFileUploads(static_cast<uint32_t>(paths.size()),
                                                 VncFileURL::fileURLWithPath(remote));
    tool.uploader = VncFileUploader::create(tool.uploads, paths, delegate);
    tool.uploader->beginUploads();
}

// Waits until the main queue has delivered everything queued so far.
// The group is shared with the task, which may run after the wait has given up.
void drainMainQueue() {
    auto group = std::make_shared<platform::DispatchGroup>();
    group->enter();
    platform::DispatchQueue::main()->async([group] { group->leave(); });
    group->wait(std::chrono::seconds(5));
}

int run(const Options& options, const std::shared_ptr<Tool>& tool) {
    tool->client = VncClient::create(tool);
    // The Apple block of ServerInit, with the feature bits, comes with session selection.
    tool->client->setUseAppleSessionSelection(true);
    if (tool->client->connectToHost(options.host, options.port) != kVncErrorCodeNoError ||
        !tool->connected())
        return kExitSession;

    const auto& args = options.arguments;
    if (options.command == "download") {
        std::vector<VncFileURL> remote;
        for (size_t i = 0; i + 1 < args.size(); ++i)
            remote.push_back(VncFileURL::fileURLWithPath(args[i]));
        tool->downloader = VncFileDownloader::create(absolute(args.back()), tool, tool->client);
        download(*tool, remote);
    } else if (options.command == "upload") {
        upload(*tool, std::vector<std::string>(args.begin(), args.end() - 1), args.back(), tool);
    } else if (options.command == "dragout") {
        // Shared with the handler, which may still run after a time-out.
        auto named = std::make_shared<std::optional<std::vector<VncFileURL>>>();
        auto handle = tool->client->beginDragoutSequenceWithHandler(
            [tool, named](uint32_t handle, const std::vector<VncFileURL>& urls,
                          const std::optional<std::vector<uint8_t>>& image) {
                std::string list;
                for (const auto& u : urls)
                    list += (list.empty() ? "" : ",") + jsonString(u.absoluteString());
                printLine("{\"event\":\"dragout\",\"handle\":" + std::to_string(handle) +
                          ",\"urls\":[" + list +
                          "],\"imageBytes\":" + std::to_string(image ? image->size() : 0) + "}");
                std::lock_guard lock(tool->mutex());
                *named = urls;
                tool->changed().notify_all();
            });
        if (!handle) {
            printLine("{\"event\":\"session-error\",\"reason\":\"the server offers no drag-out\"}");
            return kExitSession;
        }
        if (!tool->waitFor([named] { return named->has_value(); })) return kExitSession;
        tool->downloader = VncFileDownloader::create(absolute(args[0]), tool, tool->client);
        download(*tool, **named);
    } else {  // dragin
        std::vector<VncFileURL> files;
        for (const auto& p : args) files.push_back(VncFileURL::fileURLWithPath(absolute(p)));
        auto destination = std::make_shared<std::optional<VncFileURL>>();
        auto handle = tool->client->beginDraginSequenceWithFileURLs(
            files, [tool, destination](uint32_t handle, const VncFileURL& url) {
                printLine("{\"event\":\"dragin\",\"handle\":" + std::to_string(handle) +
                          ",\"destination\":" + jsonString(url.absoluteString()) + "}");
                std::lock_guard lock(tool->mutex());
                *destination = url;
                tool->changed().notify_all();
            });
        if (!handle) {
            printLine("{\"event\":\"session-error\",\"reason\":\"the server offers no drag-in\"}");
            return kExitSession;
        }
        if (!tool->waitFor([destination] { return destination->has_value(); })) return kExitSession;
        upload(*tool, args, (*destination)->path(), tool);
    }
    // An empty batch (a drag-out of nothing) completes through the downloader like any other.
    if (!tool->completed()) return kExitSession;
    return tool->completedWithoutErrors() ? kExitDone : kExitErrors;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    auto tool = std::make_shared<Tool>(options);
    int status = run(options, tool);
    if (status == kExitSession && !tool->ended())
        printLine(
            "{\"event\":\"session-error\",\"reason\":\"the session did not get there in time\"}");
    if (tool->client) tool->client->close();
    drainMainQueue();
    tool->client.reset();
    return status;
}
