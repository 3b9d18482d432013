/*
 * Builds what a misbehaving file server would send, as item trees or as script steps. The tree
 * builders chain ServedTree calls and then bend the result: the last item's description is
 * overwritten so that it no longer matches its data, or a raw item brings its own message bytes.
 * Items go out flat, so the nesting number is what puts an entry under the directory before it.
 * absurdLength instead adds steps to the caller's script, and three of its cases close the
 * connection after sending too little.
 */
#include "tests/support/filetransfer/HostileFileTransfers.h"

#include "tests/support/filetransfer/SyncFlushDeflater.h"

namespace testsupport::filetransfer::hostile {

namespace {

// The largest u32. A reader that adds a field size to it in 32 bits wraps around, 0xFFFFFFFF + 4
// giving 3, and may then take the length for a small one.
constexpr uint32_t kHuge = 0xFFFFFFFF;

// Makes a regular file whose messages come from `raw`, with no ordinary data. `announced` goes
// into the description only, so nothing ties it to the bytes that `raw` returns.
ServedItem rawFile(std::string_view name, uint16_t nesting, uint64_t announced,
                   std::function<Bytes(uint32_t)> raw) {
    return {makeDescription(kItemFile, name, nesting, ServedTree::attributes(0100644), announced),
            {},
            std::move(raw)};
}

}  // namespace

// The last name is 256 bytes because Linux file systems commonly allow 255 in one name: it is the
// shortest that is too long.
std::vector<BadName> badNames() {
    return {{"DotDot", text("..")},
            {"Dot", text(".")},
            {"Empty", {}},
            {"Nul", {'a', 0, 'b'}},
            {"Over255Bytes", Bytes(256, 'n')}};
}

ServedTree badNameTree(const Bytes& wireName, bool asDirectory) {
    ServedTree tree;
    tree.directory("top", 0).file("before.txt", 1, text("before\n"));
    // The length comes from the vector, so {'a', 0, 'b'} keeps its three bytes; a view made from a
    // C string would stop at "a".
    std::string_view name(reinterpret_cast<const char*>(wireName.data()), wireName.size());
    if (asDirectory)
        tree.directory(name, 1).file("inner.txt", 2, text("inner\n"));
    else
        tree.file(name, 1, text("bad\n"));
    // Back at level 1, so this item is a sibling of the bad one even when that was a directory
    // with contents.
    tree.file("after.txt", 1, text("after\n"));
    return tree;
}

ServedTree badTopLevelName(const Bytes& wireName) {
    ServedTree tree;
    std::string_view name(reinterpret_cast<const char*>(wireName.data()), wireName.size());
    return tree.file(name, 0, text("bad\n"));
}

ServedTree linkThenDirectory(std::string_view target) {
    ServedTree tree;
    // Both entries are called "x" at level 1, so the directory meets a link already standing under
    // its name. The level 2 file that follows belongs to the directory, the later of the two.
    tree.directory("top", 0).link("x", 1, target).directory("x", 1);
    tree.file("escaped.txt", 2, text("escaped\n")).file("after.txt", 1, text("after\n"));
    return tree;
}

ServedTree linkThenFile(std::string_view target) {
    ServedTree tree;
    tree.directory("top", 0).link("x", 1, target).file("x", 1, text("pwned!\n"));
    tree.file("after.txt", 1, text("after\n"));
    return tree;
}

// The modes carry the file type as well: 0104755 is 0100000 (regular file) + 04000 (setuid) +
// 0755, and 043777 is 040000 (directory) + 02000 (setgid) + 01000 (sticky) + 0777.
ServedTree setuidModes() {
    ServedTree tree;
    tree.directory("top", 0, 046755);
    tree.file("setuid", 1, text("u\n"), 0104755).file("setgid", 1, text("g\n"), 0102755);
    tree.file("both", 1, text("b\n"), 0106777).directory("sticky-setgid", 1, 043777);
    tree.file("inner.txt", 2, text("i\n"), 0104644);
    return tree;
}

ServedTree sizeMismatch() {
    ServedTree tree;
    tree.directory("top", 0).file("short.bin", 1, Bytes(600, 's'));
    // file() has just announced the 600 bytes it was given. The change must come before the next
    // item is added, since back() means the newest one.
    tree.items.back().description.size = 1000;
    tree.file("long.bin", 1, Bytes(20, 'l'));
    tree.items.back().description.size = 10;
    tree.file("fine.txt", 1, text("fine\n"));
    return tree;
}

ServedTree shortTopLevelFile() {
    ServedTree tree;
    tree.file("big.bin", 0, Bytes(8u << 20, 'b'));
    // 4 GiB is 2^32, one more than a u32 holds, so a size cut to 32 bits would read as 0. The ull
    // suffix keeps the shift itself from overflowing.
    tree.items.back().description.size = 4ull << 30;
    return tree;
}

ServedTree brokenZlib() {
    ServedTree tree;
    // This file goes first so that the stream is already running when the bad bytes come;
    // otherwise they would fail as a zlib header rather than as a block.
    tree.directory("top", 0).file("fine.txt", 1, text("fine\n"));
    // 0xFF opens a block of the reserved type 3: no inflater goes past it.
    tree.add(rawFile("broken.bin", 1, 100, [](uint32_t sequence) {
        return compressedFileDataMessage(sequence, 100, Bytes(40, 0xFF));
    }));
    return tree;
}

ServedTree deflateBombTree(uint64_t inflatedSize, uint32_t declared) {
    // std::function copies what its lambda captures, so a shared pointer lets copies of the tree
    // share one bomb, about 1 MiB for the default size.
    auto bomb = std::make_shared<Bytes>(deflateBomb(inflatedSize));
    ServedTree tree;
    tree.add(rawFile("bomb.bin", 0, declared, [bomb, declared](uint32_t sequence) {
        return compressedFileDataMessage(sequence, declared, *bomb);
    }));
    return tree;
}

// Written out by hand because C++ cannot walk an enum: a new case has to be added here, in label()
// and in absurdLength().
std::vector<AbsurdLength> absurdLengths() {
    return {AbsurdLength::MessageLength,
            AbsurdLength::NameLength,
            AbsurdLength::DataLength,
            AbsurdLength::SummaryCounts,
            AbsurdLength::CompressedLengths,
            AbsurdLength::DragoutLengths,
            AbsurdLength::DragoutInflatedLength,
            AbsurdLength::DragoutListCounts,
            AbsurdLength::UploadRequestPath};
}

std::string label(AbsurdLength which) {
    switch (which) {
        case AbsurdLength::MessageLength:
            return "MessageLength";
        case AbsurdLength::NameLength:
            return "NameLength";
        case AbsurdLength::DataLength:
            return "DataLength";
        case AbsurdLength::SummaryCounts:
            return "SummaryCounts";
        case AbsurdLength::CompressedLengths:
            return "CompressedLengths";
        case AbsurdLength::DragoutLengths:
            return "DragoutLengths";
        case AbsurdLength::DragoutInflatedLength:
            return "DragoutInflatedLength";
        case AbsurdLength::DragoutListCounts:
            return "DragoutListCounts";
        case AbsurdLength::UploadRequestPath:
            return "UploadRequestPath";
    }
    // Reached only by a value outside the enum. With no default above, compilers can warn when an
    // enumerator has no label.
    return "?";
}

// Each case appends its steps and returns. `tree` and `options` serve the download cases only; the
// drag cases leave them untouched.
void absurdLength(FileTransferScript& script, AbsurdLength which, TransferRef download) {
    ServedTree tree;
    DownloadOptions options;
    switch (which) {
        case AbsurdLength::MessageLength:
            tree.add(rawFile("a.bin", 0, 10, [](uint32_t sequence) {
                // The data length is 0xFFFFFFFF - 4 = 0xFFFFFFFB, still almost 4 GiB, against the
                // 65,536 bytes that really follow.
                return cat({fileTransferHeader(kHuge, kFileData, sequence), be32(kHuge - 4),
                            zeros(65536)});
            }));
            // A completion would be read as more of the unfinished message, so none is sent and
            // the connection closes instead.
            options.sendCompletion = false;
            script.serveDownload(download, tree, options);
            script.server().closeNow();
            return;
        case AbsurdLength::NameLength:
            tree.file("evil", 0, {});
            tree.items.back().description.nameLengthField = 0xFFFFFFF0;
            script.serveDownload(download, tree);
            return;
        case AbsurdLength::DataLength:
            tree.add(rawFile("a.bin", 0, 16, [](uint32_t sequence) {
                // The header length is true and only the inner count lies: 12 + 16 is 8 more than
                // the 4-byte count and 16 data bytes after the header. A reader can find the lie
                // by comparing the two.
                return cat({fileTransferHeader(12 + 16, kFileData, sequence), be32(kHuge),
                            Bytes(16, 'd')});
            }));
            script.serveDownload(download, tree);
            return;
        case AbsurdLength::SummaryCounts:
            tree.file("a.txt", 0, text("abc"));
            tree.summaryOverride = Summary{0, ~0ull, ~0ull, kHuge, kHuge, kHuge};
            script.serveDownload(download, tree);
            return;
        case AbsurdLength::CompressedLengths: {
            // Compressed on a stream of its own, zlib header included, which fits because this is
            // the download's first item.
            Bytes compressed = deflateSyncFlushed(Bytes(32, 'z'));
            tree.add(rawFile("a.bin", 0, 32, [compressed](uint32_t sequence) {
                // The length stays honest here too: 18 is the same 8 plus the 2 + 4 + 4 bytes of
                // fields before the compressed data.
                return cat({fileTransferHeader(static_cast<uint32_t>(18 + compressed.size()),
                                               kCompressedFileData, sequence),
                            be16(0), be32(kHuge), be32(kHuge), compressed});
            }));
            options.compressed = true;
            script.serveDownload(download, tree, options);
            return;
        }
        case AbsurdLength::DragoutLengths:
            // The raw bytes stand in for a compressed list. They end far short of the announced
            // length, and the close below makes sure no more come.
            script.sendDragoutInfo({}, {.inflatedLength = kHuge,
                                        .compressedLength = kHuge,
                                        .rawCompressed = zeros(65536)});
            script.server().closeNow();
            return;
        case AbsurdLength::DragoutInflatedLength:
            script.sendDragoutInfo({fileUrlItem("file:///Users/alice/a.txt")},
                                   {.inflatedLength = kHuge});
            return;
        case AbsurdLength::DragoutListCounts:
            // The length 15 is true for "public.file-url", so a parser gets past the item and the
            // section name before it meets the next two false counts.
            script.sendDragoutInfo(
                {}, {.rawList = cat({be32(kHuge), be32(15), text("public.file-url"), be32(0),
                                     be32(kHuge), be32(kHuge), text("k")})});
            return;
        case AbsurdLength::UploadRequestPath:
            // The message is built in a callback because the pending handle is passed in only when
            // the step runs.
            script.sendWithHandle(
                FileTransferScript::Drag::In, HandleChoice::pending(),
                [](uint32_t handle) {
                    return cat(
                        {{kServerUploadRequest, 0, 0, 0}, be32(handle), be32(kHuge), zeros(65536)});
                },
                "absurdUploadRequestPath");
            script.server().closeNow();
            return;
    }
}

}  // namespace testsupport::filetransfer::hostile
