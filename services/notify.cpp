// The notification service: keeps a copy of each notification and passes it
// to the listener.  The sender releases its record as soon as the call
// returns, so the bytes are copied here.
#include "services/notify.h"

#include <cstring>

#include "host/host_services.h"

namespace svc::notify {
namespace {

struct State {
    std::vector<Notification> kept;
    std::function<void(const Notification&)> listener;
    bool keep = true;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

const std::vector<Notification>& all() { return state().kept; }
void clear() { state().kept.clear(); }
void set_listener(std::function<void(const Notification&)> listener) {
    state().listener = std::move(listener);
}
void set_keep(bool keep) { state().keep = keep; }

}  // namespace svc::notify

extern "C" void NVQAPI_SENDNOTIFICATION(void* pRecord, uint16_t usType) {
    using namespace svc::notify;
    State& s = state();
    if (!s.listener && !s.keep) return;  // nobody takes it: nothing to copy
    Notification sent{usType, {}};
    if (usType == kPerfNotificationType && pRecord) {
        const auto* record = static_cast<const uint8_t*>(pRecord);
        sent.bytes.assign(record, record + kPerfNotificationSize);
    }
    if (s.listener) s.listener(sent);
    if (s.keep) s.kept.push_back(std::move(sent));
}
