// The port fields' check while typing: digits only, empty allowed, and a value within the
// minimum and maximum (both included).
#pragma once

#include <QValidator>

class TVOPortNumberFormatter : public QValidator {
    Q_OBJECT

  public:
    explicit TVOPortNumberFormatter(QObject* parent = nullptr);
    TVOPortNumberFormatter(qlonglong minimum, qlonglong maximum, QObject* parent = nullptr);

    qlonglong minimum() const { return minimum_; }
    void setMinimum(qlonglong minimum) { minimum_ = minimum; }
    qlonglong maximum() const { return maximum_; }
    void setMaximum(qlonglong maximum) { maximum_ = maximum; }

    // Whether the partial string may stand; it never proposes another.
    bool isPartialStringValid(const QString& partial) const;
    // Acceptable for a value in range, Intermediate for the empty field, else Invalid.
    State validate(QString& input, int& position) const override;

  private:
    qlonglong minimum_ = 0;
    qlonglong maximum_ = 65535;
};
