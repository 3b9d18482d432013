// Property-list files: a bounded read, and an atomic write (temporary file in the same
// folder, fsync, rename, fsync of the folder) so a crash leaves the old or the new file.
#include <sys/stat.h>

#include <cerrno>

#include "platform/files/FileContents.h"
#include "platform/values/Error.h"
#include "platform/values/Value.h"

namespace platform {
namespace {

// Works on its own copy, so callers can pass a fresh error, move one in, or wrap *error and assign
// the result back.
Error withPath(Error error, const std::string& path) {
    error.setUserInfoValue(NSFilePathErrorKey, path);
    return error;
}

// Maps errno to a Cocoa code first and picks the text from that code, so the two cannot disagree.
// A new errno case needs a change only in the first expression unless it brings a new code. The
// errno itself is passed along too.
Error readError(int errnum, const std::string& path) {
    int64_t code = errnum == ENOENT                      ? NSFileReadNoSuchFileError
                   : errnum == EACCES || errnum == EPERM ? NSFileReadNoPermissionError
                                                         : NSFileReadUnknownError;
    const char* text = code == NSFileReadNoSuchFileError ? "The file doesn\u2019t exist."
                       : code == NSFileReadNoPermissionError
                           ? "You don\u2019t have permission to read the file."
                           : "The file couldn\u2019t be opened.";
    return withPath(Error::cocoa(code, text, errnum), path);
}

// Same two steps as readError(). An exhausted quota counts as a full disk, and a read-only file
// system as missing permission.
Error writeError(int errnum, const std::string& path) {
    int64_t code = errnum == ENOSPC || errnum == EDQUOT ? NSFileWriteOutOfSpaceError
                   : errnum == EACCES || errnum == EPERM || errnum == EROFS
                       ? NSFileWriteNoPermissionError
                       : NSFileWriteUnknownError;
    const char* text =
        code == NSFileWriteOutOfSpaceError
            ? "The file couldn\u2019t be saved because there isn\u2019t enough space."
        : code == NSFileWriteNoPermissionError ? "You don\u2019t have permission to save the file."
                                               : "The file couldn\u2019t be saved.";
    return withPath(Error::cocoa(code, text, errnum), path);
}

void setError(Error* out, Error error) {
    if (out) *out = std::move(error);
}

}  // namespace

Value Value::fromPlistFile(const std::string& path, Error* error) {
    FileBytes file = readFile(path, kMaxPlistFileSize);
    // Picked out before the general check, because readError() has no case for EFBIG and would
    // report it as NSFileReadUnknownError.
    if (file.error == EFBIG) {
        setError(error, withPath(Error::cocoa(NSFileReadTooLargeError,
                                              "The file is too large to be read."),
                                 path));
        return {};
    }
    if (file.error != 0) {
        setError(error, readError(file.error, path));
        return {};
    }
    // Parsing reports into a local error, so the path is added before the caller sees it and
    // *error stays untouched on success.
    Error parseError;
    Value value = fromPlistData(file.bytes, &parseError);
    // A null result can stand for failure because fromPlistData() returns an empty Value on each
    // error path and converts no node type to null.
    if (value.isNull()) setError(error, withPath(std::move(parseError), path));
    return value;
}

bool Value::writePlistFile(const std::string& path, PlistFormat format, Error* error) const {
    // The value is serialised before the disk is touched, so one that cannot be written leaves the
    // existing file alone. toPlist() has then filled *error already, and just the path is added.
    Data bytes = toPlist(format, error);
    if (bytes.empty()) {
        if (error) *error = withPath(*error, path);
        return false;
    }
    // Keep the permissions of the file being replaced.
    struct stat existing {};
    // The mask drops the file-type bits: 0100640 becomes 0640. stat() follows symbolic links, so a
    // link yields its target's mode. A missing path, or one that is not a regular file, falls back
    // to 0666.
    mode_t mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                      ? existing.st_mode & 07777
                      : 0666;
    if (FileResult written = writeFileAtomically(path, bytes, mode); !written.ok()) {
        setError(error, writeError(written.error, path));
        return false;
    }
    return true;
}

}  // namespace platform
