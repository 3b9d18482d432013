// The clipboard bridge on a pasteboard in memory and a virtual clock (poll, checksums, echo
// detection, type choice, received content), the RTF reader against hostile documents, and
// the pasteboard over QClipboard (offscreen): its own writes are never counted as changes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <filesystem>
#include <fstream>

#include "app/Session/TVOPasteboard.h"
#include "app/Session/TVOPasteboardContentManager.h"
#include "app/Session/TVORtfText.h"
#include "app/Shell/TVOVirtualScheduler.h"

using namespace std::chrono_literals;
using velmora::VncPasteboardData;
using velmora::VncPasteboardDictionary;

namespace {

platform::Data bytes(const std::string& text) {
    return platform::Data(text.begin(), text.end());
}

VncPasteboardDictionary dictionary(
    std::initializer_list<std::pair<std::string, std::string>> entries) {
    VncPasteboardDictionary result;
    for (const auto& [type, data] : entries) result[type].data = VncPasteboardData(data);
    return result;
}

std::string pngBytes(QColor color = Qt::red) {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(color);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out.toStdString();
}

struct CountingDelegate : TVOPasteboardContentManagerDelegate {
    int changes = 0;
    void localPasteboardContentHasChanged() override { ++changes; }
};

std::string resourcePatterns() {
    return std::string(TEVALO_RESOURCE_DIR) + "/pasteboardPatterns.plist";
}

struct Bridge {
    TVOVirtualScheduler clock;
    std::shared_ptr<TVOMemoryPasteboard> pasteboard = std::make_shared<TVOMemoryPasteboard>();
    CountingDelegate delegate;
    TVOPasteboardContentManager manager{pasteboard, clock, resourcePatterns()};
    Bridge() { manager.setDelegate(&delegate); }
};

}  // namespace

TEST(PasteboardContentManager, ChecksumIsUpperCaseMd5) {
    const std::string abc = "abc";
    EXPECT_EQ(TVOPasteboardContentManager::md5StringFromData(
                  {reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
              "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(TVOPasteboardContentManager::md5StringFromData({}),
              "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(PasteboardContentManager, PollReportsOtherProgramsCopiesOnlyWhileEnabled) {
    Bridge b;
    b.pasteboard->copyFromElsewhere({{"public.utf8-plain-text", bytes("one")}});
    b.clock.advance(3s);
    EXPECT_EQ(b.delegate.changes, 0) << "disabled: not reported";
    EXPECT_EQ(b.manager.pasteboardChangeCount(), 0) << "and the count seen stays";

    b.manager.setAutomaticPasteboardEnabled(true);
    b.clock.advance(1s);
    EXPECT_EQ(b.delegate.changes, 1) << "compared with the count seen before it was disabled";
    b.clock.advance(5s);
    EXPECT_EQ(b.delegate.changes, 1) << "one change, one report";

    b.pasteboard->copyFromElsewhere({{"public.utf8-plain-text", bytes("two")}});
    EXPECT_TRUE(b.manager.checkForPasteboardChanges());
    EXPECT_FALSE(b.manager.checkForPasteboardChanges());
    EXPECT_EQ(b.delegate.changes, 2);
}

TEST(PasteboardContentManager, OwnWritesAreNeitherChangesNorNewContent) {
    Bridge b;
    b.manager.setAutomaticPasteboardEnabled(true);
    ASSERT_TRUE(b.manager.copyReceivedContentToPasteboard(std::string("from the server")));
    b.clock.advance(3s);
    EXPECT_EQ(b.delegate.changes, 0) << "the received content is not sent back";
    EXPECT_EQ(b.pasteboard->string(), "from the server");
    EXPECT_TRUE(b.manager.isReceivedPasteboardContentIdenticalToLocalContent(
        std::string("from the server")))
        << "when it comes back, it is an echo";
    EXPECT_FALSE(b.manager.isReceivedPasteboardContentIdenticalToLocalContent(
        std::string("from the server!")));
}

TEST(PasteboardContentManager, EchoOfWhatWasSent) {
    Bridge b;
    EXPECT_FALSE(b.manager.isReceivedPasteboardContentIdenticalToLocalContent(std::string()))
        << "nothing registered yet";
    b.pasteboard->copyFromElsewhere({{"public.utf8-plain-text", bytes("sent text €")}});
    b.manager.registerLocalPasteboardChecksum();
    EXPECT_EQ(b.manager.lastPasteboardType(), "public.utf8-plain-text");
    EXPECT_TRUE(
        b.manager.isReceivedPasteboardContentIdenticalToLocalContent(std::string("sent text €")));
    EXPECT_TRUE(b.manager.isReceivedPasteboardContentIdenticalToLocalContent(
        dictionary({{"public.utf8-plain-text", "sent text €"}, {"public.rtf", "{\\rtf1 x}"}})));
    EXPECT_FALSE(b.manager.isReceivedPasteboardContentIdenticalToLocalContent(
        dictionary({{"public.rtf", "sent text €"}})))
        << "a dictionary without data under the registered type";
    EXPECT_FALSE(b.manager.isReceivedPasteboardContentIdenticalToLocalContent(QImage()));
}

TEST(PasteboardContentManager, PreferredTypeOfContentNeedsTheExactSet) {
    Bridge b;
    b.manager.setPasteboardPatterns({
        {{"public.png"}, "public.png"},
        {{"public.utf8-plain-text", "public.rtf"}, "public.rtf"},
        {{"public.utf8-plain-text", "public.rtf", "public.html"}, "public.html"},
    });
    struct Row {
        VncPasteboardDictionary content;
        std::string type;
    };
    const std::vector<Row> rows = {
        {dictionary({{"public.rtf", "r"}, {"public.utf8-plain-text", "t"}}), "public.rtf"},
        {dictionary({{"public.utf8-plain-text", "t"}, {"public.rtf", "r"}, {"public.html", "h"}}),
         "public.html"},
        {dictionary({{"public.rtf", "r"}}), "public.utf8-plain-text"},
        {dictionary({{"public.rtf", "r"}, {"public.utf8-plain-text", "t"}, {"x.y", "z"}}),
         "public.utf8-plain-text"},
        {dictionary({{"public.png", "p"}}), "public.png"},
        {{}, "public.utf8-plain-text"},
    };
    for (const Row& row : rows) EXPECT_EQ(b.manager.preferredTypeForContent(row.content), row.type);
}

TEST(PasteboardContentManager, PreferredTypeOfPasteboardIsTheLastKnownOne) {
    Bridge b;
    b.manager.setPasteboardPatterns({{{"a"}, "public.rtf"}, {{"b"}, "public.png"}});
    EXPECT_EQ(b.manager.preferredTypeFromPasteboard({"public.png", "x", "public.rtf"}),
              "public.rtf");
    EXPECT_EQ(b.manager.preferredTypeFromPasteboard({"public.rtf", "public.png", "x"}),
              "public.png");
    EXPECT_EQ(b.manager.preferredTypeFromPasteboard({"x"}), "public.utf8-plain-text");
    b.manager.setPasteboardPatterns({});
    EXPECT_EQ(b.manager.preferredTypeFromPasteboard({"public.png"}), "public.utf8-plain-text");
}

TEST(PasteboardContentManager, PatternsFileShapes) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tevalo-patterns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "pasteboardPatterns.plist").string();
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array>
 <dict><key>types</key><array><string>a</string><integer>3</integer></array>
       <key>preferredType</key><string>a</string></dict>
 <string>not a pattern</string>
 <dict><key>types</key><string>a</string><key>preferredType</key><string>b</string></dict>
 <dict><key>types</key><array/></dict>
</array></plist>)";
    const auto patterns = TVOPasteboardContentManager::loadPatterns(path);
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0].types, std::vector<std::string>{"a"});
    EXPECT_TRUE(TVOPasteboardContentManager::loadPatterns((dir / "none.plist").string()).empty());
    std::filesystem::remove_all(dir);

    const auto shipped = TVOPasteboardContentManager::loadPatterns(resourcePatterns());
    EXPECT_GE(shipped.size(), 3u);
    for (const auto& pattern : shipped) {
        EXPECT_FALSE(pattern.types.empty());
        EXPECT_NE(std::find(pattern.types.begin(), pattern.types.end(), pattern.preferredType),
                  pattern.types.end())
            << pattern.preferredType << " is one of its pattern's types";
    }
}

TEST(PasteboardContentManager, TextOfReceivedContent) {
    Bridge b;
    EXPECT_EQ(b.manager.textFromReceivedPasteboardContent(std::string("hi"), true), "“hi”");
    EXPECT_EQ(b.manager.textFromReceivedPasteboardContent(std::string("hi"), false), "hi");
    EXPECT_EQ(b.manager.textFromReceivedPasteboardContent(std::string(), true), "");
    EXPECT_EQ(b.manager.textFromReceivedPasteboardContent(
                  dictionary({{"public.utf8-plain-text", "é ü €"}}), false),
              "é ü €");
    EXPECT_EQ(b.manager.textFromReceivedPasteboardContent(
                  dictionary({{"public.utf8-plain-text", "\xC3\x28"}}), false),
              std::nullopt)
        << "not UTF-8";
    EXPECT_EQ(b.manager.textFromReceivedPasteboardContent(dictionary({{"public.rtf", "x"}}), true),
              std::nullopt);
    EXPECT_EQ(b.manager.textFromReceivedPasteboardContent(QImage(), true), std::nullopt);
}

TEST(PasteboardContentManager, SharedItemsOfReceivedContent) {
    Bridge b;
    b.manager.setPasteboardPatterns(
        {{{"public.png"}, "public.png"}, {{"public.utf8-plain-text", "public.rtf"}, "public.rtf"}});
    auto items = b.manager.sharedItemsFromPasteboardContent(std::string("https://example.com/a"));
    ASSERT_EQ(items.size(), 1u) << "a string is itself";
    EXPECT_EQ(std::get<std::string>(items[0]), "https://example.com/a");

    items = b.manager.sharedItemsFromPasteboardContent(
        dictionary({{"public.utf8-plain-text", "https://example.com/a"}}));
    ASSERT_EQ(items.size(), 2u) << "text, then the URL it spells";
    EXPECT_EQ(std::get<QUrl>(items[1]), QUrl("https://example.com/a"));

    items = b.manager.sharedItemsFromPasteboardContent(
        dictionary({{"public.utf8-plain-text", "just words"}}));
    ASSERT_EQ(items.size(), 1u) << "no URL from plain words";

    items = b.manager.sharedItemsFromPasteboardContent(dictionary({{"public.png", pngBytes()}}));
    ASSERT_EQ(items.size(), 1u);
    auto image = TVOPasteboardContentManager::imageFromSharedItems(items);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(4, 3));
    EXPECT_TRUE(
        b.manager.sharedItemsFromPasteboardContent(dictionary({{"public.png", "junk"}})).empty());

    items = b.manager.sharedItemsFromPasteboardContent(dictionary(
        {{"public.utf8-plain-text", "plain"},
         {"public.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}\\f0 Bold \\'e9t\\'e9}"}}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<std::string>(items[0]), "Bold été") << "the RTF's text";

    items = b.manager.sharedItemsFromPasteboardContent(
        dictionary({{"public.utf8-plain-text", "plain"}, {"public.rtf", "not rtf at all"}}));
    ASSERT_EQ(items.size(), 1u) << "unreadable RTF falls back to its bytes as text";
    EXPECT_EQ(std::get<std::string>(items[0]), "not rtf at all");

    EXPECT_TRUE(b.manager.sharedItemsFromPasteboardContent(QImage()).empty());
    EXPECT_FALSE(TVOPasteboardContentManager::imageFromSharedItems({std::string("x")}));
}

TEST(PasteboardContentManager, ReceivedDictionaryBecomesLocalItems) {
    Bridge b;
    ASSERT_TRUE(
        b.manager.copyReceivedContentToPasteboard(dictionary({{"public.utf8-plain-text", "hello"},
                                                              {"public.rtf", "{\\rtf1 hello}"},
                                                              {"com.x.empty", ""}})));
    EXPECT_EQ(b.pasteboard->string(), "hello");
    EXPECT_EQ(b.pasteboard->dataForType("public.rtf"), bytes("{\\rtf1 hello}"));
    EXPECT_FALSE(b.pasteboard->dataForType("com.x.empty")) << "entries without data are left out";
    EXPECT_EQ(b.manager.pasteboardChangeCount(), b.pasteboard->changeCount());
    EXPECT_TRUE(b.manager.isReceivedPasteboardContentIdenticalToLocalContent(
        dictionary({{"public.utf8-plain-text", "hello"}, {"public.rtf", "{\\rtf1 hello}"}})));

    const int64_t before = b.pasteboard->changeCount();
    EXPECT_FALSE(b.manager.copyReceivedContentToPasteboard(dictionary({{"public.rtf", ""}})));
    EXPECT_FALSE(b.manager.copyReceivedContentToPasteboard(VncPasteboardDictionary{}));
    EXPECT_FALSE(b.manager.copyReceivedContentToPasteboard(std::monostate{}));
    EXPECT_EQ(b.pasteboard->changeCount(), before) << "the pasteboard is left alone";
    EXPECT_EQ(b.pasteboard->string(), "hello");

    b.pasteboard->setRefusesWrites(true);
    EXPECT_FALSE(b.manager.copyReceivedContentToPasteboard(std::string("refused")));
    b.pasteboard->setRefusesWrites(false);

    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(b.manager.copyReceivedContentToPasteboard(image));
    ASSERT_TRUE(b.pasteboard->image());
    EXPECT_EQ(b.pasteboard->image()->pixelColor(1, 1), QColor(Qt::blue));

    ASSERT_TRUE(b.manager.copyReceivedContentToPasteboard(std::string("https://example.com/")));
    EXPECT_EQ(b.pasteboard->dataForType("public.url"), bytes("https://example.com/"));
}

TEST(PasteboardContentManager, StopEndsThePoll) {
    Bridge b;
    EXPECT_TRUE(b.manager.polling());
    EXPECT_EQ(b.clock.pendingCount(), 1u);
    b.manager.stop();
    EXPECT_FALSE(b.manager.polling());
    EXPECT_EQ(b.clock.pendingCount(), 0u);
}

// RTF ---------------------------------------------------------------------------------------

TEST(RtfText, Documents) {
    struct Row {
        std::string rtf;
        std::optional<std::string> text;
    };
    const std::vector<Row> rows = {
        {"{\\rtf1\\ansi Hello}", "Hello"},
        {"{\\rtf1 a\\par b\\line c\\tab d}", "a\nb\nc\td"},
        {"{\\rtf1 \\{x\\}\\\\}", "{x}\\"},
        {"{\\rtf1 caf\\'e9 \\'80}", "café €"},
        {"{\\rtf1\\uc1 \\u8364?\\u-10179?\\u-8704? end}", "€😀 end"},
        {"{\\rtf1\\uc0 \\u233 x}", "éx"},
        {"{\\rtf1{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red0;}{\\*\\generator Me;}Body}", "Body"},
        {"{\\rtf1{\\*\\unknown hidden}shown}", "shown"},
        {"{\\rtf1{\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}}", "link"},
        {"{\\rtf1 a}trailing", "a"},
        // Not RTF, or cut short.
        {"", std::nullopt},
        {"{\\rt", std::nullopt},
        {"plain text", std::nullopt},
        {"{\\rtf1 never closed", std::nullopt},
        {"{\\rtf1 x}}", "x"},
        {"{\\rtf1 \\", std::nullopt},
        {"{\\rtf1 \\'4", std::nullopt},
        {"{\\rtf1 \\'zz}", std::nullopt},
        {"{\\rtf1 \\u99999999999999999999 x}", "\xEF\xBF\xBD"},
        {"{\\rtf1 \\u-10240? lone}", "\xEF\xBF\xBD lone"},
        {"{\\rtf1 \\u-10240?}", "\xEF\xBF\xBD"},
        {"{\\rtf1 \\u-9217?}", "\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        auto text =
            TVOPlainTextFromRtf({reinterpret_cast<const uint8_t*>(row.rtf.data()), row.rtf.size()});
        EXPECT_EQ(text, row.text) << row.rtf;
    }
}

TEST(RtfText, HostileNestingAndNoise) {
    std::string deep = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i) deep += '{';
    EXPECT_EQ(TVOPlainTextFromRtf({reinterpret_cast<const uint8_t*>(deep.data()), deep.size()}),
              std::nullopt);

    std::string allowed = "{\\rtf1 ";
    for (int i = 1; i < kTVORtfMaxGroupDepth; ++i) allowed += '{';
    allowed += "x";
    for (int i = 1; i < kTVORtfMaxGroupDepth; ++i) allowed += '}';
    allowed += '}';
    EXPECT_EQ(
        TVOPlainTextFromRtf({reinterpret_cast<const uint8_t*>(allowed.data()), allowed.size()}),
        "x");

    // Every byte value after the header: never a crash, and the output stays valid UTF-8.
    std::string noise = "{\\rtf1 ";
    for (int round = 0; round < 4; ++round)
        for (int c = 0; c < 256; ++c) noise += static_cast<char>(c == '}' ? 'x' : c);
    noise += "\\'\\u}";
    auto text = TVOPlainTextFromRtf({reinterpret_cast<const uint8_t*>(noise.data()), noise.size()});
    if (text) {
        EXPECT_TRUE(QString::fromUtf8(*text).toUtf8().toStdString() == *text);
    }
}

// The pasteboard over QClipboard -------------------------------------------------------------

TEST(QtPasteboard, MimeTable) {
    EXPECT_EQ(TVOMimeTypeForPasteboardType("public.utf8-plain-text"), "text/plain;charset=utf-8");
    EXPECT_EQ(TVOMimeTypeForPasteboardType("public.rtf"), "text/rtf");
    EXPECT_EQ(TVOMimeTypeForPasteboardType("public.png"), "image/png");
    EXPECT_EQ(TVOMimeTypeForPasteboardType("com.apple.webarchive"), "application/x-webarchive")
        << "from the library's table";
    EXPECT_EQ(TVOMimeTypeForPasteboardType("com.example.private"), "com.example.private");
    EXPECT_EQ(TVOMimeTypeForPasteboardType("Apple PNG pasteboard type"), "");
    EXPECT_EQ(TVOPasteboardTypeForMimeType("text/plain"), "public.utf8-plain-text");
    EXPECT_EQ(TVOPasteboardTypeForMimeType("application/rtf"), "public.rtf");
    EXPECT_EQ(TVOPasteboardTypeForMimeType("image/tiff"), "public.tiff");
    EXPECT_EQ(TVOPasteboardTypeForMimeType("com.example.private"), "com.example.private");
    EXPECT_EQ(TVOPasteboardTypeForMimeType("TARGETS"), "");
    EXPECT_EQ(TVOPasteboardTypeForMimeType("text/x-moz-url"), "");
}

TEST(QtPasteboard, CountsOthersChangesButNotItsOwnWrites) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    TVOQtPasteboard pasteboard(clipboard);
    const int64_t start = pasteboard.changeCount();

    clipboard->setText("someone else");
    EXPECT_EQ(pasteboard.changeCount(), start + 1);
    EXPECT_EQ(pasteboard.string(), "someone else");

    TVOVirtualScheduler clock;
    CountingDelegate delegate;
    auto shared = std::make_shared<TVOQtPasteboard>(clipboard);
    TVOPasteboardContentManager manager(shared, clock, resourcePatterns());
    manager.setDelegate(&delegate);
    manager.setAutomaticPasteboardEnabled(true);
    ASSERT_TRUE(
        manager.copyReceivedContentToPasteboard(dictionary({{"public.utf8-plain-text", "é ü €"},
                                                            {"public.rtf", "{\\rtf1 x}"},
                                                            {"com.example.private", "raw"}})));
    QCoreApplication::processEvents();
    clock.advance(2s);
    EXPECT_EQ(delegate.changes, 0) << "our own write";
    EXPECT_EQ(clipboard->text(), "é ü €");
    EXPECT_EQ(clipboard->mimeData()->data("text/rtf"), "{\\rtf1 x}");
    EXPECT_EQ(shared->dataForType("com.example.private"), bytes("raw"));
    const auto types = shared->types();
    EXPECT_NE(std::find(types.begin(), types.end(), "public.rtf"), types.end());
    EXPECT_TRUE(manager.isReceivedPasteboardContentIdenticalToLocalContent(
        dictionary({{"public.rtf", "{\\rtf1 x}"}, {"public.utf8-plain-text", "é ü €"}})));

    clipboard->setText("a local copy");
    clock.advance(1s);
    EXPECT_EQ(delegate.changes, 1);

    QImage image(3, 3, QImage::Format_RGB32);
    image.fill(Qt::green);
    ASSERT_TRUE(shared->writeImage(image));
    clock.advance(1s);
    EXPECT_EQ(delegate.changes, 2) << "a write outside the bridge moves the count once";
    ASSERT_TRUE(shared->image());
    EXPECT_EQ(shared->image()->pixelColor(0, 0), QColor(Qt::green));
    EXPECT_TRUE(shared->dataForType("public.png"));
}

TEST(QtPasteboard, DeferredClipboardIsTakenOnTheNextTurn) {
    auto pasteboard = TVOQtPasteboard::deferred();
    EXPECT_EQ(pasteboard->changeCount(), 0) << "counting needs no clipboard yet";
    QCoreApplication::processEvents();
    QGuiApplication::clipboard()->setText("after the turn");
    EXPECT_EQ(pasteboard->changeCount(), 1);
    EXPECT_EQ(pasteboard->string(), "after the turn");

    auto early = TVOQtPasteboard::deferred();
    EXPECT_TRUE(early->writeText("at once", std::nullopt)) << "a write takes it at once";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "at once");
    QCoreApplication::processEvents();
    EXPECT_EQ(early->changeCount(), 1) << "its own write, counted once";
}
