// Loads libpnpfn.so the way a bridge manager does: dlopen, then the three
// entry points bound by name.  The library binds in turn to the host
// services and GlSysTable that this executable exports.
#ifndef PNPFN_BRIDGEPERF_RUN_LOADER_H
#define PNPFN_BRIDGEPERF_RUN_LOADER_H

#include <string>

#include "host/pnpfn.h"

// The install's library folder seen from the program's (on Debian
// ../lib/x86_64-linux-gnu); the build defines it from its install layout.
#ifndef PNPFN_LIBDIR_FROM_BINDIR
#define PNPFN_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace bp {

struct Library {
    void* handle = nullptr;
    std::string path;
    PnPfnEntry pnpfn = nullptr;
    PnPfnMpEntry pnpfnmp = nullptr;
    PnPfnResetEntry reset = nullptr;
};

// Where the library is looked for when no path is given: beside the
// executable, then in ../lib, then in the install's library folder
// (../lib/x86_64-linux-gnu on Debian), as libpnpfn.so or libpnpfn.so.0.
std::string default_library_path();
// Those places in words, for the help of --library.
std::string library_places();

// Loads path (or the default when empty).  False with error naming the file
// and what is missing.
bool load_library(const std::string& path, Library& lib, std::string& error);
void unload_library(Library& lib);

}  // namespace bp

#endif
