/*
 * Picks a column count from the pane width and the item count, then sizes one card to fit a
 * column.
 */
#include "app/Library/TVOCollectionItemSize.h"

#include <algorithm>
#include <cmath>

TVOCollectionItemSize TVOCollectionItemSizeFor(double paneWidth, size_t count) {
    int columns = 1;
    if (paneWidth <= 320) {
        columns = 1;
    } else if (paneWidth <= 480 && count > 1) {
        columns = 2;
    } else if (count == 1) {
        columns = 1;
    } else if (count < 5) {
        columns = 2;
    } else {
        columns = 3;
    }
    TVOCollectionItemSize size;
    size.columns = columns;
    // A pane narrower than one point still gets a drawable item.
    size.width = std::max(1.0, std::floor(paneWidth / columns) - 1);
    // A 400-point pane with three screens gives 2 columns, width 199 and height about 140.
    size.height = 242.0 * size.width / 344.0;
    return size;
}
