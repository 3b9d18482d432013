#include "app/Shell/TVOStringExtras.h"

#include <QRegularExpression>

bool isValidEmail(const QString& string) {
    static const QRegularExpression email(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,4}")));
    return email.match(string).hasMatch();
}

bool looksLikeEmailAddress(const QString& string) {
    static const QRegularExpression email(QStringLiteral("^.+@.+\\..{2,}$"));
    return email.match(string).hasMatch();
}
