// A live family for the fuzz targets (peer_family/peer_family_fuzz_support.h): a module with this
// family whose tunnel sends nothing, and a receiving channel whose control link waits for its
// tunnel.
#pragma once
#include "frtdp/frtdp_utils.h"
#include "peer_family/peer_family_fuzz_support.h"

namespace frtdp_fuzz {

using live_family = peer_family_fuzz::live_family<&frtdp_link_family, frtdp__set_test_hooks,
                                                  frtdp_factory_entry, frtdp_factory_data_of>;

}  // namespace frtdp_fuzz
