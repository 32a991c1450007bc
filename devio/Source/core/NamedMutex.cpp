#include "NamedMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "XLogSettings.h"
#include "xlog.h"

namespace {

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

constexpr const char* kTag = "Devio";

}  // namespace

// The in-process stand-in used while there is no semaphore: a binary lock that
// any thread may give back, like the semaphore.
class NamedMutex::Fallback {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        cv_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        cv_.notify_one();
    }

    // One stand-in per lock name, so that the devices of one process that share
    // a name still exclude each other.
    static std::shared_ptr<Fallback> for_name(const std::string& name)
    {
        static std::mutex registryMutex;
        static std::map<std::string, std::weak_ptr<Fallback>> registry;
        std::lock_guard<std::mutex> guard(registryMutex);
        auto& slot = registry[name];
        auto existing = slot.lock();
        if (!existing) {
            existing = std::make_shared<Fallback>();
            slot = existing;
        }
        return existing;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
};

std::atomic<int> NamedMutex::readyChecks{10};
std::atomic<int> NamedMutex::readyIntervalMs{500};

namespace {

std::mutex& prefixMutex()
{
    static auto* const m = new std::mutex;  // never destroyed: locks may be made late
    return *m;
}

std::string& prefixText()
{
    static auto* const text = new std::string;
    return *text;
}

}  // namespace

void NamedMutex::set_name_prefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> guard(prefixMutex());
    prefixText() = prefix;
}

std::string NamedMutex::name_prefix()
{
    std::lock_guard<std::mutex> guard(prefixMutex());
    return prefixText();
}

std::string NamedMutex::path_for(const std::string& name) { return "/tmp/devio_semaphore_" + name_prefix() + name; }

key_t NamedMutex::key_for(const std::string& path) { return ::ftok(path.c_str(), 'a'); }

NamedMutex::NamedMutex(std::string name, bool lock)
    : lockedAtConstruction(lock), semid_(-1), fallback_(std::make_shared<Fallback>())
{
    if (name.empty())
        return;
    init(name);
    if (lock)
        this->lock();
}

NamedMutex::~NamedMutex()
{
    if (lockedAtConstruction)
        unlock();
}

void NamedMutex::init(std::string name)
{
    const std::string path = path_for(name);
    // Made readable and searchable for everyone, whatever the umask; the
    // process-wide umask is left alone (other threads may be creating files).
    if (::mkdir(path.c_str(), 0755) == 0)
        ::chmod(path.c_str(), 0755);

    const key_t key = key_for(path);
    if (key == -1) {
        devio::xTrace2a(kTag, 0, "void NamedMutex::init(std::string)",
                        "Could not allocate key for system V semaphore!");
        if (semid_ == -1)
            fallback_ = Fallback::for_name(name);
        return;
    }
    const int id = initsem(key, 1);
    if (id == -1) {
        devio::xTrace2a(kTag, 0, "void NamedMutex::init(std::string)", "Could not allocate system V semaphore!");
        if (semid_ == -1)
            fallback_ = Fallback::for_name(name);
        return;
    }
    semid_ = id;
    devio::xTrace2a(kTag, 3, "void NamedMutex::init(std::string)", "Semaphore name: %s", path.c_str());
}

void NamedMutex::lock()
{
    if (devio::xAssert(semid_ != -1, "semid_ != -1", __FILE__, __LINE__)) {
        fallback_->lock();
        return;
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    while (::semop(semid_, &op, 1) == -1 && errno == EINTR) {}
    if (devio::xTraceWanted(3, kTag))  // the semaphore's value is read only for the trace
        devio::xTrace2a(kTag, 3, "void NamedMutex::lock()", "NamedMutex::lock() semval = %d",
                        ::semctl(semid_, 0, GETVAL));
}

void NamedMutex::unlock()
{
    if (devio::xAssert(semid_ != -1, "semid_ != -1", __FILE__, __LINE__)) {
        fallback_->unlock();
        return;
    }
    struct sembuf op = {0, 1, SEM_UNDO};
    while (::semop(semid_, &op, 1) == -1 && errno == EINTR) {}
    if (devio::xTraceWanted(3, kTag))  // the semaphore's value is read only for the trace
        devio::xTrace2a(kTag, 3, "void NamedMutex::unlock()", "NamedMutex::unlock() semval = %d",
                        ::semctl(semid_, 0, GETVAL));
}

int initsem(key_t key, int count)
{
    constexpr const char* fn = "int initsem(key_t, int)";
    int semid = ::semget(key, count, IPC_CREAT | IPC_EXCL | 0666);
    if (semid >= 0) {
        devio::xTrace2a(kTag, 3, fn, "initsem: we got the semaphore first (key = 0x%x)", static_cast<unsigned>(key));
        // Posting each semaphore once sets it free and stamps the set's last
        // operation time, which tells other processes that the set is ready.
        for (int i = 0; i < count; ++i) {
            struct sembuf op = {static_cast<unsigned short>(i), 1, 0};
            if (::semop(semid, &op, 1) == -1) {
                const int saved = errno;
                ::semctl(semid, 0, IPC_RMID);
                errno = saved;
                return -1;
            }
        }
        return semid;
    }
    if (errno != EEXIST)
        return -1;

    devio::xTrace2a(kTag, 3, fn, "initsem: semaphore has already been created (key = 0x%x)",
                    static_cast<unsigned>(key));
    semid = ::semget(key, count, 0);
    if (semid < 0)
        return -1;

    // The first check is immediate; no check follows the last pause.
    const int checks = NamedMutex::readyChecks.load();
    for (int i = 0; i < checks; ++i) {
        struct semid_ds ds = {};
        union semun arg;
        arg.buf = &ds;
        if (::semctl(semid, count - 1, IPC_STAT, arg) == 0 && ds.sem_otime != 0) {
            devio::xTrace2a(kTag, 3, fn, "  -- semaphore (key = 0x%x) is ready to use!", static_cast<unsigned>(key));
            return semid;
        }
        devio::xTrace2a(kTag, 3, fn, "  -- semaphore (key = 0x%x) is not ready yet. Waiting for it to be initialized.",
                        static_cast<unsigned>(key));
        std::this_thread::sleep_for(std::chrono::milliseconds(NamedMutex::readyIntervalMs.load()));
    }
    errno = ETIME;
    return -1;
}
