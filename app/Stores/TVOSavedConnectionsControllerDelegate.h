// Optional callbacks of the saved-vederir store, on the main queue after the change has
// been committed. Held weakly.
#pragma once

#include <cstddef>
#include <memory>

#include "app/Models/TVOScreen.h"

class TVOSavedConnectionsControllerDelegate {
  public:
    virtual ~TVOSavedConnectionsControllerDelegate() = default;
    virtual void screenConnectionAdded(const std::shared_ptr<TVOScreen>& /*screen*/,
                                       size_t /*index*/) {}
    virtual void screenConnectionUpdated(const std::shared_ptr<TVOScreen>& /*screen*/,
                                         size_t /*index*/) {}
    virtual void screenConnectionDeletedAtIndex(size_t /*index*/) {}
    virtual void tevaloConnectionsReloaded(const std::shared_ptr<TVOScreenList>& /*vederir*/) {}
};
