// The user's folders as the freedesktop base-directory and user-directory rules name them.
// Every answer is read afresh from the environment, so tests can point HOME and XDG_* at
// temporary folders.
#pragma once

#include <string>

#include "base/error.h"

namespace corvanta::os {

// $HOME, else the password database's entry for this user.
Result<std::string> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::string> config_dir();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::string> data_home();
// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
Result<std::string> cache_home();
// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
Result<std::string> state_home();

enum class UserDir { Desktop, Pictures };

// The entry of user-dirs.dirs in the configuration folder ("$HOME/..." or an absolute
// path); else the environment's XDG_DESKTOP_DIR / XDG_PICTURES_DIR when absolute; else
// ~/Desktop or ~/Pictures. The folder need not exist.
Result<std::string> user_dir(UserDir which);

}  // namespace corvanta::os
