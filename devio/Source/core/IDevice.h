#pragma once
// A HID++ device with its feature table, as clients see it.
#include <memory>
#include <string>
#include <vector>

#include "ErrorCode.h"
#include "IFeature.h"
#include "IHardwareDevice.h"
#include "Types.h"

namespace devio {

class IDeviceManager;
class IReceiver;
class Feature;

class IDevice {
public:
    // The class of one input report as the device object sees it.
    enum ReportType : int {
        ReportNotForUs = 0,  // wrong device index, unknown feature, too short
        ReportReply = 1,     // the reply (or error reply) that completed the pending command
        ReportForeign = 2,   // a reply that is not ours
        ReportEvent = 3,     // HID++ 1.0 notification or HID++ 2.0 feature notification
    };

    // Every input report, with the two numbers the hardware device passed with it.
    class Report {
    public:
        using Source = IDevice;
        virtual ~Report() = default;
        virtual void onReport(const std::vector<Byte>& /*report*/, unsigned, unsigned, ReportType) {}
    };

    // Every report written, and every failed command (with empty data).
    class WriteReport {
    public:
        using Source = IDevice;
        virtual ~WriteReport() = default;
        virtual void onWriteReport(const std::vector<Byte>& /*data*/, ErrorCode, unsigned) {}
    };

    class Connect {
    public:
        using Source = IDevice;
        virtual ~Connect() = default;
        virtual void onConnect(std::shared_ptr<IDevice> /*device*/, bool /*device_configured_by_us*/) {}
        virtual void onDisconnect(std::shared_ptr<IDevice> /*device*/) {}
        virtual void onFirmwareChanged(std::shared_ptr<IDevice> /*device*/) {}
    };

    // This program's set of settings on the device was created or lost.
    class ConfigChange {
    public:
        using Source = IDevice;
        virtual ~ConfigChange() = default;
        virtual void onConfigChange() {}
    };

    virtual bool initDevice(std::shared_ptr<IDeviceManager> manager) = 0;
    virtual void uninitDevice() = 0;
    virtual ~IDevice() {}
    virtual bool connected() = 0;
    virtual bool isRemoved() = 0;
    virtual BusType getBusType() = 0;
    virtual BusType bus_type() = 0;
    virtual int bus_port() = 0;
    virtual std::shared_ptr<IReceiver> receiver() = 0;
    virtual std::string path() = 0;
    virtual int pid() = 0;
    virtual std::string name() = 0;
    virtual unsigned swid() = 0;
    virtual std::uint32_t activity() = 0;
    virtual bool set_configured(std::shared_ptr<Feature> feature) = 0;
    virtual bool configured() = 0;
    virtual bool set_pending(std::shared_ptr<Feature> feature) = 0;
    virtual bool pending() = 0;
    virtual bool shutdown() = 0;
    virtual void forget() = 0;
    virtual std::weak_ptr<IDeviceManager> manager() = 0;
    virtual std::shared_ptr<IFeature> feature_by_id(int id) = 0;
    virtual std::vector<std::shared_ptr<IFeature>> features() = 0;
    virtual bool sendCommand(const std::vector<Byte>& report, bool awaitReply) = 0;
    virtual bool sendSynchronousCommand(const std::vector<Byte>& request, std::vector<Byte>& reply, Cached cached,
                                        const std::vector<unsigned>& match = {}) = 0;
    virtual void abandon() = 0;
    virtual bool retry_load_feature_root() = 0;
    virtual void* handle() = 0;
    virtual void confirm_configuration() = 0;
    // True on the thread that delivers the device's input reports (and so its
    // replies): an operation that waits for a reply must not wait there.
    virtual bool on_input_thread() const { return false; }

    // The device's feature object of interface T (T::FeatureId names the
    // feature). Empty when the device has none (the error of feature_by_id
    // stands) or when the object there is not a T (error 1).
    template <class T>
    std::shared_ptr<T> feature()
    {
        std::shared_ptr<IFeature> found = feature_by_id(T::FeatureId);
        if (!found)
            return nullptr;
        std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(found);
        if (!typed)
            setError(ErrGeneric, 0, "cannot cast feature to proper type");
        return typed;
    }
};

}  // namespace devio
