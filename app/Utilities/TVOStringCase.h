// Lower-casing, as names, hosts and link words are compared.
#pragma once

#include <string>
#include <string_view>

// Every letter lower-cased by Unicode's rules (NSString's lowercaseString): saved names
// against the name a link gives.
std::string TVOLowercased(const std::string& text);

// Only the ASCII letters lower-cased, every other byte kept: schemes, query keys, login and
// host names, layout identifiers.
std::string TVOASCIILowercased(std::string_view text);
