#include "app/Library/TVOUndoManager.h"

void TVOUndoManager::registerUndo(std::string actionName, Action action) {
    Entry entry{std::move(actionName), std::move(action)};
    if (state_ == State::Undoing) {
        redoStack_.push_back(std::move(entry));
        return;
    }
    undoStack_.push_back(std::move(entry));
    if (state_ == State::Normal) redoStack_.clear();
}

std::string TVOUndoManager::undoActionName() const {
    return undoStack_.empty() ? std::string() : undoStack_.back().name;
}

std::string TVOUndoManager::redoActionName() const {
    return redoStack_.empty() ? std::string() : redoStack_.back().name;
}

void TVOUndoManager::undo() {
    if (undoStack_.empty() || state_ != State::Normal) return;
    Entry entry = std::move(undoStack_.back());
    undoStack_.pop_back();
    state_ = State::Undoing;
    entry.action();
    state_ = State::Normal;
}

void TVOUndoManager::redo() {
    if (redoStack_.empty() || state_ != State::Normal) return;
    Entry entry = std::move(redoStack_.back());
    redoStack_.pop_back();
    state_ = State::Redoing;
    entry.action();
    state_ = State::Normal;
}

void TVOUndoManager::removeAllActions() {
    undoStack_.clear();
    redoStack_.clear();
}
