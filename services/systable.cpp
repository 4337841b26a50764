// The host's system table, read and written in place by the library.
#include "host/host_services.h"

extern "C" {
sSYSTABLE GlSysTable = {};
}
