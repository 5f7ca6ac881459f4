// A live family for the fuzz targets (peer_family/peer_family_fuzz_support.h): a module with this
// family whose tunnel sends nothing, and a receiving channel whose control link waits for its
// tunnel.
#pragma once
#include "fmutp/fmutp_utils.h"
#include "peer_family/peer_family_fuzz_support.h"

namespace fmutp_fuzz {

using live_family = peer_family_fuzz::live_family<&fmutp_link_family, fmutp__set_test_hooks,
                                                  fmutp_factory_entry, fmutp_factory_data_of>;

}  // namespace fmutp_fuzz
