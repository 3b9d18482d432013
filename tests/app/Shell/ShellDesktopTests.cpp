// The shell kit on a real X server (Xvfb with openbox), driven through X input as a user
// would: the help viewer opens its home page, refuses a file: link, follows a link inside
// the guide, hands a web link to the browser and hides on Escape; a session-like window's
// delegate takes typed keys first and an Escape it leaves closes the window; a library-like
// window
// with the split view, the toolbar and the bottom bar is drawn and photographed (the test
// runs once at 1x and once with QT_SCALE_FACTOR=2).
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "app/Controls/BRVSplitView.h"
#include "app/Controls/TVOBottomToolbarView.h"
#include "app/Controls/TVOSearchFieldCell.h"
#include "app/Controls/TVOSegmentedControl.h"
#include "app/Controls/TVOToolbar.h"
#include "app/Controls/TVOToolbarItem.h"
#include "app/Shell/TQHelpViewer.h"
#include "app/Shell/TVOComputerIcon.h"
#include "app/Shell/TVOWindow.h"
#include "platform/files/StandardPaths.h"
#include "tests/support/DesktopActivation.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/PointerCommand.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Points at the X server that main starts, and is null before and after the tests run. Input takes
// the long way round: a test works out a place in a widget, turns it into device pixels and has a
// command move the server's pointer or press its keys, and Qt then receives the result as events.
// Nothing has arrived when such a command returns, so each effect is awaited by running the event
// loop. A window must be active before keys are sent, as the server gives them to whichever window
// has the focus.
testsupport::XvfbPeer* desktop = nullptr;

// Catches the addresses Qt would hand to the desktop, so that no browser starts and a test can
// count what was passed on.
class BrowserSpy : public QObject {
    Q_OBJECT
  public:
    BrowserSpy() {
        // Registering file: as well means that a file link slipping past the viewer would be seen
        // here instead of going unnoticed.
        for (const char* scheme : {"http", "https", "mailto", "file"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~BrowserSpy() override {
        // The registration is process-wide, so it has to end with this object or later links would
        // be sent to a receiver that is gone.
        for (const char* scheme : {"http", "https", "mailto", "file"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;
  public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// Runs the event loop until `done` holds, at most the peer limit (QTRY_* would report a
// time-out to QTest, where GoogleTest never sees it).
bool eventually(const std::function<bool()>& done) {
    // Returns as soon as the condition holds and false when the time runs out, so callers wrap it
    // in ASSERT_TRUE to make a time-out count.
    return QTest::qWaitFor(done, static_cast<int>(testsupport::kPeerReadyLimit.count()));
}

// X coordinates (device pixels) of a point of a widget.
QPoint nativePoint(QWidget* widget, QPoint local) {
    // Qt reports logical coordinates while the X pointer moves in device pixels: at a scale of 2
    // the global point (100, 50) becomes (200, 100).
    const QPoint global = widget->mapToGlobal(local);
    const qreal ratio = widget->devicePixelRatioF();
    return QPoint(qRound(global.x() * ratio), qRound(global.y() * ratio));
}

// Clicks with the X server's pointer, as a user does.
void clickAt(QPoint point) {
    // The assertion leaves only this function, not the test that called it. The failure is
    // recorded, and the caller goes on to its own wait.
    ASSERT_EQ(desktop->run(testsupport::clickCommand(point.x(), point.y())), 0);
}

// The middle of the link to `href` in the shown page, in the viewport's coordinates.
std::optional<QPoint> linkCentre(QTextBrowser* browser, const QString& href) {
    QTextDocument* document = browser->document();
    // A link is a run of text with one character format, so the search goes through every fragment
    // of every block and compares the address exactly as the page writes it.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().anchorHref() != href) continue;
            QTextCursor cursor(document);
            // Puts a cursor on the middle character, so a fragment at position 20 with 10
            // characters gives 25. The cursor's rectangle is relative to the viewport and means
            // something only once the page has been laid out.
            cursor.setPosition(fragment.position() + fragment.length() / 2);
            return browser->cursorRect(cursor).center();
        }
    }
    return std::nullopt;
}

// A copy of the shipped resources the help viewer reads, plus a page with links.
class HelpResources {
  public:
    HelpResources() {
        const fs::path shipped = platform::resourceDirectory();
        fs::create_directories(folder_);
        // Info.plist is a file and the others are looked up the same way; the recursive option is
        // what brings the contents of a folder along.
        for (const char* item : {"Info.plist", "Help", "en.lproj", "TVOLocalizable.bundle"})
            fs::copy(shipped / item, folder_ / item, fs::copy_options::recursive);
        // The stream is a temporary that closes at the end of the statement, so the page is
        // complete on disk before the variable below points the program at this folder.
        std::ofstream(folder_ / "Help" / "links.html")
            << "<html><head><title>Links</title></head><body><h1>Links</h1>"
               "<p><a href=\"file:///etc/hostname\">A file elsewhere</a></p>"
               "<p><a href=\"troubleshooting#vnc-auth\">Inside the guide</a></p>"
               "<p><a href=\"https://www.brevant.com/tevalo/\">On the web</a></p>"
               "</body></html>";
        ::setenv("TEVALO_RESOURCES", folder_.c_str(), 1);
    }
    ~HelpResources() {
        ::unsetenv("TEVALO_RESOURCES");
        // The folder goes away here, so a viewer that reads from it must be declared after this
        // object and so be destroyed before it.
        fs::remove_all(folder_);
    }

  private:
    // The process number keeps the folders apart when the run at 1x and the run at 2x overlap.
    fs::path folder_ = fs::temp_directory_path() / ("tevalo-help-" + std::to_string(::getpid()));
};

}  // namespace

TEST(HelpViewerOnX, OpensItsHomeAndRefusesAFileLinkClickedByTheUser) {
    // The order matters: the resources must be in place before the viewer is built and reads them,
    // and the browser recorder before any link is clicked.
    HelpResources resources;
    BrowserSpy browser;
    TQHelpViewer viewer;
    QSignalSpy refused(&viewer, &TQHelpViewer::linkRefused);
    viewer.showPage(std::nullopt);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &viewer, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    // Being visible is enough for clicks, but the Escape at the end goes to the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(
        &viewer, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    EXPECT_EQ(viewer.webview()->source().fileName(), "index.html");
    EXPECT_EQ(viewer.webview()->documentTitle(), "Tevalo Help");

    viewer.showPage(QString("links"));
    QTextBrowser* page = viewer.webview();
    ASSERT_EQ(page->source().fileName(), "links.html");
    // The page is laid out and painted before the user aims at a link.
    ASSERT_TRUE(eventually(
        [&] { return page->viewport()->isVisible() && page->document()->size().height() > 0; }));
    // One more turn of the event loop for events still waiting after the layout.
    QTest::qWait(0);

    // The links are tried in this order because the first two leave the page as it is. The link
    // inside the guide comes last, since it replaces the page on which the others are found.
    const auto fileLink = linkCentre(page, "file:///etc/hostname");
    ASSERT_TRUE(fileLink);
    clickAt(nativePoint(page->viewport(), *fileLink));
    ASSERT_TRUE(eventually([&] { return refused.count() == 1; })) << refused.count();
    EXPECT_EQ(page->source().fileName(), "links.html") << "the panel stays on its page";
    EXPECT_TRUE(browser.opened.isEmpty()) << "nothing is handed to the desktop";

    const auto webLink = linkCentre(page, "https://www.brevant.com/tevalo/");
    ASSERT_TRUE(webLink);
    clickAt(nativePoint(page->viewport(), *webLink));
    ASSERT_TRUE(eventually([&] { return browser.opened.size() == 1; })) << browser.opened.size();
    EXPECT_EQ(browser.opened.front(), QUrl("https://www.brevant.com/tevalo/"));

    const auto insideLink = linkCentre(page, "troubleshooting#vnc-auth");
    ASSERT_TRUE(insideLink);
    clickAt(nativePoint(page->viewport(), *insideLink));
    ASSERT_TRUE(eventually([&] { return page->source().fileName() == "troubleshooting.html"; }))
        << page->source().toString().toStdString();

    // Sent without naming a window, so it reaches the viewer only because the viewer has the
    // focus.
    ASSERT_EQ(desktop->run("xdotool key Escape"), 0);
    ASSERT_TRUE(eventually([&] { return !viewer.isVisible(); }));
}

namespace {

// Takes the first Escape it is offered and the letter a.
class EscapeOnce : public QObject, public TVOWindowEventDelegate {
  public:
    int escapesTaken = 0;
    // Returning true consumes the event, so neither the focused widget nor the window's own Escape
    // handling sees it. Other kinds of event, key-ups among them, are left alone.
    bool shouldHandleEvent(QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_A) return true;
        // Only the first Escape is taken; the counter makes the second one pass through to the
        // window.
        if (key == Qt::Key_Escape && escapesTaken == 0) {
            ++escapesTaken;
            return true;
        }
        return false;
    }
};

}  // namespace

TEST(TVOWindowOnX, TheDelegateTakesKeysTypedOnTheServerAndAnUntakenEscapeCloses) {
    TVOWindow window;
    auto* field = new QLineEdit;
    window.setCentralWidget(field);
    window.resize(300, 120);
    EscapeOnce delegate;
    window.setEventDelegate(&delegate);
    ASSERT_TRUE(testsupport::activateOnDesktop(window));
    // The letters that the delegate leaves alone can reach the field only if it has the keyboard
    // focus.
    field->setFocus();
    // The delegate swallows both a's, so of "abab" only "bb" arrives in the field.
    ASSERT_EQ(desktop->run("xdotool type --delay 50 abab"), 0);
    ASSERT_TRUE(eventually([&] { return field->text() == "bb"; })) << field->text().toStdString();
    ASSERT_EQ(desktop->run("xdotool key Escape"), 0);
    // The counter is awaited before the visibility is checked; otherwise the window might look
    // open merely because the key had not arrived yet.
    ASSERT_TRUE(eventually([&] { return delegate.escapesTaken == 1; })) << delegate.escapesTaken;
    EXPECT_TRUE(window.isVisible());
    // The delegate has used up its one Escape, so this one reaches the window and closes it.
    ASSERT_EQ(desktop->run("xdotool key Escape"), 0);
    ASSERT_TRUE(eventually([&] { return !window.isVisible(); }));
}

namespace {

// The style's standard icon is used when the current theme has none of that name, so a button does
// not end up blank on a machine without the theme.
QIcon themed(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(name, QApplication::style()->standardIcon(fallback));
}

// A window like the library window: toolbar, saved computers beside the discovered ones,
// a bottom bar.
std::unique_ptr<TVOWindow> libraryLikeWindow(BRVSpinningProgressIndicator** spinnerOut) {
    // The caller owns the window, and the window owns the widgets put into it through Qt's parent
    // links. That is why plain new is enough for them, and why the spinner handed out is valid
    // only as long as the window.
    auto window = std::make_unique<TVOWindow>();
    window->setWindowTitle("Tevalo");

    auto* toolbar = new TVOToolbar("Library");
    auto* add = new TVOToolbarItem(toolbar);
    auto* addButton = new QToolButton;
    addButton->setIcon(themed("list-add", QStyle::SP_FileDialogNewFolder));
    addButton->setText("New");
    addButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    addButton->setAutoRaise(true);
    add->setView(addButton);
    toolbar->addAction(add);

    auto* view = new TVOSegmentedToolbarItem(toolbar);
    auto* segments = new TVOSegmentedControl;
    segments->setSegmentCount(2);
    segments->setImage(themed("view-grid", QStyle::SP_FileDialogContentsView), 0);
    segments->setImage(themed("view-list", QStyle::SP_FileDialogDetailedView), 1);
    segments->setSelectedSegment(0);
    view->setView(segments);
    toolbar->addAction(view);

    auto* actions = new TVOPopUpToolbarItem(toolbar);
    auto* actionsButton = new QToolButton;
    actionsButton->setIcon(themed("emblem-system", QStyle::SP_FileDialogListView));
    actionsButton->setText("Action");
    actionsButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    actionsButton->setAutoRaise(true);
    actions->setView(actionsButton);
    auto* menu = new QMenu(actionsButton);
    menu->addAction("Edit…");
    menu->addAction("Delete");
    actions->setMenu(menu);
    toolbar->addAction(actions);

    // An empty widget that takes all spare width and so pushes the search field to the far end of
    // the toolbar.
    auto* stretch = new QWidget;
    stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(stretch);
    auto* search = new TVOSearchFieldCell;
    search->setPlaceholderText("Search");
    search->setFixedWidth(180);
    toolbar->addWidget(search);
    window->addToolBar(toolbar);

    auto* split = new BRVSplitView(Qt::Horizontal);
    auto* saved = new QListWidget;
    saved->setViewMode(QListView::IconMode);
    saved->setIconSize(QSize(48, 48));
    saved->setGridSize(QSize(120, 90));
    saved->setFrameShape(QFrame::NoFrame);
    for (const char* name : {"Office MacBook Pro", "Studio iMac", "Build box", "Mac mini server"})
        saved->addItem(new QListWidgetItem(computerIconForName(name), name));

    auto* nearby = new QWidget;
    auto* nearbyLayout = new QVBoxLayout(nearby);
    nearbyLayout->setContentsMargins(8, 8, 8, 8);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel("<b>Nearby</b>");
    auto* spinner = new BRVSpinningProgressIndicator;
    spinner->setColor(QApplication::palette().color(QPalette::WindowText));
    spinner->setFixedSize(16, 16);
    header->addWidget(title);
    header->addStretch();
    header->addWidget(spinner);
    nearbyLayout->addLayout(header);
    auto* discovered = new QListWidget;
    discovered->setIconSize(QSize(24, 24));
    for (const char* name : {"Anna's MacBook", "Render Mac Pro", "nas.local"})
        discovered->addItem(new QListWidgetItem(computerIconForName(name), name));
    nearbyLayout->addWidget(discovered);

    split->addWidget(saved);
    split->addWidget(nearby);
    // Only the first pane has a stretch factor, so extra width goes to the saved computers when
    // the window grows.
    split->setStretchFactor(0, 1);

    auto* central = new QWidget;
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    // The split view gets all spare height, while the bar below keeps its fixed 26 pixels.
    centralLayout->addWidget(split, 1);
    auto* bottom = new TVOBottomToolbarView;
    // The test finds the bar again by this name, so the two must stay the same.
    bottom->setObjectName("bottomBar");
    bottom->setFixedHeight(26);
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(8, 2, 8, 2);
    auto* plus = new QToolButton;
    plus->setIcon(themed("list-add", QStyle::SP_FileDialogNewFolder));
    plus->setAutoRaise(true);
    bottomLayout->addWidget(plus);
    bottomLayout->addStretch();
    auto* count = new QLabel("4 computers");
    count->setStyleSheet("color: #404040");
    bottomLayout->addWidget(count);
    bottomLayout->addStretch();
    centralLayout->addWidget(bottom);
    window->setCentralWidget(central);
    window->resize(760, 480);
    // The two widths add up to the 760 pixels of the window; the splitter adjusts them to the room
    // its handle leaves.
    split->setSizes({520, 240});
    *spinnerOut = spinner;
    return window;
}

}  // namespace

TEST(ShellWindowOnX, ALibraryLikeWindowWithSplitViewAndToolbarDrawsAtTheScreensScale) {
    BRVSpinningProgressIndicator* spinner = nullptr;
    auto window = libraryLikeWindow(&spinner);
    // Keeps the window off the screen's corner, so that its position matters in the size check at
    // the end.
    window->move(60, 60);
    ASSERT_TRUE(testsupport::activateOnDesktop(*window));
    spinner->startAnimation();
    // A changed position shows that the animation is really being driven by the event loop, and
    // the wait also gives the window time to paint before the screenshot.
    ASSERT_TRUE(eventually([&] { return spinner->position() != 1; }));

    const qreal ratio = window->devicePixelRatioF();
    // The scale comes from the environment, so one test body serves both runs; without the
    // variable a scale of 1 is expected.
    const qreal expected = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                               ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                               : 1.0;
    EXPECT_DOUBLE_EQ(ratio, expected);

    const std::string folder = TEVALO_SCREENSHOT_DIR;
    fs::create_directories(folder);
    // The scale is part of the name, so the second run does not overwrite the picture of the
    // first.
    const std::string path = folder + "/library-window-" + std::to_string(qRound(ratio)) + "x.png";
    ASSERT_TRUE(desktop->screenshot(path));
    QImage shot(QString::fromStdString(path));
    ASSERT_FALSE(shot.isNull());

    // The bottom bar's hairline, in device pixels of the screen: grey 180 across the bar.
    auto* bottom = window->findChild<TVOBottomToolbarView*>("bottomBar");
    ASSERT_NE(bottom, nullptr);
    // The screenshot covers the whole screen, so a point of the bar has to be converted to screen
    // pixels before the picture can be read there. Half the width lies well away from the bar's
    // ends.
    const QPoint hairline = nativePoint(bottom, QPoint(bottom->width() / 2, 0));
    EXPECT_EQ(qGray(shot.pixel(hairline)), 180);
    // Below it the gradient starts light and darkens towards the bottom.
    const QPoint top =
        nativePoint(bottom, QPoint(bottom->width() / 2, 1)) + QPoint(0, qRound(ratio));
    // With a height of 26 this is logical row 25. At a scale of 2 it lies 50 device pixels below
    // the bar's top, against 4 for the upper sample, so both miss the hairline.
    const QPoint low = nativePoint(bottom, QPoint(bottom->width() / 2, bottom->height() - 1));
    EXPECT_GT(qGray(shot.pixel(top)), qGray(shot.pixel(low)));
    // The window covers its logical size times the scale on the screen.
    const QRect frame = window->frameGeometry();
    // The frame's far edge is in logical pixels and the picture in device pixels, so the edge is
    // multiplied by the scale before the two are compared.
    EXPECT_GE(shot.width(), qRound((frame.x() + frame.width()) * ratio));
    EXPECT_GE(shot.height(), qRound((frame.y() + frame.height()) * ratio));
}

int main(int argc, char** argv) {
    // Large enough for the library window at double scale: placed at 60 and 760 wide it ends near
    // 820 logical pixels, which is about 1640 of the 2400.
    testsupport::XvfbPeer x({.screen = "2400x1500x24"});
    // Without a server no test can run, so this stops with a message before Qt is started and
    // fails to connect.
    if (!x.problem().empty()) {
        std::fprintf(stderr, "%s\n", x.problem().c_str());
        return 1;
    }
    desktop = &x;
    ::setenv("DISPLAY", x.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const std::string runtime = x.folder() + "/run";
    fs::create_directories(runtime);
    // A runtime directory must belong to the user alone, and Qt complains about one with wider
    // permissions.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Counts as a failure until the tests have delivered their own result.
    int result = 1;
    {
        // The application picks its platform and display when it is constructed, so the variables
        // above must be set first. The inner block ends it, and with it the connection to the
        // display, while the server is still running.
        QApplication app(argc, argv);
        // The desktop's icon theme; Xvfb has no desktop to name one.
        QIcon::setFallbackThemeName("Adwaita");
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    // Cleared before x is destroyed on return, so the pointer does not outlive the server it
    // names.
    desktop = nullptr;
    return result;
}

#include "ShellDesktopTests.moc"
