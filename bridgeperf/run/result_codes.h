// What each result of the entry points means, in words for the replay's
// summary: the library's own codes and the host services' codes that it
// passes through.
#ifndef PNPFN_BRIDGEPERF_RUN_RESULT_CODES_H
#define PNPFN_BRIDGEPERF_RUN_RESULT_CODES_H

namespace bp {

// A few words, and whether the report's record was stored; "unknown code"
// for a code that no part of the system gives.
const char* result_meaning(long long rc);

}  // namespace bp

#endif
