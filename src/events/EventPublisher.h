// The service's publish/subscribe bus, built once by the composition root and handed by
// reference to whoever publishes or subscribes. Publishing logs the event and hands it to every
// subscriber in registration order; each subscriber queues it and handles it on the worker
// pool (see IEventSubscriber), so publishing never waits for a handler.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "events/IEventSubscriber.h"

namespace kesu {

class EventPublisher {
public:
    void addObserver(std::shared_ptr<IEventSubscriber> observer);
    void notifySubscribers(ServiceEvent event);
    // Drops every subscriber (tests, orderly stop).
    void clearObservers();
    std::vector<std::shared_ptr<IEventSubscriber>> observers() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<IEventSubscriber>> observers_;
};

}  // namespace kesu
