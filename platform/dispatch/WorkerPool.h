// The threads behind every non-main queue. Grows whenever work arrives and no thread is
// idle, so tasks that block (a read waiting for the network, a wait on another queue)
// never hold up unrelated work; idle threads leave after a while.
#pragma once

#include <functional>

namespace platform::detail {

void submitToPool(std::function<void()> work);

}  // namespace platform::detail
