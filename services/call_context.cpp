// The one context of the library's calls.
#include "services/call_context.h"

namespace svc {

CallContext& call_context() {
    static CallContext context;
    return context;
}

}  // namespace svc
