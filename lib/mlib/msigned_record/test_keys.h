// Test helpers: the private halves of the built-in test keys and the openssl command.
#pragma once
#include <cstdlib>
#include <string>

#include "mcore/test_support.h"

namespace test_keys {

// test_keys/key_<id>.pem of the source tree (CTest passes MLIB_SOURCE_DIR).
inline std::string path(int id) {
    const char *top = std::getenv("MLIB_SOURCE_DIR");
    std::string dir = top ? std::string(top) + "/lib/mlib/msigned_record/test_keys" : "test_keys";
    return dir + "/key_" + std::to_string(id) + ".pem";
}

// Output of an openssl command line; stderr is dropped, `rc` gets the exit status.
inline std::string openssl(const std::string &args, int *rc = nullptr) {
    return test_support::run("openssl " + args + " 2>/dev/null", rc);
}

}  // namespace test_keys
