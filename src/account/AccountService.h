// The changes to the signed-in account and what follows each: the record written, the local
// push client asked for its client id, and the event that tells the rest of the service.
// Built once by the composition root over the account record and the event bus.
#pragma once

#include <string>

namespace kesu {

struct Config;
class EventPublisher;
class SharedDatabaseParam;

class AccountService {
public:
    // Keeps the account in `record`, publishes on `bus` and asks the push client on the port
    // of `config` (which outlives the service).
    AccountService(SharedDatabaseParam& record, EventPublisher& bus, const Config& config)
        : record_(record), bus_(bus), config_(config) {}

    SharedDatabaseParam& record() { return record_; }

    // The PC suite signed an account in (a non-empty openid) or out: the record's account
    // fields written (the phone number kept masked); signed in, the push client asked for
    // its client id and "PcsuiteEvent" and "DeviceInfoReport" published; signed out,
    // "AccountChangeEvent".
    void changeAccount(const std::string& openid, const std::string& token, const std::string& phone,
                       const std::string& storageDir);
    // The last connected device of `kind` ("phone" or "pad"; any other kind is ignored).
    void changeHistoryDevice(const std::string& kind, const std::string& deviceId);
    // The account database was read into the record: the push client asked for its client id
    // when someone is signed in, and "AccountChangeEvent" published.
    void accountRead();
    // Asks the local push client for the client id of `openid`;
    // the answer comes back as a "kpush" request.
    void queryPushClientId(const std::string& openid);

private:
    SharedDatabaseParam& record_;
    EventPublisher& bus_;
    const Config& config_;
};

}  // namespace kesu
