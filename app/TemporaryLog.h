// Until the logging library is in the tree: TLLog writes one line to stderr. "%@" takes a
// C string, as it does in the real facade.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

inline void TLLogToStderr(const char* format, ...) {
    if (format == nullptr) return;
    std::string converted;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '@') {
            converted += "%s";
            ++p;
        } else {
            converted += *p;
        }
    }
    if (converted.empty() || converted.back() != '\n') converted += '\n';
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, converted.c_str(), arguments);
    va_end(arguments);
}

#define TLLog(...) TLLogToStderr(__VA_ARGS__)
