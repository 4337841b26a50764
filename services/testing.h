// Puts every host service back to its initial state: empty directory,
// memory database, no notifications, no faults, GlSysTable zero.  Heap
// blocks still live are released and the heap's counters reset.
//
// Part of hostsvc_testing, which the tests, the benchmarks and the fuzz
// targets link; the program never does.
#ifndef PNPFN_SERVICES_TESTING_H
#define PNPFN_SERVICES_TESTING_H

namespace svc {
void reset_all();
}

#endif
