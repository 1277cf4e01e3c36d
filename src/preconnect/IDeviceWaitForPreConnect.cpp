/*
 * A device kind without its own handshake reports failure at once.
 */
#include "preconnect/IDeviceWaitForPreConnect.h"

namespace kesu {

boost::asio::awaitable<bool> IDeviceWaitForPreConnect::startPreConnect() { co_return false; }

}  // namespace kesu
