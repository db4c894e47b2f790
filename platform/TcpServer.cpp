#include "platform/TcpServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/Clock.h"
#include "platform/Lock.h"
#include "platform/NeverDestroyed.h"
#include "platform/Thread.h"

namespace vq::platform {

// The handlers a server was started with; shared by its connection threads.
struct TTcpServer::THandlers {
    TTcpConnectionHandler OnConnect;
    TTcpConnectionHandler OnDisconnect;
    TTcpConnectionHandler OnExecute;
    TTcpServerErrorHandler OnError;
};

namespace {

void Signal(int fd) {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
    uint64_t value = 0;
    if (fd >= 0) (void)!::read(fd, &value, sizeof value);
}

// Connection threads of servers destroyed from their own handlers: nobody owns them any
// more, so they wait here until they have finished and the next Start or Stop of any
// server joins them. Never freed, so the process's end never waits for them.
struct TOrphans {
    TMutex Lock;
    std::vector<std::unique_ptr<TFunctionThread>> Threads VQ_GUARDED_BY(Lock);
};

// No heap block that a leak check of a host which unloads the library would report.
TOrphans& Orphans() { return NeverDestroyed<TOrphans>(); }

void JoinFinishedOrphans() {
    std::vector<std::unique_ptr<TFunctionThread>> finished;
    {
        TOrphans& o = Orphans();
        TLockGuard g(o.Lock);
        auto it =
            std::stable_partition(o.Threads.begin(), o.Threads.end(), [](const auto& t) { return !t->Finished(); });
        std::move(it, o.Threads.end(), std::back_inserter(finished));
        o.Threads.erase(it, o.Threads.end());
    }
    for (auto& t : finished) t->WaitFor();
}

} // namespace

struct TTcpServer::TCore : std::enable_shared_from_this<TTcpServer::TCore> {
    struct TEntry {
        TCore* Core = nullptr;
        std::shared_ptr<TTcpConnection> Conn;
        std::unique_ptr<TFunctionThread> Thread;
        std::atomic<bool> Done{false};
    };
    using TEntries = std::vector<std::unique_ptr<TEntry>>;

    // The connection entry of the calling thread, when it is a connection thread.
    static thread_local TEntry* tCurrent;

    // Start and Stop. Not annotated: it guards no field (those below that Start sets
    // are fixed while the listener runs and are read by it without the lock), and a
    // connection thread only tries it where any other thread waits for it.
    std::mutex ControlLock;
    TMutex ConfigLock; // the settings below until the next Start
    THandlers Config VQ_GUARDED_BY(ConfigLock);
    std::string BindAddress VQ_GUARDED_BY(ConfigLock);
    uint16_t PortSetting VQ_GUARDED_BY(ConfigLock) = 0;
    size_t MaxConnections VQ_GUARDED_BY(ConfigLock) = 64;
    size_t MaxPerAddress VQ_GUARDED_BY(ConfigLock) = 0;
    bool ShareSetting VQ_GUARDED_BY(ConfigLock) = false;

    mutable TMutex ListLock;
    TEntries Entries VQ_GUARDED_BY(ListLock);

    // Fixed while the listener runs.
    std::shared_ptr<const THandlers> Handlers;
    size_t Max = 0;
    size_t PerAddress = 0;
    bool ShareWhenFull = false;
    int ListenFd = -1;
    std::unique_ptr<TFunctionThread> Listener;

    int StopFd = -1;
    int ReapFd = -1;
    std::atomic<bool> IsActive{false};
    std::atomic<uint16_t> BoundPort{0};
    std::atomic<bool> Destroyed{false};

    TCore() {
        StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ReapFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~TCore() {
        if (ListenFd >= 0) ::close(ListenFd);
        if (StopFd >= 0) ::close(StopFd);
        if (ReapFd >= 0) ::close(ReapFd);
    }

    bool OnOwnThread() const { return tCurrent != nullptr && tCurrent->Core == this; }

    size_t LiveCount() const {
        TLockGuard g(ListLock);
        return size_t(std::count_if(Entries.begin(), Entries.end(), [](const auto& e) { return !e->Done.load(); }));
    }

    // A connection counts against the caps while its peer is still there: not closed
    // here, and no end (a half-close included), hang-up or error seen on its socket (the
    // caller also counts it while a handler runs work for it that can be cut short). Its
    // descriptor stays valid while the entry holds the connection.
    static bool PeerPresent(const TEntry& e) {
        if (e.Done.load()) return false;
        if (!e.Conn->Connected()) return false;
        pollfd p{e.Conn->PollDescriptor(), POLLRDHUP, 0};
        if (p.fd < 0) return false;
        if (::poll(&p, 1, 0) < 0) return true;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
    }

    // Whether a newcomer may have a connection, and the connections that give way to it.
    struct TAdmission {
        bool Admitted = false;
        // To be closed (their work cut short) once the newcomer's thread runs.
        std::vector<std::shared_ptr<TTcpConnection>> GiveWay;
    };

    // Whether a newcomer from address may have a connection. Connections whose peer has
    // gone do not count, but their threads may still be finishing a request: at most
    // twice each cap of threads run at once. A server that shares lets a newcomer from an
    // address holding fewer threads than the address holding the most past twice its cap,
    // up to one share more (the share of an address, or the cap), so that a few addresses
    // filling the threads cannot lock out another; at that ceiling the oldest work of the
    // address holding the most threads (more than the newcomer's would after joining) is
    // cut short for it, and a newcomer from an address holding no thread is let in all the
    // same. A full server that shares refuses a newcomer only when its address holds as
    // many connections as the address holding the most; otherwise the longest-held
    // connection of that address gives way.
    TAdmission AdmitLocked(const std::string& address) VQ_REQUIRES(ListLock) {
        if (Max == 0 && PerAddress == 0) return {true, {}};
        struct TShare {
            std::string Address;
            size_t Present = 0;
            size_t Threads = 0;
        };
        std::vector<TShare> shares;
        std::vector<size_t> shareOf(Entries.size(), SIZE_MAX); // per entry; SIZE_MAX: finished
        std::vector<bool> present(Entries.size(), false);
        std::vector<bool> working(Entries.size(), false);
        shares.reserve(Entries.size() + 1);
        const auto find = [&shares](const std::string& a) {
            for (size_t i = 0; i < shares.size(); ++i)
                if (shares[i].Address == a) return i;
            shares.push_back({a});
            return shares.size() - 1;
        };
        size_t threads = 0;
        size_t total = 0;
        for (size_t i = 0; i < Entries.size(); ++i) {
            const TEntry& e = *Entries[i];
            if (e.Done.load()) continue;
            ++threads;
            shareOf[i] = find(e.Conn->PeerEndpoint().Address);
            ++shares[shareOf[i]].Threads;
            working[i] = e.Conn->Working();
            if (working[i] || PeerPresent(e)) {
                present[i] = true;
                ++shares[shareOf[i]].Present;
                ++total;
            }
        }
        const size_t ownIndex = find(address);
        size_t mostThreads = 0;
        for (const TShare& s : shares) mostThreads = std::max(mostThreads, s.Threads);
        TAdmission admission{true, {}};
        // A connection that gives way no longer counts as present.
        const auto giveWay = [&](size_t i) VQ_REQUIRES(ListLock) {
            admission.GiveWay.push_back(Entries[i]->Conn);
            if (present[i]) {
                present[i] = false;
                --shares[shareOf[i]].Present;
                --total;
            }
        };
        if (Max != 0 && threads >= 2 * Max) {
            const TShare& own = shares[ownIndex];
            const size_t ceiling = 2 * Max + (PerAddress != 0 ? PerAddress : Max);
            if (!ShareWhenFull || own.Threads >= mostThreads) return {};
            if (threads >= ceiling) {
                // The list keeps the order of arrival: the first work found is the oldest.
                size_t victim = SIZE_MAX;
                for (size_t i = 0; i < Entries.size(); ++i) {
                    if (!working[i]) continue;
                    const size_t n = shares[shareOf[i]].Threads;
                    if (n > own.Threads + 1 && (victim == SIZE_MAX || n > shares[shareOf[victim]].Threads)) victim = i;
                }
                if (victim != SIZE_MAX) giveWay(victim);
                else if (own.Threads != 0) return {};
            }
        }
        const TShare own = shares[ownIndex];
        if (PerAddress != 0 && (own.Present >= PerAddress || own.Threads >= 2 * PerAddress)) return {};
        if (Max == 0 || total < Max) return admission;
        size_t most = 0;
        for (const TShare& s : shares) most = std::max(most, s.Present);
        if (!ShareWhenFull || own.Present >= most) return {};
        // The list keeps the order of arrival: the first is the longest-held.
        for (size_t i = 0; i < Entries.size(); ++i)
            if (present[i] && shares[shareOf[i]].Present == most) {
                giveWay(i);
                return admission;
            }
        return {};
    }

    // Tells the owner about a failure the listener survived. Never throws.
    void Report(const char* what) noexcept {
        try {
            if (Handlers && Handlers->OnError) Handlers->OnError(what);
        } catch (...) {}
    }

    // Joins and frees the connection threads that have finished.
    void JoinDone() {
        TEntries done;
        {
            TLockGuard g(ListLock);
            done.reserve(Entries.size()); // may throw; nothing has moved yet
            auto it =
                std::stable_partition(Entries.begin(), Entries.end(), [](const auto& e) { return !e->Done.load(); });
            std::move(it, Entries.end(), std::back_inserter(done));
            Entries.erase(it, Entries.end());
        }
        for (auto& e : done) e->Thread->WaitFor();
    }

    static void RunConnection(const std::shared_ptr<TCore>& core, TEntry* entry,
                              const std::shared_ptr<const TTcpServer::THandlers>& h) {
        tCurrent = entry;
        TTcpConnection& conn = *entry->Conn;
        auto call = [&conn](const TTcpConnectionHandler& f) {
            if (!f) return;
            try {
                f(conn);
            } catch (...) {
                conn.Close();
            }
        };
        call(h->OnConnect);
        try {
            std::string dropped;
            while (conn.Connected()) {
                if (h->OnExecute) {
                    call(h->OnExecute);
                } else {
                    (void)conn.ReadAvailable(dropped, 65536, TTcpStream::CNoTimeout);
                }
            }
        } catch (...) {
            conn.Close();
        }
        if (!core->Destroyed.load()) call(h->OnDisconnect);
        conn.Close();
        tCurrent = nullptr;
        entry->Done.store(true);
        Signal(core->ReapFd);
    }

    void Pause() {
        // Out of descriptors or memory: give the system a moment instead of spinning.
        pollfd p{StopFd, POLLIN, 0};
        (void)::poll(&p, 1, 100);
    }

    // Takes on one accepted connection. The descriptor is owned by this call until the
    // connection holds it; any failure closes it and leaves the listener as it was.
    void Accept() {
        const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) Pause();
            return;
        }
        std::shared_ptr<TTcpConnection> conn;
        try {
            JoinDone();
            // Only the allocation can fail: the connection's constructor allocates nothing
            // (an IPv4 address text fits a string's own room) and takes the descriptor.
            conn = std::make_shared<TTcpConnection>(fd);
        } catch (...) {
            // The host hears of it before the peer sees its connection end.
            Report("connection dropped: out of memory");
            ::close(fd);
            Pause();
            return;
        }
        // From here the connection owns the descriptor.
        try {
            TAdmission admission;
            {
                TLockGuard g(ListLock);
                admission = AdmitLocked(conn->PeerEndpoint().Address);
            }
            if (!admission.Admitted) {
                conn->Close();
                return;
            }
            auto entry = std::make_unique<TEntry>();
            TEntry* e = entry.get();
            e->Core = this;
            e->Conn = conn;
            e->Thread = std::make_unique<TFunctionThread>(
                [core = shared_from_this(), e, h = Handlers](TThread&) { RunConnection(core, e, h); });
            {
                TLockGuard g(ListLock);
                Entries.push_back(std::move(entry));
            }
            if (!e->Thread->Start()) {
                std::unique_ptr<TEntry> failed;
                {
                    TLockGuard g(ListLock);
                    auto it = std::find_if(Entries.begin(), Entries.end(), [e](const auto& x) { return x.get() == e; });
                    if (it != Entries.end()) {
                        failed = std::move(*it);
                        Entries.erase(it);
                    }
                }
                Report("connection dropped: no thread for it");
                conn->Close();
                return;
            }
            // Only now that the newcomer is served do the connections it replaces lose their place.
            for (const auto& c : admission.GiveWay) c->GiveWay();
        } catch (...) {
            // The entry never made it into the list (push_back leaves the list as it was).
            Report("connection dropped: out of memory");
            conn->Close();
            Pause();
        }
    }

    void ListenLoop() {
        for (;;) {
            pollfd p[3] = {{ListenFd, POLLIN, 0}, {StopFd, POLLIN, 0}, {ReapFd, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno != EINTR) (void)::poll(nullptr, 0, 10);
                continue;
            }
            if (p[1].revents != 0) return;
            try {
                if (p[2].revents != 0) {
                    Drain(ReapFd);
                    JoinDone();
                }
            } catch (...) {
                Report("finished connections not joined yet: out of memory");
                Pause();
            }
            if (p[0].revents != 0) Accept();
        }
    }

    TSocketResult Start() {
        std::unique_lock<std::mutex> control(ControlLock, std::defer_lock);
        if (OnOwnThread()) {
            if (!control.try_lock()) return {TSocketStatus::Error, EBUSY};
        } else {
            control.lock();
        }
        if (IsActive.load()) return {};
        JoinFinishedOrphans();
        JoinDone();
        if (StopFd < 0 || ReapFd < 0) return {TSocketStatus::Error, EMFILE};
        std::string address;
        uint16_t port = 0;
        {
            TLockGuard g(ConfigLock);
            Handlers = std::make_shared<const TTcpServer::THandlers>(Config);
            Max = MaxConnections;
            PerAddress = MaxPerAddress;
            ShareWhenFull = ShareSetting;
            address = BindAddress;
            port = PortSetting;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!address.empty() && !MakeIPv4Address(address, port, addr)) return {TSocketStatus::Error, EINVAL};

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return {TSocketStatus::Error, errno};
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            const int err = errno;
            ::close(fd);
            return {TSocketStatus::Error, err};
        }
        Drain(StopFd);
        ListenFd = fd;
        BoundPort.store(LocalEndpointOf(fd).Port);
        Listener = std::make_unique<TFunctionThread>([this](TThread&) { ListenLoop(); });
        if (!Listener->Start()) {
            Listener.reset();
            ::close(ListenFd);
            ListenFd = -1;
            return {TSocketStatus::Error, EAGAIN};
        }
        IsActive.store(true);
        return {};
    }

    void Stop() {
        const bool own = OnOwnThread();
        std::unique_lock<std::mutex> control(ControlLock, std::defer_lock);
        if (own) {
            if (!control.try_lock()) {
                // Another thread is stopping the server and will join this thread.
                tCurrent->Conn->Close();
                return;
            }
        } else {
            control.lock();
        }
        if (Listener) {
            Signal(StopFd);
            Listener->WaitFor();
            Listener.reset();
            ::close(ListenFd);
            ListenFd = -1;
        }
        IsActive.store(false);
        TEntries joining;
        {
            TLockGuard g(ListLock);
            for (auto& e : Entries) e->Conn->Close();
            auto it = std::stable_partition(Entries.begin(), Entries.end(),
                                            [](const auto& e) { return e.get() == tCurrent; });
            std::move(it, Entries.end(), std::back_inserter(joining));
            Entries.erase(it, Entries.end());
        }
        for (auto& e : joining) e->Thread->WaitFor();
        JoinFinishedOrphans();
    }
};

thread_local TTcpServer::TCore::TEntry* TTcpServer::TCore::tCurrent = nullptr;

TTcpConnection::TTcpConnection(int fd) : FAcceptedMs(MonotonicMs()) { Attach(fd); }

void TTcpConnection::BeginWork(std::function<void()> cancel) {
    TLockGuard g(FWorkLock);
    FWorking = true;
    if (FGaveWay) {
        if (cancel) cancel();
        return;
    }
    FCancel = std::move(cancel);
}

bool TTcpConnection::EndWork() {
    std::function<void()> cancel;
    TLockGuard g(FWorkLock);
    FWorking = false;
    cancel.swap(FCancel); // a give-way never runs it after this; freed after the lock
    return FGaveWay;
}

bool TTcpConnection::Working() const {
    TLockGuard g(FWorkLock);
    return FWorking && !FGaveWay;
}

void TTcpConnection::GiveWay() {
    {
        TLockGuard g(FWorkLock);
        FGaveWay = true;
        if (FCancel) FCancel();
    }
    Close();
}

TTcpServer::TTcpServer() : FCore(std::make_shared<TCore>()) {}

TTcpServer::~TTcpServer() {
    if (!FCore->OnOwnThread()) {
        FCore->Stop();
        return;
    }
    // Destroyed from a handler: no handler may run any more, and the calling thread
    // cannot join itself. Its thread object goes to the orphans; it keeps the core
    // alive through its body until it is joined.
    FCore->Destroyed.store(true);
    FCore->Stop();
    TLockGuard g(FCore->ListLock);
    TOrphans& o = Orphans();
    TLockGuard og(o.Lock);
    for (auto& e : FCore->Entries) o.Threads.push_back(std::move(e->Thread));
}

void TTcpServer::SetOnConnect(TTcpConnectionHandler handler) {
    TLockGuard g(FCore->ConfigLock);
    FCore->Config.OnConnect = std::move(handler);
}

void TTcpServer::SetOnDisconnect(TTcpConnectionHandler handler) {
    TLockGuard g(FCore->ConfigLock);
    FCore->Config.OnDisconnect = std::move(handler);
}

void TTcpServer::SetOnExecute(TTcpConnectionHandler handler) {
    TLockGuard g(FCore->ConfigLock);
    FCore->Config.OnExecute = std::move(handler);
}

void TTcpServer::SetOnError(TTcpServerErrorHandler handler) {
    TLockGuard g(FCore->ConfigLock);
    FCore->Config.OnError = std::move(handler);
}

void TTcpServer::SetMaxConnectionsPerAddress(size_t count) {
    TLockGuard g(FCore->ConfigLock);
    FCore->MaxPerAddress = count;
}

void TTcpServer::SetShareWhenFull(bool on) {
    TLockGuard g(FCore->ConfigLock);
    FCore->ShareSetting = on;
}

void TTcpServer::SetBindAddress(std::string address) {
    TLockGuard g(FCore->ConfigLock);
    FCore->BindAddress = std::move(address);
}

void TTcpServer::SetPort(uint16_t port) {
    TLockGuard g(FCore->ConfigLock);
    FCore->PortSetting = port;
}

void TTcpServer::SetMaxConnections(size_t count) {
    TLockGuard g(FCore->ConfigLock);
    FCore->MaxConnections = count;
}

TSocketResult TTcpServer::Start() { return FCore->Start(); }
void TTcpServer::Stop() { FCore->Stop(); }
bool TTcpServer::Active() const { return FCore->IsActive.load(); }

uint16_t TTcpServer::Port() const {
    if (FCore->IsActive.load()) return FCore->BoundPort.load();
    TLockGuard g(FCore->ConfigLock);
    return FCore->PortSetting;
}

size_t TTcpServer::ConnectionCount() const { return FCore->LiveCount(); }
bool TTcpServer::OnOwnConnectionThread() const { return FCore->OnOwnThread(); }

} // namespace vq::platform
