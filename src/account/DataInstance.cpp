// The process-wide account record.
#include "account/DataInstance.h"

namespace kesu {

void noteSignedIn(databaseParam& p) {
    if (p.openid.empty()) return;
    if (!p.signedInOpenId.empty() && p.signedInOpenId != p.openid) {
        p.lastOpenId = p.signedInOpenId;
        p.lastToken = p.signedInToken;
    }
    p.signedInOpenId = p.openid;
    p.signedInToken = p.token;
}

SharedDatabaseParam& dataInstance() {
    // Created on first use and never destroyed, so detached threads can always reach it.
    static SharedDatabaseParam* instance = new SharedDatabaseParam();
    return *instance;
}

}  // namespace kesu
