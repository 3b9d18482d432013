// What the saved-vederir browser tells the library window. Optional calls have empty
// bodies. The browser holds its delegate as a plain pointer; the library window outlives it.
#pragma once

#include <memory>

class TVOScreen;
class TVOFoundComputer;

class TVOSavedVederirViewDelegate {
  public:
    virtual ~TVOSavedVederirViewDelegate() = default;
    virtual bool initiateConnectionWithScreen(const std::shared_ptr<TVOScreen>&, bool /*asGuest*/) {
        return false;
    }
    virtual void screenWillBeDeleted(const std::shared_ptr<TVOScreen>&) {}
    virtual bool quickConnectWithComputerInfo(const std::shared_ptr<TVOFoundComputer>&,
                                              bool /*asGuest*/) {
        return false;
    }
    virtual void discoveredViewHasCollapsed(bool /*collapsed*/) {}
};
