#pragma once
// The interface of every HID++ 2.0 feature object.
#include <memory>
#include <vector>

#include "Types.h"

namespace devio {

class IDevice;

// Whether a request may be answered from, and stored in, the device's reply
// cache (feature indexes below 0x80 only).
enum Cached : int {
    NoCache = 0,
    UseCache = 1,
};

class IFeature {
public:
    // Notifications of the feature and replies that other programs' requests
    // to the feature received.
    class FeatureReport {
    public:
        virtual ~FeatureReport() = default;
        virtual void onFeatureReport(int /*event*/, const std::vector<Byte>& /*data*/) {}
        virtual void onUnexpectedResponse(unsigned /*fn*/, unsigned /*swid*/, const std::vector<Byte>& /*data*/) {}
    };

    virtual ~IFeature() = default;

    // The 16-bit feature ID.
    virtual int id() const = 0;
    // Sends function `fn` with `params` and hands back the reply from byte 4 on.
    virtual bool sendFeatureCommand(int fn, const std::vector<Byte>& params, std::vector<Byte>& response,
                                    Cached cached) = 0;
    // As above; the reply must also echo the parameter bytes at `match`
    // (positions counted from the first parameter byte).
    virtual bool sendFeatureCommandWithMatch(int fn, const std::vector<Byte>& params, std::vector<Byte>& response,
                                             Cached cached, std::vector<unsigned> match) = 0;
    // Sends function `fn` without waiting for a reply.
    virtual bool sendFeatureCommand(int fn, const std::vector<Byte>& params) = 0;
    virtual bool configured() const = 0;
    virtual bool pending() const = 0;
    // The owning device; empty when it is gone.
    virtual std::shared_ptr<IDevice> device() const = 0;
    virtual bool obsolete() const = 0;
    virtual bool sw_hidden() const = 0;
    virtual bool eng_hidden() const = 0;
    // The index byte used in requests.
    virtual unsigned feature_index() const = 0;
    // The feature version reported by the device.
    virtual unsigned version() const = 0;
    virtual std::shared_ptr<IFeature> as_ifeature() = 0;
};

}  // namespace devio
