// The notification service behind NVQAPI_SENDNOTIFICATION: passes each
// notification it is sent to the call context's listener, and keeps a copy
// unless the context says not to (services/call_context.h).
#ifndef PNPFN_SERVICES_NOTIFY_H
#define PNPFN_SERVICES_NOTIFY_H

#include <cstdint>
#include <functional>
#include <vector>

#include "host/host_services.h"

namespace svc::notify {

inline constexpr size_t kPerfNotificationSize = sizeof(QAVPD801);
inline constexpr uint16_t kPerfNotificationType = NV_TYPE_PERFORMANCE;

struct Notification {
    uint16_t type;
    std::vector<uint8_t> bytes;  // 118 bytes for type 3; empty for unknown types
};

const std::vector<Notification>& all();
void clear();

}  // namespace svc::notify

#endif
