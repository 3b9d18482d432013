// Checks of user-typed text that several windows share.
#pragma once

#include <QString>

// The whole string is an e-mail address ("name@example.org").
bool isValidEmail(const QString& string);
// The string holds something that looks like an e-mail address: text, an at sign, more
// text, a dot and at least two characters. The settings sheet refuses such a host name.
bool looksLikeEmailAddress(const QString& string);
// Percent-encoding of a string for a URL's query or form: TVOURLEncodedString()
// (app/Utilities/TVOURLEncoding.h) escapes every byte outside letters, digits and "-._~".
