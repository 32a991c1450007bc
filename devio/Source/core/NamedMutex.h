#pragma once
// A lock shared by every process that uses the same name: one System V
// semaphore keyed by the directory "/tmp/devio_semaphore_<name>" (with the
// process's name prefix, when one is set). The operating system gives the
// lock back when its holder dies.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

class NamedMutex {
public:
    // With a non-empty name the semaphore is opened (or made); with `lock` the
    // lock is taken at once and given back by the destructor.
    explicit NamedMutex(std::string name = std::string(), bool lock = false);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Makes the directory and the key and opens or creates the semaphore.
    void init(std::string name);
    // Waits until the lock is free and takes it. Without a semaphore the lock
    // excludes the threads of this process only (an in-process lock per name).
    void lock();
    void unlock();

    bool has_semaphore() const { return semid_ != -1; }
    int semid() const { return semid_; }

    // How often, and how far apart, `init` checks whether a semaphore that
    // another process has made is ready (10 checks, 500 ms apart).
    static std::atomic<int> readyChecks;
    static std::atomic<int> readyIntervalMs;

    // The directory whose key names the lock:
    // "/tmp/devio_semaphore_" + the name prefix + name.
    static std::string path_for(const std::string& name);
    // The semaphore set's key for a lock's directory (-1 when it cannot be made).
    static key_t key_for(const std::string& path);
    // A prefix for the names of every lock made from now on (empty at
    // start): a program whose devices are its own (simulated ones) keeps
    // their locks apart from those of real devices in other processes.
    static void set_name_prefix(const std::string& prefix);
    static std::string name_prefix();

    class Fallback;

private:
    bool lockedAtConstruction;
    int semid_;
    std::shared_ptr<Fallback> fallback_;
};

// Opens the semaphore set under `key`, or makes it with `count` semaphores set
// to 1. Returns its identifier, or -1 with errno set.
int initsem(key_t key, int count);
