// Every help button opens the user guide through here. The application installs its
// delegate's showHelpAtPage; until then one help viewer of our own shows the page.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

using TVOHelpPageHandler =
    std::function<void(const std::optional<std::string>& page, QWidget* near)>;

void TVOSetHelpPageHandler(TVOHelpPageHandler handler);
// `page` may carry an anchor ("troubleshooting#vnc-auth"); none opens the guide's home.
void TVOShowHelpAtPage(const std::optional<std::string>& page, QWidget* near);
