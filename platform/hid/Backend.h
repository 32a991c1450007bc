#pragma once
// The one interface below the HID stand-in. A backend is a source of HID
// device nodes: the simulated HID stack (sim/hid) or Linux hidraw.
//
// - A node is one HID interface of one USB (or Bluetooth) device: its
//   properties and the top-level collections of its report descriptor.
// - Hot-plug: listeners hear of arrivals and removals, on any thread.
// - open() gives a session; input reports arrive on a backend thread (the
//   reader) through the session's input handler; the removal handler runs
//   once when the node goes away while the session is open.
// - A session may also let its caller read it on a thread of the caller's
//   own (its run loop's), so that a report is read and handled on the same
//   thread: see IBackendSession::inputDescriptor.
// - Writes are synchronous and fail with an errno value (0 on success).
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::hid {

struct Collection {
    uint32_t usagePage = 0;
    uint32_t usage = 0;
};

struct DeviceNode {
    uint64_t id = 0;  // unique among the backend's nodes, never reused while the process runs
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    uint32_t versionNumber = 0;
    std::string product;
    std::string manufacturer;
    std::string serialNumber;
    std::string transport;  // "USB", "Bluetooth", "Bluetooth Low Energy"; empty: no such property
    uint32_t locationId = 0;
    uint32_t maxInputReportSize = 0;
    uint32_t maxOutputReportSize = 0;
    uint32_t maxFeatureReportSize = 0;
    std::vector<Collection> collections;              // in report-descriptor order
    std::string registryPath;                         // see RegistryPath.h
    std::map<std::string, std::string> extraStrings;  // further string properties (e.g. "DeviceAddress")
};

class IBackendSession {
public:
    // Closing: after the destructor returns no handler of the session runs.
    virtual ~IBackendSession() = default;
    // Writes one output report (byte 0 is the report ID); 0 or an errno value.
    virtual int write(const uint8_t* report, size_t length) = 0;
    // Sends one feature report (byte 0 is the report ID); 0 or an errno value.
    // A backend without feature reports refuses them (EOPNOTSUPP): a feature
    // report is never sent as an output report.
    virtual int setFeature(const uint8_t* report, size_t length)
    {
        (void)report;
        (void)length;
        return EOPNOTSUPP;
    }

    // Input read by the caller instead of the reader (optional; a session
    // without it returns -1 and keeps its input on the reader).
    //
    // The descriptor becomes readable while a report or the node's removal is
    // pending; it is the session's own and closes with it (a caller that may
    // poll beyond that polls a duplicate). Each holdInput() stops the reader
    // until it is paired by releaseInput() (the reader resumes when no hold is
    // left); while held, whoever polls the descriptor calls readInput() on
    // its own thread once it is ready. readInput() reads at most one report,
    // calling the input handler with it, or reports the removal through the
    // removal handler (once in the session's life, also when several threads
    // read); it returns false once the session has ended, after which the
    // descriptor need not be polled. Neither hold nor release may be called
    // from a handler or with a lock a handler takes: they wait for the reader.
    // The caller stops reading before it releases its hold; destroying the
    // session ends every hold.
    virtual int inputDescriptor() const { return -1; }
    virtual void holdInput() {}
    virtual void releaseInput() {}
    virtual bool readInput() { return false; }
};

using InputHandler = std::function<void(const uint8_t* report, size_t length)>;
using RemovalHandler = std::function<void()>;

struct HotplugListener {
    std::function<void(const DeviceNode&)> arrived;
    std::function<void(uint64_t id)> removed;
};

class IBackend {
public:
    virtual ~IBackend() = default;
    virtual std::vector<DeviceNode> enumerate() = 0;
    // Listeners may be called on any thread. After unsubscribe returns, the
    // listener is not running and is never called again.
    virtual uint64_t subscribe(HotplugListener listener) = 0;
    virtual void unsubscribe(uint64_t token) = 0;
    // Opens a node; on failure returns null with an errno value in `error`.
    virtual std::unique_ptr<IBackendSession> open(uint64_t id, InputHandler onInput, RemovalHandler onRemoved,
                                                  int& error) = 0;
};

// The backend that HID managers made from now on use. The default is an
// empty backend: no devices present.
void SetBackend(std::shared_ptr<IBackend> backend);
std::shared_ptr<IBackend> GetBackend();

// Listener bookkeeping shared by backends: subscribe, unsubscribe and
// notification with the guarantee of IBackend::unsubscribe. A notification
// goes over the listeners subscribed when it starts; a listener may
// unsubscribe itself or another one, or subscribe a new one, from inside its
// call (one unsubscribed before its turn is not called).
class HotplugListeners {
public:
    uint64_t add(HotplugListener listener);
    void remove(uint64_t token);
    void notifyArrival(const DeviceNode& node);
    void notifyRemoval(uint64_t id);

private:
    template <typename Call>
    void notify(Call&& call);

    std::recursive_mutex mutex_;  // held while listeners run
    uint64_t next_ = 1;
    std::map<uint64_t, std::shared_ptr<const HotplugListener>> listeners_;
};

}  // namespace platform::hid
