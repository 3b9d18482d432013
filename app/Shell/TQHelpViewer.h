// The help panel: the bundled user guide in a text browser. Links inside the guide (those
// whose address starts with its home) load in the panel; links to the web (http, https)
// and mail addresses open in the default browser or mail program; anything else (a file
// elsewhere on the disk, other schemes) is refused and the panel stays on its page.
// Escape hides the panel; it keeps its page and history until the next opening.
#pragma once

#include <QPointer>
#include <QString>
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>
#include <optional>

class TQHelpBrowser;

class TQHelpViewer : public QWidget {
    Q_OBJECT

  public:
    enum class LinkPolicy { LoadInPanel, OpenInBrowser, Refuse };

    // `home` is the guide's root; by default the Info dictionary's "BVHelpRootURL".
    explicit TQHelpViewer(QWidget* parent = nullptr, std::optional<QString> home = std::nullopt);
    ~TQHelpViewer() override;

    QString home() const { return home_; }
    void setHome(const QString& home) { home_ = home; }
    bool sendHttpRequestsToBrowser() const { return sendHttpRequestsToBrowser_; }
    void setSendHttpRequestsToBrowser(bool send) { sendHttpRequestsToBrowser_ = send; }
    QTextBrowser* webview() const;

    // Opens the panel at `page` (the home page without one): what every help button calls.
    // A hidden panel is centred on `near`'s window (or the screen); a visible one keeps its
    // place and reloads.
    void showPage(const std::optional<QString>& page, QWidget* near = nullptr);

    // Loads `url` in the panel (a page inside the guide only).
    void setMainFrameURL(const QString& url);
    // Loads home + `page`, exactly as written (a page may carry "#anchor"); home alone
    // without one.
    void setCurrentPage(const std::optional<QString>& page);
    // The home page.
    void goHome();

    // What happens to a link to `url` (absolute, or relative to the shown page).
    LinkPolicy policyForURL(const QUrl& url) const;
    // Whether `url` lies inside the guide.
    bool isInsideGuide(const QUrl& url) const;

  signals:
    // A link was refused (for the log and for tests).
    void linkRefused(const QUrl& url);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void followLink(const QUrl& url);
    QUrl resolved(const QUrl& url) const;
    // The file to show for a guide address: a folder shows its index.html, and a page name
    // without ".html" its .html file.
    QUrl documentFor(const QUrl& url) const;

    TQHelpBrowser* browser_ = nullptr;
    QString home_;
    bool sendHttpRequestsToBrowser_ = true;
    bool swallowEscapeRelease_ = false;
};
