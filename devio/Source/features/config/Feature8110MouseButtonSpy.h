#pragma once
// 0x8110 Mouse button spy: the button count, starting and stopping the spy,
// the 16-entry button map, and button-state events while the spy runs.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8110MouseButtonSpy {
public:
    static constexpr int FeatureId = 0x8110;

    class Report {
    public:
        using Source = IFeature8110MouseButtonSpy;
        virtual ~Report() = default;
        // One bit per button.
        virtual void onButtonReport(unsigned short /*buttons*/) {}
    };

    virtual ~IFeature8110MouseButtonSpy() = default;
    // A null `count`: false with error 46, nothing sent.
    virtual bool GetButtonCount(int* count) = 0;
    virtual bool StartSpy() = 0;
    virtual bool StopSpy() = 0;
    // `map` becomes exactly the device's 16 entries.
    virtual bool GetButtonMap(std::vector<Byte>& map) = 0;
    // Sends 16 entries: those of `map`, then the identity (entry i = i) for
    // the entries it lacks; entries from 16 on are not sent.
    virtual bool SetButtonMap(const std::vector<Byte>& map) = 0;
};

DEVIO_FEATURE_ANCHOR(8110)

class Feature8110MouseButtonSpy : public Feature,
                                  public IFeature8110MouseButtonSpy,
                                  public Producer<IFeature8110MouseButtonSpy::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature8110MouseButtonSpy)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetButtonCount = 0, kStartSpy = 1, kStopSpy = 2, kGetButtonMap = 3, kSetButtonMap = 4 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetButtonCount(int* count) override;
    bool StartSpy() override;
    bool StopSpy() override;
    bool GetButtonMap(std::vector<Byte>& map) override;
    bool SetButtonMap(const std::vector<Byte>& map) override;

    static constexpr std::size_t MapSize = 16;
};

}  // namespace devio
