// Stands in for the Foundation file facilities the system uses: the user's standard folders
// and the main bundle's resource folder, extended attributes, atomic file writes, and file
// dates (creation date as the birth time, which Linux cannot set).
//
// Failures are reported as the system's error number in small result values
// (FileResult and friends), never as exceptions.
#pragma once

#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileContents.h"
#include "platform/files/FileResult.h"
#include "platform/files/FileStatus.h"
#include "platform/files/StandardPaths.h"
