/*
 * Defines each notification name once, so that code comparing or sending them shares the same
 * string.
 */
#include "velmora/render/VncRenderingNotification.h"

namespace velmora {

const char* const kVncRenderingDelegateRegionUpdatedNotification =
    "VncRenderingDelegateRegionUpdatedNotification";
const char* const kVncRenderingDelegateCursorUpdatedNotification =
    "VncRenderingDelegateCursorUpdatedNotification";

}  // namespace velmora
