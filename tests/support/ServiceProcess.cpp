#include "support/ServiceProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kesu::test {

namespace {

struct ChildArgs {
    char* const* argv;
    char* const* envp;
    int outFd;
    bool ownPids;
};

// The child is a copy of a process that may run many threads: only async-signal-safe calls
// from here to the exec.
[[noreturn]] void fail(const char* what) {
    const char* err = strerrorname_np(errno);  // a name from a table: nothing is allocated
    for (const char* part : {"ServiceProcess child: ", what, " failed, ", err ? err : "errno?", "\n"})
        (void)!::write(2, part, std::strlen(part));
    ::_exit(127);
}

int childMain(void* raw) {
    const auto* args = static_cast<const ChildArgs*>(raw);
    if (::dup2(args->outFd, STDOUT_FILENO) < 0 || ::dup2(args->outFd, STDERR_FILENO) < 0) fail("dup2");
    if (args->ownPids) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The new /proc stays in this mount namespace: nothing propagates back to the machine.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("mounting /proc");
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args->argv[0], args->argv, args->envp);
    fail("exec");
}

// Starts the child with `outFd` as its standard output and error, no blocked signals and
// default dispositions; it runs by the time this returns (CLONE_VFORK). -1 with errno set when
// it cannot be made (a namespace needs CAP_SYS_ADMIN); a failure in the child (mounting /proc,
// exec) is written to its standard error, exit code 127.
pid_t spawnChild(ChildArgs args) {
    constexpr std::size_t kStackSize = 256 * 1024;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    // Without CLONE_VM the child works on its own copy of this memory, stack included, so
    // the stack can go as soon as clone() returns, which CLONE_VFORK holds back until the
    // child has run the program (or failed to).
    const int flags = (args.ownPids ? CLONE_NEWPID | CLONE_NEWNS : 0) | CLONE_VFORK | SIGCHLD;
    const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStackSize, flags, &args);
    const int err = errno;
    ::munmap(stack, kStackSize);
    errno = err;
    return pid;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& path, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env, const std::string& netns, Pids pids) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (env.count(entry.substr(0, entry.find('='))) == 0) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    const auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (auto& s : strings) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    std::vector<char*> cargv = pointers(argv), cenv = pointers(envStrings);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawnChild({cargv.data(), cenv.data(), pipeFds[1], pids == Pids::own});
    const int rc = pid_ < 0 ? errno : 0;
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    const int readFd = pipeFds[0];
    reader_ = std::thread([this, readFd] { readLoop(readFd); });
    waiter_ = std::thread([this] {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::lock_guard<std::mutex> lock(mutex_);
        exitCode_ = code;
        cv_.notify_all();
    });
}

ServiceProcess::~ServiceProcess() {
    if (running()) stop(SIGKILL, std::chrono::seconds(10));
    if (waiter_.joinable()) waiter_.join();
    if (reader_.joinable()) reader_.join();
}

void ServiceProcess::readLoop(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    outputClosed_ = true;
    cv_.notify_all();
}

bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
    return waitForOutput(
        [&](const std::string& out) { return from <= out.size() && out.find(text, from) != std::string::npos; },
        timeout);
}

bool ServiceProcess::waitForOutput(const std::function<bool(const std::string&)>& done,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return done(output_) || outputClosed_; });
    return done(output_);
}

std::string ServiceProcess::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return exitCode_.has_value(); })) return std::nullopt;
    // The exit can be seen before the reader has taken the last output: give it a moment to
    // reach the end of the pipe (a grandchild that keeps the pipe open only delays this).
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return outputClosed_; });
    return exitCode_;
}

std::optional<int> ServiceProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (running()) ::kill(pid_, signal);
    return waitExit(timeout);
}

bool ServiceProcess::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !exitCode_.has_value();
}

}  // namespace kesu::test
