#include "app/Diagnostics/BRVAppDiagnostics.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QStandardPaths>
#include <QSysInfo>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/TVOMainBundle.h"
#include "platform/files/FileContents.h"
#include "platform/files/StandardPaths.h"
#include "platform/syslog/SystemLog.h"

namespace {

// Used when the resource cannot be read, so a report can still be saved or attached.
constexpr char kFallbackTemplate[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>#APP_NAME# Diagnostics Report</title></head>
<body>
<h1>#APP_NAME# #APP_SHORT_VERSION# (#APP_BUILD_NUMBER#)</h1>
<ul>
<li><span>Status:</span> #APP_STATUS#</li>
<li><span>Date:</span> #REPORT_DATE#</li>
<li><span>Computer:</span> #HARDWARE_NAME# (#HARDWARE_PLATFORM#, #HARDWARE_PLATFORM_CODE#)</li>
<li><span>System:</span> #HARDWARE_OS# #HARDWARE_OS_VERSION#</li>
<li><span>Disk:</span> #HARDWARE_FREE_DISK_SPACE# free of #HARDWARE_TOT_DISK_SPACE#</li>
<li><span>Displays:</span> #HARDWARE_DISPLAYS#</li>
<li><span>Locale:</span> #HARDWARE_LOCALE#</li>
<li><span>Jailbroken:</span> #HARDWARE_JB#</li>
<li><span>iCloud:</span> #ICLOUD_STATUS#</li>
<li><span>Sandboxed:</span> #APP_SANDBOXED#</li>
</ul>
<!-- EXTRA_INFO -->
</body></html>
)";

std::mutex templateMutex;
std::optional<std::string> cachedTemplate;
std::string templateDirectoryOverride;

std::string templateText() {
    std::lock_guard lock(templateMutex);
    if (cachedTemplate) return *cachedTemplate;
    const std::string directory = templateDirectoryOverride.empty() ? platform::resourceDirectory()
                                                                    : templateDirectoryOverride;
    const auto file =
        platform::readFile(directory + "/" + BRVAppDiagnostics::kTemplateName, 4u << 20);
    if (!file.ok()) {
        platform::SystemLog::send(
            3, "", "Cannot load app diagnostics template! " + platform::errorText(file.error));
        return kFallbackTemplate;
    }
    cachedTemplate = std::string(file.bytes.begin(), file.bytes.end());
    return *cachedTemplate;
}

bool matchesIgnoringCase(const std::string& text, size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// Replaces every occurrence of each key (ignoring case) in one pass, so that nothing a value
// brings in is replaced again.
std::string replacingInOnePass(
    const std::string& text, const std::vector<std::pair<std::string, std::string>>& replacements) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [key, value] : replacements) {
            if (!key.empty() && matchesIgnoringCase(text, i, key)) {
                out += value;
                i += key.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::string orNotAvailable(std::string text) {
    return text.empty() ? "N/A" : text;
}

std::string displaysString() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return {};
    std::string out;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect frame = screen->geometry();
        out += QString("{{%1, %2}, {%3, %4}}@%5X  ")
                   .arg(frame.x())
                   .arg(frame.y())
                   .arg(frame.width())
                   .arg(frame.height())
                   .arg(QString::number(screen->devicePixelRatio(), 'f', 0))
                   .toStdString();
    }
    return out;
}

std::string documentsDirectory() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents.isEmpty() ? platform::homeDirectory() : documents.toStdString();
}

std::string operatingSystemString() {
    return (QSysInfo::prettyProductName() + " (" + QSysInfo::kernelType() + " " +
            QSysInfo::kernelVersion() + ")")
        .toStdString();
}

}  // namespace

void BRVDiagnosticsSection::set(const std::string& label, const std::string& value,
                                bool preformatted) {
    for (auto& item : items) {
        if (item.label == label) {
            item.value = value;
            item.preformatted = preformatted;
            return;
        }
    }
    items.push_back({label, value, preformatted});
}

std::string BRVHTMLEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string BRVAppDiagnostics::reportFromTemplate(
    const std::string& templateText, const std::string& status,
    const std::optional<BRVDiagnosticsExtraInfo>& extraInfo) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"#APP_NAME#", TVOInfoString("CFBundleName")},
        {"#HARDWARE_NAME#", orNotAvailable(computerName())},
        {"#HARDWARE_PLATFORM#", hardwareModelString()},
        {"#HARDWARE_PLATFORM_CODE#", hardwareMachineString()},
        {"#HARDWARE_OS#", operatingSystemString()},
        {"#HARDWARE_OS_VERSION#", ""},
        {"#HARDWARE_TOT_DISK_SPACE#", byteCountString(totalDiskSpace())},
        {"#HARDWARE_FREE_DISK_SPACE#", byteCountString(freeDiskSpace())},
        {"#HARDWARE_DISPLAYS#", displaysString()},
        {"#HARDWARE_LOCALE#", QLocale::system().name().toStdString()},
        {"#APP_SHORT_VERSION#", TVOInfoString("CFBundleShortVersionString")},
        {"#APP_BUILD_NUMBER#", TVOInfoString("CFBundleVersion")},
        {"#APP_STATUS#", status},
        {"#REPORT_DATE#", QLocale::system()
                              .toString(QDateTime::currentDateTime(), QLocale::LongFormat)
                              .toStdString()},
        {"#HARDWARE_JB#", "NO"},
        {"#ICLOUD_STATUS#", "Unavailable"},
        {"#APP_SANDBOXED#", sandboxContainerIdentifier() ? "YES" : "NO"},
    };
    std::vector<std::pair<std::string, std::string>> escaped;
    escaped.reserve(values.size());
    for (const auto& [key, value] : values) escaped.emplace_back(key, BRVHTMLEscaped(value));
    std::string report = replacingInOnePass(templateText, escaped);

    if (!extraInfo) return report;
    for (const auto& section : *extraInfo) {
        std::string text = "\n\n<h2>" + BRVHTMLEscaped(section.title) + "</h2>\n<ul>\n";
        for (const auto& item : section.items) {
            const std::string value = item.preformatted
                                          ? "<pre>" + BRVHTMLEscaped(item.value) + "</pre>"
                                          : BRVHTMLEscaped(item.value);
            text += "<li><span>" + BRVHTMLEscaped(item.label) + ":</span> " + value + "</li>";
        }
        text += "</ul>\n\n";
        text += kExtraInfoMarker;
        report = replacingInOnePass(report, {{kExtraInfoMarker, text}});
    }
    return report;
}

std::string BRVAppDiagnostics::diagnosticReportWithStatus(
    const std::string& status, const std::optional<BRVDiagnosticsExtraInfo>& extraInfo) {
    return reportFromTemplate(templateText(), status, extraInfo);
}

void BRVAppDiagnostics::setTemplateDirectoryForTesting(const std::string& directory) {
    std::lock_guard lock(templateMutex);
    templateDirectoryOverride = directory;
    cachedTemplate.reset();
}

std::string hardwareModelString() {
    const std::string vendor = readFirstLine("/sys/class/dmi/id/sys_vendor");
    const std::string product = readFirstLine("/sys/class/dmi/id/product_name");
    if (product.empty()) return "N/A";
    return vendor.empty() ? product : vendor + " " + product;
}

std::string hardwareMachineString() {
    utsname name{};
    if (uname(&name) != 0) return {};
    return name.machine;
}

std::string computerName() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0) return {};
    return host.data();
}

bool sandboxContainerIdentifier() {
    return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
}

uint64_t totalDiskSpace() {
    struct statvfs fs {};
    if (statvfs(documentsDirectory().c_str(), &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
}

uint64_t freeDiskSpace() {
    struct statvfs fs {};
    if (statvfs(documentsDirectory().c_str(), &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string byteCountString(uint64_t count) {
    // QString::number formats with a dot whatever the process's C locale says.
    const auto fixed = [](double value, int decimals) {
        return QString::number(value, 'f', decimals).toStdString();
    };
    if (count == 0) return "Empty";
    if (count < 1024) return std::to_string(count) + " bytes";
    if (count < 1048576) return fixed(count / 1024.0, 1) + " KB";
    if (count < 1073741824) return fixed(count / 1048576.0, 2) + " MB";
    return fixed(count / 1073741824.0, 3) + " GB";
}
