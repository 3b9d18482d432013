// A button that looks and behaves like a web link (pointing-hand cursor). Its click goes
// to the target and action it is given; the URL is data for that action (a help anchor).
#pragma once

#include <QPushButton>

class BRVLinkButton : public QPushButton {
    Q_OBJECT

  public:
    explicit BRVLinkButton(QWidget* parent = nullptr);
    explicit BRVLinkButton(const QString& text, QWidget* parent = nullptr);
    QString URL() const { return url_; }
    void setURL(const QString& url) { url_ = url; }

  private:
    QString url_;
};
