// Percent-encoding of form fields and query values, strictly: the text's UTF-8 bytes, each
// byte outside the unreserved set (letters, digits, "-", ".", "_", "~") written as "%XX".
// So "&", "=", "+", "/", "?", "%" and blanks never pass through as themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::string TVOURLEncodedString(std::string_view text);

// "name=value" pairs joined by "&", names and values encoded; a field without a value is
// left out.
using TVOFormFields = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::string TVOURLEncodedForm(const TVOFormFields& fields);
