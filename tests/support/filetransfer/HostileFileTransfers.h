// Scripts of a hostile or broken file-transfer server, for the client's tests. Each builds
// a download (a ServedTree to serve with FileTransferScript::serveDownload) or appends
// steps; what a sound client must do is said with each. Other hostile behaviour is an
// option elsewhere:
//   - the connection cut mid-transfer: DownloadOptions::cutAfterDataBytes;
//   - a stale drag-out handle: DragoutReply{.handle = HandleChoice::stale()};
//   - a stale drag-in handle: sendUploadRequest(path, HandleChoice::stale());
//   - drag lists of any shape: DragoutReply::rawList / rawCompressed.
// A client that rightly ends its session on such input may leave while the script still
// writes; the script then fails with "the client is gone" — judge the client, not that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/filetransfer/FileTransferScript.h"
#include "tests/support/filetransfer/ServedTree.h"

namespace testsupport::filetransfer::hostile {

// Names no item may be written under: "..", ".", "", one with a NUL, one of 256 bytes.
struct BadName {
    std::string label;  // for test names
    Bytes wireName;
};
std::vector<BadName> badNames();

// A folder "top" holding "before.txt", then the item named `wireName` (a file of 4 bytes;
// with `asDirectory` a directory holding "inner.txt"), then "after.txt". The bad item is an
// error (its subtree skipped); "before.txt" and "after.txt" arrive.
ServedTree badNameTree(const Bytes& wireName, bool asDirectory = false);
// The top-level item itself named `wireName`: a file of 4 bytes.
ServedTree badTopLevelName(const Bytes& wireName);

// "top" holding a link "x" to `target`, then a directory "x" holding "escaped.txt", then
// "after.txt". Following the link would write "escaped.txt" into `target`.
ServedTree linkThenDirectory(std::string_view target);
// "top" holding a link "x" to `target`, then a file "x" of 7 bytes ("pwned!\n"), then
// "after.txt". Following the link would overwrite `target`.
ServedTree linkThenFile(std::string_view target);

// "top" (mode 046755) holding "setuid" (0104755), "setgid" (0102755), "both" (0106777) and a
// directory "sticky-setgid" (043777) holding "inner.txt" (0104644). Only 0777 and the
// sticky bit may survive.
ServedTree setuidModes();

// "top" holding "short.bin" announced as 1,000 bytes but sent 600, "long.bin" announced as
// 10 but sent 20 in one message, then "fine.txt". Both mismatches are errors on their file;
// "fine.txt" arrives intact.
ServedTree sizeMismatch();

// A top-level file "big.bin" announced as 4 GiB of which 8 MiB are sent before the
// completion. It must not be left under its name: it did not arrive whole.
ServedTree shortTopLevelFile();

// For a compressed download: "top" holding "fine.txt" (sent properly) and "broken.bin",
// announced as 100 bytes, whose 103 message carries bytes that are no deflate data (the
// shared stream breaks there). "broken.bin" is an error, never a success.
ServedTree brokenZlib();

// For a compressed download: a top-level file "bomb.bin" announced as `declared` bytes whose
// one 103 message claims `declared` inflated bytes but inflates to `inflatedSize` zeros. The
// client must stop inflating at what it expects (memory bounded) and report an error.
ServedTree deflateBombTree(uint64_t inflatedSize = 1ull << 30, uint32_t declared = 65536);

// Absurd u32 lengths and counts. What follows the absurd field is said per case; "then the
// connection closes" means the client can only wait for the rest, which never comes.
enum class AbsurdLength {
    // A 102 header with length 0xFFFFFFFF and data length 0xFFFFFFFB, 65,536 bytes, then the
    // connection closes.
    MessageLength,
    // A description whose name length field is 0xFFFFFFF0 (the header length true), then the
    // completion.
    NameLength,
    // A file of 16 bytes whose 102 says 0xFFFFFFFF data bytes but carries 16, then the
    // completion.
    DataLength,
    // A summary of 0xFFFFFFFF files and directories and 2^64 − 1 bytes, then one 3-byte
    // file and the completion.
    SummaryCounts,
    // For a compressed download: a 103 claiming 0xFFFFFFFF inflated and 0xFFFFFFFF
    // compressed bytes but carrying 32 bytes' worth, then the completion.
    CompressedLengths,
    // Needs a pending drag-out: a 32 announcing 0xFFFFFFFF inflated and 0xFFFFFFFF
    // compressed bytes, 65,536 bytes, then the connection closes.
    DragoutLengths,
    // Needs a pending drag-out: a 32 with a one-URL list whose header claims 0xFFFFFFFF
    // inflated bytes.
    DragoutInflatedLength,
    // Needs a pending drag-out: a list whose item claims 0xFFFFFFFF sections, whose
    // "public.file-url" section claims 0xFFFFFFFF pairs, and whose key claims 0xFFFFFFFF bytes.
    DragoutListCounts,
    // Needs a pending drag-in: a 30 with path length 0xFFFFFFFF, 65,536 bytes, then the
    // connection closes.
    UploadRequestPath,
};
std::vector<AbsurdLength> absurdLengths();
std::string label(AbsurdLength which);
// Appends the case's steps; the download cases serve `download` (compressed for
// CompressedLengths).
void absurdLength(FileTransferScript& script, AbsurdLength which,
                  TransferRef download = TransferRef::download(0));

}  // namespace testsupport::filetransfer::hostile
