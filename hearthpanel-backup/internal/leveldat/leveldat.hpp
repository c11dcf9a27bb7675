#pragma once
// The game's version as the world last saved it: the Data.Version.Name of a level.dat, the
// gzip-compressed NBT file at the top of each world folder ("1.20.4").

#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"

namespace hearthpanel_backup::leveldat {

// The version a level.dat's bytes (as on disk, compressed) name; an error for a file that is
// not one or names none.
std::pair<std::string, kit::Err> VersionOf(std::string_view compressed);

// The version of the first world in the server folder: "world", the game's default, else the
// first folder of its top level, by name, that holds a level.dat (every world of one server
// is saved by the same game). Empty when none tells.
std::string ServerVersion(const std::string& server);

}  // namespace hearthpanel_backup::leveldat
