// How many times a piece of text occurs in another, overlapping occurrences included.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace testsupport
