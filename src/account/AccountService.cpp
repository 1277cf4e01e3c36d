/*
 * Writes account changes into the shared record and then tells the rest of the service: the record
 * is updated before any event is published, so events follow the written state, and a signed-in
 * account also makes the local push client be asked over UDP for its client id.
 */
#include "account/AccountService.h"

#include "account/DataInstance.h"
#include "core/Config.h"
#include "core/Json.h"
#include "core/Text.h"
#include "core/UdpSocketBase.h"
#include "events/EventPublisher.h"

namespace kesu {

void AccountService::changeAccount(const std::string& openid, const std::string& token, const std::string& phone,
                                   const std::string& storageDir) {
    record_.update([&](databaseParam& p) {
        p.openid = openid;
        p.token = token;
        p.Phone = text::paramAddMask(phone);
        p.storageDir = storageDir;
        noteSignedIn(p);
    });
    // Signed out: only AccountChange is published, and no client id is asked for.
    if (openid.empty()) {
        bus_.notifySubscribers(ServiceEvent::AccountChange);
        return;
    }
    queryPushClientId(openid);
    bus_.notifySubscribers(ServiceEvent::Pcsuite);
    bus_.notifySubscribers(ServiceEvent::DeviceInfoReport);
}

void AccountService::changeHistoryDevice(const std::string& kind, const std::string& deviceId) {
    // Each kind writes its own field; any other kind changes nothing.
    if (kind == "phone") record_.set(&databaseParam::historyPhoneId, deviceId);
    else if (kind == "pad") record_.set(&databaseParam::historyPadId, deviceId);
}

void AccountService::accountRead() {
    const std::string openid = record_.get(&databaseParam::openid);
    if (!openid.empty()) queryPushClientId(openid);
    bus_.notifySubscribers(ServiceEvent::AccountChange);
}

void AccountService::queryPushClientId(const std::string& openid) {
    UdpSocketBase::sendToLocalPort(config_.pushClientUdpPort,
                                   json::pretty(Json{{"cmd", "QUERY_CLIENT_ID"}, {"openId", openid}}));
}

}  // namespace kesu
