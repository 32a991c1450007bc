#pragma once
// 0x4600 Crown: the crown's capabilities, its mode (setting it claims the
// configuration), crown events, and other programs' changes of the mode.
#include <cstdint>
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature4600Crown {
public:
    static constexpr int FeatureId = 0x4600;

    // Ten capability flags, then two values: flags 1-6 are bits 0-5 of reply
    // byte 0, flags 7-10 bits 0-3 of byte 1; the values are bytes 2-3 and 4-5.
    struct CrownInfo {
        bool flag1 = false;
        bool flag2 = false;
        bool flag3 = false;
        bool flag4 = false;
        bool flag5 = false;
        bool flag6 = false;
        bool flag7 = false;
        bool flag8 = false;
        bool flag9 = false;
        bool flag10 = false;
        std::uint32_t value1 = 0;
        std::uint32_t value2 = 0;
    };

    // The five mode bytes, in order.
    struct CrownMode {
        Byte field1 = 0;
        Byte field2 = 0;
        std::uint32_t field3 = 0;
        std::uint32_t field4 = 0;
        std::uint32_t field5 = 0;
    };

    // A crown event: byte 0, bytes 1 and 2 as signed values, bytes 3 to 6,
    // and bytes 14-15.
    struct CrownEventData {
        Byte field1 = 0;
        std::int32_t field2 = 0;
        std::int32_t field3 = 0;
        Byte field4 = 0;
        Byte field5 = 0;
        Byte field6 = 0;
        Byte field7 = 0;
        std::uint16_t field8 = 0;
    };

    class CrownEvent {
    public:
        using Source = IFeature4600Crown;
        virtual ~CrownEvent() = default;
        virtual void onCrownEvent(CrownEventData /*data*/) {}
        // Another program (software ID `swid`) set the mode.
        virtual void onModeChanged(unsigned int /*swid*/, CrownMode /*mode*/) {}
    };

    virtual ~IFeature4600Crown() = default;
    // Each takes a record (null: false with error 46, nothing sent). A reply
    // shorter than the record reads as zeros.
    virtual bool GetInfo(CrownInfo* info) = 0;
    virtual bool GetMode(CrownMode* mode) = 0;
    // Claims the configuration; sends the low 8 bits of each field and leaves
    // the device's echo in the record.
    virtual bool SetMode(CrownMode* mode) = 0;
};

DEVIO_FEATURE_ANCHOR(4600)

class Feature4600Crown : public Feature, public IFeature4600Crown, public Producer<IFeature4600Crown::CrownEvent> {
public:
    DEVIO_FEATURE_CLASS(Feature4600Crown)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetInfo = 0, kGetMode = 1, kSetMode = 2 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetInfo(CrownInfo* info) override;
    bool GetMode(CrownMode* mode) override;
    bool SetMode(CrownMode* mode) override;
};

}  // namespace devio
