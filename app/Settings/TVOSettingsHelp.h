// How the settings windows open a page of the user guide. The application installs its
// delegate's help call; until then the shell's help routing (TVOShowHelpAtPage) does.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

using TVOHelpHandler = std::function<void(const std::optional<std::string>& page, QWidget* near)>;

void TVOSetSettingsHelpHandler(TVOHelpHandler handler);
void TVOShowSettingsHelp(const std::optional<std::string>& page, QWidget* near);
