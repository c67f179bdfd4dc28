#pragma once

#include <string>

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the I/O handlers.
class EOvIOHandler : public EOvException { public: using EOvException::EOvException; };
// A stream of 2 GB or more is sent without LargeStream (RSRequiresLargeStream).
class EOvIOHandlerRequiresLargeStream : public EOvIOHandler { public: using EOvIOHandler::EOvIOHandler; };
// A stream cannot grow by the length announced for it (RSDataTooLarge).
class EOvIOHandlerStreamDataTooLarge : public EOvIOHandler { public: using EOvIOHandler::EOvIOHandler; };

// Whether AFileName is there to be sent: true for a regular file, false when it or a folder on its
// path is missing (ENOENT, ENOTDIR). Anything else raises EFOpenError naming the file and the
// reason ("Cannot open file "F". Is a directory"): a folder, another kind of file that is not a
// regular one, a path that may not be searched, a loop of links, a name too long.
bool FileToSendExists(const std::string& AFileName);

// After the open of a file to send failed with the errno value AErrno: EOvFileNotFound
// (RSFileNotFound) when the file or a folder on its path is missing, else EFOpenError naming the
// file and the system's reason.
[[noreturn]] void RaiseFileOpenError(const std::string& AFileName, int AErrno);

}  // namespace ovry
