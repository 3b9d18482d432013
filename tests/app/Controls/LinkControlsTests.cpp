// Link controls and small controls: the link label's hover, click, URL and action routing;
// page dots; the port formatter; the mouse-over button; clickable images and text buttons.
#include <gtest/gtest.h>

#include "tests/support/DesktopActivation.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>

#include "app/Controls/BRVLinkButton.h"
#include "app/Controls/BRVPageControl.h"
#include "app/Controls/BVLinkLabel.h"
#include "app/Controls/BVMouseoverButton.h"
#include "app/Controls/NSClickableImageView.h"
#include "app/Controls/TVOPortNumberFormatter.h"
#include "app/Shell/BRVLinkMenuItem.h"
#include "app/Shell/BRVTextButton.h"

namespace {

// Catches what QDesktopServices would hand to the browser.
class LinkBrowserSpy : public QObject {
    Q_OBJECT
  public:
    // The handlers hold for the whole process: while a spy lives, QDesktopServices::openUrl calls
    // its open() slot for these schemes and no browser starts. Qt finds the slot by name, so it
    // must stay a slot that takes a QUrl. The destructor gives the schemes back for the next test.
    LinkBrowserSpy() {
        for (const char* scheme : {"http", "https", "mailto"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~LinkBrowserSpy() override {
        for (const char* scheme : {"http", "https", "mailto"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;
  public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// A target for the controls under test, which are given the action as the text "showHelp";
// renaming the slot means changing those strings too. The `sender` field hides QObject::sender()
// and holds the object passed by the last call.
class ActionCounter : public QObject {
    Q_OBJECT
  public:
    int calls = 0;
    QObject* sender = nullptr;
  public slots:
    void showHelp(QObject* from) {
        ++calls;
        sender = from;
    }
};

// A focus widget that handles the action, as a window's first responder would.
class HelpfulField : public QLineEdit {
    Q_OBJECT
  public:
    int calls = 0;
  public slots:
    void showHelp(QObject*) { ++calls; }
};

// sendEvent delivers directly, so the widget has handled the event when this returns. The real
// pointer does not move and the widget need not be on screen.
void hover(QWidget* widget, bool inside) {
    if (inside) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }
}

}  // namespace

TEST(LinkLabel, UnderlinesWhileHoveredAndClickOpensItsUrlThenSendsItsAction) {
    LinkBrowserSpy browser;
    ActionCounter target;
    BVLinkLabel label("Tevalo on the web");
    label.setUrlString("https://www.brevant.com/tevalo/");
    label.setTarget(&target);
    label.setAction("showHelp");
    label.setColor(QColor(0, 0, 200));
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(0, 0, 200));
    EXPECT_FALSE(label.font().underline());

    hover(&label, true);
    EXPECT_TRUE(label.font().underline());
    hover(&label, false);
    EXPECT_FALSE(label.font().underline());

    // No events are processed between the click and the checks, so both the URL and the action
    // must be delivered before mouseClick returns. Which of the two comes first is not checked.
    QTest::mouseClick(&label, Qt::LeftButton);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.front(), QUrl("https://www.brevant.com/tevalo/"));
    EXPECT_EQ(target.calls, 1);
    EXPECT_EQ(target.sender, &label);
}

TEST(LinkLabel, ADisabledLabelNeitherUnderlinesNorOpensItsUrl) {
    LinkBrowserSpy browser;
    ActionCounter target;
    BVLinkLabel label("Forgot your password?");
    label.setURL(QUrl("https://www.brevant.com/reset"));
    label.setTarget(&target);
    label.setAction("showHelp");
    label.setEnabled(false);
    // The label keeps its own colour in color() while the palette shows another one for the
    // disabled state.
    EXPECT_NE(label.palette().color(QPalette::WindowText), label.color());
    // Qt withholds mouse presses from a disabled widget but not enter events, so the label has to
    // look at its enabled state itself before it underlines.
    hover(&label, true);
    EXPECT_FALSE(label.font().underline());
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_TRUE(browser.opened.isEmpty());
    EXPECT_EQ(target.calls, 0);
}

TEST(LinkLabel, ATargetWithoutTheActionLeavesItToTheKeyWindowsFirstResponder) {
    QMainWindow window;
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* field = new HelpfulField;
    auto* label = new BVLinkLabel("Help");
    layout->addWidget(field);
    layout->addWidget(label);
    // The layout and the central widget hand the children to the window, which deletes them;
    // nothing here is freed by hand.
    window.setCentralWidget(central);
    // The fallback goes through the focus widget of the active window, so the test cannot go on
    // without activation.
    ASSERT_TRUE(testsupport::activateOnDesktop(window));
    field->setFocus();

    // A plain QObject has no showHelp slot, so the action has to travel on to the focused field,
    // exactly once.
    QObject lacksTheAction;
    label->setTarget(&lacksTheAction);
    label->setAction("showHelp");
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(field->calls, 1);
}

TEST(LinkButton, IsAFlatButtonWithAPointingHandThatKeepsItsUrlAsText) {
    BRVLinkButton button("More information");
    // The text is a page name with a fragment, not an absolute address, and must come back
    // unchanged.
    button.setURL("using-a-secure-connection#tq");
    EXPECT_EQ(button.URL(), "using-a-secure-connection#tq");
    EXPECT_TRUE(button.isFlat());
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
}

TEST(PageControl, CellIndexTable) {
    BRVPageControl dots;
    dots.resize(100, 16);
    // Asked before any page exists, when there is no cell width to divide by.
    EXPECT_EQ(dots.cellIndexForPoint({10, 8}), BRVPageControl::kNotFound) << "no pages";
    dots.setNumberOfPages(5);
    // Five pages on 100 points make cells of 20. A border belongs to the cell on its left: 20 is
    // still cell 0 and 20.1 is cell 1, which is why 100 falls in cell 4. The outer edge 0 counts
    // as cell 0, and anything beyond either end is not found.
    const std::pair<double, int> cases[] = {{0, 0},
                                            {19.9, 0},
                                            {20, 0},
                                            {20.1, 1},
                                            {50, 2},
                                            {100, 4},
                                            {100.5, BRVPageControl::kNotFound},
                                            {-1, BRVPageControl::kNotFound}};
    for (const auto& [x, index] : cases) EXPECT_EQ(dots.cellIndexForPoint({x, 8}), index) << x;
}

TEST(PageControl, AClickMovesOnePageTowardsItAndTheMouseUpSendsTheActionLater) {
    ActionCounter target;
    BRVPageControl dots;
    dots.resize(100, 16);
    dots.setNumberOfPages(5);
    dots.setTarget(&target);
    dots.setAction("showHelp");
    EXPECT_EQ(dots.selectedIndex(), 0);

    QTest::mousePress(&dots, Qt::LeftButton, {}, QPoint(95, 8));  // the last dot
    // x = 95 lies in cell 4, yet the selection goes from 0 to 1: the press gives a direction, not
    // a destination.
    EXPECT_EQ(dots.selectedIndex(), 1) << "one page at most";
    QTest::mouseRelease(&dots, Qt::LeftButton, {}, QPoint(95, 8));
    EXPECT_EQ(target.calls, 0) << "queued, not sent from inside the event";
    // The queued action needs a turn of the event loop before the target sees it.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(target.calls, 1);
    EXPECT_EQ(target.sender, &dots);

    QTest::mousePress(&dots, Qt::LeftButton, {}, QPoint(30, 8));  // the selected one
    EXPECT_EQ(dots.selectedIndex(), 1);
    // The first press moves from 1 to 0; the second lands on the page already selected and changes
    // nothing.
    QTest::mousePress(&dots, Qt::LeftButton, {}, QPoint(5, 8));
    QTest::mousePress(&dots, Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_EQ(dots.selectedIndex(), 0) << "never before the first page";

    // Valid indexes are 0 to 4. An index outside them is ignored rather than clamped, since
    // clamping 7 would select 4.
    dots.setSelectedIndex(7);
    EXPECT_EQ(dots.selectedIndex(), 0);
    dots.setSelectedIndex(4);
    EXPECT_EQ(dots.selectedIndex(), 4);
    QTest::mousePress(&dots, Qt::LeftButton, {}, QPoint(99, 8));
    EXPECT_EQ(dots.selectedIndex(), 4) << "never past the last page";
}

TEST(PortNumberFormatter, PartialStringTable) {
    TVOPortNumberFormatter formatter(1, 65535);
    // Validity here is judged while typing, so the empty string passes although it is no port. The
    // last case is too long even for a 64-bit integer and must be refused, not wrapped into range.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"5", true},
        {"5900", true},
        {"65535", true},
        {"65536", false},
        {"0", false},
        {"59a", false},
        {"-1", false},
        {" 59", false},
        {"5.9", false},
        {"99999999999999999999999", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(formatter.isPartialStringValid(text), valid) << '"' << text << '"';

    // Declared after the formatter, so it is destroyed first; setValidator takes no ownership.
    QLineEdit field;
    field.setValidator(&formatter);
    QTest::keyClicks(&field, "59x00");
    EXPECT_EQ(field.text(), "5900") << "the letter is refused";
    QTest::keyClicks(&field, "00");
    EXPECT_EQ(field.text(), "59000") << "59000 is fine; 590000 is above the maximum";
    field.setText("");
    QTest::keyClicks(&field, "59000");
    QTest::keyClick(&field, Qt::Key_End);
    // One backspace for each digit of 59000, so every shorter text on the way, down to the empty
    // one, has to be accepted.
    for (int i = 0; i < 5; ++i) QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.text(), "") << "deleting every digit is allowed";
}

TEST(MouseoverButton, ShowsItsAlternateImageWhileTheMouseIsOver) {
    QPixmap normal(8, 8), alternate(8, 8);
    normal.fill(Qt::gray);
    alternate.fill(Qt::blue);
    BVMouseoverButton button;
    button.setIcon(QIcon(normal));
    button.setAlternateImage(QIcon(alternate));
    // The cache key names the icon's shared data, so equal keys mean the very same icon and not
    // merely similar pixels. It is read before the hover swaps the icon.
    const qint64 normalKey = button.icon().cacheKey();
    hover(&button, true);
    EXPECT_EQ(button.icon().cacheKey(), button.alternateImage().cacheKey());
    hover(&button, false);
    EXPECT_EQ(button.icon().cacheKey(), normalKey);
}

TEST(ClickableImageView, AMouseDownSendsItsAction) {
    ActionCounter target;
    NSClickableImageView image;
    image.resize(20, 20);
    image.setTarget(&target);
    image.setAction("showHelp");
    // A press with no release is enough, and the action arrives inside the event, unlike the
    // queued one of the page dots and the text button.
    QTest::mousePress(&image, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(target.calls, 1);
    EXPECT_EQ(target.sender, &image);
}

TEST(TextButton, AMouseUpQueuesTheActionForATargetThatHasIt) {
    ActionCounter target;
    BRVTextButton button("Sign up");
    button.resize(60, 20);
    button.setTarget(&target);
    button.setAction("showHelp");
    // The release alone triggers the button; no press comes before it.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(target.calls, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(target.calls, 1);

    // The target has no such slot. Events are processed once more, so a call queued by mistake
    // would show up in the count.
    button.setAction("noSuchAction");
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));
    QCoreApplication::processEvents();
    EXPECT_EQ(target.calls, 1);
}

TEST(LinkMenuItem, KeepsItsAddressExactlyAsGiven) {
    BRVLinkMenuItem item("Office Mac");
    // The escape %20 must be neither decoded to a space nor escaped a second time.
    item.setURL("tevalo://Office%20Mac");
    EXPECT_EQ(item.URL(), "tevalo://Office%20Mac");
}

#include "LinkControlsTests.moc"
