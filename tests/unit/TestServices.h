// The services the composition root builds once, built here for one test, and one control
// request through the command table over them.
#pragma once

#include <string>

#include "account/AccountService.h"
#include "account/DataInstance.h"
#include "cloud/KPushReceiveEventHandler.h"
#include "connect/AllowWindow.h"
#include "connect/ConnectionArbiter.h"
#include "control/CommandContext.h"
#include "control/CommandTable.h"
#include "control/RequestHandle.h"
#include "core/EventLoop.h"
#include "core/Json.h"
#include "discovery/DeviceTable.h"
#include "events/EventPublisher.h"
#include "preconnect/PreconnectRegistry.h"
#include "preconnect/PreconnectScheduler.h"
#include "reports/DeviceListReporter.h"
#include "support/Await.h"

namespace kesu::test {

struct TestServices {
    EventLoop loop;  // not started: the commands that block run on the test's thread
    EventPublisher bus;
    AccountService account{dataInstance(), bus};
    ConnectionArbiter arbiter;
    AllowWindowAnswers allowWindow;
    DeviceTable devices{loop};
    LanListReporter lanReport{devices};
    PreconnectRegistry registry{loop};
    PreconnectListReporter preconnectReport{registry};
    PreconnectScheduler scheduler{loop, registry};
    KPushReceiveEventHandler push{bus, scheduler};
    CommandContext context{loop,    bus,       account,  arbiter,  allowWindow,     push,
                           devices, lanReport, registry, scheduler, preconnectReport};
    CommandTable commands{context};

    // One control request, awaited on the test's thread; its JSON answer (null when the answer
    // is empty).
    Json control(const std::string& event, Json args = Json::array()) const {
        auto request = RequestHandle::decode(Json{{"event", event}, {"args", std::move(args)}}.dump());
        const std::string text = request ? awaitHere(commands.respond(std::move(*request))) : std::string();
        return text.empty() ? Json() : Json::parse(text);
    }
};

}  // namespace kesu::test
