// svc::reset_all: every host service back to its initial state (tests only).
#include "services/testing.h"

#include <cstring>

#include "host/host_services.h"
#include "services/call_context.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/notify.h"
#include "services/perfdb.h"

namespace svc {

void reset_all() {
    dir::clear();
    dir::clear_faults();
    db::memory_store().clear();
    call_context() = CallContext{};
    db::clear_faults();
    notify::clear();
    std::memset(&GlSysTable, 0, sizeof GlSysTable);
    heap::release_all();
    heap::reset_counters();
    heap::clear_faults();
}

}  // namespace svc
