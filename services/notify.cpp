// The notification service: keeps a copy of each notification and passes it
// to the call context's listener.  The sender releases its record as soon as the call
// returns, so the bytes are copied here.
#include "services/notify.h"

#include <cstring>

#include "host/host_services.h"
#include "services/call_context.h"

namespace svc::notify {
namespace {

std::vector<Notification>& kept() {
    static std::vector<Notification> k;
    return k;
}

}  // namespace

const std::vector<Notification>& all() { return kept(); }
void clear() { kept().clear(); }

}  // namespace svc::notify

extern "C" void NVQAPI_SENDNOTIFICATION(void* pRecord, uint16_t usType) {
    using namespace svc::notify;
    const svc::CallContext& c = svc::call_context();
    if (!c.on_notification && !c.keep_notifications) return;  // nobody takes it: nothing to copy
    Notification sent{usType, {}};
    if (usType == kPerfNotificationType && pRecord) {
        const auto* record = static_cast<const uint8_t*>(pRecord);
        sent.bytes.assign(record, record + kPerfNotificationSize);
    }
    if (c.on_notification) c.on_notification(sent);
    if (c.keep_notifications) kept().push_back(std::move(sent));
}
