// The help viewer offscreen: it opens the bundled guide, keeps links inside the guide,
// sends web and mail links to the browser, refuses everything else, and hides on Escape
// without letting the key-up through.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include "app/Shell/TQHelpViewer.h"
#include "app/TVOMainBundle.h"
#include "tests/support/PeerReadyLimit.h"

namespace help_viewer_tests {

namespace {

// Drives a TQHelpViewer through its public calls and through anchorClicked signals emitted by
// hand, then reads the outcome from the page's source, the linkRefused signal and two recorders.
// The browser recorder registers itself with QDesktopServices for five URL schemes, so a link
// handed to the desktop lands in its list instead of starting a program. Those handlers belong to
// the whole process, so the recorder must exist before a link is followed and takes them down when
// it goes. The key recorder plays the window under the panel and counts the key-ups that get
// through to it.
class HelpBrowserSpy : public QObject {
    Q_OBJECT
  public:
    HelpBrowserSpy() {
        // Qt calls the handler by its slot name, so "open" must stay a slot that takes one QUrl.
        // The file and ftp schemes are caught as well, so that a link wrongly let through would
        // show in the list.
        for (const char* scheme : {"http", "https", "mailto", "file", "ftp"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~HelpBrowserSpy() override {
        // Must name the same schemes as the constructor, or a handler would stay registered after
        // its receiver is gone.
        for (const char* scheme : {"http", "https", "mailto", "file", "ftp"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;
  public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class KeyRecorder : public QWidget {
  public:
    int releases = 0;

  protected:
    void keyReleaseEvent(QKeyEvent*) override { ++releases; }
};

// The address ends in a slash, and the policy table relies on that when it appends a page name or
// chops off the last character.
QString home() {
    return QString::fromStdString(TVOHelpRootURL());
}

}  // namespace

TEST(HelpViewer, OpensTheBundledGuideAtItsHomeAndAtAPageWithAnAnchor) {
    TQHelpViewer viewer;
    EXPECT_EQ(viewer.home(), home());
    EXPECT_EQ(viewer.webview()->source().fileName(), "index.html");
    EXPECT_EQ(viewer.webview()->documentTitle(), "Tevalo Help");
    EXPECT_EQ(viewer.windowTitle(), "Tevalo Help");

    // A page is named without its extension: the part before the # becomes troubleshooting.html
    // and the part after it the fragment.
    viewer.showPage(QString("troubleshooting#vnc-auth"));
    EXPECT_TRUE(viewer.isVisible());
    EXPECT_EQ(viewer.webview()->source().fileName(), "troubleshooting.html");
    EXPECT_EQ(viewer.webview()->source().fragment(), "vnc-auth");
    EXPECT_TRUE(viewer.webview()->toPlainText().contains("The password is refused"));

    viewer.showPage(std::nullopt);
    EXPECT_EQ(viewer.webview()->source().fileName(), "index.html");
}

TEST(HelpViewer, LinkPolicyTable) {
    TQHelpViewer viewer;
    using P = TQHelpViewer::LinkPolicy;
    // The rows starting with home() probe the folder boundary. Chopping the slash turns
    // ".../Help/" into ".../HelpX/index.html", which still begins with ".../Help", and
    // "../Info.plist" begins with the whole root but leaves it once the dots are resolved. A plain
    // text comparison would let such addresses in.
    const std::pair<QString, P> cases[] = {
        {"troubleshooting#slow", P::LoadInPanel},
        {"#connect", P::LoadInPanel},
        {home() + "using-a-secure-connection#linux", P::LoadInPanel},
        {"https://www.brevant.com/tevalo/", P::OpenInBrowser},
        {"http://example.org/", P::OpenInBrowser},
        {"mailto:support@brevant.com", P::OpenInBrowser},
        {"file:///etc/passwd", P::Refuse},
        {"../../../../../../etc/passwd", P::Refuse},
        {home() + "../Info.plist", P::Refuse},
        {home().chopped(1) + "X/index.html", P::Refuse},  // a sibling folder with a longer name
        {"ftp://example.org/file", P::Refuse},
        {"javascript:alert(1)", P::Refuse},
        {"tevalo://Office%20Mac", P::Refuse},
    };
    for (const auto& [url, policy] : cases)
        EXPECT_EQ(viewer.policyForURL(QUrl(url)), policy) << url.toStdString();

    // With this switched off a web address has nowhere to go and is refused, while links inside
    // the guide are judged as before.
    viewer.setSendHttpRequestsToBrowser(false);
    EXPECT_EQ(viewer.policyForURL(QUrl("https://www.brevant.com/")), P::Refuse);
    EXPECT_EQ(viewer.policyForURL(QUrl("troubleshooting")), P::LoadInPanel);
}

TEST(HelpViewer, ClickedLinksLoadOpenOrAreRefusedAndThePanelStaysOnItsPage) {
    HelpBrowserSpy browser;
    TQHelpViewer viewer;
    QSignalSpy refused(&viewer, &TQHelpViewer::linkRefused);
    QTextBrowser* page = viewer.webview();

    emit page->anchorClicked(QUrl("using-a-secure-connection#mac"));
    EXPECT_EQ(page->source().fileName(), "using-a-secure-connection.html");
    // Taken after the one click that loads a page, so that the next three clicks can be shown to
    // leave the panel where it is.
    const QUrl shown = page->source();

    emit page->anchorClicked(QUrl("https://www.brevant.com/tevalo/"));
    emit page->anchorClicked(QUrl("file:///etc/passwd"));
    emit page->anchorClicked(QUrl("../../../../etc/passwd"));
    EXPECT_EQ(page->source(), shown);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.front(), QUrl("https://www.brevant.com/tevalo/"));
    // Of the three clicks that load nothing, the web link went to the browser and the two file
    // paths were refused.
    EXPECT_EQ(refused.count(), 2);

    // One step back reaches the home page only if the refused and handed-over links left no entry
    // in the history.
    page->backward();
    EXPECT_EQ(page->source().fileName(), "index.html");
}

TEST(HelpViewer, PagesLoadNothingFromOutsideTheGuide) {
    TQHelpViewer viewer;
    QTextBrowser* page = viewer.webview();
    // The style sheet is the counter-check: a relative name inside the guide does load, so the two
    // invalid results below come from the refusal and not from a loader that fails on everything.
    EXPECT_TRUE(page->loadResource(QTextDocument::StyleSheetResource, QUrl("help.css")).isValid());
    EXPECT_FALSE(
        page->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hostname")).isValid());
    EXPECT_FALSE(page->loadResource(QTextDocument::HtmlResource, QUrl("../Info.plist")).isValid());
    // Nor does it open one as a page.
    QSignalSpy refused(&viewer, &TQHelpViewer::linkRefused);
    viewer.setMainFrameURL("file:///etc/hostname");
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(page->source().fileName(), "index.html");
}

TEST(HelpViewer, OpeningAVisiblePanelReloadsWithoutMovingIt) {
    TQHelpViewer viewer;
    viewer.showPage(std::nullopt);
    // The window must be on screen before it is moved, or its first showing could still change the
    // position that is compared later.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &viewer, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    viewer.move(40, 30);
    const QPoint place = viewer.pos();
    emit viewer.webview()->anchorClicked(QUrl("troubleshooting"));
    viewer.showPage(QString("tevalo-for-mac-user-guide#away"));
    EXPECT_EQ(viewer.pos(), place);
    EXPECT_EQ(viewer.webview()->source().fileName(), "tevalo-for-mac-user-guide.html");
}

TEST(HelpViewer, EscapeHidesThePanelAndItsKeyUpDoesNotReachTheWindowBelow) {
    KeyRecorder below;
    below.show();
    TQHelpViewer viewer;
    viewer.showPage(std::nullopt);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &viewer, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    // The press goes to the page, which hides the panel. On a desktop the matching key-up would
    // then go to the window beneath, so the test sends it there itself.
    QTest::keyPress(viewer.webview(), Qt::Key_Escape);
    EXPECT_FALSE(viewer.isVisible());
    QTest::keyRelease(&below, Qt::Key_Escape);
    EXPECT_EQ(below.releases, 0);
    QTest::keyRelease(&below, Qt::Key_Escape);
    EXPECT_EQ(below.releases, 1) << "only that one key-up is swallowed";
    // Opening again shows the same panel.
    viewer.showPage(QString("troubleshooting"));
    EXPECT_TRUE(viewer.isVisible());
}

}  // namespace help_viewer_tests

#include "HelpViewerTests.moc"
