// Client of the cloud connect center: one request per operation, signed with the account's
// credentials in headers, and the reply handed back only when the center accepted it.
//
// Every operation is a coroutine awaited on the event loop for the whole HTTP exchange (up
// to three attempts while the center answers 429, each bounded by Config::httpRequestTimeout);
// no thread waits for the center.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "pcsuite/RequestBase.h"

namespace kesu {

class SharedDatabaseParam;

enum class CENTER_HTTP_PATH {
    BIND_DEVICE,  // declared for completeness; nothing sends it
    UN_BIND_DEVICE,
    REPORT_DEVICE,
    GET_DEVICE_INFO,
    GET_DEVICE_LIST,
    CREATE_EVENT,
    REPORT_EVENT,
    GET_EVENT,
};
std::string rawValue(CENTER_HTTP_PATH path);  // "/device/bind", ...

// The "code" of the center's replies.
enum class ConnectCenterResCode : int {
    Success = 0,
    ServiceException = 10000,
    ServiceThrottling = 10005,
    ParameterMissing = 20000,
    UnsupporteMethod = 20405,
    DataStorageException = 50100,
    UnsupportedDeviceType = 50400,
    EventException = 60000,
    EventParameterError = 60100,
    UnsupportedEventType = 60400,
    UnsupportedEventStatus = 60401,
    EventExists = 60600,
    EventNotExists = 60700,
    EventFlowEnd = 60800,
    EventReportStatusError = 60900,
    EventFailureShouldReportReason = 61000,
    AccountServiceError = 110000,
    TokenInvalid = 120000,
    TokenExpired = 120002,
};

enum class ConnectCenterEventType : int { DeviceListUpdate = 1, InfoReport = 2, Diagnostic = 3, PhoneConnect = 4 };

enum class ConnectCenterEventStatus : int { Initial = 0, Success = 1, Failure = 2 };

// All operations share the last two parameters: `status` and `msg` as RequestBase::httpAsync
// leaves them (the reply's "code" and "msg" when a JSON reply came, else the HTTP status or
// the caller's values); they must outlive the await. The result is the reply when its "code"
// is the integer 0, else none.
class ConnectCenterRequest {
public:
    using Headers = RequestBase::Headers;
    using Reply = boost::asio::awaitable<std::optional<Json>>;

    // Signs with the account `account` holds, and fills in the PC's device id there when it is
    // not known yet; the center's address and the time-outs are `config`'s. Both must outlive
    // the client.
    ConnectCenterRequest(SharedDatabaseParam& account, const Config& config) : account_(account), config_(config) {}

    SharedDatabaseParam& account() { return account_; }
    const Config& config() const { return config_; }

    // Sends `params` (as JSON, when given) to the center's `path` with the account headers
    // "userId", "token", "source", "version" and "deviceId"; `requestHeader` replaces headers of
    // the same name. Nothing is sent without an open id or without a PC device id.
    Reply requestIntercept(std::string path, std::optional<Json> params, MethodType method, Headers requestHeader,
                           int& status, std::string& msg);

    // Unbinds the devices `data` (ids) from the account signed in before the current one,
    // with that account's open id and token.
    Reply unBindDevice(std::vector<std::string> data, int& status, std::string& msg);
    // Reports devices (a JSON array of device reports).
    Reply reportDevice(Json data, int& status, std::string& msg);
    Reply getDeviceInfo(std::string deviceId, int& status, std::string& msg);
    Reply getDeviceList(int& status, std::string& msg);
    Reply createEvent(Json data, int& status, std::string& msg);
    Reply reportEvent(Json data, int& status, std::string& msg);
    Reply getEvent(std::string eventId, int& status, std::string& msg);

    // The reply when it is an object whose "code" is the integer 0; otherwise logs it and
    // gives none.
    static std::optional<Json> responseIntercept(const std::optional<Json>& json, const std::string& path);

private:
    SharedDatabaseParam& account_;
    const Config& config_;
};

}  // namespace kesu
