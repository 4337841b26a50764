// How a reader of the store names a selection of records: by log (kind,
// bridge, port), by report time, and from a row on.
#ifndef PNPFN_SERVICES_SQLITE_FILTER_H
#define PNPFN_SERVICES_SQLITE_FILTER_H

#include <cstdint>
#include <optional>
#include <string>

#include "services/perfdb.h"

namespace svc::sqlite {

// A selection: empty bridge means every bridge, no kind every kind,
// empty port every port (a two-port record's port is empty).  since and
// until bound the report time, seconds since 1970, both included; min_id
// keeps the rows from that one on.
struct Filter {
    std::string bridge;
    bool any_kind = true;
    db::Kind kind = db::Kind::TwoPort;
    std::string port;
    std::optional<int64_t> since, until;
    int64_t min_id = 0;
};

}  // namespace svc::sqlite

#endif
