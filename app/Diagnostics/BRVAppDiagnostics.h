// The diagnostics report: one HTML page about the computer, the application and its state,
// built from the resource "template.html" with sections the caller adds.
//
// Every value, label and title is HTML-escaped before it goes in, and placeholders are
// filled in one pass over the template, so text that looks like markup or like another
// placeholder (a screen named "<b>#APP_NAME#</b>") is shown as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One section of the report: a title and its lines in the order they were set. Setting a
// label again replaces its value in place (computers are keyed by name, so two of one name
// give one line, the later one).
struct BRVDiagnosticsSection {
    struct Item {
        std::string label;
        std::string value;
        bool preformatted = false;  // shown in a <pre> block (the log)
    };

    std::string title;
    std::vector<Item> items;

    void set(const std::string& label, const std::string& value, bool preformatted = false);
};

using BRVDiagnosticsExtraInfo = std::vector<BRVDiagnosticsSection>;

class BRVAppDiagnostics {
  public:
    static constexpr char kTemplateName[] = "template.html";
    static constexpr char kExtraInfoMarker[] = "<!-- EXTRA_INFO -->";

    // The report for `status` with the sections of `extraInfo` added after the template's
    // own, in order. Without a readable template the report is a plain page of the same
    // values, so a report can always be built.
    static std::string diagnosticReportWithStatus(
        const std::string& status, const std::optional<BRVDiagnosticsExtraInfo>& extraInfo);

    // Fills `templateText` (exposed for tests; the report uses the cached resource).
    static std::string reportFromTemplate(const std::string& templateText,
                                          const std::string& status,
                                          const std::optional<BRVDiagnosticsExtraInfo>& extraInfo);

    // The template is read once and kept; a failed read is logged and tried again next time.
    // Tests point the lookup at another folder (empty: the resource folder) and forget the
    // cached one.
    static void setTemplateDirectoryForTesting(const std::string& directory);
};

// "&", "<", ">", '"' and "'" as entities; everything else as it is.
std::string BRVHTMLEscaped(const std::string& text);

// The computer's model ("/sys/class/dmi/id" vendor and product), "N/A" when unknown.
std::string hardwareModelString();
// The machine architecture (uname).
std::string hardwareMachineString();
// The computer's name: PRETTY_HOSTNAME of /etc/machine-info, else the host name.
std::string computerName();
// Whether the environment names a sandbox container ("APP_SANDBOX_CONTAINER_ID").
bool sandboxContainerIdentifier();
// Size and free space of the volume holding the user's Documents folder; 0 when unknown.
uint64_t totalDiskSpace();
uint64_t freeDiskSpace();
// "Empty", "%qu bytes", "%.1f KB", "%.2f MB" or "%.3f GB".
std::string byteCountString(uint64_t count);
