/*
 * Serves canned HTTP or HTTPS answers on a local port and records every request for tests to
 * inspect. One handler covers every GET and POST path. It stores the request, picks an answer
 * (queued ones for the path, then a fixed one, then the default), waits out any delay and replies.
 * The request list, the answer tables and stopping_ share one mutex. changed_ wakes both test
 * threads waiting for requests and handlers sleeping through a delay.
 */
#include "support/StubPcSuite.h"

#include <stdexcept>

namespace kesu::test {

namespace {

// A request the stub answers without recording: proves the accept loop runs.
const char* const kReadyPath = "/__stub_ready__";

}  // namespace

StubPcSuite::StubPcSuite(const std::string& host, int port) : server_(std::make_unique<httplib::Server>()) {
    start(host, port);
}

StubPcSuite::StubPcSuite(const std::string& certPath, const std::string& keyPath)
    : tls_(true), server_(std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str())) {
    start("127.0.0.1", 0);
}

StubPcSuite::~StubPcSuite() { stop(); }

void StubPcSuite::start(const std::string& host, int port) {
    if (!server_->is_valid()) throw std::runtime_error("stub PC suite: server could not be set up");

    // Handlers per method (not the pre-routing hook) so that the body has been read.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        // The readiness probe gets 204 and is never recorded, so tests count only the service's
        // requests.
        if (req.path == kReadyPath) {
            res.status = 204;
            return;
        }
        RecordedRequest recorded{req.method, req.path,  req.target, req.params,
                                 req.headers, req.body, std::chrono::steady_clock::now()};
        CannedAnswer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(recorded));
            // The answer is picked under the same lock that records the request, so each queued
            // answer goes to exactly one request.
            answer = answerFor(req.path);
        }
        // Wakes waitForRequests and waitForRequest after the lock is released.
        changed_.notify_all();
        if (answer.delay.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // stop() sets stopping_, which cuts a delay short; the response is still sent
            // afterwards.
            changed_.wait_for(lock, answer.delay, [this] { return stopping_; });
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.contentType.c_str());
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);

    if (host != "0.0.0.0") host_ = host;
    // Port 0 asks for any free port, whose number bind_to_any_port returns. A fixed port that
    // fails to bind gives -1, and both failures throw below.
    port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("stub PC suite: no port to listen on");
    httplib::Server* raw = server_.get();
    // The thread gets a raw pointer and does not own the server. stop() joins it before server_ is
    // destroyed.
    listener_ = std::thread([raw] { raw->listen_after_bind(); });

    // Server::stop() is a no-op until the accept loop runs, so make sure it does.
    httplib::Client probe(baseUrl().substr(0, baseUrl().size() - 1));
    // The stub's certificate is not checked, so a self-signed one passes.
    probe.enable_server_certificate_verification(false);
    probe.set_connection_timeout(std::chrono::seconds(10));
    probe.set_read_timeout(std::chrono::seconds(10));
    if (!probe.Get(kReadyPath)) {
        // The listener is stopped and joined before throwing, since a thread member still joinable
        // when destroyed ends the program.
        stop();
        throw std::runtime_error("stub PC suite: listener did not come up");
    }
}

std::string StubPcSuite::baseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + "/";
}

void StubPcSuite::pointPcsuiteHere(Config& config) const {
    config.pcsuiteHost = "127.0.0.1";
    config.pcsuitePort = port_;
}

// A fixed answer serves every request to the path until it is replaced.
void StubPcSuite::setAnswer(const std::string& path, CannedAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answer);
}

// Queued answers are used once each, in order, before any fixed answer for the same path.
void StubPcSuite::queueAnswer(const std::string& path, CannedAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[path].push_back(std::move(answer));
}

void StubPcSuite::setDefaultAnswer(CannedAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultAnswer_ = std::move(answer);
}

// Called with mutex_ held. For path /a with queue [503] and a fixed 200, the first request gets
// 503 and later ones get 200. A path with neither gets the default.
CannedAnswer StubPcSuite::answerFor(const std::string& path) {
    if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
        CannedAnswer answer = std::move(q->second.front());
        q->second.pop_front();
        return answer;
    }
    if (auto a = answers_.find(path); a != answers_.end()) return a->second;
    return defaultAnswer_;
}

std::vector<RecordedRequest> StubPcSuite::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool StubPcSuite::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every recorded request, including those made before the call; clearRequests() resets
    // the count.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::optional<RecordedRequest> StubPcSuite::waitForRequest(const std::function<bool(const RecordedRequest&)>& match,
                                                         std::chrono::milliseconds timeout) const {
    std::optional<RecordedRequest> found;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& r : requests_)
            if (match(r)) return found = r, true;
        return false;
    });
    return found;
}

void StubPcSuite::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void StubPcSuite::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting stopping_ under the lock means a handler testing its delay predicate cannot miss
        // the wake-up.
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    // Joined only after the server is told to stop. A second stop() finds the thread no longer
    // joinable.
    if (listener_.joinable()) listener_.join();
}

}  // namespace kesu::test
