// Connection links kept as text. A link typed into the open-link sheet or handed over on
// the command line is kept exactly as received: window identifiers and per-URL credential
// keys are made from that text, and QUrl would rewrite it (lower-cased hosts, re-escaped
// paths). QUrl is used only when a browser is opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The lenient syntax check of a link: a scheme ("letter *( letter / digit / + - . )")
// followed by ":", then only printable ASCII without blanks or any of " < > \ ^ ` { | },
// and every "%" followed by two hexadecimal digits ("%20" is fine anywhere). Bracketed
// IPv6 literals pass as hosts.
bool TVOIsValidLinkText(std::string_view text);

// The link's scheme ahead of "://", lower-cased, and what follows it; nothing when the
// text has no "://".
struct TVOLinkParts {
    std::string scheme;
    std::string remainder;
};
std::optional<TVOLinkParts> TVOSplitLink(std::string_view link);

// The link with any password removed, for log lines: "vnc://user:secret@host" becomes
// "vnc://user:***@host", and a "password=" query value becomes "password=***".
std::string TVORedactedLink(std::string_view link);

// The link with any password left out: "vnc://user:secret@host?password=x&y=1" becomes
// "vnc://user@host?y=1". What documents and file names may keep of a link.
std::string TVOLinkWithoutPassword(std::string_view link);

// Percent escapes decoded as UTF-8 bytes; a "%" not followed by two hexadecimal digits
// stays as it is.
std::string TVOPercentDecoded(std::string_view text);
