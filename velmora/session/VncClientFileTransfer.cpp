// Apple's file-transfer messages (server types 30, 32 and 34). Each handler reads its whole
// message from the type byte on; the transfers themselves are not handled, so the messages
// are read past to keep the stream in step.
#include "velmora/session/VncClient.h"
#include "velmora/session/VncProtocol.h"
#include "velmora/session/VncReader.h"

namespace velmora {

namespace {

// Reads a header of `headBytes` and the body whose length the header holds at `lengthAt`.
int readPast(VncReader* r, size_t headBytes, size_t lengthAt) {
    uint8_t head[16];
    if (!r || !r->readBlocking(headBytes, head)) return kVncErrorCodeCouldNotReadFromSocket;
    if (!r->discardBlocking(vncReadU32(head + lengthAt)))
        return kVncErrorCodeCouldNotReadFromSocket;
    return kVncErrorCodeNoError;
}

}  // namespace

// 14-byte header: type, 0, u32 length of what follows that field, …
int VncClient::_handleAppleFileTransferMessage() {
    int status = readPast(reader().get(), 6, 2);
    if (status != kVncErrorCodeNoError) _dispatchAsyncError(status);
    return status;
}

// 12 bytes: type, 3 bytes, u32 handle, u32 path length; then the path.
int VncClient::_handleAppleFileUploadRequestMessage() {
    int status = readPast(reader().get(), 12, 8);
    if (status != kVncErrorCodeNoError) _dispatchAsyncError(status);
    return status;
}

// 16 bytes: type, 3 bytes, u32 handle, u32 inflated length, u32 compressed length; then the
// compressed list.
int VncClient::_handleAppleDragoutInfoResponse() {
    int status = readPast(reader().get(), 16, 12);
    if (status != kVncErrorCodeNoError) _dispatchAsyncError(status);
    return status;
}

}  // namespace velmora
