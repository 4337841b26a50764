// The notification service behind NVQAPI_SENDNOTIFICATION: keeps every
// notification it is sent, and passes each to a listener when one is set.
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
void set_listener(std::function<void(const Notification&)> listener);  // empty to unset
void set_keep(bool keep);  // false: pass to the listener only (long replays)

}  // namespace svc::notify

#endif
