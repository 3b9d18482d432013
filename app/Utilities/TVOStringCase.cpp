#include "app/Utilities/TVOStringCase.h"

#include <QString>
#include <cctype>

std::string TVOLowercased(const std::string& text) {
    return QString::fromStdString(text).toLower().toStdString();
}

std::string TVOASCIILowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
