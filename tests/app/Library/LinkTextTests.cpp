// The open-link rule, the link syntax check, redaction and the "tevalo://" name lookup.
#include <gtest/gtest.h>

#include "app/Library/TVOLinkText.h"
#include "app/Library/TVOOpenLinkRule.h"
#include "app/Library/TVOScreenLookup.h"
#include "app/Models/TVOScreen.h"

namespace {

struct RuleCase {
    const char* text;
    bool enabled;
};

TEST(OpenLinkRule, EnablesOnlyForASupportedPrefixWithSomethingAfterIt) {
    const RuleCase cases[] = {
        {"", false},
        {"vnc://", false},
        {"vnc://h", true},
        {"VNC://host", false},  // case-sensitive; the scheme is lower-cased only after OK
        {" vnc://host", false},
        {"xvnc://host", false},
        {"tevalo://Office", true},
        {"tevalo://", false},
        {"quendal://ABC123", true},
        {"ssh://user@host:22", true},
        {"http://example.com", false},
        {"vnc:/host", false},
        {"vnc://host with blank", true},  // the rule passes; the syntax check refuses later
    };
    for (const RuleCase& c : cases)
        EXPECT_EQ(TVOOpenLinkButtonEnabled(c.text), c.enabled) << '"' << c.text << '"';
}

struct SyntaxCase {
    const char* text;
    bool valid;
};

TEST(LinkText, LenientSyntaxCheck) {
    const SyntaxCase cases[] = {
        {"vnc://host", true},
        {"tevalo://Office%20Mac", true},
        {"tevalo://Office%20Mac%20", true},
        {"vnc://user:pa%24s@host:5901?password=x&y=1", true},
        {"vnc://[fe80::1%25eth0]:5900", true},
        {"vnc://[::1]", true},
        {"ssh://me@host.local.", true},
        {"vnc://host with blank", false},
        {"vnc://host\t", false},
        {"vnc://a\"b", false},
        {"vnc://a<b", false},
        {"vnc://a>b", false},
        {"vnc://a\\b", false},
        {"vnc://a^b", false},
        {"vnc://a`b", false},
        {"vnc://a{b", false},
        {"vnc://a|b", false},
        {"vnc://a}b", false},
        {"vnc://M\xC3\xA4"
         "c",
         false},  // non-ASCII
        {"vnc://a%2", false},
        {"vnc://a%zz", false},
        {"vnc://a%", false},
        {"", false},
        {"://host", false},
        {"1vnc://host", false},
        {"host", false},
    };
    for (const SyntaxCase& c : cases)
        EXPECT_EQ(TVOIsValidLinkText(c.text), c.valid) << '"' << c.text << '"';
    // The link is the text as typed, never rewritten.
    EXPECT_EQ(TVOOpenLinkFromText("vnc://Host.Example/%41"), "vnc://Host.Example/%41");
    EXPECT_FALSE(TVOOpenLinkFromText("vnc://h ost"));
}

TEST(LinkText, SplitLowerCasesTheSchemeOnly) {
    auto parts = TVOSplitLink("TeVaLo://Office%20Mac");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "tevalo");
    EXPECT_EQ(parts->remainder, "Office%20Mac");
    EXPECT_FALSE(TVOSplitLink("vnc:host"));
}

TEST(LinkText, PasswordsAreRedacted) {
    const std::pair<const char*, const char*> cases[] = {
        {"vnc://user:secret@host:5900", "vnc://user:***@host:5900"},
        {"vnc://user@host", "vnc://user@host"},
        {"vnc://host?password=secret&x=1", "vnc://host?password=***&x=1"},
        {"vnc://host?x=1&PASSWORD=s3#frag", "vnc://host?x=1&PASSWORD=***#frag"},
        {"ssh://a:b@c/path?password=", "ssh://a:***@c/path?password=***"},
        {"tevalo://Office", "tevalo://Office"},
    };
    for (const auto& [link, redacted] : cases) EXPECT_EQ(TVORedactedLink(link), redacted) << link;
    const std::pair<const char*, const char*> stripped[] = {
        {"vnc://user:secret@host:5900", "vnc://user@host:5900"},
        {"vnc://host?password=s&x=1", "vnc://host?x=1"},
        {"vnc://host?x=1&Password=s#f", "vnc://host?x=1#f"},
        {"vnc://host?password=s", "vnc://host"},
        {"ssh://a@b/p", "ssh://a@b/p"},
    };
    for (const auto& [link, out] : stripped) EXPECT_EQ(TVOLinkWithoutPassword(link), out) << link;
}

std::shared_ptr<TVOScreen> screen(const std::string& name, const std::string& host) {
    auto s = TVOScreen::newScreen();
    s->settings()["name"] = name;
    s->settings()["hostname"] = host;
    return s;
}

TEST(ScreenLookup, NamesWithEscapesCaseAndTrailingDots) {
    const TVOScreenList list = {screen("Studio", "studio.local"), screen("Office Mac", "x.local"),
                                screen("Other", "office mac."), screen("Lab", "lab.example.com.")};
    const std::pair<const char*, const char*> cases[] = {
        {"Office%20Mac", "Office Mac"},  // the name wins over the later host name
        {"OFFICE%20MAC", "Office Mac"},
        {"studio.local", "Studio"},
        {"STUDIO.LOCAL", "Studio"},
        {"lab.example.com", "Lab"},  // host name with a trailing dot
        {"lab.example.com.", "Lab"},
        {"nothing", nullptr},
        {"", nullptr},
        {"%", nullptr},
    };
    for (const auto& [name, expected] : cases) {
        auto found = TVOScreenNamed(list, name);
        if (!expected) {
            EXPECT_FALSE(found) << name;
        } else {
            ASSERT_TRUE(found) << name;
            EXPECT_EQ(found->name().value_or(""), expected) << name;
        }
    }
    // Only the host name of "Other" matches "office mac" followed by a dot.
    const TVOScreenList hosts = {screen("Other", "office mac.")};
    ASSERT_TRUE(TVOScreenNamed(hosts, "Office%20Mac"));
}

}  // namespace
