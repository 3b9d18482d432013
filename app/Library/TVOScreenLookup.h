// The saved screen a "tevalo://" link names.
#pragma once

#include <memory>
#include <string>

#include "app/Models/TVOScreen.h"

// The first screen, in list order, whose lower-cased name equals the lower-cased,
// percent-decoded `name`, or whose lower-cased host name equals it, with or without a
// trailing dot ("tevalo://Office%20Mac" finds "office mac"); nothing when none does.
std::shared_ptr<TVOScreen> TVOScreenNamed(const TVOScreenList& vederir, const std::string& name);
