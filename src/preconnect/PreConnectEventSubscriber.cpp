/*
 * Maps each subscribed service event onto every registered pre-connection entry. The constructor
 * subscribes to eight events and remembers the open id signed in at that moment. eventNotify works
 * on a snapshot of the entries. PC suite requests lower the failure counts. Wi-Fi close and
 * network change end the held links. The remaining events wipe the counts. An account change
 * either tears everything down, on a sign-out or a different open id, or marks every device for a
 * first connect.
 */
#include "preconnect/PreConnectEventSubscriber.h"

#include <string>

#include "account/DataInstance.h"
#include "core/Log.h"
#include "preconnect/PreconnectRegistry.h"

namespace kesu {

// entriesOpenId_ starts as the open id present at construction, so the first AccountChange is
// compared against it; an empty value means no account was known yet.
PreConnectEventSubscriber::PreConnectEventSubscriber(EventLoop& loop, PreconnectRegistry& registry)
    : IEventSubscriber(loop, {ServiceEvent::WifiOpen, ServiceEvent::WifiClose, ServiceEvent::LogOn,
                              ServiceEvent::Pcsuite, ServiceEvent::NetworkChange, ServiceEvent::AccountChange,
                              ServiceEvent::DeviceListUpdate, ServiceEvent::DeviceInfoReport}),
      registry_(registry),
      entriesOpenId_(registry.account().get(&databaseParam::openid)) {}

void PreConnectEventSubscriber::eventNotify(ServiceEvent event) {
    if (!handles(event)) return;
    // A copy taken once: removeAll below does not disturb the loops over it, and entries added
    // meanwhile are not touched by this event.
    const auto devices = registry_.getAllDevices();
    Log::mPrintlog("[PreConnectEventSubscriber::eventNotify] preconnect eventNotify, reset connect count");
    switch (event) {
    case ServiceEvent::Pcsuite:
        for (const auto& device : devices) device->reduceConnectCount();
        break;
    case ServiceEvent::WifiClose:
    case ServiceEvent::NetworkChange:
        for (const auto& device : devices) device->setIsDisconnectNow(true);
        Log::mPrintlog("[PreConnectEventSubscriber::eventNotify] Wifi close or network change ... \n");
        break;
    case ServiceEvent::AccountChange: {
        const std::string openId = registry_.account().get(&databaseParam::openid);
        // An empty open id is a sign-out: links are closed first, because removeAll only forgets
        // the entries and emits the change.
        if (openId.empty()) {
            for (const auto& device : devices) device->disconnectPreConnect();
            Log::mPrintlog("[PreConnectEventSubscriber::eventNotify] account log off, clear all devices ... \n");
            registry_.removeAll();
        } else if (!entriesOpenId_.empty() && openId != entriesOpenId_) {
            // Another account signed in without a sign-out between: no link of the previous
            // account's devices may stay open, whether or not the new account's list arrives.
            for (const auto& device : devices) device->disconnectPreConnect();
            Log::mPrintlog("[PreConnectEventSubscriber::eventNotify] another account signed in, clear all devices");
            registry_.removeAll();
        } else {
            // Either the same account came back, or it is the first account after none was known:
            // the entries stay, and each is marked for a first connect.
            for (const auto& device : devices) device->setFirstConnect(true);
        }
        // Stored in every branch, so after a sign-out the next sign-in takes the first-connect
        // branch rather than the account-switch branch.
        entriesOpenId_ = openId;
        break;
    }
    default:
        // WifiOpen, LogOn, DeviceListUpdate and DeviceInfoReport land here and wipe the failure
        // counts.
        for (const auto& device : devices) device->resetConnectCount();
        break;
    }
}

}  // namespace kesu
