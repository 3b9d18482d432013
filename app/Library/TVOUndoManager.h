// A small undo manager for the library window's edits: actions registered while undoing
// become redo actions, and a new action forgets what could be redone.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TVOUndoManager {
  public:
    using Action = std::function<void()>;

    void registerUndo(std::string actionName, Action action);
    bool canUndo() const { return !undoStack_.empty(); }
    bool canRedo() const { return !redoStack_.empty(); }
    // The name of what Undo and Redo would do, or empty.
    std::string undoActionName() const;
    std::string redoActionName() const;
    void undo();
    void redo();
    void removeAllActions();

  private:
    struct Entry {
        std::string name;
        Action action;
    };
    enum class State { Normal, Undoing, Redoing };

    std::vector<Entry> undoStack_;
    std::vector<Entry> redoStack_;
    State state_ = State::Normal;
};
