// The media families of the program. The engine sets up all eleven families of its module; a family
// that is not part of the program yet (its entry in the production table is none, and no library of
// its name exists) would keep every engine from being made. In its place the program installs a
// family that registers the family's classes under their names and type lists and refuses every
// channel of them ("not part of this program yet"), so that the engine comes up and only a URL of
// that family fails. A family that is part of the program keeps its own entry.
#pragma once
#include <cstdint>

#include "mmec/mec_module.h"

namespace ipc {

// The production table with the absent families filled in, for the next engine set-up. 0, or the
// engine's result when a module is in use.
int64_t installMediaFamilies();
// The table installMediaFamilies uses.
const mec_family *programMediaFamilies();

}  // namespace ipc
