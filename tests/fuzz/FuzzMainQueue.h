// The harnesses' main queue: the fuzzing thread runs it by hand (a ManualDispatcher
// installed on first use), so the session's and the renderer's main-queue work happens
// within the input that caused it.
#pragma once

#include "platform/dispatch/MainDispatcher.h"

namespace fuzz {

platform::ManualDispatcher& fuzzMainQueue();

}  // namespace fuzz
