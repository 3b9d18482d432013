// The picture of a nearby computer, chosen from words in its name ("Office MacBook Pro"
// gets a laptop).
#pragma once

#include <QIcon>
#include <QString>

// "computer-laptop", "computer-imac", "computer-macpro", "computer-macmini",
// "computer-xserve", "computer-mac" or "computer-generic".
QString computerIconNameForName(const QString& name);
// That image as a template (a mask the style colours): from the resource folder's
// "Images/<name>.png" when shipped, else the desktop theme's icon of that name, else its
// plain "computer" icon.
QIcon computerIconForName(const QString& name);
