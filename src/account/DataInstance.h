// The record of the signed-in account, the PC and the last connected devices, filled from
// the PC suite's files and requests and read by nearly every subsystem. The application
// holds the one record of the service and hands it to whoever reads or fills it.
#pragma once

#include <mutex>
#include <string>

namespace kesu {

struct databaseParam {
    std::string openid;
    std::string Phone;  // masked
    std::string token;
    std::string lastToken;
    std::string lastOpenId;
    std::string clientId;
    std::string pcDeviceId;
    std::string version;
    std::string configDir;
    std::string storageDir;
    std::string historyPhoneId;
    std::string historyPadId;
    // The account signed in most recently, kept while nobody is signed in: when a different
    // account signs in, this one becomes lastOpenId/lastToken.
    std::string signedInOpenId;
    std::string signedInToken;
};

// Records the account now in openid/token (nothing when it is empty: signed out). When a
// different account than the one signed in before takes over, lastOpenId/lastToken become
// that previous account's, the account the PC is to be unbound from; a re-read of the same
// account (a token refresh included) leaves them alone.
void noteSignedIn(databaseParam& p);

// Guards the record: readers take whole copies or single fields, never a torn string.
class SharedDatabaseParam {
public:
    databaseParam get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return param_;
    }
    std::string get(std::string databaseParam::*field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return param_.*field;
    }
    void set(std::string databaseParam::*field, std::string value) {
        std::lock_guard<std::mutex> lock(mutex_);
        param_.*field = std::move(value);
    }
    // Changes several fields at once, atomically for readers.
    template <class F>
    void update(F&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(param_);
    }

private:
    mutable std::mutex mutex_;
    databaseParam param_;
};

}  // namespace kesu
