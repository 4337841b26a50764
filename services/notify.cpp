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
    Notification n{usType, {}};
    if (usType == kPerfNotificationType && pRecord) {
        const auto* b = static_cast<const uint8_t*>(pRecord);
        n.bytes.assign(b, b + kPerfNotificationSize);
    }
    if (s.listener) s.listener(n);
    if (s.keep) s.kept.push_back(std::move(n));
}
