#pragma once
// HID++ 2.0 feature 0x1F1F: the device's firmware properties, a numbered list of named int32
// or float values (little-endian on the wire), with change notifications per property.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1F1FFirmwareProperties;

// One firmware property of a device.
class IFeature1F1FFirmwareProperty {
public:
    class Notification {
    public:
        using Source = IFeature1F1FFirmwareProperty;
        virtual ~Notification() = default;
        // The new value is read from the property object.
        virtual void onPropertyChanged() {}
    };

    virtual ~IFeature1F1FFirmwareProperty() = default;
    virtual void sendNotification() = 0;
    virtual unsigned int index() const = 0;
    virtual std::string name() const = 0;
    virtual bool isReadOnly() const = 0;
    virtual bool canPersist() const = 0;
    virtual unsigned int dataSizeInBytes() const = 0;
    virtual bool subscribed() const = 0;
    virtual bool subscribe() = 0;
    virtual bool unsubscribe() = 0;
    virtual bool isInt32() const = 0;
    virtual std::int32_t valueInt32() const = 0;
    virtual std::int32_t minValueInt32() const = 0;
    virtual std::int32_t maxValueInt32() const = 0;
    virtual bool setValueInt32(int value) = 0;
    virtual bool isFloat() const = 0;
    virtual float valueFloat() const = 0;
    virtual float minValueFloat() const = 0;
    virtual float maxValueFloat() const = 0;
    virtual bool setValueFloat(float value) = 0;
    virtual void setName(const std::string& name) = 0;
    virtual void setInfo(bool readOnly, bool canPersist, bool hasRange, Byte description) = 0;
    virtual void getCurrMinMaxFromBuffer(const std::vector<Byte>& buffer) = 0;
    virtual void getCurrFromBuffer(const std::vector<Byte>& buffer, unsigned int offset) = 0;
    virtual void setCurrToBuffer(std::vector<Byte>& buffer, unsigned int offset) = 0;
};

class IFeature1F1FFirmwareProperties {
public:
    static constexpr int FeatureId = 0x1F1F;

    // Reserved for feature-wide events; nothing produces them.
    class Report {
    public:
        using Source = IFeature1F1FFirmwareProperties;
        virtual ~Report() = default;
    };

    virtual ~IFeature1F1FFirmwareProperties() = default;
    virtual bool GetCount(unsigned int* count) = 0;
    virtual bool GetInfo(IFeature1F1FFirmwareProperty* property) = 0;
    virtual bool GetName(IFeature1F1FFirmwareProperty* property) = 0;
    virtual bool GetValue(IFeature1F1FFirmwareProperty* property) = 0;
    virtual bool SetValue(IFeature1F1FFirmwareProperty* property) = 0;
    virtual bool Subscribe(IFeature1F1FFirmwareProperty* property) = 0;
    virtual bool Unsubscribe(IFeature1F1FFirmwareProperty* property) = 0;
    virtual bool GetAll() = 0;
    virtual unsigned int GetPropertyCount() = 0;
    virtual std::shared_ptr<IFeature1F1FFirmwareProperty> GetPropertyAt(unsigned int index) = 0;
};

DEVIO_FEATURE_ANCHOR(1F1F)

class Feature1F1FFirmwareProperty : public IFeature1F1FFirmwareProperty,
                                    public Producer<IFeature1F1FFirmwareProperty::Notification> {
public:
    // The owner is held weakly: a property kept after its feature is gone fails
    // its requests with error 28 instead of reaching a destroyed feature.
    Feature1F1FFirmwareProperty(std::weak_ptr<IFeature1F1FFirmwareProperties> owner, unsigned int index);

    void sendNotification() override;
    unsigned int index() const override { return index_; }
    std::string name() const override { return name_; }
    bool isReadOnly() const override { return readOnly_; }
    bool canPersist() const override { return canPersist_; }
    unsigned int dataSizeInBytes() const override { return m_dataSizeInBytes; }
    bool subscribed() const override { return subscribed_; }
    bool subscribe() override;
    bool unsubscribe() override;
    bool isInt32() const override { return isInt32_; }
    std::int32_t valueInt32() const override { return valueInt32_; }
    std::int32_t minValueInt32() const override { return minInt32_; }
    std::int32_t maxValueInt32() const override { return maxInt32_; }
    bool setValueInt32(int value) override;
    bool isFloat() const override { return isFloat_; }
    float valueFloat() const override { return valueFloat_; }
    float minValueFloat() const override { return minFloat_; }
    float maxValueFloat() const override { return maxFloat_; }
    bool setValueFloat(float value) override;
    void setName(const std::string& name) override { name_ = name; }
    void setInfo(bool readOnly, bool canPersist, bool hasRange, Byte description) override;
    void getCurrMinMaxFromBuffer(const std::vector<Byte>& buffer) override;
    void getCurrFromBuffer(const std::vector<Byte>& buffer, unsigned int offset) override;
    void setCurrToBuffer(std::vector<Byte>& buffer, unsigned int offset) override;

private:
    std::shared_ptr<IFeature1F1FFirmwareProperties> lockOwner() const;

    std::weak_ptr<IFeature1F1FFirmwareProperties> owner_;
    std::uint32_t index_ = 0;
    std::string name_;
    bool readOnly_ = false;
    bool canPersist_ = false;
    // The fields an event changes on the reader thread, or reads there, are atomic.
    std::atomic<std::uint32_t> m_dataSizeInBytes{0};
    bool hasRange_ = false;
    bool subscribed_ = false;
    Byte type_ = 0;
    std::atomic<bool> isInt32_{false};
    std::atomic<std::int32_t> valueInt32_{0};
    std::int32_t minInt32_ = 0;
    std::int32_t maxInt32_ = 0;
    std::atomic<bool> isFloat_{false};
    std::atomic<float> valueFloat_{0};
    float minFloat_ = 0;
    float maxFloat_ = 0;
};

class Feature1F1FFirmwareProperties : public Feature,
                                      public IFeature1F1FFirmwareProperties,
                                      public Producer<IFeature1F1FFirmwareProperties::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature1F1FFirmwareProperties)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetCount = 0,
        kGetInfo = 1,
        kGetName = 2,
        kGetValue = 3,
        kSetValue = 4,
        kSubscribe = 5,
        kUnsubscribe = 6,
    };

    bool GetCount(unsigned int* count) override;
    bool GetInfo(IFeature1F1FFirmwareProperty* property) override;
    bool GetName(IFeature1F1FFirmwareProperty* property) override;
    bool GetValue(IFeature1F1FFirmwareProperty* property) override;
    bool SetValue(IFeature1F1FFirmwareProperty* property) override;
    bool Subscribe(IFeature1F1FFirmwareProperty* property) override;
    bool Unsubscribe(IFeature1F1FFirmwareProperty* property) override;
    bool GetAll() override;
    unsigned int GetPropertyCount() override;
    std::shared_ptr<IFeature1F1FFirmwareProperty> GetPropertyAt(unsigned int index) override;

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

private:
    // Sends fn for property with params; true when the 16-byte reply names the property.
    bool propertyRequest(int fn, IFeature1F1FFirmwareProperty* property, const std::vector<Byte>& params,
                         std::vector<Byte>& reply);

    // The property at `index`, or empty (under the list mutex).
    std::shared_ptr<IFeature1F1FFirmwareProperty> propertyAt(std::size_t index);

    // Guarded: GetAll changes it on the caller's thread while change events
    // read it on the reader thread. Never held across a request or a notification.
    std::mutex properties_mutex_;
    std::vector<std::shared_ptr<IFeature1F1FFirmwareProperty>> properties_;
};

}  // namespace devio
