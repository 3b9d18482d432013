// The bytes of a session's capture file, every record's in file order: pcap as
// VncPacketLogger writes it, a 24-byte file header, then records of a 16-byte header, a
// direction word and the bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace testsupport {

// Nothing when the file cannot be read or a record runs past its end.
inline std::optional<std::vector<uint8_t>> capturedBytes(int fd) {
    std::vector<uint8_t> file(size_t(lseek(fd, 0, SEEK_END)));
    if (pread(fd, file.data(), file.size(), 0) != ssize_t(file.size())) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t at = 24; at + 20 <= file.size();) {
        uint32_t length = 0;
        std::memcpy(&length, &file[at + 8], 4);
        if (length < 4 || at + 16 + length > file.size()) return std::nullopt;
        bytes.insert(bytes.end(), file.begin() + long(at + 20),
                     file.begin() + long(at + 16 + length));
        at += 16 + length;
    }
    return bytes;
}

}  // namespace testsupport
