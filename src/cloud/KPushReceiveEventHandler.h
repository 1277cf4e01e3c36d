// Handles the push channel's messages that the PC suite relays as "kpush" control requests:
// the channel's client id, the cloud's notices for the event bus, and a phone's request
// through the cloud to connect to this PC (pre-connected at once, or connected by the PC
// suite), whose outcome goes back to the connect center as an event report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "core/Json.h"

namespace kesu {

class ConnectCenterRequest;
class EventPublisher;
class PreconnectScheduler;

class KPushReceiveEventHandler {
public:
    // What a push message asks for, as read from the "kpush" parameters before anything is
    // done about it. Members that are missing or of another type are logged as they are read.
    struct Message {
        enum class Kind {
            NotObject,  // the parameters are no JSON object: answered "kpush data nil"
            ClientId,   // the channel's client id ("" when the message carries none)
            Notice,     // a cloud notice of event type `type`, its "exdata" in `exdata`
            Ignored,    // anything else: answered "kpush success", nothing done
        };
        Kind kind = Kind::Ignored;
        std::string clientId;
        long long type = 0;
        Json exdata;
    };
    // A phone-connect notice as read from its "exdata".
    struct PhoneConnectNotice {
        std::string businessId;  // the phone's id as the cloud names it ("" when absent)
        std::string key;         // the registry's key of that phone (deviceKeyOf)
        std::string eventId;     // the connect center's event ("" when absent)
        bool preConnect = false;  // "connectType" is "PreConnect"; otherwise the user connects
    };

    // The cloud's notices are published on `bus`; `preconnect` runs a requested
    // pre-connection; outcomes go to the connect center through `center`, whose account record
    // keeps the channel's client id. All outlive the handler.
    KPushReceiveEventHandler(EventPublisher& bus, PreconnectScheduler& preconnect, ConnectCenterRequest& center)
        : bus_(bus), preconnect_(preconnect), center_(center) {}

    // The reading of one push message and of a phone-connect notice; no action, no request.
    static Message parseMessage(const Json& params);
    static PhoneConnectNotice parsePhoneConnect(const Json& exdata);

    // Handles one relayed push message and returns the answer text: a coroutine on the loop
    // that awaits the PC suite and the connect center. A "PreConnect" notice waits until the
    // pre-connection ends (at most Config::preconnectUserWait), a user connection until the
    // PC suite answers.
    boost::asio::awaitable<std::string> kpushInfoHandler(Json params);
    // Handles one phone-connect notice ("exdata" of the message) and reports its outcome to
    // the connect center.
    boost::asio::awaitable<void> passivePreConnect(Json exdata);

private:
    EventPublisher& bus_;
    PreconnectScheduler& preconnect_;
    ConnectCenterRequest& center_;
};

}  // namespace kesu
