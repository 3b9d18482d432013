// Strict readers of the file-transfer messages a client sends. Each takes one whole message
// (framed by its own length field) and checks every byte of it: fixed values, zero fields,
// lengths that must agree, names and paths. A fault names the field and its offset from the
// start of the message; the script adds the message's offset in the client's stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/RfbBytes.h"
#include "tests/support/filetransfer/FileTransferMessages.h"

namespace testsupport::filetransfer {

// One whole client message and where it began in the client's stream.
struct ClientMessage {
    uint64_t offset = 0;
    Bytes bytes;
};

struct Fault {
    size_t at = 0;  // from the start of the message
    std::string what;
    bool failed() const { return !what.empty(); }
};

// "at offset N: what", N being the fault's place in the client's stream.
std::string describeFault(const ClientMessage& message, const Fault& fault);

// The 14-byte header of a client message 34: type, zero byte, a length field that covers
// exactly the rest of the message, the always-1 field.
Fault readClientHeader(const Bytes& m, uint16_t& subtype, uint32_t& sequence);
// Subtype 1 (download request, flag 1) or 2 (upload offer, flag 0): a non-empty path, its
// NUL, nothing after it.
Fault readPathRequest(const Bytes& m, uint16_t subtype, std::string& path);
// A header with no body (cancel, completion).
Fault readBareHeader(const Bytes& m, std::string_view name);
// Subtype 100 as a client sends it: "1 or 0 field" 0, both byte totals and both file
// counts equal, zero fields zero.
Fault readSummary(const Bytes& m, Summary& summary);
// Subtype 101 as a client sends it: a known type, zero fields zero, size 0 unless a file,
// word 88 (0 for files, 16 otherwise), the file-type bits of files and directories, a name
// that is UTF-8 without NUL, ":" (sent as "/"), "." or "..", its NUL, a link's target of
// (field + 1) bytes, and nothing else.
Fault readDescription(const Bytes& m, Description& description);
// Subtype 102: the u32 data length covering exactly the rest.
Fault readFileData(const Bytes& m, Bytes& data);
// Client 14: three zero bytes and a non-zero handle.
Fault readDragoutBegin(const Bytes& m, uint32_t& handle);
// Client 32: three zero bytes, a non-zero handle, a compressed list covering the rest that
// inflates with a fresh stream to exactly the announced length and ends with a sync flush
// (not the end of the stream), and a list of the fixed item bytes and URLs.
Fault readDraginBegin(const Bytes& m, uint32_t& handle, std::vector<std::string>& urls);

bool isUtf8(const Bytes& bytes);

}  // namespace testsupport::filetransfer
