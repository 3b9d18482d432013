#include "app/Controls/TVOPortNumberFormatter.h"

TVOPortNumberFormatter::TVOPortNumberFormatter(QObject* parent) : QValidator(parent) {}

TVOPortNumberFormatter::TVOPortNumberFormatter(qlonglong minimum, qlonglong maximum,
                                               QObject* parent)
    : QValidator(parent), minimum_(minimum), maximum_(maximum) {}

bool TVOPortNumberFormatter::isPartialStringValid(const QString& partial) const {
    if (partial.isEmpty()) return true;
    for (QChar c : partial)
        if (c < u'0' || c > u'9') return false;
    bool ok = false;
    const qlonglong value = partial.toLongLong(&ok);
    // Too many digits for any number is above every maximum.
    if (!ok) return false;
    return value >= minimum_ && value <= maximum_;
}

QValidator::State TVOPortNumberFormatter::validate(QString& input, int&) const {
    if (!isPartialStringValid(input)) return Invalid;
    // An empty field may stand while typing, but is no port.
    return input.isEmpty() ? Intermediate : Acceptable;
}
