#include "control/OnDemandTaskQueue.h"

#include <pthread.h>

#include <utility>

namespace kesu {

OnDemandTaskQueue::OnDemandTaskQueue(std::size_t maxWorkers) : maxWorkers_(maxWorkers == 0 ? 1 : maxWorkers) {}

OnDemandTaskQueue::~OnDemandTaskQueue() {
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        workersEnded_.wait(lock, [this] { return threads_.empty(); });
        ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
}

void OnDemandTaskQueue::enqueue(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
        jobs_.push_back(std::move(fn));
        // Every job gets a worker of its own, up to the limit; beyond it, the next worker
        // to finish takes it.
        if (threads_.size() < maxWorkers_) {
            auto self = threads_.emplace(threads_.end());
            *self = std::thread([this, self] { work(self); });
        }
    }
    for (auto& t : ended) t.join();
}

void OnDemandTaskQueue::work(std::list<std::thread>::iterator self) {
    pthread_setname_np(pthread_self(), "kesu-cmd");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!jobs_.empty()) {
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
    }
    // Nothing left: this worker ends; the next enqueue (or the destructor) joins it.
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    workersEnded_.notify_all();
}

std::size_t OnDemandTaskQueue::workers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

}  // namespace kesu
