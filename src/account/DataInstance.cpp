/*
 * Moves the previously signed-in account into lastOpenId/lastToken only when a different open id
 * replaces it.
 */
#include "account/DataInstance.h"

namespace kesu {

void noteSignedIn(databaseParam& p) {
    if (p.openid.empty()) return;
    // Empty on the first sign-in, so nothing is moved then.
    if (!p.signedInOpenId.empty() && p.signedInOpenId != p.openid) {
        p.lastOpenId = p.signedInOpenId;
        p.lastToken = p.signedInToken;
    }
    p.signedInOpenId = p.openid;
    p.signedInToken = p.token;
}

}  // namespace kesu
