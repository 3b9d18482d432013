// The search field's test on names: containment that ignores letter case and accents
// ("mac" finds "MAC" and "Mäc"), as "name CONTAINS[cd] %@" does.
#pragma once

#include <QString>
#include <string>

// The text folded for comparison: decomposed, accents dropped, case-folded.
QString TVOFoldedForSearch(const QString& text);
// An empty filter matches every name.
bool TVONameMatchesFilter(const std::string& name, const std::string& filter);
