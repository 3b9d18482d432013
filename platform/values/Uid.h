// Stands in for CFKeyedArchiverUID: the object reference of a keyed archive, a property-list
// type of its own (binary plists store it natively, XML as {"CF$UID": n}).
#pragma once

#include <cstdint>

namespace platform {

struct Uid {
    uint64_t value = 0;
    friend bool operator==(const Uid&, const Uid&) = default;
};

}  // namespace platform
