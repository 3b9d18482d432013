#include "app/Utilities/TVOAttributedStringHyperlink.h"

#include <QColor>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

QTextDocumentFragment hyperlinkFromString(const QString& string, const QUrl& url) {
    QTextCharFormat format;
    format.setAnchor(true);
    format.setAnchorHref(url.toString(QUrl::FullyEncoded));
    format.setForeground(QColor::fromRgbF(163 / 255.0f, 53 / 255.0f, 206 / 255.0f, 1.0f));
    format.setFontUnderline(false);
    QTextDocument document;
    QTextCursor cursor(&document);
    cursor.insertText(string, format);
    return QTextDocumentFragment(&document);
}
