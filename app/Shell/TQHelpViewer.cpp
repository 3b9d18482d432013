/*
 * Shows guide pages in a text browser and decides which addresses may load there. Page requests
 * and clicked links are both checked against the home address by isInsideGuide, then mapped to a
 * file by documentFor before they reach the browser; the browser's own resource loading repeats
 * the check. Escape hides the panel and leaves an application-wide event filter in place until the
 * matching key-up, or another key's press, has been seen.
 */
#include "app/Shell/TQHelpViewer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "app/Localization/TVOLocalizedString.h"
#include "app/TVOMainBundle.h"

// The text browser of the panel: it loads nothing from outside the guide, not even an
// image or a style sheet that a page names.
class TQHelpBrowser : public QTextBrowser {
  public:
    explicit TQHelpBrowser(TQHelpViewer* viewer) : QTextBrowser(viewer), viewer_(viewer) {}

    QVariant loadResource(int type, const QUrl& name) override {
        const QUrl absolute = source().resolved(name);
        // An empty QVariant means not found, so a page shows without that image or style sheet.
        if (!viewer_->isInsideGuide(absolute)) return QVariant();
        return QTextBrowser::loadResource(type, name);
    }

  private:
    TQHelpViewer* viewer_;
};

namespace {

bool isWebOrMail(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

TQHelpViewer::TQHelpViewer(QWidget* parent, std::optional<QString> home)
    : QWidget(parent, Qt::Tool) {
    setWindowTitle(TVOLocalizedQString("HELP_TITLE"));
    browser_ = new TQHelpBrowser(this);
    // With link opening off, a click only emits anchorClicked, so followLink alone decides where
    // it goes.
    browser_->setOpenLinks(false);
    browser_->setOpenExternalLinks(false);
    connect(browser_, &QTextBrowser::anchorClicked, this, &TQHelpViewer::followLink);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
    setFocusProxy(browser_);
    resize(640, 560);

    // home_ is set before the first load because isInsideGuide refuses everything while it is
    // empty.
    home_ = home.value_or(QString::fromStdString(TVOHelpRootURL()));
    setMainFrameURL(home_);
}

TQHelpViewer::~TQHelpViewer() {
    // Covers the panel going between Escape and its key-up; otherwise no filter is installed and
    // this does nothing.
    qApp->removeEventFilter(this);
}

QTextBrowser* TQHelpViewer::webview() const {
    return browser_;
}

void TQHelpViewer::showPage(const std::optional<QString>& page, QWidget* near) {
    // Each opening turns web links on again, whatever was set before.
    sendHttpRequestsToBrowser_ = true;
    setWindowTitle(TVOLocalizedQString("HELP_TITLE"));
    if (page)
        setCurrentPage(page);
    else
        goHome();
    if (!isVisible()) {
        QWidget* anchor = near ? near->window() : nullptr;
        const QRect area =
            anchor ? anchor->frameGeometry() : (screen() ? screen()->availableGeometry() : QRect());
        // Puts the centres on each other: for an area centred at (500, 400), a 640 by 560 panel
        // has its own centre at (319, 279) and moves to (181, 121).
        if (area.isValid()) move(area.center() - rect().center());
    }
    show();
    raise();
    activateWindow();
}

void TQHelpViewer::setCurrentPage(const std::optional<QString>& page) {
    setMainFrameURL(home_ + page.value_or(QString()));
}

void TQHelpViewer::goHome() {
    setCurrentPage(std::nullopt);
}

void TQHelpViewer::setMainFrameURL(const QString& url) {
    if (!browser_) return;
    const QUrl address(url);
    if (!isInsideGuide(address)) {
        emit linkRefused(address);
        return;
    }
    browser_->setSource(documentFor(address));
}

QUrl TQHelpViewer::resolved(const QUrl& url) const {
    const QUrl base = browser_ ? browser_->source() : QUrl();
    // A relative address needs a shown page as its base; before one is loaded it stays relative.
    const QUrl absolute = url.isRelative() && base.isValid() ? base.resolved(url) : url;
    return absolute.adjusted(QUrl::NormalizePathSegments);
}

bool TQHelpViewer::isInsideGuide(const QUrl& url) const {
    // Every address starts with an empty text, so an empty home has to be ruled out first.
    if (home_.isEmpty()) return false;
    const QUrl absolute = resolved(url);
    const QUrl root(home_);
    // Inside means under the guide's root: same scheme and host, a path that starts with
    // the root's, and no ".." left that could climb out of it.
    if (absolute.scheme() != root.scheme() || absolute.host() != root.host()) return false;
    // Decoding shows dots that normalizing cannot see: "/a/..%2Fb" becomes "/a/../b", which the
    // next line refuses.
    const QString path = absolute.path(QUrl::FullyDecoded);
    if (path.contains(QLatin1String("/../")) || path.endsWith(QLatin1String("/.."))) return false;
    return absolute.toString(QUrl::FullyEncoded).startsWith(root.toString(QUrl::FullyEncoded));
}

TQHelpViewer::LinkPolicy TQHelpViewer::policyForURL(const QUrl& url) const {
    // The guide comes first, so a guide with an http home still loads in the panel.
    if (isInsideGuide(url)) return LinkPolicy::LoadInPanel;
    if (sendHttpRequestsToBrowser_ && isWebOrMail(resolved(url))) return LinkPolicy::OpenInBrowser;
    return LinkPolicy::Refuse;
}

QUrl TQHelpViewer::documentFor(const QUrl& url) const {
    if (!url.isLocalFile()) return url;
    QUrl document = url;
    QString path = url.path();
    if (path.endsWith('/')) path += QLatin1String("index.html");
    // An existing path wins; ".html" is added only when that file exists, so "setup#away" can
    // become "setup.html#away" while a missing page keeps its name. Only the path changes, so the
    // anchor survives.
    if (!QFileInfo::exists(path) && QFileInfo::exists(path + ".html")) path += ".html";
    document.setPath(path);
    return document;
}

void TQHelpViewer::followLink(const QUrl& url) {
    switch (policyForURL(url)) {
        case LinkPolicy::LoadInPanel:
            browser_->setSource(documentFor(resolved(url)));
            break;
        case LinkPolicy::OpenInBrowser:
            QDesktopServices::openUrl(resolved(url));
            break;
        case LinkPolicy::Refuse:
            emit linkRefused(resolved(url));
            break;
    }
}

void TQHelpViewer::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape) {
        QWidget::keyPressEvent(event);
        return;
    }
    hide();
    // The matching key-up would reach the window below: it is ours.
    swallowEscapeRelease_ = true;
    // The filter sits on the application because, with the panel hidden, the key-up goes to
    // another window. Installing it again does not double it.
    qApp->installEventFilter(this);
}

bool TQHelpViewer::eventFilter(QObject* watched, QEvent* event) {
    if (swallowEscapeRelease_ && event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A held key can send auto-repeat key-ups; only the real one ends the wait.
        if (key->key() == Qt::Key_Escape && !key->isAutoRepeat()) {
            swallowEscapeRelease_ = false;
            qApp->removeEventFilter(this);
            return true;
        }
    }
    // Another key went down first: the Escape's key-up is not coming any more.
    if (swallowEscapeRelease_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) {
        swallowEscapeRelease_ = false;
        qApp->removeEventFilter(this);
    }
    return QWidget::eventFilter(watched, event);
}

bool TQHelpViewer::event(QEvent* event) {
    // A horizontal swipe of exactly one step goes back (1) or forward (-1).
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::SwipeNativeGesture) {
            if (gesture->delta().x() == 1.0) {
                browser_->backward();
                return true;
            }
            if (gesture->delta().x() == -1.0) {
                browser_->forward();
                return true;
            }
        }
    }
    return QWidget::event(event);
}
