// The grid's column and size table, the search filter and the undo manager.
#include <gtest/gtest.h>

#include <cmath>

#include "app/Library/TVOCollectionItemSize.h"
#include "app/Library/TVONameFilter.h"
#include "app/Library/TVOUndoManager.h"

namespace {

struct SizeCase {
    double width;
    size_t count;
    int columns;
};

TEST(CollectionItemSize, ColumnsByPaneWidthAndCount) {
    const SizeCase cases[] = {
        {320, 10, 1}, {100, 0, 1}, {321, 2, 2}, {321, 1, 1}, {480, 2, 2},
        {480, 5, 2},  {481, 1, 1}, {481, 4, 2}, {481, 5, 3}, {1200, 200, 3},
        {900, 0, 2},  {481, 0, 2}, {400, 0, 2}, {700, 3, 2},
    };
    for (const SizeCase& c : cases) {
        const TVOCollectionItemSize size = TVOCollectionItemSizeFor(c.width, c.count);
        EXPECT_EQ(size.columns, c.columns) << c.width << " " << c.count;
        EXPECT_EQ(size.width, std::floor(c.width / c.columns) - 1) << c.width << " " << c.count;
        EXPECT_DOUBLE_EQ(size.height, 242.0 * size.width / 344.0);
    }
    const TVOCollectionItemSize two = TVOCollectionItemSizeFor(321, 2);
    EXPECT_EQ(two.width, 159);
    EXPECT_DOUBLE_EQ(two.height, 242.0 * 159 / 344);
}

TEST(NameFilter, CaseAndDiacriticInsensitiveContainment) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"MAC mini", "mac", true},
        {"M\xC3\xA4"
         "c Studio",
         "mac", true},  // Mäc
        {"Mac",
         "m\xC3\xA4"
         "c",
         true},  // the filter's accents are ignored too
        {"Cr\xC3\xA8me Br\xC3\xBB"
         "l\xC3\xA9"
         "e",
         "creme brulee", true},
        {"\xC3\x89"
         "COLE",
         "ecole", true},  // ÉCOLE
        {"Office", "mac", false},
        {"", "mac", false},
        {"anything", "", true},
        {"Linux box", "box", true},
    };
    for (const auto& [name, filter, matches] : cases)
        EXPECT_EQ(TVONameMatchesFilter(name, filter), matches) << name << " / " << filter;
}

TEST(UndoManager, UndoRegistersRedoAndANewActionForgetsRedo) {
    TVOUndoManager undo;
    std::vector<std::string> log;
    std::function<void()> doIt;
    std::function<void()> undoIt = [&] {
        log.push_back("undo");
        undo.registerUndo("X", doIt);
    };
    doIt = [&] {
        log.push_back("do");
        undo.registerUndo("X", undoIt);
    };
    doIt();
    EXPECT_TRUE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
    undo.undo();
    EXPECT_FALSE(undo.canUndo());
    EXPECT_TRUE(undo.canRedo());
    EXPECT_EQ(undo.redoActionName(), "X");
    undo.redo();
    EXPECT_TRUE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
    undo.undo();
    undo.registerUndo("Y", [] {});  // a new action
    EXPECT_FALSE(undo.canRedo());
    EXPECT_EQ(log, (std::vector<std::string>{"do", "undo", "do", "undo"}));
}

}  // namespace
