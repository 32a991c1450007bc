/*
 * Holds the installed update worker in an atomic pointer. GetDFUWorker falls back to a static idle
 * worker whose methods do nothing, so callers always get a worker.
 */
#include "DFUWorker.h"

#include <atomic>

namespace {

IDFUWorker g_idleWorker;
std::atomic<IDFUWorker*> g_worker{nullptr};

}  // namespace

IDFUWorker& GetDFUWorker()
{
    IDFUWorker* worker = g_worker.load(std::memory_order_acquire);
    return worker ? *worker : g_idleWorker;
}

void SetDFUWorker(IDFUWorker* worker) { g_worker.store(worker, std::memory_order_release); }

bool IsDFUWorkerInstalled() { return g_worker.load(std::memory_order_acquire) != nullptr; }
