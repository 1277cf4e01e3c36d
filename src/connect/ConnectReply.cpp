/*
 * Both busy replies are JSON texts. Only the fresh-link reply lets the caller choose the layout,
 * while the held-link reply is always pretty.
 */
#include "connect/ConnectReply.h"

#include "connect/Step.h"
#include "core/ConnectCodes.h"
#include "core/Json.h"

namespace kesu {

namespace {

std::string laidOut(const Json& j, JsonLayout layout) {
    return layout == JsonLayout::Pretty ? json::pretty(j) : json::compact(j);
}

}  // namespace

std::string freshLinkBusyReply(JsonLayout layout) {
    const Step& step = sharedStep();
    return laidOut(Json{{"error", rawValue(ErrorCode::STATE_BUSY)},
                        {"error_message", "STATE_BUSY"},
                        {"connection_steps", step.getConnectCode(step.WLAN_GET_CONNECT_STATE) +
                                                 step.getConnectResult(step.WLAN_GET_CONNECT_STATE, Result::FAILED)}},
                   layout);
}

std::string heldLinkBusyReply(const std::string& connectingType) {
    const ErrorCode error = connectingType == "pad" ? ErrorCode::PC_CONN_PAD_BUSY : ErrorCode::PC_CONN_PHONE_BUSY;
    return json::pretty(Json{{"error", rawValue(error)}, {"error_message", "PC_STATE_BUSY"}});
}

}  // namespace kesu
