// The whole desktop shell in one include.
#pragma once

#include "zolva/shell/app.hpp"
#include "zolva/shell/autostart.hpp"
#include "zolva/shell/bridge.hpp"
#include "zolva/shell/dialog.hpp"
#include "zolva/shell/minisign.hpp"
#include "zolva/shell/opener.hpp"
#include "zolva/shell/resources.hpp"
#include "zolva/shell/semver.hpp"
#include "zolva/shell/single_instance.hpp"
#include "zolva/shell/tray.hpp"
#include "zolva/shell/updater.hpp"
#include "zolva/shell/window.hpp"
