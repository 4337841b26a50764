// For tests only, never included by the program: what a test does to a
// store that the store's own callers cannot.
#ifndef PNPFN_SERVICES_SQLITE_TEST_SEAM_H
#define PNPFN_SERVICES_SQLITE_TEST_SEAM_H

#include "services/sqlite/sqlite_store.h"

namespace svc::sqlite {

struct StoreTestSeam {
    // The next n commits write their batch, then fail at COMMIT itself
    // (rolled back by SQLite), as a commit that met `as` would.
    static void fail_commits(SqliteStore& store, int n, CommitFailure as) {
        store.fail_commits_ = n;
        store.fail_commits_as_ = as;
    }
};

}  // namespace svc::sqlite

#endif
