// A menu item that carries the address it opens; the application's openMenuLink action opens
// it when the item is chosen.
#pragma once

#include <QAction>
#include <QString>

class BRVLinkMenuItem : public QAction {
  public:
    using QAction::QAction;
    // Kept as text, exactly as given.
    QString URL() const { return url_; }
    void setURL(const QString& url) { url_ = url; }

  private:
    QString url_;
};
