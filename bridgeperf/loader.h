// Loads libpnpfn.so the way a bridge manager does: dlopen, then the three
// entry points bound by name.  The library binds in turn to the host
// services and GlSysTable that this executable exports.
#ifndef PNPFN_BRIDGEPERF_LOADER_H
#define PNPFN_BRIDGEPERF_LOADER_H

#include <string>

#include "host/pnpfn.h"

namespace bp {

struct Library {
    void* handle = nullptr;
    std::string path;
    PnPfnEntry pnpfn = nullptr;
    PnPfnMpEntry pnpfnmp = nullptr;
    PnPfnResetEntry reset = nullptr;
};

// Where the library is looked for when no path is given: beside the
// executable, then in the lib folder of its install prefix.
std::string default_library_path();

// Loads path (or the default when empty).  False with error naming the file
// and what is missing.
bool load_library(const std::string& path, Library& lib, std::string& error);
void unload_library(Library& lib);

}  // namespace bp

#endif
