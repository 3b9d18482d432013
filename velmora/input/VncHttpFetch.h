// A plain HTTP(S) GET for the keyboard catalogue, over libcurl: bounded in size and time,
// no other protocols (also not through redirects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The body of a successful (2xx) answer; nothing on any failure, an error status, or a body
// of more than `maxBytes`.
std::optional<std::vector<uint8_t>> VncHttpGet(const std::string& url, size_t maxBytes,
                                               long timeoutSeconds = 30);

}  // namespace velmora
