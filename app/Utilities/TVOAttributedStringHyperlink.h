// Rich text that links to a URL, as the windows show their links: the whole text carries
// the link (the URL's absolute, encoded form), the link colour (red 163, green 53, blue 206
// of 255, opaque) and no underline.
#pragma once

#include <QString>
#include <QTextDocumentFragment>
#include <QUrl>

// Stands in for +[NSAttributedString hyperlinkFromString:withURL:]; never fails.
QTextDocumentFragment hyperlinkFromString(const QString& string, const QUrl& url);
