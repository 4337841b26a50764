// dlopen of the report library and binding of its entry points.
#include "bridgeperf/run/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

namespace bp {

std::string default_library_path() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "libpnpfn.so";
    fs::path dir = exe.parent_path();
    fs::path beside = dir / "libpnpfn.so";
    // Beside the program (a build tree), then ../lib, then the install's
    // library folder.  In each, the development link first, as before; then
    // the name by soname, which a system without the link still has.
    const fs::path folders[] = {dir, dir.parent_path() / "lib", dir / PNPFN_LIBDIR_FROM_BINDIR};
    for (const fs::path& folder : folders) {
        for (const char* name : {"libpnpfn.so", "libpnpfn.so.0"}) {
            fs::path candidate = folder / name;
            if (fs::exists(candidate, ec)) return candidate.lexically_normal().string();
        }
    }
    return beside.string();  // named in the message when it cannot be loaded
}

bool load_library(const std::string& path, Library& lib, std::string& error) {
    lib = Library{};
    lib.path = path.empty() ? default_library_path() : path;
    // A bare name would make dlopen search the system paths; a file named on
    // the command line is meant as a file.
    std::string open_path = lib.path.find('/') == std::string::npos ? "./" + lib.path : lib.path;
    // RTLD_NOW: a host service the library needs and this program lacks is
    // named now, not at the first report.
    lib.handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        const char* why = dlerror();
        error =
            "cannot load the report library \"" + lib.path + "\": " + (why ? why : "unknown error");
        if (path.empty()) error += " (give its place with --library PATH)";
        return false;
    }
    struct Entry {
        const char* name;
        void** slot;
    } entries[] = {
        {"_PNPFN", reinterpret_cast<void**>(&lib.pnpfn)},
        {"_PNPFNMP", reinterpret_cast<void**>(&lib.pnpfnmp)},
        {"_PNPFNRESET", reinterpret_cast<void**>(&lib.reset)},
    };
    std::string missing;
    for (const Entry& e : entries) {
        dlerror();
        *e.slot = dlsym(lib.handle, e.name);
        if (!*e.slot) missing += (missing.empty() ? "" : ", ") + std::string(e.name);
    }
    if (!missing.empty()) {
        error = "the report library \"" + lib.path + "\" lacks the entry point" +
                (missing.find(',') != std::string::npos ? "s " : " ") + missing;
        unload_library(lib);
        return false;
    }
    return true;
}

void unload_library(Library& lib) {
    if (lib.handle) dlclose(lib.handle);
    lib = Library{};
}

std::string library_places() {
    const std::string install = PNPFN_LIBDIR_FROM_BINDIR;
    return "libpnpfn.so beside the program, or in ../lib" +
           (install == "../lib" ? std::string() : " or " + install);
}

}  // namespace bp
