// The saved-vederir grid's item size: every item has exactly this size, chosen from the
// width of the grid's pane and the number of saved vederir.
#pragma once

#include <cstddef>

struct TVOCollectionItemSize {
    int columns = 1;
    double width = 0;
    double height = 0;
};

// Columns: 1 up to a 320-point pane; 2 up to 480 when there is more than one screen;
// otherwise 1 for one screen, 2 below five (and for none), 3 from five on. The width is
// floor(paneWidth / columns) - 1 and the height keeps the 344:242 card ratio.
TVOCollectionItemSize TVOCollectionItemSizeFor(double paneWidth, size_t count);
